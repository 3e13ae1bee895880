"""Client for the Veltrane macro-economic analytics service.

Two notes on the service that shape this client:

* Everything is computed ahead of time on the server, in monthly or
  quarterly batches, from central-bank, multilateral and sovereign-rating
  sources. Each call is therefore a fast, read-only lookup of results that
  already exist; the server does no work per request, so the client keeps
  no cache of its own. Caching, if wanted, is the application's business.
* The service never gives investment advice. Its regime output is
  descriptive only (which quadrant a period falls in, and how that
  compares with history), never prescriptive.
"""

# The compiled module's docstrings, signatures and annotation texts are made
# from this stub when the package is built (src/frame/declarations.py); a
# `# runtime NAME: TEXT` line gives a text of the module that the stub's own
# annotation does not read as.

# The client finds `time` and `requests` in this namespace at every use,
# so they are re-exported: replacing them here is how a test intercepts
# the pauses or the HTTP package.
import time as time
from typing import Any, Final, SupportsIndex, TypeAlias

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

# The defaults of VeltraneClient are taken from these once, when the module
# loads: assigning to them later changes nothing, hence Final.
DEFAULT_BASE_URL: Final = "https://api.veltrane.com"
DEFAULT_TIMEOUT: Final = 30

Period: TypeAlias = dict[str, str]

def _safe_detail(response: requests.Response) -> str | None: ...
def _network_error(exc: Exception) -> VeltraneAPIError: ...

# Parameters declared `int` accept anything int() takes, truncating a float;
# the stubs ask for SupportsIndex, so a float is flagged while numpy integers
# and enum members pass.

class VeltraneClient:
    api_key: str | None
    base_url: str
    timeout: int
    max_retries: int
    _session: requests.Session
    def __init__(
        self,
        api_key: str | None = None,
        base_url: str = "https://api.veltrane.com",
        timeout: SupportsIndex = 30,
        max_retries: SupportsIndex = 2,
        session: requests.Session | None = None,
    ) -> None:
        """
        api_key: optional; every endpoint works without one. With a key the
            service applies a tracked per-key rate limit (200 requests/24h)
            instead of the shared anonymous limit. Keyed and anonymous
            callers see the same data.
        base_url: override for self-hosted/staging deployments.
        max_retries: retries on server errors (5xx) and network errors
            only. 4xx responses (bad request, not found, auth, rate limit)
            are never retried: repeating them would not change the outcome.
        """

    def _headers(self) -> dict[str, str]: ...

    # None when the body is JSON null.
    def _request(self, method: str, path: str, **kwargs: Any) -> dict[str, Any] | None: ...

    def health(self) -> bool:
        """Quick liveness check. Returns True if the API is reachable and healthy."""

    def vector(self, country: str, year: SupportsIndex, quarter: str) -> PeriodAnalysis:
        """Return one precomputed spider-chart vector and its regime analysis."""

    # The service's "items" list; None only when it sends "items": null.
    # runtime periods: "List[Dict[str, str]]"
    def vectors(self, periods: list[Period]) -> list[dict[str, Any]] | None:
        """Return up to 100 spider snapshots in one B2B request."""

    # briefing, usage and market return the decoded body: None when it is JSON null.
    def briefing(self, country: str, year: SupportsIndex, quarter: str) -> dict[str, Any] | None:
        """Return the single-call visual feed used by the country view."""

    def usage(self) -> dict[str, Any] | None:
        """Return this API key's rolling quota and recent calls."""

    def analytics(self, periods: dict[str, Period]) -> AnalyticsResult:
        """
        periods: 2+ named periods to analyze and compare, e.g.:
            {
                "A": {"country": "TR", "year": "2024", "quarter": "Q2"},
                "B": {"country": "TR", "year": "2018", "quarter": "Q3"},
            }
        Returns each period's vector + regime classification, pairwise
        deltas against the first period, and (if enough history exists)
        a quadrant-stability score.

        Raises VeltraneNotComputedError if NONE of the requested periods
        have been ingested/computed yet.
        """

    def compare(self, country: str, year_a: str, quarter_a: str, year_b: str, quarter_b: str) -> AnalyticsResult:
        """Convenience wrapper for the common two-period, same-country case."""

    def market(self) -> dict[str, Any] | None:
        """Latest market ticker snapshot (supplementary context, not a
        regime input)."""

# The doctest hook that every module of the package binds.
__test__: dict[str, Any]
