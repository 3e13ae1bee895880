"""Smoke checks of the reference SDK itself, on its own."""

import pickle

import pytest

from helpers import FakeTime, StubSession, response, run_python_ok
import requests

from reference import client as client_mod
from reference import (
    AnalyticsResult,
    MacroVector,
    RegimeAnalysis,
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneClient,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)


def test_the_reference_imports_nothing_of_the_package():
    # An oracle that shared a table with the package would be wrong on both
    # sides at once, and the differential tests could not see it.
    probe = (
        "import sys, reference, reference.binding;"
        "print(sorted(m for m in sys.modules if m.split('.')[0] == 'veltrane'))"
    )
    assert run_python_ok(probe) == "[]\n"


@pytest.fixture
def fake_time(monkeypatch):
    fake = FakeTime()
    monkeypatch.setattr(client_mod, "time", fake)
    return fake


class TestRecords:
    def test_analytics_result_from_dict(self):
        body = {
            "vectors": {"A": {"growth": 1.5, "risk": -0.25}},
            "regimes": {"A": {"top_regime": "Goldilocks", "scores": {"Goldilocks": 0.8}}},
            "stability": 0.9,
            "not_computed": ["B"],
        }
        result = AnalyticsResult.from_dict(body)
        period = result.periods["A"]
        assert period.period_id == "A"
        assert period.vector == MacroVector(1.5, None, None, None, -0.25, None)
        assert period.regime == RegimeAnalysis("Goldilocks", "", {"Goldilocks": 0.8})
        assert (result.stability, result.not_computed, result.deltas, result.alerts) == (
            0.9, ["B"], {}, []
        )
        assert result.raw is body

    @pytest.mark.parametrize(
        "d, quadrant",
        [
            ({"quadrant": "Reflation", "top_regime": "Stagflation"}, "Reflation"),
            ({"quadrant": "", "top_regime": "Stagflation"}, "Stagflation"),
            ({}, ""),
        ],
    )
    def test_regime_quadrant_falls_back_to_top_regime(self, d, quadrant):
        assert RegimeAnalysis.from_dict(d).quadrant == quadrant

    @pytest.mark.parametrize("factory", [MacroVector.from_dict, AnalyticsResult.from_dict])
    @pytest.mark.parametrize("bad", [None, [("growth", 1.0)]])
    def test_from_dict_rejects_non_dict(self, factory, bad):
        with pytest.raises(TypeError, match=r"^Argument 'd' has incorrect type \(expected dict, got "):
            factory(bad)


class TestErrors:
    def test_message_format_and_payload_default(self):
        err = VeltraneNotComputedError(404, "x")
        assert str(err) == "[404] x"
        assert err.payload == {}
        assert isinstance(err, VeltraneAPIError)

    @pytest.mark.parametrize("status, expected", [(404.9, 404), (True, 1)])
    def test_status_code_accepts_numbers(self, status, expected):
        err = VeltraneAPIError(status, "m")
        assert type(err.status_code) is int and err.status_code == expected
        assert str(err) == f"[{expected}] m"

    @pytest.mark.parametrize(
        "args, text",
        [
            (("404", "m"), "Argument 'status_code' has incorrect type (expected int, got str)"),
            ((404, b"m"), "Argument 'message' has incorrect type (expected str, got bytes)"),
            ((404, "m", []), "Argument 'payload' has incorrect type (expected dict, got list)"),
        ],
    )
    def test_rejects_wrong_argument_types(self, args, text):
        with pytest.raises(TypeError) as info:
            VeltraneAPIError(*args)
        assert str(info.value) == text

    @pytest.mark.parametrize("cls", [VeltraneAPIError, VeltraneRateLimitError])
    def test_pickle_round_trip(self, cls):
        err = cls(429, "slow down", {"retry_after": 3})
        err.note = "kept"
        copy = pickle.loads(pickle.dumps(err))
        assert type(copy) is cls
        assert (copy.status_code, copy.message, copy.payload, copy.note) == (
            429, "slow down", {"retry_after": 3}, "kept"
        )
        assert str(copy) == "[429] slow down"


