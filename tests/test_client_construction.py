"""Construction of VeltraneClient, its headers, and the namespace of
veltrane._client."""

import enum
import typing

import pytest
import requests

import veltrane._client as client_mod
import veltrane._errors as errors_mod
import veltrane._models as models_mod
from helpers import StubSession, assert_no_note, assert_subclass_note
from veltrane._client import VeltraneClient


class Text(str):
    pass


class Level(enum.IntEnum):
    FIVE = 5


class FalsySession:
    def __bool__(self):
        return False


class TruthySession:
    pass


def attributes(client):
    return {k: v for k, v in vars(client).items() if k != "_session"}


DEFAULTS = {"api_key": None, "base_url": "https://api.veltrane.com", "timeout": 30, "max_retries": 2}


@pytest.mark.parametrize(
    "args, kwargs, changed",
    [
        ((), {}, {}),
        (("k", "http://h:1/"), {"timeout": 5, "max_retries": 0}, {"api_key": "k", "base_url": "http://h:1", "timeout": 5, "max_retries": 0}),
        ((), {"base_url": "http://h/api///"}, {"base_url": "http://h/api"}),
        ((), {"base_url": "///"}, {"base_url": ""}),
        ((), {"base_url": ""}, {"base_url": ""}),
        ((), {"base_url": " http://h/ "}, {"base_url": " http://h/ "}),
        ((), {"timeout": 2.9}, {"timeout": 2}),
        ((), {"timeout": True}, {"timeout": 1}),
        ((), {"max_retries": 1.0}, {"max_retries": 1}),
        ((), {"max_retries": Level.FIVE}, {"max_retries": 5}),
        ((), {"api_key": ""}, {"api_key": ""}),
    ],
)
def test_construction_stores_converted_values(args, kwargs, changed):
    client = VeltraneClient(*args, **kwargs)
    assert attributes(client) == {**DEFAULTS, **changed}
    assert list(vars(client)) == ["api_key", "base_url", "timeout", "max_retries", "_session"]
    assert type(client.timeout) is int and type(client.max_retries) is int
    assert type(client._session) is requests.Session


@pytest.mark.parametrize(
    "args, kwargs, message, note",
    [
        ((), {"timeout": None}, "Argument 'timeout' has incorrect type (expected int, got NoneType)", False),
        ((), {"timeout": "30"}, "Argument 'timeout' has incorrect type (expected int, got str)", False),
        ((), {"max_retries": "2"}, "Argument 'max_retries' has incorrect type (expected int, got str)", False),
        ((), {"api_key": 123}, "Argument 'api_key' has incorrect type (expected str, got int)", False),
        ((), {"base_url": None}, "Argument 'base_url' has incorrect type (expected str, got NoneType)", False),
        ((), {"base_url": Text("http://h")}, "Argument 'base_url' has incorrect type (expected str, got Text)", True),
        ((), {"api_key": Text("k")}, "Argument 'api_key' has incorrect type (expected str, got Text)", True),
        # the int conversions run before any str check
        ((), {"api_key": 1, "max_retries": "x"}, "Argument 'max_retries' has incorrect type (expected int, got str)", False),
        ((None, "u", 1, 2, None, 6), {}, "__init__() takes at most 6 positional arguments (7 given)", False),
        ((), {"apikey": "k"}, "__init__() got an unexpected keyword argument 'apikey'", False),
        (("k",), {"api_key": "k"}, "__init__() got multiple values for keyword argument 'api_key'", False),
    ],
)
def test_construction_rejects_bad_arguments_before_storing(args, kwargs, message, note):
    client = VeltraneClient.__new__(VeltraneClient)
    with pytest.raises(TypeError) as info:
        client.__init__(*args, **kwargs)
    assert str(info.value) == message
    (assert_subclass_note if note else assert_no_note)(info.value)
    assert vars(client) == {}


def test_failing_conversion_propagates_its_own_error():
    with pytest.raises(ValueError):
        VeltraneClient(timeout=float("nan"))
    with pytest.raises(OverflowError):
        VeltraneClient(max_retries=float("inf"))


