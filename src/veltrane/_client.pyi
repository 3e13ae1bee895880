import time as time
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional, SupportsIndex, SupportsInt

import requests as requests

from ._errors import (
    VeltraneAPIError as VeltraneAPIError,
    VeltraneAuthError as VeltraneAuthError,
    VeltraneNotComputedError as VeltraneNotComputedError,
    VeltraneRateLimitError as VeltraneRateLimitError,
)
from ._models import (
    AnalyticsResult as AnalyticsResult,
    MacroVector as MacroVector,
    PeriodAnalysis as PeriodAnalysis,
    RegimeAnalysis as RegimeAnalysis,
)

DEFAULT_BASE_URL: str
DEFAULT_TIMEOUT: int
Period = Dict[str, str]

_IntLike = int | SupportsInt | SupportsIndex | float

def _safe_detail(response: requests.Response) -> str: ...
def _network_error(exc: Exception) -> VeltraneAPIError: ...

class VeltraneClient:
    api_key: Optional[str]
    base_url: str
    timeout: int
    max_retries: int
    _session: requests.Session
    def __init__(
        self,
        api_key: Optional[str] = None,
        base_url: str = ...,
        timeout: _IntLike = 30,
        max_retries: _IntLike = 2,
        session: Optional[requests.Session] = None,
    ) -> None: ...
    def _headers(self) -> Dict[str, str]: ...
    def _request(self, method: str, path: str, **kwargs: Any) -> Dict[str, Any]: ...
    def health(self) -> bool: ...
    def vector(self, country: str, year: _IntLike, quarter: str) -> PeriodAnalysis: ...
    def vectors(self, periods: List[Dict[str, str]]) -> List[Dict[str, Any]]: ...
    def briefing(self, country: str, year: _IntLike, quarter: str) -> Dict[str, Any]: ...
    def usage(self) -> Dict[str, Any]: ...
    def analytics(self, periods: Dict[str, Period]) -> AnalyticsResult: ...
    def compare(self, country: str, year_a: str, quarter_a: str, year_b: str, quarter_b: str) -> AnalyticsResult: ...
    def market(self) -> Dict[str, Any]: ...
