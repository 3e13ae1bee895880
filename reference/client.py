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

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any, Dict, List, Optional, TypeVar

import requests

from .checks import argument_error, as_int, check_exact, check_result
from .errors import VeltraneAPIError, VeltraneAuthError, VeltraneNotComputedError, VeltraneRateLimitError
from .models import AnalyticsResult, MacroVector, PeriodAnalysis, RegimeAnalysis

DEFAULT_BASE_URL = "https://api.veltrane.com"
DEFAULT_TIMEOUT = 30

Period = Dict[str, str]


F = TypeVar("F", bound=Callable[..., Any])


def _documented(text: str) -> Callable[[F], F]:
    """Gives a function its docstring as written: from 3.13 the compiler
    strips the indentation of a docstring in place, and these keep theirs."""

    def apply(function: F) -> F:
        function.__doc__ = text
        return function

    return apply


def _safe_detail(response: requests.Response) -> str:
    # The "detail" text of a JSON object body. Any other body, or a detail
    # that is no text (a validation error's list, say), gives the whole body
    # text, so that a malformed error body still reaches the caller as its
    # member of the family.
    try:
        body = response.json()
        text = response.text
        if isinstance(body, dict):
            detail = body.get("detail")
            if type(detail) is str:
                text = detail
    except ValueError:
        text = response.text
    return check_result(str, text)


# What stands for the API key in the messages the client builds.
KEY_MASK = "***"


def _masked(text: str, key: str) -> str:
    # The key as it is, as repr() writes it between quotes, and without the
    # white space round it (requests quotes a header value it rejects).
    for form in (key, repr(key)[1:-1], key.strip()):
        if form:
            text = text.replace(form, KEY_MASK)
    return text


def _without_key(error: Any, headers: Any) -> Any:
    """`error` with the API key that `headers` sent masked in its message and args."""
    key = headers.get("X-API-Key") if isinstance(headers, dict) else None
    if isinstance(key, str) and key and isinstance(error, BaseException):
        key = str.__str__(key)  # as an exact str: a subclass may change repr() and strip()
        message = getattr(error, "message", None)
        if isinstance(message, str) and _masked(message, key) != message:
            error.message = _masked(message, key)  # type: ignore[attr-defined]
        args = tuple(_masked(arg, key) if isinstance(arg, str) else arg for arg in error.args)
        if args != error.args:
            error.args = args
    return error


def _network_error(exc: Exception) -> VeltraneAPIError:
    if not isinstance(exc, Exception):
        raise argument_error("exc", "Exception", exc)
    # Status 0: the request never got an HTTP answer.
    return VeltraneAPIError(0, f"Network error: {exc}")