class TestSession:
    def test_each_client_owns_a_fresh_session(self):
        a, b = VeltraneClient(), VeltraneClient()
        assert a._session is not b._session

    @pytest.mark.parametrize("session", [requests.Session(), TruthySession()])
    def test_a_true_session_is_used_unchanged(self, session):
        assert VeltraneClient(session=session)._session is session

    def test_a_false_session_is_replaced(self):
        client = VeltraneClient(session=FalsySession())
        assert type(client._session) is requests.Session

    def test_session_is_made_through_the_module_requests_at_that_moment(self, monkeypatch):
        class Broken:
            @staticmethod
            def Session():
                raise RuntimeError("no session")

        monkeypatch.setattr(client_mod, "requests", Broken)
        client = VeltraneClient.__new__(VeltraneClient)
        with pytest.raises(RuntimeError, match="no session"):
            client.__init__("k", "http://h/")
        # what was stored before the session stays on the half-built client
        assert vars(client) == {"api_key": "k", "base_url": "http://h", "timeout": 30, "max_retries": 2}


class TestHeaders:
    @pytest.mark.parametrize(
        "api_key, expected",
        [
            (None, {"Content-Type": "application/json"}),
            ("", {"Content-Type": "application/json"}),
            ("demo-key", {"Content-Type": "application/json", "X-API-Key": "demo-key"}),
        ],
    )
    def test_headers(self, api_key, expected):
        assert VeltraneClient(api_key=api_key)._headers() == expected

    def test_every_call_builds_a_new_dict(self):
        client = VeltraneClient(api_key="k")
        first = client._headers()
        first["X-API-Key"] = "changed"
        first["Extra"] = "1"
        assert client._headers() == {"Content-Type": "application/json", "X-API-Key": "k"}
        assert client._headers() is not client._headers()

    def test_key_is_read_at_each_call(self):
        client = VeltraneClient()
        client.api_key = "later"
        assert client._headers()["X-API-Key"] == "later"

    def test_arity(self):
        with pytest.raises(TypeError, match=r"^_headers\(\) takes exactly 1 positional argument \(2 given\)$"):
            VeltraneClient()._headers(1)


class TestModule:
    def test_namespace_order(self):
        names = [n for n in vars(client_mod) if not n.startswith("__")]
        assert names == [
            "time", "Dict", "List", "Optional", "Any", "requests",
            "VeltraneAPIError", "VeltraneAuthError", "VeltraneNotComputedError", "VeltraneRateLimitError",
            "AnalyticsResult", "MacroVector", "PeriodAnalysis", "RegimeAnalysis",
            "DEFAULT_BASE_URL", "DEFAULT_TIMEOUT", "Period", "_safe_detail", "_network_error", "VeltraneClient",
        ]  # fmt: skip
        assert client_mod.__test__ == {}
        assert not hasattr(client_mod, "__all__")

    @pytest.mark.parametrize(
        "name, origin",
        [
            ("VeltraneAPIError", errors_mod),
            ("VeltraneAuthError", errors_mod),
            ("VeltraneNotComputedError", errors_mod),
            ("VeltraneRateLimitError", errors_mod),
            ("AnalyticsResult", models_mod),
            ("MacroVector", models_mod),
            ("PeriodAnalysis", models_mod),
            ("RegimeAnalysis", models_mod),
            ("Dict", typing),
            ("Any", typing),
            ("requests", None),
        ],
    )
    def test_names_are_the_very_objects_of_their_origin(self, name, origin):
        expected = requests if origin is None else getattr(origin, name)
        assert getattr(client_mod, name) is expected

    def test_time_is_the_standard_module(self):
        import time

        assert client_mod.time is time

class TestInitDefaults:
    def test_defaults_are_captured_once(self, monkeypatch):
        monkeypatch.setattr(client_mod, "DEFAULT_TIMEOUT", 99)
        monkeypatch.setattr(client_mod, "DEFAULT_BASE_URL", "http://elsewhere")
        client = VeltraneClient()
        assert (client.timeout, client.base_url) == (30, "https://api.veltrane.com")

    def test_construction_sends_nothing(self):
        session = StubSession()
        VeltraneClient(session=session)
        assert session.calls == []
