"""Checks of the stand-in service of veltrane.testing, driven with plain
``requests``: its answers, keys, rate limit, recording, faults and scenario
controls; and with raw bytes on a socket for the requests that the client
never sends: bodies that do not decode, are too long or are badly framed,
and more connections than the stand-in has descriptors for."""

import inspect
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import requests

from veltrane.testing import Fault, Received, StandInService, _http
from veltrane.testing._endpoints import TABLE
from veltrane.testing._http import MAX_BODY

ROOT = Path(__file__).resolve().parents[1]
KEY = "demo-key"
AXES = {"growth", "inflation", "liquidity", "labor", "risk", "external"}
QUADRANTS = {"Recovery", "Overheat", "Stagflation", "Reflation"}
# The service's routes, each once, and those that read a query or a body.
ROUTES = list(dict.fromkeys(endpoint.route for endpoint in TABLE))
QUERY_PATHS = list(dict.fromkeys(e.path for e in TABLE if e.sends == "params"))
BODY_PATHS = list(dict.fromkeys(e.path for e in TABLE if e.sends == "json"))
TR_Q2 = {"country": "tr", "year": 2024, "quarter": "q2"}


@pytest.fixture(scope="module")
def svc():
    with StandInService(api_keys=(KEY, "other-key"), rate_limit=10**6) as s:
        yield s


@pytest.fixture
def api(svc):
    svc.reset()
    with requests.Session() as session:
        session.headers["Content-Type"] = "application/json"

        def call(method, path, **kw):
            return session.request(method, svc.base_url + path, **kw)

        yield call


def assert_vector_item(item, country, year, quarter):
    assert (item["country"], item["year"], item["quarter"]) == (country, year, quarter)
    assert set(item["vector"]) == AXES
    for v in item["vector"].values():
        assert v is None or (-1 <= v <= 1 and round(v, 4) == v)
    reg = item["regime"]
    assert reg["quadrant"] in QUADRANTS and reg["description"]
    assert set(reg["scores"]) == QUADRANTS
    g, i = item["vector"]["growth"] or 0, item["vector"]["inflation"] or 0
    expected = ("Overheat" if i > 0 else "Recovery") if g > 0 else ("Stagflation" if i > 0 else "Reflation")
    assert reg["quadrant"] == expected


class TestEndpoints:
    def test_health_and_market(self, api):
        r = api("GET", "/api/health")
        assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
        assert r.json()["status"] == "healthy"
        m1, m2 = api("GET", "/api/market").json(), api("GET", "/api/market").json()
        assert m1 == m2 and isinstance(m1["as_of"], str) and m1["tickers"]
        for t in m1["tickers"]:
            assert set(t) == {"symbol", "name", "last", "change_pct"}
            assert isinstance(t["last"], float) and isinstance(t["change_pct"], float)

    @pytest.mark.parametrize(
        "symbol, low, high",
        [("EURUSD", 1.0, 1.25), ("USDTRY", 30, 36), ("SPX", 4000, 7000), ("DAX", 14000, 25000),
         ("N225", 30000, 45000), ("XU100", 7000, 12000), ("IBOV", 100000, 150000), ("J203", 65000, 110000)],
    )  # fmt: skip
    def test_market_levels_are_believable(self, api, symbol, low, high):
        (ticker,) = [t for t in api("GET", "/api/market").json()["tickers"] if t["symbol"] == symbol]
        assert low <= ticker["last"] <= high and abs(ticker["change_pct"]) < 5

    def test_vector_matches_case_insensitively(self, api):
        r = api("GET", "/api/vector", params=TR_Q2)
        assert r.status_code == 200
        assert_vector_item(r.json(), "TR", 2024, "Q2")
        assert api("GET", "/api/vector?country=TR&year=2024&quarter=Q2").json() == r.json()

    def test_coverage_gaps_are_null(self, api):
        old = api("GET", "/api/vector", params={"country": "TR", "year": 2005, "quarter": "Q1"}).json()
        assert old["vector"]["external"] is None
        # JP has no inflation data in 2000: classified as if it were 0.
        jp = api("GET", "/api/vector", params={"country": "JP", "year": 2000, "quarter": "Q1"}).json()
        assert_vector_item(jp, "JP", 2000, "Q1")
        assert jp["vector"]["inflation"] is None

    def test_briefing(self, api):
        b = api("GET", "/api/briefing", params=TR_Q2).json()
        assert_vector_item(b, "TR", 2024, "Q2")
        assert isinstance(b["headline"], str) and b["sources"]
        assert [h["period"] for h in b["history"]][-2:] == ["TR-2024-Q1", "TR-2024-Q2"]
        assert len(b["history"]) == 8

    @pytest.mark.parametrize("path", QUERY_PATHS)
    @pytest.mark.parametrize(
        "country, year, quarter, label",
        [
            ("tr", 2031, "q1", "TR-2031-Q1"),  # after the last computed quarter
            ("TR", 2025, "Q4", "TR-2025-Q4"),
            ("BR", 2004, "Q4", "BR-2004-Q4"),  # before BR's first ingested quarter
            ("XX", 2020, "Q1", "XX-2020-Q1"),  # unknown country
        ],
    )
    def test_not_computed_is_404(self, api, path, country, year, quarter, label):
        r = api("GET", path, params={"country": country, "year": year, "quarter": quarter})
        assert r.status_code == 404
        assert r.json() == {"detail": f"Period {label} has not been computed yet"}

    @pytest.mark.parametrize(
        "query",
        ["year=2024&quarter=Q2", "country=TR&year=abc&quarter=Q2", "country=TR&year=2024&quarter=Q5", "country=TR&year=2024"],
    )
    def test_bad_query_is_400(self, api, query):
        r = api("GET", "/api/vector?" + query)
        assert r.status_code == 400 and isinstance(r.json()["detail"], str)

    def test_unknown_path_is_404(self, api):
        assert api("GET", "/api/nothing").json() == {"detail": "Not Found"}

    @pytest.mark.parametrize("method, path", ROUTES, ids=[path for _, path in ROUTES])
    def test_the_other_method_is_405(self, api, method, path):
        r = api("POST" if method == "GET" else "GET", path, json={})
        assert r.status_code == 405 and r.json() == {"detail": "Method Not Allowed"}
        assert r.headers["Allow"] == method

    def test_batch_vectors(self, api):
        sel = [TR_Q2, {"country": "br", "year": "2004", "quarter": "Q4"}, {"country": "us", "year": "2008", "quarter": "q4"}]
        items = api("POST", "/api/vectors", json={"periods": sel}).json()["items"]
        assert_vector_item(items[0], "TR", 2024, "Q2")
        assert items[1] == {"country": "BR", "year": 2004, "quarter": "Q4", "error": "not_computed"}
        assert_vector_item(items[2], "US", 2008, "Q4")
        full = api("POST", "/api/vectors", json={"periods": [TR_Q2] * 100})
        assert full.status_code == 200 and len(full.json()["items"]) == 100

    @pytest.mark.parametrize(
        "body, detail",
        [
            ({"periods": [TR_Q2] * 101}, "At most 100 periods per request"),
            ({"periods": {"a": TR_Q2}}, None),
            ([TR_Q2], None),
            ({}, None),
        ],
    )
    def test_batch_vectors_rejects(self, api, body, detail):
        r = api("POST", "/api/vectors", json=body)
        assert r.status_code == 422 and isinstance(r.json()["detail"], str)
        if detail:
            assert r.json()["detail"] == detail