class VeltraneClient:
    @_documented(
        "\n"
        "        api_key: optional; every endpoint works without one. With a key the\n"
        "            service applies a tracked per-key rate limit (200 requests/24h)\n"
        "            instead of the shared anonymous limit. Keyed and anonymous\n"
        "            callers see the same data.\n"
        "        base_url: override for self-hosted/staging deployments.\n"
        "        max_retries: retries on server errors (5xx) and network errors\n"
        "            only. 4xx responses (bad request, not found, auth, rate limit)\n"
        "            are never retried: repeating them would not change the outcome.\n"
        "        "
    )
    def __init__(
        self,
        api_key: Optional[str] = None,
        base_url: str = DEFAULT_BASE_URL,
        timeout: int = DEFAULT_TIMEOUT,
        max_retries: int = 2,
        session: Optional[requests.Session] = None,
    ):
        # Numbers are converted before any text is checked.
        timeout = as_int(timeout, "timeout")
        max_retries = as_int(max_retries, "max_retries")
        check_exact(api_key, str, "api_key", optional=True)
        check_exact(base_url, str, "base_url")
        self.api_key = api_key
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.max_retries = max_retries
        self._session = session if session else requests.Session()

    def _headers(self) -> Dict[str, str]:
        headers = {"Content-Type": "application/json"}
        if self.api_key:
            headers["X-API-Key"] = self.api_key
        return headers

    def _request(self, method: str, path: str, **kwargs) -> Dict[str, Any]:  # type: ignore[no-untyped-def]  # the SDK's texts
        check_exact(method, str, "method")
        check_exact(path, str, "path")
        url = f"{self.base_url}{path}"
        last_exc = None
        headers = None
        # The number of attempts is fixed now; each retry decision reads
        # max_retries again.
        for attempt in range(self.max_retries + 1):
            try:
                send = self._session.request
                headers = self._headers()
                timeout = self.timeout
                for name in kwargs:
                    if name in ("headers", "timeout"):
                        raise TypeError(f"function() got multiple values for keyword argument '{name}'")
                response = send(method, url, headers=headers, timeout=timeout, **kwargs)
            except requests.exceptions.RequestException as exc:
                last_exc = exc
                if attempt < self.max_retries:
                    time.sleep(1.5 * (attempt + 1))
                    continue
                raise _without_key(_network_error(exc), headers)  # noqa: B904 - chained implicitly, as the package chains it

            status = response.status_code
            if status < 300:
                return check_result(dict, response.json())
            if status == 401 or status == 403:
                raise VeltraneAuthError(response.status_code, _safe_detail(response))
            if status == 404:
                raise VeltraneNotComputedError(response.status_code, _safe_detail(response))
            if status == 429:
                raise VeltraneRateLimitError(response.status_code, _safe_detail(response))
            # Server-side failures are often transient; everything else is final.
            if status >= 500 and attempt < self.max_retries:
                time.sleep(1.5 * (attempt + 1))
                continue
            raise VeltraneAPIError(response.status_code, _safe_detail(response))
        # Reached only with a negative budget, or one that grew during the call.
        if last_exc is None:
            raise TypeError("raise: exception class must be a subclass of BaseException")
        raise last_exc

    def health(self) -> bool:
        """Quick liveness check. Returns True if the API is reachable and healthy."""
        data = self._request("GET", "/api/health")
        return data.get("status") == "healthy"

    def vector(self, country: str, year: int, quarter: str) -> PeriodAnalysis:
        """Return one precomputed spider-chart vector and its regime analysis."""
        year = as_int(year, "year")
        check_exact(country, str, "country")
        check_exact(quarter, str, "quarter")
        params = {"country": country, "year": year, "quarter": quarter}
        data = self._request("GET", "/api/vector", params=params)
        return PeriodAnalysis(
            period_id=f"{country.upper()}-{year}-{quarter}",
            vector=MacroVector.from_dict(data["vector"]),
            regime=RegimeAnalysis.from_dict(data["regime"]),
        )

    def vectors(self, periods: List[Dict[str, str]]) -> List[Dict[str, Any]]:
        """Return up to 100 spider snapshots in one B2B request."""
        check_exact(periods, list, "periods")
        data = self._request("POST", "/api/vectors", json={"periods": periods})
        return check_result(list, data.get("items", []))

    def briefing(self, country: str, year: int, quarter: str) -> Dict[str, Any]:
        """Return the single-call visual feed used by the country view."""
        year = as_int(year, "year")
        check_exact(country, str, "country")
        check_exact(quarter, str, "quarter")
        params = {"country": country, "year": year, "quarter": quarter}
        return check_result(dict, self._request("GET", "/api/briefing", params=params))

    def usage(self) -> Dict[str, Any]:
        """Return this API key's rolling quota and recent calls."""
        return check_result(dict, self._request("GET", "/api/account/usage"))

    @_documented(
        "\n"
        "        periods: 2+ named periods to analyze and compare, e.g.:\n"
        "            {\n"
        '                "A": {"country": "TR", "year": "2024", "quarter": "Q2"},\n'
        '                "B": {"country": "TR", "year": "2018", "quarter": "Q3"},\n'
        "            }\n"
        "        Returns each period's vector + regime classification, pairwise\n"
        "        deltas against the first period, and (if enough history exists)\n"
        "        a quadrant-stability score.\n"
        "\n"
        "        Raises VeltraneNotComputedError if NONE of the requested periods\n"
        "        have been ingested/computed yet.\n"
        "        "
    )
    def analytics(self, periods: Dict[str, Period]) -> AnalyticsResult:
        check_exact(periods, dict, "periods")
        data = self._request("POST", "/api/analytics", json={"periods": periods})
        return AnalyticsResult.from_dict(data)

    def compare(self, country: str, year_a: str, quarter_a: str, year_b: str, quarter_b: str) -> AnalyticsResult:
        """Convenience wrapper for the common two-period, same-country case."""
        for name, value in (
            ("country", country),
            ("year_a", year_a),
            ("quarter_a", quarter_a),
            ("year_b", year_b),
            ("quarter_b", quarter_b),
        ):
            check_exact(value, str, name)
        return self.analytics(
            {
                "A": {"country": country, "year": year_a, "quarter": quarter_a},
                "B": {"country": country, "year": year_b, "quarter": quarter_b},
            }
        )

    @_documented("Latest market ticker snapshot (supplementary context, not a\n        regime input).")
    def market(self) -> Dict[str, Any]:
        return check_result(dict, self._request("GET", "/api/market"))
