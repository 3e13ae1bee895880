"""Python client for the Veltrane macro-economic analytics service.

Importing the package loads none of its compiled modules; the names below
are resolved on first use, so ``import veltrane._errors`` stays as light as
it is meant to be.
"""

from ._client import (
    DEFAULT_BASE_URL as DEFAULT_BASE_URL,
    DEFAULT_TIMEOUT as DEFAULT_TIMEOUT,
    Period as Period,
    VeltraneClient as VeltraneClient,
)
from ._errors import (
    VeltraneAPIError as VeltraneAPIError,
    VeltraneAuthError as VeltraneAuthError,
    VeltraneError as VeltraneError,
    VeltraneNotComputedError as VeltraneNotComputedError,
    VeltraneRateLimitError as VeltraneRateLimitError,
)
from ._models import (
    AnalyticsResult as AnalyticsResult,
    MacroVector as MacroVector,
    PeriodAnalysis as PeriodAnalysis,
    RegimeAnalysis as RegimeAnalysis,
)

__version__: str

__all__ = [
    "VeltraneClient",
    "DEFAULT_BASE_URL",
    "DEFAULT_TIMEOUT",
    "Period",
    "VeltraneError",
    "VeltraneAPIError",
    "VeltraneAuthError",
    "VeltraneRateLimitError",
    "VeltraneNotComputedError",
    "MacroVector",
    "RegimeAnalysis",
    "PeriodAnalysis",
    "AnalyticsResult",
    "__version__",
]