class TestAnalytics:
    def test_deltas_against_first_computed(self, api):
        periods = {
            "gone": {"country": "TR", "year": 2030, "quarter": "Q1"},
            "now": TR_Q2,
            "old": {"country": "TR", "year": 2005, "quarter": "Q1"},
            "us": {"country": "US", "year": 2010, "quarter": "Q3"},
        }
        out = api("POST", "/api/analytics", json={"periods": periods}).json()
        vec = {k: api("GET", "/api/vector", params=v).json() for k, v in periods.items() if k != "gone"}
        assert list(out["vectors"]) == list(out["regimes"]) == ["now", "old", "us"]
        assert out["not_computed"] == ["gone"]
        assert list(out["deltas"]) == ["old", "us"]  # "now" is the reference
        ref = vec["now"]["vector"]
        for label in ("old", "us"):
            assert out["vectors"][label] == vec[label]["vector"]
            assert out["regimes"][label] == vec[label]["regime"]
            for axis, d in out["deltas"][label].items():
                mine = vec[label]["vector"][axis]
                assert d == (None if mine is None else round(mine - ref[axis], 4))
        assert out["deltas"]["old"]["external"] is None
        same = sum(vec[k]["regime"]["quadrant"] == vec["now"]["regime"]["quadrant"] for k in vec)
        assert out["stability"] == round(same / 3, 4)
        assert {a["level"] for a in out["alerts"]} <= {"info", "warning"}
        assert any(a["level"] == "info" and "gone" in a["message"] for a in out["alerts"])

    def test_stability_needs_three_computed(self, api):
        two = {"a": TR_Q2, "b": {"country": "DE", "year": 2012, "quarter": "Q1"}}
        assert api("POST", "/api/analytics", json={"periods": two}).json()["stability"] is None

    @pytest.mark.parametrize("periods", [{"x": {"country": "TR", "year": 2031, "quarter": "Q1"}}, {}])
    def test_none_computed_is_404(self, api, periods):
        r = api("POST", "/api/analytics", json={"periods": periods})
        assert r.status_code == 404
        assert r.json() == {"detail": "None of the requested periods has been computed yet"}

    def test_labels_and_countries_with_lone_surrogates_are_answered(self, api, capfd):
        # JSON takes "\ud800", which has no UTF-8 form to echo it back in.
        periods = {"\ud800": TR_Q2, "b": {**TR_Q2, "quarter": "Q1"}}
        out = api("POST", "/api/analytics", json={"periods": periods})
        assert out.status_code == 200 and list(out.json()["vectors"]) == ["\ud800", "b"]
        (item,) = api("POST", "/api/vectors", json={"periods": [{**TR_Q2, "country": "\ud800"}]}).json()["items"]
        assert item["country"] == "\ud800"
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize("body", [{}, {"periods": [TR_Q2]}, {"periods": {"a": "TR-2024-Q2"}}])
    def test_malformed_is_422(self, api, body):
        r = api("POST", "/api/analytics", json=body)
        assert r.status_code == 422 and isinstance(r.json()["detail"], str)


class TestKeys:
    @pytest.mark.parametrize("method, path", ROUTES, ids=[path for _, path in ROUTES])
    def test_unknown_key_is_401_everywhere(self, api, method, path):
        # Keys are looked at before the query or the body.
        r = api(method, path, headers={"X-API-Key": "nope"})
        assert r.status_code == 401 and r.json() == {"detail": "Invalid API key"}

    def test_usage_requires_key_and_counts(self, api, capfd):
        r = api("GET", "/api/account/usage")
        assert r.status_code == 401 and r.json() == {"detail": "API key required"}
        for _ in range(12):
            api("GET", "/api/health", headers={"X-API-Key": KEY})
        api("GET", "/api/health", headers={"X-API-Key": "other-key"})
        api("GET", "/api/health", headers={"X-API-Key": "nope"})
        u = api("GET", "/api/account/usage", headers={"X-API-Key": KEY}).json()
        assert KEY not in u["key"] and u["key"].startswith("demo")
        assert (u["used"], u["remaining"], u["limit"]) == (13, 10**6 - 13, 10**6)
        assert len(u["recent_calls"]) == 10
        assert u["recent_calls"][0]["path"] == "/api/account/usage"
        # Keys never reach the logs.
        out, err = capfd.readouterr()
        assert KEY not in out + err and "nope" not in out + err


class TestRateLimit:
    def test_sliding_window_per_key(self):
        now = [1000.0]
        with StandInService(api_keys=(KEY, "k2"), rate_limit=3, rate_window=3600.0, clock=lambda: now[0]) as s:

            def get(key=None):
                return requests.get(s.base_url + "/api/health", headers={"X-API-Key": key} if key else {})

            assert [get(KEY).status_code for _ in range(3)] == [200] * 3
            r = get(KEY)
            assert r.status_code == 429
            assert r.json() == {"detail": "Rate limit exceeded: 3 requests per 1h"}
            assert get("k2").status_code == 200  # separate bucket
            assert [get().status_code for _ in range(4)] == [200, 200, 200, 429]  # anonymous bucket
            now[0] += 3599.0
            assert get(KEY).status_code == 429
            now[0] += 1.0  # the first three calls leave the window
            assert get(KEY).status_code == 200
            s.reset_rate_limits()
            assert get().status_code == 200

    def test_default_message_uses_configured_numbers(self):
        with StandInService(rate_limit=0) as s:
            r = requests.get(s.base_url + "/api/health")
            assert r.json() == {"detail": "Rate limit exceeded: 0 requests per 24h"}


