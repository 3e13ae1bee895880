"""Each endpoint's own test code, in one place: one section per endpoint of
the endpoints' table (veltrane.testing._endpoints.TABLE), in its order.

- `tour_<name>(client)`: a typed call of the method, the type it returns
  pinned with assert_type. typed_usage.tour makes them all; test_typing.py
  checks this module with `mypy --strict` and runs the tour against a
  mocked service.
- `check_<name>(result, direct)`: what the end-to-end answer to the table's
  example call must hold, besides being what the reference makes of the
  same answer (test_endpoints.py); `direct` asks the stand-in without the
  client.
- `crowd_<name>(svc, client, rng)`: a call with random arguments, checked
  against the stand-in's own answer for those arguments alone
  (test_concurrency.py, from many threads at once).

`per_endpoint` finds them by the table's names: while an endpoint of the
table lacks one, every test module that uses them fails to load, naming it.
"""

from __future__ import annotations

import json
import random
from collections.abc import Callable
from enum import IntEnum
from typing import Any, assert_type

from veltrane import (
    AnalyticsResult,
    MacroVector,
    Period,
    PeriodAnalysis,
    RegimeAnalysis,
    VeltraneClient,
    VeltraneError,
    VeltraneNotComputedError,
)
from veltrane.testing import StandInService
from veltrane.testing import _data as service_data
from veltrane.testing._endpoints import TABLE

KEY = "demo-key"
TR_2024_Q2: Period = {"country": "TR", "year": "2024", "quarter": "Q2"}
TR_2018_Q3: Period = {"country": "TR", "year": "2018", "quarter": "Q3"}
# A period the stand-in has not computed.
NEVER: Period = {"country": "TR", "year": "2031", "quarter": "Q1"}

# The stand-in asked directly: direct(method, path, **requests_keywords) is the decoded answer.
Direct = Callable[..., Any]


def per_endpoint(prefix: str) -> dict[str, Any]:
    """The function `prefix + name` below for each endpoint of the table, by
    name, in table order; a LookupError naming those missing."""
    namespace = globals()
    missing = [prefix + endpoint.name for endpoint in TABLE if prefix + endpoint.name not in namespace]
    if missing:
        raise LookupError(f"{__name__} has no {', '.join(missing)} for the endpoints of the table")
    return {endpoint.name: namespace[prefix + endpoint.name] for endpoint in TABLE}


class Year(IntEnum):
    CURRENT = 2024


# ---------------------------------------------------------------------------
# What the crowd's checks share

COUNTRIES = sorted(service_data.COUNTRIES) + ["XX"]
YEARS = list(range(1999, 2027))
QUARTERS = ["Q1", "Q2", "Q3", "Q4"]


def pick_period(rng: random.Random) -> tuple[str, int, str]:
    country = rng.choice(COUNTRIES)
    quarter = rng.choice(QUARTERS)
    if rng.random() < 0.3:
        country, quarter = country.lower(), quarter.lower()
    return country, rng.choice(YEARS), quarter


def selector(country: str, year: int, quarter: str) -> Period:
    return {"country": country, "year": str(year), "quarter": quarter}


def query(country: str, year: int, quarter: str) -> str:
    return f"country={country}&year={year}&quarter={quarter}"


def post(body: object) -> bytes:
    return json.dumps(body).encode()


def expected_answer(method: Callable[[str | None, str, bytes], tuple[int, bytes, str, Any]], *args: Any) -> tuple[int, Any]:
    """(status, decoded body) of the stand-in for these arguments alone,
    without its rate limit or recording."""
    code, body, _, _ = method(KEY, *args)
    return code, json.loads(body)


def attempt(call: Callable[..., Any], *args: Any) -> Any:
    """The result, or the family error; anything else fails the thread."""
    try:
        return call(*args)
    except VeltraneError as e:
        return e


def expect_not_computed(outcome: object, body: dict[str, Any]) -> None:
    assert type(outcome) is VeltraneNotComputedError, outcome
    assert (outcome.status_code, outcome.message) == (404, body["detail"])


