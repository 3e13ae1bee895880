"""32 threads share one client and call every endpoint against the
stand-in for a bounded time (VELTRANE_CONCURRENCY_SECONDS, 3 by default).

Each call must come back with the answer for its own arguments, as the
stand-in computes it for those arguments alone, and nothing may raise but
the family error the service's answer calls for.

With VELTRANE_SOAK_STATS naming a file, the calls made are appended to it.
"""

import json
import os
import random
import threading
import time

import pytest
import requests

from helpers import per_endpoint
from veltrane.testing import StandInService
from veltrane.testing import _data as service_data
from veltrane._client import VeltraneClient
from veltrane._errors import VeltraneError, VeltraneNotComputedError
from veltrane._models import AnalyticsResult, MacroVector, PeriodAnalysis, RegimeAnalysis

THREADS = 32
SECONDS = float(os.environ.get("VELTRANE_CONCURRENCY_SECONDS", "3"))
KEY = "demo-key"

COUNTRIES = sorted(service_data.COUNTRIES) + ["XX"]
YEARS = list(range(1999, 2027))
QUARTERS = ["Q1", "Q2", "Q3", "Q4"]


@pytest.fixture(scope="module")
def svc():
    with StandInService(api_keys=(KEY,), rate_limit=10**9, record=False) as service:
        yield service


@pytest.fixture
def client(svc):
    # One session for all threads, with a pool as large as the crowd, so
    # that connections are reused rather than discarded.
    session = requests.Session()
    adapter = requests.adapters.HTTPAdapter(pool_connections=1, pool_maxsize=THREADS)
    session.mount("http://", adapter)
    yield VeltraneClient(api_key=KEY, base_url=svc.base_url, session=session)
    session.close()


# --- what the stand-in answers for given arguments, asked directly ------------------


def expected_answer(svc, method, *args):
    """(status, decoded body) of the stand-in for these arguments alone,
    without its rate limit or recording."""
    code, body, _, _ = method(KEY, *args)
    return code, json.loads(body)


def query(country, year, quarter):
    return f"country={country}&year={year}&quarter={quarter}"


def post(body):
    return json.dumps(body).encode()


def vector_record(item):
    return MacroVector(**item["vector"]), RegimeAnalysis(**item["regime"])


def check_vector(svc, client, rng):
    country, year, quarter = pick_period(rng)
    code, body = expected_answer(svc, svc._vector, query(country, year, quarter), b"")
    outcome = attempt(client.vector, country, year, quarter)
    if code == 404:
        return expect_not_computed(outcome, body)
    assert type(outcome) is PeriodAnalysis
    assert outcome.period_id == f"{country.upper()}-{year}-{quarter}"
    assert (outcome.vector, outcome.regime) == vector_record(body)


def check_briefing(svc, client, rng):
    country, year, quarter = pick_period(rng)
    code, body = expected_answer(svc, svc._briefing, query(country, year, quarter), b"")
    outcome = attempt(client.briefing, country, year, quarter)
    if code == 404:
        return expect_not_computed(outcome, body)
    assert outcome == body


def check_vectors(svc, client, rng):
    periods = [selector(*pick_period(rng)) for _ in range(rng.randrange(0, 6))]
    _, body = expected_answer(svc, svc._vectors, "", post({"periods": periods}))
    assert attempt(client.vectors, periods) == body["items"]


def check_analytics(svc, client, rng):
    labels = rng.sample(["A", "B", "C", "ref", "later"], rng.randrange(1, 5))
    periods = {label: selector(*pick_period(rng)) for label in labels}
    code, body = expected_answer(svc, svc._analytics, "", post({"periods": periods}))
    outcome = attempt(client.analytics, periods)
    check_analytics_result(outcome, code, body)


def check_compare(svc, client, rng):
    country, year_a, quarter_a = pick_period(rng)
    _, year_b, quarter_b = pick_period(rng)
    periods = {"A": selector(country, year_a, quarter_a), "B": selector(country, year_b, quarter_b)}
    code, body = expected_answer(svc, svc._analytics, "", post({"periods": periods}))
    outcome = attempt(client.compare, country, str(year_a), quarter_a, str(year_b), quarter_b)
    check_analytics_result(outcome, code, body)


def check_health(svc, client, rng):
    assert attempt(client.health) is True


def check_market(svc, client, rng):
    assert attempt(client.market) == json.loads(service_data.MARKET_BODY)


def check_usage(svc, client, rng):
    usage = attempt(client.usage)
    assert usage["key"] == KEY[:4] + "…" and usage["limit"] == 10**9
    assert isinstance(usage["recent_calls"], list) and usage["used"] >= 1


# One check_<name> above for every endpoint of the table.
CHECKS = list(per_endpoint(globals(), "check_").values())


def pick_period(rng):
    country = rng.choice(COUNTRIES)
    quarter = rng.choice(QUARTERS)
    if rng.random() < 0.3:
        country, quarter = country.lower(), quarter.lower()
    return country, rng.choice(YEARS), quarter


def selector(country, year, quarter):
    return {"country": country, "year": str(year), "quarter": quarter}


def attempt(fn, *args):
    """The result, or the family error; anything else fails the thread."""
    try:
        return fn(*args)
    except VeltraneError as e:
        return e


def expect_not_computed(outcome, body):
    assert type(outcome) is VeltraneNotComputedError, outcome
    assert (outcome.status_code, outcome.message) == (404, body["detail"])


def check_analytics_result(outcome, code, body):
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


def test_threads_sharing_one_client_each_get_the_answer_for_their_own_arguments(svc, client):
    """One client may be shared by many threads: each call comes back with
    the answer for its own arguments, or the family error its answer calls
    for, never another thread's."""
    deadline = time.monotonic() + SECONDS
    failures = []
    calls = [0] * THREADS
    start = threading.Barrier(THREADS)

    def worker(index):
        rng = random.Random(index)
        start.wait()
        try:
            while time.monotonic() < deadline:
                check = CHECKS[(index + calls[index]) % len(CHECKS)] if rng.random() < 0.5 else rng.choice(CHECKS)
                check(svc, client, rng)
                calls[index] += 1
        except BaseException as e:  # reported below, with the thread that saw it
            failures.append((index, calls[index], repr(e)))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SECONDS + 60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert all(n > 0 for n in calls), calls
    path = os.environ.get("VELTRANE_SOAK_STATS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"calls": sum(calls)}) + "\n")