class TestRecording:
    def test_raw_query_headers_and_body(self, svc, api):
        query = "country=tR&year=2024&quarter=q2&note=a%2Cb+c"
        assert api("GET", "/api/vector?" + query, headers={"X-API-Key": KEY}).status_code == 200
        raw = b'{"periods": [{"country": "TR", "year": "2024", "quarter": "Q2"}]}'
        api("POST", "/api/vectors", data=raw)
        get, post = svc.received
        assert get == Received("GET", "/api/vector", query, get.headers, b"")
        assert get.headers["x-api-key"] == KEY and get.headers["Content-Type"] == "application/json"
        assert (post.method, post.path, post.query, post.body) == ("POST", "/api/vectors", "", raw)
        svc.clear()
        assert svc.received == []

    def test_decoded_params_and_body(self, svc, api):
        api("GET", "/api/briefing", params={"country": "tr", "year": 2024, "quarter": "q2", "note": "a,b c"})
        api("POST", "/api/analytics", json={"periods": {"A": TR_Q2}})
        api("POST", "/api/vectors", data=b"not json")
        get, post, garbage = svc.received
        assert get.params == {"country": "tr", "year": "2024", "quarter": "q2", "note": "a,b c"}
        assert post.json() == {"periods": {"A": TR_Q2}} and post.params == {}
        with pytest.raises(ValueError):
            garbage.json()

    def test_can_be_turned_off(self):
        with StandInService(record=False) as s:
            requests.get(s.base_url + "/api/health")
            assert s.received == []


def vector_of(api, country, year, quarter, **kw):
    return api("GET", "/api/vector", params={"country": country, "year": year, "quarter": quarter}, **kw)


class TestPeriodControls:
    def test_a_period_made_not_computed_is_missing_everywhere(self, svc, api):
        svc.mark_not_computed("tr", 2024, "q2")
        detail = {"detail": "Period TR-2024-Q2 has not been computed yet"}
        assert vector_of(api, "TR", 2024, "Q2").json() == detail
        assert api("GET", "/api/briefing", params=TR_Q2).json() == detail
        (item,) = api("POST", "/api/vectors", json={"periods": [TR_Q2]}).json()["items"]
        assert item == {"country": "TR", "year": 2024, "quarter": "Q2", "error": "not_computed"}
        out = api("POST", "/api/analytics", json={"periods": {"gone": TR_Q2, "kept": {**TR_Q2, "quarter": "Q1"}}})
        assert out.json()["not_computed"] == ["gone"] and list(out.json()["vectors"]) == ["kept"]
        later = api("GET", "/api/briefing", params={**TR_Q2, "quarter": "Q3"}).json()
        assert "TR-2024-Q2" not in [h["period"] for h in later["history"]] and len(later["history"]) == 8

    def test_computed_again_it_is_the_sample_once_more(self, svc, api):
        before = [api("GET", path, params=TR_Q2).content for path in ("/api/vector", "/api/briefing")]
        svc.mark_not_computed("TR", 2024, "Q2")
        svc.mark_computed("TR", 2024, "Q2")
        assert [api("GET", path, params=TR_Q2).content for path in ("/api/vector", "/api/briefing")] == before

    def test_a_new_period_gets_deterministic_data_and_joins_the_history(self, svc, api):
        assert vector_of(api, "TR", 2025, "Q4").status_code == 404
        svc.mark_computed("TR", 2025, "Q4")
        item = vector_of(api, "TR", 2025, "Q4").json()
        assert_vector_item(item, "TR", 2025, "Q4")
        with StandInService() as other:
            other.mark_computed("tr", "2025", "q4")
            assert requests.get(other.url + "/api/vector?country=TR&year=2025&quarter=Q4").json() == item
        history = api("GET", "/api/briefing", params={"country": "TR", "year": 2025, "quarter": "Q4"}).json()["history"]
        assert [h["period"] for h in history][-3:] == ["TR-2025-Q2", "TR-2025-Q3", "TR-2025-Q4"]

    def test_another_country_can_be_computed(self, svc, api):
        svc.mark_computed("FR", 2024, "Q1")
        svc.mark_computed("FR", 2024, "Q3")
        assert_vector_item(vector_of(api, "FR", 2024, "Q1").json(), "FR", 2024, "Q1")
        assert vector_of(api, "FR", 2024, "Q2").status_code == 404
        briefing = api("GET", "/api/briefing", params={"country": "FR", "year": 2024, "quarter": "Q3"}).json()
        assert [h["period"] for h in briefing["history"]] == ["FR-2024-Q1", "FR-2024-Q3"]

    @pytest.mark.parametrize(
        "vector, quadrant",
        [({"growth": 0.5, "inflation": 0.4}, "Overheat"), ({"growth": -0.5, "inflation": -0.4}, "Reflation"),
         ({"growth": 0.2, "inflation": None}, "Recovery")],
    )  # fmt: skip
    def test_given_axes_decide_the_quadrant(self, svc, api, vector, quadrant):
        svc.mark_computed("US", 2024, "Q2", vector=vector)
        item = vector_of(api, "US", 2024, "Q2").json()
        assert_vector_item(item, "US", 2024, "Q2")
        assert item["regime"]["quadrant"] == quadrant and item["vector"].items() >= vector.items()
        regimes = api("POST", "/api/analytics", json={"periods": {"x": {"country": "US", "year": "2024", "quarter": "Q2"}}})
        assert regimes.json()["regimes"]["x"]["quadrant"] == quadrant

    @pytest.mark.parametrize(
        "args, kwargs",
        [(("", 2024, "Q2"), {}), (("TR", "twenty", "Q2"), {}), (("TR", 2024, "Q5"), {}), (("TR", True, "Q1"), {}),
         (("TR", 2024, "Q2"), {"vector": {"grwth": 0.1}})],
    )  # fmt: skip
    def test_what_is_not_a_period_or_an_axis_is_refused(self, svc, args, kwargs):
        with pytest.raises(ValueError):
            svc.mark_computed(*args, **kwargs)
        if not kwargs:
            with pytest.raises(ValueError):
                svc.mark_not_computed(*args)