def period_call(
    answer: Callable[[str | None, str, bytes], tuple[int, bytes, str, Any]],
    call: Callable[..., Any],
    rng: random.Random,
) -> tuple[Any, Any, tuple[str, int, str]] | None:
    """`call` of a random period beside the stand-in's own `answer` for it:
    (outcome, expected body, period), or None for a period not computed,
    whose outcome has then been checked."""
    period = pick_period(rng)
    code, body = expected_answer(answer, query(*period), b"")
    outcome = attempt(call, *period)
    if code == 404:
        expect_not_computed(outcome, body)
        return None
    return outcome, body, period


def vector_record(item: dict[str, Any]) -> tuple[MacroVector, RegimeAnalysis]:
    return MacroVector(**item["vector"]), RegimeAnalysis(**item["regime"])


def check_analytics_result(outcome: object, code: int, body: dict[str, Any]) -> None:
    if code == 404:
        return expect_not_computed(outcome, body)
    assert type(outcome) is AnalyticsResult
    assert list(outcome.periods) == list(body["vectors"])
    for label, record in outcome.periods.items():
        assert record.period_id == label
        assert (record.vector, record.regime) == vector_record(
            {"vector": body["vectors"][label], "regime": body["regimes"][label]}
        )
    assert (outcome.not_computed, outcome.deltas, outcome.stability, outcome.alerts) == (
        body["not_computed"],
        body["deltas"],
        body["stability"],
        body["alerts"],
    )
    assert outcome.raw == body


# ---------------------------------------------------------------------------
# health


def tour_health(client: VeltraneClient) -> object:
    healthy = client.health()
    assert_type(healthy, bool)
    return healthy


def check_health(result: object, direct: Direct) -> None:
    assert result is True


