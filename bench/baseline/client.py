"""HTTP client for the Veltrane analytics service."""

from __future__ import annotations

import time
from typing import Any, Dict, List, Optional

import requests

from .errors import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
    _as_int,
    _check_exact,
    _type_error,
)
from .models import AnalyticsResult, MacroVector, PeriodAnalysis, RegimeAnalysis

DEFAULT_BASE_URL = "https://api.veltrane.com"
DEFAULT_TIMEOUT = 30

Period = Dict[str, str]


def _safe_detail(response: requests.Response) -> str:
    """The server's "detail" text when it sent one, else the raw body."""
    try:
        body = response.json()
    except ValueError:
        return response.text
    if type(body) is dict and type(body.get("detail")) is str:
        return body["detail"]
    return response.text


def _network_error(exc: Exception) -> VeltraneAPIError:
    if not isinstance(exc, Exception):
        raise _type_error("exc", "Exception", exc)
    # Status 0: the request never got an HTTP answer.
    return VeltraneAPIError(0, f"Network error: {exc}")


def _check_dict_or_none(data: Any) -> Optional[Dict[str, Any]]:
    if not (data is None or type(data) is dict):
        raise TypeError(f"Expected dict, got {type(data).__name__}")
    return data


def _period_params(country: str, year: int, quarter: str) -> Dict[str, Any]:
    return {"country": country, "year": year, "quarter": quarter}


class VeltraneClient:
    def __init__(
        self,
        api_key: Optional[str] = None,
        base_url: str = DEFAULT_BASE_URL,
        timeout: int = DEFAULT_TIMEOUT,
        max_retries: int = 2,
        session: Optional[requests.Session] = None,
    ):
        timeout = _as_int(timeout, "timeout")
        max_retries = _as_int(max_retries, "max_retries")
        if api_key is not None:
            _check_exact(api_key, str, "api_key")
        _check_exact(base_url, str, "base_url")
        self.api_key = api_key
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self.max_retries = max_retries
        self._session = session or requests.Session()

    def _headers(self) -> Dict[str, str]:
        headers = {"Content-Type": "application/json"}
        if self.api_key:
            headers["X-API-Key"] = self.api_key
        return headers

    def _request(self, method: str, path: str, **kwargs: Any) -> Optional[Dict[str, Any]]:
        _check_exact(method, str, "method")
        _check_exact(path, str, "path")
        url = f"{self.base_url}{path}"
        last_exc = None
        for attempt in range(self.max_retries + 1):
            try:
                response = self._session.request(
                    method, url, headers=self._headers(), timeout=self.timeout, **kwargs
                )
            except requests.exceptions.RequestException as exc:
                last_exc = exc
                if attempt < self.max_retries:
                    time.sleep(1.5 * (attempt + 1))
                    continue
                raise _network_error(exc)

            status = response.status_code
            if status < 300:
                return _check_dict_or_none(response.json())
            if status in (401, 403):
                raise VeltraneAuthError(status, _safe_detail(response))
            if status == 404:
                raise VeltraneNotComputedError(status, _safe_detail(response))
            if status == 429:
                raise VeltraneRateLimitError(status, _safe_detail(response))
            # Server-side failures are often transient; everything else is final.
            if status >= 500 and attempt < self.max_retries:
                time.sleep(1.5 * (attempt + 1))
                continue
            raise VeltraneAPIError(status, _safe_detail(response))
        raise last_exc

    def health(self) -> bool:
        data = self._request("GET", "/api/health")
        return data.get("status") == "healthy"

    def vector(self, country: str, year: int, quarter: str) -> PeriodAnalysis:
        year = _as_int(year, "year")
        _check_exact(country, str, "country")
        _check_exact(quarter, str, "quarter")
        data = self._request("GET", "/api/vector", params=_period_params(country, year, quarter))
        return PeriodAnalysis(
            period_id=f"{country.upper()}-{year}-{quarter}",
            vector=MacroVector.from_dict(data["vector"]),
            regime=RegimeAnalysis.from_dict(data["regime"]),
        )

    def vectors(self, periods: List[Dict[str, str]]) -> Optional[List[Dict[str, Any]]]:
        _check_exact(periods, list, "periods")
        data = self._request("POST", "/api/vectors", json={"periods": periods})
        items = data.get("items", [])
        if not (items is None or type(items) is list):
            raise TypeError(f"Expected list, got {type(items).__name__}")
        return items

    def briefing(self, country: str, year: int, quarter: str) -> Optional[Dict[str, Any]]:
        year = _as_int(year, "year")
        _check_exact(country, str, "country")
        _check_exact(quarter, str, "quarter")
        return self._request("GET", "/api/briefing", params=_period_params(country, year, quarter))

    def usage(self) -> Optional[Dict[str, Any]]:
        return self._request("GET", "/api/account/usage")

    def market(self) -> Optional[Dict[str, Any]]:
        return self._request("GET", "/api/market")

    def analytics(self, periods: Dict[str, Period]) -> AnalyticsResult:
        _check_exact(periods, dict, "periods")
        data = self._request("POST", "/api/analytics", json={"periods": periods})
        return AnalyticsResult.from_dict(data)

    def compare(
        self, country: str, year_a: str, quarter_a: str, year_b: str, quarter_b: str
    ) -> AnalyticsResult:
        for name, value in (
            ("country", country),
            ("year_a", year_a),
            ("quarter_a", quarter_a),
            ("year_b", year_b),
            ("quarter_b", quarter_b),
        ):
            _check_exact(value, str, name)
        return self.analytics(
            {
                "A": {"country": country, "year": year_a, "quarter": quarter_a},
                "B": {"country": country, "year": year_b, "quarter": quarter_b},
            }
        )