class TestFaultControls:
    def test_fail_next_fails_that_endpoint_the_given_times(self, svc, api):
        svc.fail_next("/api/vector", times=2, status=503)
        svc.fail_next("/api/market", status=500, detail="market feed down")
        assert api("GET", "/api/health").status_code == 200  # other endpoints are untouched
        assert [vector_of(api, "TR", 2024, "Q2").json() for _ in range(2)] == [{"detail": "Service Unavailable"}] * 2
        assert vector_of(api, "TR", 2024, "Q2").status_code == 200
        r = api("GET", "/api/market")
        assert (r.status_code, r.json()) == (500, {"detail": "market feed down"})
        assert api("GET", "/api/market").status_code == 200

    def test_drop_next_closes_without_an_answer(self, svc, api):
        svc.drop_next("/api/health", times=2)
        for _ in range(2):
            with pytest.raises(requests.ConnectionError):
                api("GET", "/api/health")
        assert api("GET", "/api/health").status_code == 200

    def test_slow_next_holds_the_body_back(self, svc, api):
        svc.slow_next("/api/health", 0.5)
        with pytest.raises(requests.ConnectionError, match="timed out"):
            api("GET", "/api/health", timeout=0.05).json()
        svc.slow_next("/api/health", 0.05)
        r = api("GET", "/api/health", timeout=5)
        assert r.json()["status"] == "healthy"

    @pytest.mark.parametrize(
        "control, args",
        [("fail_next", ("/api/vectr",)), ("fail_next", ("api/health",)), ("fail_next", ("/api/health", -1)),
         ("fail_next", ("/api/health", 1, 99)), ("fail_next", ("/api/health", 1, 600)), ("drop_next", ("/health",)),
         ("slow_next", ("/api/health", -1.0)), ("slow_next", ("/api/health", float("nan")))],
    )  # fmt: skip
    def test_a_typo_is_refused_rather_than_never_matched(self, svc, control, args):
        with pytest.raises(ValueError):
            getattr(svc, control)(*args)
        assert svc.pending_faults == 0


class TestKeyControls:
    @pytest.mark.parametrize("key", [KEY, None])
    def test_exhausted_rate_limit_answers_429_for_that_key_only(self, svc, api, key):
        svc.exhaust_rate_limit(key)
        mine = {"X-API-Key": key} if key else {}
        theirs = {} if key else {"X-API-Key": KEY}
        r = api("GET", "/api/vector", params=TR_Q2, headers=mine)
        assert r.status_code == 429 and r.json() == {"detail": "Rate limit exceeded: 1000000 requests per 24h"}
        assert 86000 < int(r.headers["Retry-After"]) <= 86400
        assert api("GET", "/api/health", headers=theirs).status_code == 200
        svc.reset_rate_limits()
        assert api("GET", "/api/health", headers=mine).status_code == 200

    def test_usage_shows_the_limit_used_up(self, svc, api):
        api("GET", "/api/health", headers={"X-API-Key": KEY})
        svc.exhaust_rate_limit(KEY)
        svc.exhaust_rate_limit(KEY)  # twice is the same as once
        with StandInService(rate_limit=3) as small:
            small.exhaust_rate_limit()
            small.reset_rate_limits()
            assert requests.get(small.url + "/api/account/usage", headers={"X-API-Key": KEY}).json()["used"] == 1
        svc.reset_rate_limits()
        svc.exhaust_rate_limit(KEY)
        assert api("GET", "/api/account/usage", headers={"X-API-Key": KEY}).status_code == 429

    def test_a_lone_key_is_not_taken_for_its_characters(self):
        with pytest.raises(TypeError, match=r"\['k1'\]"):
            StandInService(api_keys="k1")

    @pytest.mark.parametrize(
        "keys, expected",
        [(["b", "a", "b"], ("b", "a")), (iter(["z", "y"]), ("z", "y")), ([], ())],
        ids=["in-order-once", "iterator", "none"],
    )
    def test_the_keys_it_was_made_with(self, keys, expected):
        assert StandInService(api_keys=keys).api_keys == expected

    def test_revoked_key_is_403_and_added_keys_are_accepted(self, svc, api):
        svc.revoke_key(KEY)
        r = api("GET", "/api/health", headers={"X-API-Key": KEY})
        assert (r.status_code, r.json()) == (403, {"detail": "API key revoked"})
        assert api("GET", "/api/health", headers={"X-API-Key": "other-key"}).status_code == 200
        assert api("GET", "/api/health", headers={"X-API-Key": "new-1"}).status_code == 401
        svc.add_keys("new-1", "new-2", KEY)
        for key in ("new-1", "new-2", KEY):
            assert api("GET", "/api/account/usage", headers={"X-API-Key": key}).status_code == 200
        assert svc.api_keys == (KEY, "other-key")  # what it was made with, still


def test_reset_undoes_every_control(svc, api):
    original = vector_of(api, "TR", 2024, "Q2").content
    svc.mark_not_computed("TR", 2024, "Q2")
    svc.mark_computed("TR", 2030, "Q1")
    svc.fail_next("/api/market", times=3)
    svc.revoke_key(KEY)
    svc.add_keys("extra")
    svc.exhaust_rate_limit("other-key")
    svc.reset()
    assert svc.received == [] and svc.pending_faults == 0
    assert vector_of(api, "TR", 2024, "Q2", headers={"X-API-Key": KEY}).content == original
    assert vector_of(api, "TR", 2030, "Q1").status_code == 404
    assert api("GET", "/api/market").status_code == 200
    assert api("GET", "/api/health", headers={"X-API-Key": "extra"}).status_code == 401
    assert api("GET", "/api/health", headers={"X-API-Key": "other-key"}).status_code == 200


@pytest.mark.parametrize("fault", [Fault.delay(60), Fault.slow_body(60, pieces=2)], ids=["delay", "slow-body"])
def test_reset_cuts_off_an_answer_left_pending(svc, api, fault):
    svc.inject(fault, path="/api/health")
    outcome = []

    def abandoned_client():
        try:
            outcome.append(requests.get(svc.url + "/api/health", headers={"X-API-Key": KEY}, timeout=20).json())
        except requests.RequestException as exc:
            outcome.append(type(exc))

    t = threading.Thread(target=abandoned_client)
    t.start()
    while svc.pending_faults:
        threading.Event().wait(0.005)
    svc.reset()
    t.join()
    assert outcome in ([requests.ConnectionError], [requests.exceptions.ChunkedEncodingError])
    # The late request counts neither in the record nor against the key.
    usage = api("GET", "/api/account/usage", headers={"X-API-Key": KEY}).json()
    assert usage["used"] == 1 and len(svc.received) == 1


