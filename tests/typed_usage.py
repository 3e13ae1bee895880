"""Typed use of the whole public surface, checked with `mypy --strict` by
test_typing.py.

`assert_type` pins what the stubs promise. Each line marked
`# type: ignore[...]` in `rejected` must stay a type error: strict mode
reports an ignore that is no longer needed. test_typing.py also runs `tour`
and `outcome` against a mocked service, so every call here is one the client
really accepts.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, assert_type

import requests

import veltrane
from endpoint_checks import per_endpoint
from veltrane import (
    DEFAULT_BASE_URL,
    DEFAULT_TIMEOUT,
    AnalyticsResult,
    MacroVector,
    Period,
    PeriodAnalysis,
    RegimeAnalysis,
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneClient,
    VeltraneError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)

TR_2024_Q2: Period = {"country": "TR", "year": "2024", "quarter": "Q2"}
TR_2018_Q3: Period = {"country": "TR", "year": "2018", "quarter": "Q3"}


class TaggedVector(MacroVector):
    pass


def clients(session: requests.Session) -> list[VeltraneClient]:
    return [
        VeltraneClient(),
        VeltraneClient("key", "https://staging.example", 10, 0, session),
        VeltraneClient(
            api_key=None, base_url=DEFAULT_BASE_URL, timeout=DEFAULT_TIMEOUT, max_retries=0, session=None
        ),
    ]


def tour(client: VeltraneClient) -> list[object]:
    """Calls every endpoint method once, typed as its tour_<name> in
    endpoint_checks.py calls it, and returns the results in table order."""
    return [call(client) for call in per_endpoint("tour_").values()]


def outcome(call: Callable[[], object]) -> str:
    """Names the member of the family that `call` raised, leaves first."""
    try:
        call()
    except VeltraneAuthError as exc:
        return f"auth {exc.status_code}"
    except VeltraneRateLimitError as exc:
        return f"rate limit {exc.status_code}"
    except VeltraneNotComputedError as exc:
        return f"not computed {exc.status_code}"
    except VeltraneAPIError as exc:
        assert_type(exc.status_code, int)
        assert_type(exc.message, str)
        assert_type(exc.payload, dict[Any, Any])
        return f"api {exc.status_code}: {exc.message}"
    except VeltraneError as exc:
        return f"other {exc}"
    return "ok"


def records() -> list[object]:
    vector = MacroVector.from_dict({"growth": 0.5})
    assert_type(vector, MacroVector)
    # from_dict builds the class it is called on.
    assert_type(TaggedVector.from_dict({}), TaggedVector)
    regime = RegimeAnalysis("Recovery", "growth up, inflation down")
    assert_type(RegimeAnalysis.from_dict({"quadrant": "Overheat"}), RegimeAnalysis)
    assert_type(AnalyticsResult.from_dict({}), AnalyticsResult)
    error = VeltraneNotComputedError(404, "not yet", {"period": "TR-2031-Q1"})
    assert_type(error.payload, dict[Any, Any])
    assert_type(veltrane.__version__, str)
    return [vector, PeriodAnalysis("TR-2024-Q2", vector, regime), VeltraneAPIError(500, "boom"), error]


def rejected(client: VeltraneClient) -> None:
    """Never run: calls the runtime refuses, or that would surprise, and
    that the stubs must therefore refuse too."""
    client.vector("TR", "2024", "Q2")  # type: ignore[arg-type]
    client.vector("TR", 2024.5, "Q2")  # type: ignore[arg-type]
    client.compare("TR", 2024, "Q2", 2018, "Q3")  # type: ignore[arg-type]
    client.vectors((TR_2024_Q2,))  # type: ignore[arg-type]
    client.analytics([TR_2024_Q2])  # type: ignore[arg-type]
    VeltraneClient(timeout="30")  # type: ignore[arg-type]
    VeltraneClient(retries=2)  # type: ignore[call-arg]
    VeltraneAPIError("404", "text")  # type: ignore[arg-type]
    # The JSON-null case has to be handled before indexing.
    client.usage()["used"]  # type: ignore[index]
    # The defaults are captured when the module loads; rebinding does nothing.
    veltrane.DEFAULT_TIMEOUT = 60  # type: ignore[misc]