@pytest.mark.parametrize(
    "resp, detail",
    [
        (response(400, {"detail": "bad quarter"}), "bad quarter"),
        (response(400, {"detail": ["bad"]}), '{"detail": ["bad"]}'),
        (response(400, ["bad"]), '["bad"]'),
        (response(400, None), "null"),
        (response(400, b"<html>oops</html>"), "<html>oops</html>"),
    ],
)
def test_safe_detail(resp, detail):
    assert client_mod._safe_detail(resp) == detail


class TestRequestLoop:
    def test_retries_server_errors_then_succeeds(self, fake_time):
        session = StubSession(
            response(503, {"detail": "busy"}),
            requests.exceptions.ConnectionError("reset"),
            response(200, {"status": "healthy"}),
        )
        client = VeltraneClient(api_key="k", base_url="http://svc/", session=session)
        assert client.health() is True
        assert fake_time.sleeps == [1.5, 3.0]
        method, url, kwargs = session.calls[-1]
        assert (method, url) == ("GET", "http://svc/api/health")
        assert kwargs == {
            "headers": {"Content-Type": "application/json", "X-API-Key": "k"},
            "timeout": 30,
        }

    def test_gives_up_after_max_retries_on_server_error(self, fake_time):
        session = StubSession(*[response(502, {"detail": "down"})] * 3)
        client = VeltraneClient(session=session)
        with pytest.raises(VeltraneAPIError) as info:
            client.usage()
        assert type(info.value) is VeltraneAPIError
        assert str(info.value) == "[502] down"
        assert fake_time.sleeps == [1.5, 3.0]

    def test_network_failure_becomes_status_zero(self, fake_time):
        session = StubSession(*[requests.exceptions.Timeout("timed out")] * 2)
        client = VeltraneClient(max_retries=1, session=session)
        with pytest.raises(VeltraneAPIError) as info:
            client.market()
        assert str(info.value) == "[0] Network error: timed out"
        assert fake_time.sleeps == [1.5]

    @pytest.mark.parametrize(
        "status, cls",
        [
            (401, VeltraneAuthError),
            (403, VeltraneAuthError),
            (404, VeltraneNotComputedError),
            (429, VeltraneRateLimitError),
            (400, VeltraneAPIError),
        ],
    )
    def test_client_errors_are_not_retried(self, fake_time, status, cls):
        session = StubSession(response(status, {"detail": "nope"}))
        with pytest.raises(cls) as info:
            VeltraneClient(session=session).market()
        assert type(info.value) is cls and info.value.status_code == status
        assert fake_time.sleeps == []
        assert len(session.calls) == 1

    def test_success_body_must_be_an_object(self, fake_time):
        session = StubSession(response(200, [1, 2]))
        with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
            VeltraneClient(session=session).usage()


def test_vector_builds_period_from_params(fake_time):
    body = {"vector": {"growth": 0.5}, "regime": {"quadrant": "Reflation"}}
    session = StubSession(response(200, body))
    period = VeltraneClient(session=session).vector("us", 2024.0, "Q1")
    assert period.period_id == "US-2024-Q1"
    assert period.vector.growth == 0.5 and period.regime.quadrant == "Reflation"
    assert session.calls[0][2]["params"] == {"country": "us", "year": 2024, "quarter": "Q1"}


def test_compare_posts_two_periods(fake_time):
    session = StubSession(response(200, {"vectors": {}}))
    VeltraneClient(session=session).compare("DE", "2023", "Q4", "2024", "Q1")
    method, url, kwargs = session.calls[0]
    assert (method, url) == ("POST", "https://api.veltrane.com/api/analytics")
    assert kwargs["json"] == {
        "periods": {
            "A": {"country": "DE", "year": "2023", "quarter": "Q4"},
            "B": {"country": "DE", "year": "2024", "quarter": "Q1"},
        }
    }