FASTAPI_422 = b'{"detail":[{"loc":["body","periods"],"msg":"field required","type":"value_error.missing"}]}'

# (fault, request options, check on the faulted response, or the exception it
# must raise, optionally with a pattern its message must match)
FAULTS = [
    (Fault.status(503, "down"), {}, lambda r: r.status_code == 503 and r.json() == {"detail": "down"}),
    (Fault.status(301), {}, lambda r: r.status_code == 301),
    (Fault.body(200, b"<html>oops</html>", "text/html"), {}, lambda r: r.text == "<html>oops</html>"),
    (Fault.body(200, b"[1,2]"), {}, lambda r: r.json() == [1, 2]),
    (Fault.body(200, b"null"), {}, lambda r: r.json() is None),
    (Fault.body(422, FASTAPI_422), {}, lambda r: r.status_code == 422 and r.json()["detail"][0]["loc"] == ["body", "periods"]),
    (Fault.body(200, b'{"status": "heal'), {}, requests.exceptions.JSONDecodeError),
    (Fault.delay(0.3), {"timeout": 0.05}, requests.exceptions.ReadTimeout),
    (Fault.delay(0.01, then=Fault.status(502)), {}, lambda r: r.status_code == 502),
    (Fault.drop(), {}, requests.ConnectionError),
    (Fault.reset_mid_body(), {}, (requests.exceptions.ChunkedEncodingError, "IncompleteRead")),
    (Fault.reset_mid_body(rst=True), {}, ((requests.exceptions.ChunkedEncodingError, requests.ConnectionError), "reset by peer")),
    # A per-read timeout longer than each gap survives a slow body...
    (Fault.slow_body(0.2), {"timeout": 1}, lambda r: r.json()["status"] == "healthy"),
    # ...but not one shorter than the gap between pieces.
    (Fault.slow_body(0.4, pieces=2), {"timeout": 0.05}, requests.ConnectionError),
    (Fault.big_body(50_000_000), {}, lambda r: len(r.content) == 50_000_000 and r.json()["status"] == "healthy"),
]


@pytest.mark.parametrize("fault, kwargs, check", FAULTS, ids=[f"{f.kind}-{i}" for i, (f, _, _) in enumerate(FAULTS)])
def test_fault_acted_out_once_then_normal(svc, api, fault, kwargs, check):
    svc.inject(fault)
    if not callable(check) or isinstance(check, type):
        exc, match = check if isinstance(check, tuple) else (check, None)
        with pytest.raises(exc, match=match):
            api("GET", "/api/health", **kwargs).json()
    else:
        assert check(api("GET", "/api/health", **kwargs))
    assert svc.pending_faults == 0
    r = api("GET", "/api/health")
    assert r.status_code == 200 and r.json()["status"] == "healthy"


def test_faults_queue_in_order_and_honour_path(svc, api):
    svc.inject(Fault.status(500), Fault.status(503))
    svc.inject(Fault.status(429), path="/api/market")
    assert api("GET", "/api/health").status_code == 500
    assert api("GET", "/api/market").status_code == 503  # first queued fault matching any path
    assert api("GET", "/api/health").status_code == 200
    assert api("GET", "/api/market").status_code == 429
    assert api("GET", "/api/market").status_code == 200


def test_stop_closes_live_connections():
    s = StandInService().start()
    session = requests.Session()
    assert session.get(s.base_url + "/api/health").status_code == 200  # leaves a pooled keep-alive connection
    s.inject(Fault.delay(60))
    outcome = []

    def stuck_client():
        try:
            requests.get(s.base_url + "/api/health", timeout=20)
            outcome.append("answered")
        except requests.exceptions.Timeout:
            outcome.append("timeout")
        except requests.ConnectionError:
            outcome.append("connection closed")

    t = threading.Thread(target=stuck_client)
    t.start()
    try:
        while s.pending_faults:
            threading.Event().wait(0.005)
        # The sleeping connection does not hold up the others.
        assert session.get(s.base_url + "/api/health").status_code == 200
    finally:
        s.stop()
    t.join()
    assert outcome == ["connection closed"]
    with pytest.raises(requests.ConnectionError):
        session.get(s.base_url + "/api/health")