def crowd_health(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    assert attempt(client.health) is True


# ---------------------------------------------------------------------------
# vector


def tour_vector(client: VeltraneClient) -> object:
    period = client.vector("TR", 2024, "Q2")
    assert_type(period, PeriodAnalysis)
    assert_type(period.period_id, str)
    assert_type(period.vector, MacroVector)
    assert_type(period.vector.growth, float | None)
    assert_type(period.regime, RegimeAnalysis)
    assert_type(period.regime.quadrant, str)
    assert_type(period.regime.scores, dict[str, float])
    return period


def check_vector(result: object, direct: Direct) -> None:
    raw = direct("GET", "/api/vector", params={"country": "tr", "year": 2024, "quarter": "q2"})
    assert result == PeriodAnalysis("TR-2024-q2", MacroVector(**raw["vector"]), RegimeAnalysis(**raw["regime"]))


def crowd_vector(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    answered = period_call(svc._vector, client.vector, rng)
    if answered is None:
        return
    outcome, body, (country, year, quarter) = answered
    assert type(outcome) is PeriodAnalysis
    assert outcome.period_id == f"{country.upper()}-{year}-{quarter}"
    assert (outcome.vector, outcome.regime) == vector_record(body)


# ---------------------------------------------------------------------------
# vectors


def tour_vectors(client: VeltraneClient) -> object:
    items = client.vectors([TR_2024_Q2, TR_2018_Q3])
    assert_type(items, list[dict[str, Any]] | None)
    return items


def check_vectors(result: object, direct: Direct) -> None:
    assert result == direct("POST", "/api/vectors", json={"periods": [TR_2024_Q2, NEVER]})["items"]
    assert type(result) is list and result[1]["error"] == "not_computed"


def crowd_vectors(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    periods = [selector(*pick_period(rng)) for _ in range(rng.randrange(0, 6))]
    _, body = expected_answer(svc._vectors, "", post({"periods": periods}))
    assert attempt(client.vectors, periods) == body["items"]


# ---------------------------------------------------------------------------
# briefing


def tour_briefing(client: VeltraneClient) -> object:
    # An int-like year (an IntEnum member here) is accepted like an int.
    briefing = client.briefing(country="TR", year=Year.CURRENT, quarter="Q2")
    assert_type(briefing, dict[str, Any] | None)
    return briefing


def check_briefing(result: object, direct: Direct) -> None:
    assert result == direct("GET", "/api/briefing", params=TR_2024_Q2)


def crowd_briefing(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    answered = period_call(svc._briefing, client.briefing, rng)
    if answered is not None:
        outcome, body, _ = answered
        assert outcome == body


# ---------------------------------------------------------------------------
# usage


def tour_usage(client: VeltraneClient) -> object:
    usage = client.usage()
    assert_type(usage, dict[str, Any] | None)
    return usage


def check_usage(result: object, direct: Direct) -> None:
    assert isinstance(result, dict)
    assert result["plan"] == "free" and KEY not in json.dumps(result)


def crowd_usage(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    usage = attempt(client.usage)
    assert usage["key"] == KEY[:4] + "…" and usage["limit"] == 10**9
    assert isinstance(usage["recent_calls"], list) and usage["used"] >= 1


# ---------------------------------------------------------------------------
# analytics


def tour_analytics(client: VeltraneClient) -> object:
    result = client.analytics({"A": TR_2024_Q2, "B": TR_2018_Q3})
    assert_type(result, AnalyticsResult)
    assert_type(result.periods, dict[str, PeriodAnalysis])
    assert_type(result.not_computed, list[str])
    assert_type(result.deltas, dict[str, dict[str, float | None]])
    assert_type(result.stability, float | None)
    assert_type(result.alerts, list[dict[str, str]])
    assert_type(result.raw, dict[str, Any])
    return result


def check_analytics(result: object, direct: Direct) -> None:
    raw = direct("POST", "/api/analytics", json={"periods": {"now": TR_2024_Q2, "never": NEVER, "then": TR_2018_Q3}})
    assert type(result) is AnalyticsResult and result.raw == raw
    assert list(result.periods) == ["now", "then"] and result.not_computed == ["never"]
    assert result.periods["then"].vector == MacroVector(**raw["vectors"]["then"])
    assert list(result.deltas) == ["then"]


def crowd_analytics(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    labels = rng.sample(["A", "B", "C", "ref", "later"], rng.randrange(1, 5))
    periods = {label: selector(*pick_period(rng)) for label in labels}
    code, body = expected_answer(svc._analytics, "", post({"periods": periods}))
    outcome = attempt(client.analytics, periods)
    check_analytics_result(outcome, code, body)


# ---------------------------------------------------------------------------
# compare


def tour_compare(client: VeltraneClient) -> object:
    compared = client.compare("TR", "2024", "Q2", "2018", "Q3")
    assert_type(compared, AnalyticsResult)
    return compared


def check_compare(result: object, direct: Direct) -> None:
    raw = direct("POST", "/api/analytics", json={"periods": {"A": TR_2024_Q2, "B": TR_2018_Q3}})
    assert type(result) is AnalyticsResult and result.raw == raw and list(result.periods) == ["A", "B"]


def crowd_compare(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    country, year_a, quarter_a = pick_period(rng)
    _, year_b, quarter_b = pick_period(rng)
    periods = {"A": selector(country, year_a, quarter_a), "B": selector(country, year_b, quarter_b)}
    code, body = expected_answer(svc._analytics, "", post({"periods": periods}))
    outcome = attempt(client.compare, country, str(year_a), quarter_a, str(year_b), quarter_b)
    check_analytics_result(outcome, code, body)


# ---------------------------------------------------------------------------
# market


def tour_market(client: VeltraneClient) -> object:
    market = client.market()
    assert_type(market, dict[str, Any] | None)
    return market


def check_market(result: object, direct: Direct) -> None:
    assert result == direct("GET", "/api/market")


def crowd_market(svc: StandInService, client: VeltraneClient, rng: random.Random) -> None:
    assert attempt(client.market) == json.loads(service_data.MARKET_BODY)