@pytest.mark.parametrize(
    "module, options, key, stop",
    [
        ("veltrane.testing", [], "demo-key", signal.SIGINT),
        ("veltrane.testing", ["--port", "0", "--api-key", "cli-key"], "cli-key", signal.SIGTERM),
    ],
)
def test_command_line_prints_url_and_key_and_serves_until_signalled(module, options, key, stop):
    proc = subprocess.Popen(
        [sys.executable, "-m", module, *options],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        text=True,
        # Unbuffered stdout would hide a banner that is never flushed.
        env={k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"},
    )
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        assert ready, "no banner on stdout"
        line = proc.stdout.readline().strip()
        assert line.startswith("serving on http://127.0.0.1:")
        assert proc.stdout.readline() == f"api key: {key}\n"
        base = line.removeprefix("serving on ")
        assert requests.get(base + "/api/account/usage", headers={"X-API-Key": key}).status_code == 200
        assert requests.get(base + "/api/health", headers={"X-API-Key": "other"}).status_code == 401
        proc.send_signal(stop)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


# ---------------------------------------------------------------------------
# Requests the client never sends, as bytes on a socket of their own

NOT_JSON = {"detail": "Request body is not valid JSON"}
NOT_AN_OBJECT = {"detail": 'Body must be a JSON object with a list "periods"'}
TOO_LARGE = {"detail": f"Request body too large: at most {MAX_BODY} bytes"}
MALFORMED = {"detail": "Malformed request body framing"}


def head(*lines, path="/api/vectors"):
    text = f"POST {path} HTTP/1.1\r\nHost: stand-in\r\nConnection: close\r\n" + "".join(f"{h}\r\n" for h in lines)
    return (text + "\r\n").encode("latin-1")


def sized(body):
    return head(f"Content-Length: {len(body)}") + body


def chunked(*parts):
    return head("Transfer-Encoding: chunked") + b"".join(parts)


def read_answer(sock):
    """(status, headers with lower-case names, decoded body) of the one
    answer that comes before the stand-in closes the connection."""
    data = b""
    while piece := sock.recv(65536):
        data += piece
    top, _, body = data.partition(b"\r\n\r\n")
    status, *lines = top.decode("latin-1").split("\r\n")
    headers = {name.lower(): value.strip() for name, value in (line.split(":", 1) for line in lines)}
    assert len(body) == int(headers["content-length"]), data  # nothing more after it
    return int(status.split()[1]), headers, json.loads(body)


@pytest.fixture
def send_raw(svc, capfd):
    """Sends bytes as they are on a new connection, ends its sending side and
    reads to the close; stderr must stay as clean as for any other request."""
    svc.reset()

    def send(request):
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as sock:
            sock.sendall(request)
            sock.shutdown(socket.SHUT_WR)
            answer = read_answer(sock)
        assert capfd.readouterr().err == ""
        return answer

    return send


class TestBadRequests:
    @pytest.mark.parametrize("path", BODY_PATHS)
    @pytest.mark.parametrize(
        "body",
        [b"[" * 100_000, b'{"p":' * 100_000, b"not json", b"", b'{"periods": "\xff"}', b"\xff\xfe\x00{",
         b"\x00\x00\x00{", b'{"periods": [' + b"7" * 5000 + b"]}"],
        ids=["deep-array", "deep-object", "text", "empty", "not-utf8", "utf16-garbage", "utf32-garbage", "long-int"],
    )  # fmt: skip
    def test_every_body_that_does_not_decode_is_422(self, svc, send_raw, path, body):
        status, _, detail = send_raw(head(f"Content-Length: {len(body)}", path=path) + body)
        assert (status, detail) == (422, NOT_JSON)
        (rec,) = svc.received
        with pytest.raises(ValueError):
            rec.json()

    @pytest.mark.parametrize(
        "raw",
        [
            head("Content-Length: 99999999999999999"),
            head(f"Content-Length: {MAX_BODY + 1}"),
            head("Content-Length: " + "9" * 5000),  # past what int() converts
            chunked(b"ffffffffffffff\r\n"),
            chunked(b"1" + b"0" * 5000 + b"\r\n"),
            # The second chunk would cross the limit: refused before its data.
            chunked(b"80000\r\n", b" " * 0x80000, b"\r\n", b"80001\r\n"),
            chunked(b"%x\r\n" % MAX_BODY, b" " * MAX_BODY, b"\r\n0\r\nX-Trailer: past the limit\r\n"),
        ],
        ids=["length", "length-one-over", "length-5000-digits", "chunk", "chunk-5000-digits", "chunks-in-sum",
             "trailer"],
    )  # fmt: skip
    def test_a_body_over_the_limit_is_413_without_being_read(self, svc, send_raw, raw):
        status, headers, detail = send_raw(raw)
        assert (status, detail, headers["connection"]) == (413, TOO_LARGE, "close")
        assert svc.received == []

    @pytest.mark.parametrize(
        "raw",
        [
            sized(b"{}"),
            head("Content-Length: 0002") + b"{}",
            head("Content-Length: 2", "Content-Length: 2") + b"{}",
            sized(b" " * (MAX_BODY - 2) + b"{}"),
            chunked(b"2\r\n{}\r\n0\r\n\r\n"),
            chunked(b"1;name=value\r\n{\r\n01\r\n}\r\n0\r\nX-Trailer: kept out\r\n\r\n"),
            chunked(b"2\n{}\n0\n\n"),
            chunked(b"80000\r\n", b" " * 0x80000, b"\r\n7FFFE\r\n", b" " * 0x7FFFE, b"\r\n2\r\n{}\r\n0\r\n\r\n"),
        ],
        ids=["length", "leading-zeros", "repeated-length", "length-at-limit", "chunked", "extensions-and-trailer",
             "bare-newlines", "chunks-at-limit"],
    )  # fmt: skip
    def test_framings_within_the_limit_are_read(self, svc, send_raw, raw):
        assert send_raw(raw)[::2] == (422, NOT_AN_OBJECT)
        (rec,) = svc.received
        assert rec.json() == {}

    @pytest.mark.parametrize(
        "raw",
        [
            *[head(f"Content-Length: {v}") + b"{}" for v in ("-2", "+2", "1_0", "0x2", "2 2", "two", "", "²")],
            head("Content-Length: 2", "Content-Length: 3") + b"{}",
            head("Content-Length: 10") + b"{}",  # the client stops short
            chunked(b"zz\r\n{}\r\n0\r\n\r\n"),
            chunked(b"-2\r\n{}\r\n0\r\n\r\n"),
            chunked(b"\r\n{}\r\n0\r\n\r\n"),
            chunked(b"0x2\r\n{}\r\n0\r\n\r\n"),
            chunked(b"2\r\n{}XY\r\n0\r\n\r\n"),  # no line end after the data
            chunked(b"2\r\n{}\r\n0\r\n"),  # cut off in the trailers
            chunked(b"2\r\n{"),  # cut off in the data
            chunked(b"2" * 70_000),  # a size line past the line limit
        ],
        ids=["negative", "sign", "underscore", "hex-length", "inner-space", "word", "empty", "superscript",
             "conflicting-lengths", "short-body", "chunk-word", "chunk-negative", "chunk-empty", "chunk-0x",
             "chunk-overrun", "cut-in-trailers", "cut-in-data", "long-size-line"],
    )  # fmt: skip
    def test_framing_that_does_not_parse_is_400(self, svc, send_raw, raw):
        status, headers, detail = send_raw(raw)
        assert (status, detail, headers["connection"]) == (400, MALFORMED, "close")
        assert svc.received == []

    def test_a_client_still_sending_a_refused_body_gets_the_answer(self, svc, capfd, monkeypatch):
        # Closed with the body unread, the connection would be reset under the
        # sending client, which then never reads the answer. Drained for as
        # long as it takes here, so that a slow machine does not decide.
        monkeypatch.setattr(_http, "_LINGER", 60.0)
        piece = memoryview(b" " * (1 << 20))
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as sock:
            sock.sendall(head("Content-Length: 99999999999999999"))
            for _ in range(64):  # more than the socket buffers of both ends hold
                sock.sendall(piece)
            assert read_answer(sock)[::2] == (413, TOO_LARGE)
        assert capfd.readouterr().err == ""


STARVED_CHILD = r"""
import json, os, resource, sys, time
from veltrane.testing import StandInService

def starved():
    try:
        os.close(os.dup(0))
    except OSError:
        return True
    return False

with StandInService() as svc:
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/dev/fd")) + 20, hard))
    print(svc.url, flush=True)
    sys.stdin.readline()  # the parent holds its connections open
    deadline = time.monotonic() + 30
    while not starved() and time.monotonic() < deadline:
        time.sleep(0.01)
    before = starved()
    wall, cpu = time.monotonic(), time.process_time()
    time.sleep(1.0)
    wall, cpu = time.monotonic() - wall, time.process_time() - cpu
    print(json.dumps({"starved": [before, starved()], "wall": wall, "cpu": cpu}), flush=True)
    sys.stdin.readline()  # the parent checks that service goes on
"""


@pytest.mark.skipif(not os.path.isdir("/dev/fd"), reason="needs RLIMIT_NOFILE and /dev/fd")
def test_out_of_descriptors_it_waits_without_spinning_and_serves_again():
    proc = subprocess.Popen(
        [sys.executable, "-c", STARVED_CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    held = []
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        assert ready, "the stand-in did not start"
        url = proc.stdout.readline().strip()
        host, port = url.removeprefix("http://").split(":")
        # Each takes a descriptor of the stand-in's until none is left, and
        # the rest wait to be accepted.
        for _ in range(60):
            sock = socket.create_connection((host, int(port)), timeout=10)
            sock.sendall(head("Content-Length: 100") + b"{")
            held.append(sock)
        proc.stdin.write("measure\n")
        proc.stdin.flush()
        figures = json.loads(proc.stdout.readline())
        assert figures["starved"] == [True, True], figures
        # Spinning takes a core; waiting, next to nothing.
        assert figures["cpu"] < 0.25 * figures["wall"], figures
        for sock in held:
            sock.close()
        assert requests.get(url + "/api/health", timeout=10).status_code == 200
        out, err = proc.communicate("done\n", timeout=30)
        assert (proc.returncode, out, err) == (0, "", "")
    finally:
        for sock in held:
            sock.close()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


# ---------------------------------------------------------------------------
# Numeric controls: a value the stand-in could not serve is refused at the call

INF, NAN = float("inf"), float("nan")
HEALTH = "/api/health"


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda: StandInService(rate_window=INF), ValueError, "rate_window must be a finite number of seconds, above 0"),
        (lambda: StandInService(rate_window=NAN), ValueError, "rate_window must be a finite"),
        (lambda: StandInService(rate_window=0), ValueError, "rate_window must be a finite"),
        (lambda: StandInService(rate_window=-60.0), ValueError, "rate_window must be a finite"),
        (lambda: StandInService(rate_window="86400"), TypeError, "rate_window must be a number of seconds, not str"),
        (lambda: StandInService(rate_limit=-1), ValueError, "rate_limit must be at least 0, got -1"),
        (lambda: StandInService(rate_limit=1.5), TypeError, "rate_limit must be an int, not float"),
        (lambda: StandInService(rate_limit=INF), TypeError, "rate_limit must be an int, not float"),
        (lambda: StandInService(rate_limit=True), TypeError, "rate_limit must be an int, not bool"),
        (lambda: StandInService(port=65536), ValueError, "port must be from 0 to 65535, got 65536"),
        (lambda: StandInService(port=-1), ValueError, "port must be from 0 to 65535, got -1"),
        (lambda: StandInService().fail_next(HEALTH, status=100), ValueError, "status must be from 200 to 599, got 100"),
        (lambda: StandInService().fail_next(HEALTH, status=199), ValueError, "status must be from 200 to 599"),
        (lambda: StandInService().fail_next(HEALTH, status=600), ValueError, "status must be from 200 to 599"),
        (lambda: StandInService().fail_next(HEALTH, status=503.0), TypeError, "status must be an int, not float"),
        (lambda: StandInService().fail_next(HEALTH, times=-1), ValueError, "times must be at least 0, got -1"),
        (lambda: StandInService().drop_next(HEALTH, times=1.0), TypeError, "times must be an int, not float"),
        (lambda: StandInService().slow_next(HEALTH, INF), ValueError, "seconds must be a finite number of seconds, 0 or more"),
        (lambda: StandInService().slow_next(HEALTH, NAN), ValueError, "seconds must be a finite"),
        (lambda: StandInService().slow_next(HEALTH, -0.5), ValueError, "seconds must be a finite"),
        (lambda: StandInService().slow_next(HEALTH, 1, times=-2), ValueError, "times must be at least 0"),
        (lambda: StandInService().mark_computed("TR", 2024, "Q2", vector={"growth": NAN}), ValueError,
         "vector['growth'] must be finite or None, got nan"),
        (lambda: StandInService().mark_computed("TR", 2024, "Q2", vector={"risk": -INF}), ValueError,
         "vector['risk'] must be finite or None"),
        (lambda: StandInService().mark_computed("TR", 2024, "Q2", vector={"risk": "0.1"}), TypeError,
         "vector['risk'] must be a number or None, not str"),
        (lambda: Fault.delay(INF), ValueError, "seconds must be a finite"),
        (lambda: Fault.delay(NAN), ValueError, "seconds must be a finite"),
        (lambda: Fault.delay(-1), ValueError, "seconds must be a finite"),
        (lambda: Fault.delay(1, then="drop"), TypeError, "then must be a Fault or None, not str"),
        (lambda: Fault.slow_body(INF), ValueError, "seconds must be a finite"),
        (lambda: Fault.slow_body(1, pieces=0), ValueError, "pieces must be at least 1, got 0"),
        (lambda: Fault.slow_body(1, pieces=-3), ValueError, "pieces must be at least 1"),
        (lambda: Fault.slow_body(1, code=100), ValueError, "code must be from 200 to 599, got 100"),
        (lambda: Fault.status(101), ValueError, "code must be from 200 to 599, got 101"),
        (lambda: Fault.status(1000), ValueError, "code must be from 200 to 599"),
        (lambda: Fault.body(0, b""), ValueError, "code must be from 200 to 599, got 0"),
        (lambda: Fault.reset_mid_body(code=199), ValueError, "code must be from 200 to 599"),
        (lambda: Fault.big_body(-1), ValueError, "n_bytes must be at least 0, got -1"),
        (lambda: Fault.big_body(1e6), TypeError, "n_bytes must be an int, not float"),
        (lambda: Fault("status", code=100), ValueError, "code must be from 200 to 599"),
        (lambda: Fault("delay", seconds=INF), ValueError, "seconds must be a finite"),
        (lambda: Fault("explode"), ValueError, "not a kind of fault: 'explode'"),
    ],
)  # fmt: skip
def test_a_numeric_control_out_of_range_raises_at_the_call(make, error, words):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value).startswith(words)


@pytest.mark.parametrize(
    "make",
    [
        lambda: StandInService(rate_limit=0, rate_window=1e-3),
        lambda: StandInService(rate_limit=10**12, rate_window=10**9),
        lambda: StandInService(port=65535),
        lambda: StandInService().fail_next(HEALTH, times=0, status=200),
        lambda: StandInService().fail_next(HEALTH, status=599),
        lambda: StandInService().slow_next(HEALTH, 0),
        lambda: StandInService().mark_computed("TR", 2024, "Q2", vector={"growth": None, "risk": 2}),
        lambda: Fault.delay(0, then=Fault.drop()),
        lambda: Fault.slow_body(0.5, pieces=1),
        lambda: Fault.big_body(0),
    ],
)
def test_the_bounds_themselves_are_accepted(make):
    make()


def test_a_long_window_answers_429_and_json_usage():
    # A window of a billion seconds: the second request is refused with a
    # Retry-After of whole seconds, and usage stays JSON.
    with StandInService(rate_limit=2, rate_window=1e9) as s, requests.Session() as session:
        headers = {"X-API-Key": KEY}
        assert session.get(s.url + HEALTH, headers=headers).status_code == 200
        usage = session.get(s.url + "/api/account/usage", headers=headers)
        assert json.loads(usage.text)["window_seconds"] == 10**9
        refused = session.get(s.url + HEALTH, headers=headers)
        assert refused.status_code == 429 and 0 < int(refused.headers["Retry-After"]) <= 10**9


# ---------------------------------------------------------------------------
# Clients that vanish mid-request, and what stop() leaves behind


def vanish(port, request, reset):
    """Sends the start of a request and goes away: with a FIN, or a RST."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        else:
            sock.shutdown(socket.SHUT_WR)
            sock.recv(65536)


CUT_SHORT = [
    b"GET /api/health",  # in the request line (read as HTTP/0.9 from 3.14 on)
    b"GET /api/health\r\n\r\n",
    b"GET /api/health HTTP/1.1\r\nHost: stand-in\r\n",  # in the headers
    head("Content-Length: 100") + b'{"periods": [',  # in the body
    chunked(b"10\r\n{}"),  # in a chunk
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  # TLS spoken to plain HTTP
]


def connection_threads(service):
    return [t.name for t in threading.enumerate() if t.name == f"standin-{service.port}-connection"]


@pytest.mark.parametrize("reset", [False, True], ids=["fin", "rst"])
@pytest.mark.parametrize("request_start", CUT_SHORT, ids=["line", "http-0.9", "headers", "body", "chunk", "tls"])
def test_a_client_that_vanishes_mid_request_leaves_stderr_clean(svc, capfd, request_start, reset):
    vanish(svc.port, request_start, reset)
    # The next request is served, on a connection of its own.
    assert requests.get(svc.url + HEALTH).status_code == 200
    assert capfd.readouterr().err == ""


def test_a_fault_of_the_stand_in_itself_is_a_500_not_a_traceback(capfd):
    def broken_clock():
        raise ZeroDivisionError("the clock broke")

    with StandInService(clock=broken_clock) as s:
        r = requests.get(s.url + HEALTH)
    assert (r.status_code, r.json()) == (500, {"detail": "Stand-in failure: ZeroDivisionError('the clock broke')"})
    assert capfd.readouterr().err == ""


def test_after_stop_no_thread_of_the_service_is_left():
    s = StandInService().start()
    sessions = [requests.Session() for _ in range(3)]
    for session in sessions:  # idle keep-alive connections
        assert session.get(s.url + HEALTH).status_code == 200
    stalled = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    stalled.sendall(head("Content-Length: 100") + b"{")  # a body that never comes
    s.slow_next(HEALTH, 600)
    s.inject(Fault.delay(600), path="/api/market")
    waiting = [
        threading.Thread(target=lambda path=path: pytest.raises(requests.RequestException, requests.get, s.url + path))
        for path in (HEALTH, "/api/market")
    ]
    for t in waiting:
        t.start()
    while s.pending_faults:
        threading.Event().wait(0.005)
    assert len(connection_threads(s)) >= 5
    port = s.port
    try:
        s.stop()
        assert [t.name for t in threading.enumerate() if t.name.startswith(f"standin-{port}")] == []
    finally:
        stalled.close()
        for session in sessions:
            session.close()
        for t in waiting:
            t.join()


KIT_USER = r"""
import socket, sys, threading
import requests
from veltrane.testing import StandInService

CUT_SHORT = {cut_short!r}

{vanish}
def wait_for_answer(url):
    try:
        requests.get(url)
    except requests.RequestException:
        pass  # cut off by stop(), or at exit

stopped, left_running = StandInService().start(), StandInService().start()
for service in (stopped, left_running):
    for request in CUT_SHORT:
        for reset in (False, True):
            vanish(service.port, request, reset)
    service.slow_next("/api/health", 600)
    threading.Thread(target=wait_for_answer, args=(service.url + "/api/health",), daemon=True).start()
    idle = requests.Session()
    assert idle.get(service.url + "/api/market").status_code == 200
    while service.pending_faults:
        threading.Event().wait(0.005)
stopped.stop()
print("done")
"""


def test_a_program_using_the_kit_exits_cleanly_with_clients_gone_and_a_service_left_running():
    # From 3.14 on, a daemon thread that still writes to stderr at exit
    # aborts the interpreter; the service that is never stopped here has
    # threads blocked in a slow answer and on an idle connection.
    proc = subprocess.run(
        [sys.executable, "-c", KIT_USER.format(cut_short=CUT_SHORT, vanish=inspect.getsource(vanish))], capture_output=True, text=True, timeout=120
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")
