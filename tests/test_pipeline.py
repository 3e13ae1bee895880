"""The request pipeline: `_request`, `_safe_detail` and `_network_error`.

Back-off pauses go through a fake `time` patched into veltrane._client, so
nothing sleeps for real; the end-to-end checks run over loopback sockets
against the local stand-in of the service.
"""

import collections
import json
import socket
import sys
import types

import pytest

from helpers import Raises, ScriptedResponse, StubSession, response
import requests

import veltrane._client as client_mod
from veltrane.testing import Fault, StandInService
from veltrane._client import VeltraneClient
from veltrane._errors import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)

FASTAPI_422 = b'{"detail":[{"loc":["body","periods"],"msg":"field required","type":"value_error.missing"}]}'


def stub_client(*outcomes, **kwargs):
    session = StubSession(*outcomes)
    return VeltraneClient(base_url="http://stub", session=session, **kwargs), session


def refused():
    return requests.ConnectionError("connection refused")


class TestRetries:
    @pytest.mark.parametrize(
        "max_retries, outcomes, outcome, pauses",
        [
            (0, [refused()], 0, []),
            (0, [503], 503, []),
            (2, [refused(), refused(), refused()], 0, [1.5, 3.0]),
            (2, [502, 502, 200], {"attempt": 3}, [1.5, 3.0]),
            (2, [refused(), 503, 503], 503, [1.5, 3.0]),
            (2, [503, requests.Timeout("slow"), 200], {"attempt": 3}, [1.5, 3.0]),
            (2, [requests.exceptions.ChunkedEncodingError("cut"), 200], {"attempt": 2}, [1.5]),
            (3, [500, 599, 501, 500], 500, [1.5, 3.0, 4.5]),
            (1, [refused(), refused()], 0, [1.5]),
        ],
    )
    def test_attempts_and_pauses(self, fake_time, max_retries, outcomes, outcome, pauses):
        client, session = stub_client(*outcomes, max_retries=max_retries)
        if isinstance(outcome, dict):
            assert client._request("GET", "/api/health") == outcome
        else:
            with pytest.raises(VeltraneAPIError) as info:
                client._request("GET", "/api/health")
            assert type(info.value) is VeltraneAPIError and info.value.status_code == outcome
            if outcome == 0:
                assert info.value.message.startswith("Network error: ")
        assert fake_time.sleeps == pauses
        assert session.outcomes == []

    def test_budget_is_read_again_at_every_retry_decision(self, fake_time, monkeypatch):
        client, session = stub_client(refused(), refused(), max_retries=1)
        monkeypatch.setattr(fake_time, "sleep", lambda s: setattr(client, "max_retries", 5))
        # two attempts were fixed at the start; the last one still chose to
        # retry, so the transport exception itself is raised
        with pytest.raises(requests.ConnectionError, match="connection refused"):
            client._request("GET", "/p")
        assert len(session.calls) == 2

    @pytest.mark.parametrize("max_retries", [-1, -5])
    def test_negative_budget_sends_nothing(self, fake_time, max_retries):
        client, session = stub_client(200)
        client.max_retries = max_retries
        with pytest.raises(TypeError, match=r"^raise: exception class must be a subclass of BaseException$"):
            client._request("GET", "/p")
        assert session.calls == [] and fake_time.sleeps == []

    def test_other_exceptions_pass_through_without_retry(self, fake_time):
        error = RuntimeError("bug in the session")
        client, session = stub_client(error, 200)
        with pytest.raises(RuntimeError) as info:
            client._request("GET", "/p")
        assert info.value is error and len(session.calls) == 1 and fake_time.sleeps == []

    def test_network_error_has_the_transport_exception_as_context(self, fake_time):
        cause = requests.ConnectionError("refused")
        client, _ = stub_client(cause, max_retries=0)
        with pytest.raises(VeltraneAPIError) as info:
            client._request("GET", "/p")
        assert info.value.__context__ is cause and info.value.__cause__ is None
        assert str(info.value) == "[0] Network error: refused"

    def test_transport_class_is_looked_up_through_the_module_requests(self, fake_time, monkeypatch):
        class Custom(Exception):
            pass

        fake_requests = types.SimpleNamespace(exceptions=types.SimpleNamespace(RequestException=Custom))
        monkeypatch.setattr(client_mod, "requests", fake_requests)
        client, _ = stub_client(Custom("x"), 200)
        assert client._request("GET", "/p") == {"attempt": 2}
        client, _ = stub_client(requests.ConnectionError("not ours now"), 200)
        with pytest.raises(requests.ConnectionError):
            client._request("GET", "/p")

    def test_pause_goes_through_the_module_time_of_the_moment(self, monkeypatch):
        calls = []
        monkeypatch.setattr(client_mod, "time", types.SimpleNamespace(sleep=calls.append))
        client, _ = stub_client(500, 200, max_retries=1)
        client._request("GET", "/p")
        assert calls == [1.5]

    def test_interrupt_during_the_pause_has_the_failure_as_context(self, monkeypatch):
        cause = refused()

        def interrupted(seconds):
            raise KeyboardInterrupt

        monkeypatch.setattr(client_mod, "time", types.SimpleNamespace(sleep=interrupted))
        client, _ = stub_client(cause, 200)
        with pytest.raises(KeyboardInterrupt) as info:
            client._request("GET", "/p")
        assert info.value.__context__ is cause


class TestStatusMapping:
    @pytest.mark.parametrize(
        "status, error",
        [
            (301, VeltraneAPIError),
            (304, VeltraneAPIError),
            (400, VeltraneAPIError),
            (401, VeltraneAuthError),
            (402, VeltraneAPIError),
            (403, VeltraneAuthError),
            (404, VeltraneNotComputedError),
            (405, VeltraneAPIError),
            (422, VeltraneAPIError),
            (429, VeltraneRateLimitError),
            (499, VeltraneAPIError),
        ],
    )
    def test_error_statuses_raise_at_once(self, fake_time, status, error):
        client, session = stub_client(response(status, {"detail": "nope"}), 200)
        with pytest.raises(error) as info:
            client._request("GET", "/p")
        assert type(info.value) is error
        assert (info.value.status_code, info.value.message, str(info.value)) == (status, "nope", f"[{status}] nope")
        assert info.value.payload == {}
        assert len(session.calls) == 1 and fake_time.sleeps == []

    @pytest.mark.parametrize(
        "status, body, expected",
        [
            (200, b'{"a": [1, 2]}', {"a": [1, 2]}),
            (201, b"{}", {}),
            (299, b'{"b": null}', {"b": None}),
            (200, b"null", None),
        ],
    )
    def test_success_returns_the_decoded_object(self, status, body, expected):
        client, _ = stub_client(response(status, body))
        assert client._request("GET", "/p") == expected

    @pytest.mark.parametrize("body, type_name", [(b"[1, 2]", "list"), (b'"text"', "str"), (b"7", "int")])
    def test_success_with_a_non_object_body(self, body, type_name):
        client, _ = stub_client(response(200, body))
        with pytest.raises(TypeError, match=rf"^Expected dict, got {type_name}$"):
            client._request("GET", "/p")

    def test_success_with_an_undecodable_body_is_not_retried(self, fake_time):
        client, session = stub_client(response(200, b"<html>"), 200)
        with pytest.raises(requests.JSONDecodeError):
            client._request("GET", "/p")
        assert len(session.calls) == 1

    def test_mapped_classes_are_looked_up_at_use(self, monkeypatch):
        class Replacement(Exception):
            def __init__(self, status, detail):
                self.args = (status, detail)

        monkeypatch.setattr(client_mod, "VeltraneNotComputedError", Replacement)
        client, _ = stub_client(response(404, {"detail": "x"}))
        with pytest.raises(Replacement) as info:
            client._request("GET", "/p")
        assert info.value.args == (404, "x")

    def test_status_code_compared_as_a_number(self):
        class Status(float):
            pass

        client, _ = stub_client(response(Status(404.0), {"detail": "x"}))
        with pytest.raises(VeltraneNotComputedError):
            client._request("GET", "/p")


DETAIL_CASES = [
    pytest.param(b'{"detail": "Period TR-2031-Q1 has not been computed yet"}', "Period TR-2031-Q1 has not been computed yet", id="str-detail"),
    pytest.param(b"<html>oops</html>", "<html>oops</html>", id="not-json"),
    pytest.param(b'{"status": "heal', '{"status": "heal', id="truncated"),
    pytest.param(b"", "", id="empty"),
    pytest.param(b"[1, 2]", "[1, 2]", id="array"),
    pytest.param(b'"plain"', '"plain"', id="json-string"),
    pytest.param(b"42", "42", id="number"),
    pytest.param(b"null", "null", id="null"),
    pytest.param(b'{"error": "x"}', '{"error": "x"}', id="no-detail"),
    pytest.param(b'{"detail": null}', '{"detail": null}', id="null-detail"),
    pytest.param(FASTAPI_422, FASTAPI_422.decode(), id="list-detail"),
    pytest.param(b'{"detail": {"code": 7}}', '{"detail": {"code": 7}}', id="object-detail"),
    pytest.param(b'{"detail": 5}', '{"detail": 5}', id="number-detail"),
]  # fmt: skip


class OwnGet(dict):
    def get(self, key, default=None):
        return "from get"


class TestDetail:
    @pytest.mark.parametrize("body, expected", DETAIL_CASES)
    def test_detail_of_every_body_shape(self, fake_time, body, expected):
        assert client_mod._safe_detail(response(422, body)) == expected
        client, _ = stub_client(response(422, body))
        with pytest.raises(VeltraneAPIError) as info:
            client._request("POST", "/api/vectors")
        assert info.value.message == expected and str(info.value) == f"[422] {expected}"

    @staticmethod
    def Scripted(decoded, text):
        """A 404 whose json() and text are scripted, and logged as they are read."""
        return ScriptedResponse(404, Raises(decoded) if isinstance(decoded, BaseException) else decoded, text, log=[])

    @pytest.mark.parametrize(
        "decoded, text, expected, log",
        [
            ({"detail": "d"}, "body", "d", ["json", "text"]),
            ([1], "body", "body", ["json", "text"]),
            (ValueError("bad"), "body", "body", ["json", "text"]),
            (json.JSONDecodeError("bad", "", 0), None, None, ["json", "text"]),
            # A dict subclass from a custom decoder is a JSON object too.
            (collections.OrderedDict(detail="d"), "body", "d", ["json", "text"]),
            (collections.OrderedDict(detail=["d"]), "body", "body", ["json", "text"]),
            (collections.OrderedDict(), "body", "body", ["json", "text"]),
            # ...read through its get, as `body.get("detail")` reads it.
            (OwnGet(detail="d"), "body", "from get", ["json", "text"]),
        ],
    )
    def test_json_is_decoded_before_the_text_is_read(self, decoded, text, expected, log):
        scripted = self.Scripted(decoded, text)
        assert client_mod._safe_detail(scripted) == expected
        assert scripted.log == log

    @pytest.mark.parametrize("handled", [None, KeyError("outer")], ids=["alone", "inside-except"])
    @pytest.mark.parametrize("text_error", [ConnectionResetError, ValueError])
    def test_failed_text_after_failed_decoding_has_it_as_context(self, handled, text_error):
        """As in `except ValueError: return response.text`, against that
        very function; the caller's handled exception is unchanged after."""

        def Response():
            return ScriptedResponse(404, Raises(lambda: ValueError("not json")), Raises(lambda: text_error("body lost")))

        def python_safe_detail(response):
            try:
                return response.json()
            except ValueError:
                return response.text

        def chain(safe_detail):
            def run():
                try:
                    safe_detail(Response())
                except text_error as error:
                    links = []
                    while error is not None:
                        links.append(repr(error))
                        error = error.__context__
                    return links

            if handled is None:
                return run(), sys.exception()
            try:
                raise handled
            except KeyError:
                return run(), sys.exception()

        expected = chain(python_safe_detail)
        assert expected[0][:2] == [repr(text_error("body lost")), repr(ValueError("not json"))]
        assert chain(client_mod._safe_detail) == expected

    def test_only_value_errors_are_caught(self):
        with pytest.raises(RuntimeError):
            client_mod._safe_detail(self.Scripted(RuntimeError("x"), "body"))

    def test_text_must_be_str_or_none(self):
        with pytest.raises(TypeError, match=r"^Expected str, got bytes$"):
            client_mod._safe_detail(self.Scripted({"detail": 1}, b"raw"))

    def test_detail_function_is_looked_up_at_use(self, monkeypatch):
        monkeypatch.setattr(client_mod, "_safe_detail", lambda r: "replaced")
        client, _ = stub_client(response(400, {"detail": "x"}))
        with pytest.raises(VeltraneAPIError, match=r"^\[400\] replaced$"):
            client._request("GET", "/p")


class TestForwarding:
    def test_session_call_shape(self):
        client, session = stub_client(200, api_key="k", timeout=7)
        client._request("POST", "/api/vectors", json={"periods": []}, stream=False)
        method, url, kwargs = session.calls[0]
        assert (method, url) == ("POST", "http://stub/api/vectors")
        assert list(kwargs) == ["headers", "timeout", "json", "stream"]
        assert kwargs == {
            "headers": {"Content-Type": "application/json", "X-API-Key": "k"},
            "timeout": 7,
            "json": {"periods": []},
            "stream": False,
        }

    def test_attributes_are_read_at_each_request(self):
        client, session = stub_client(200, 200)
        client._request("GET", "/a")
        client.base_url, client.timeout, client.api_key = "http://other/", 1.5, "late"
        client._request("GET", "b")
        assert [c[1] for c in session.calls] == ["http://stub/a", "http://other/b"]
        assert session.calls[1][2] == {"headers": {"Content-Type": "application/json", "X-API-Key": "late"}, "timeout": 1.5}

    def test_non_str_base_url_is_formatted(self):
        client, session = stub_client(200)
        client.base_url = 12
        client._request("GET", "/p")
        assert session.calls[0][1] == "12/p"

    def test_every_attempt_asks_for_fresh_headers(self, fake_time):
        seen = []

        class Counting(VeltraneClient):
            def _headers(self):
                seen.append(1)
                return {"N": str(len(seen))}

        session = StubSession(503, 200)
        Counting(session=session)._request("GET", "/p")
        assert [c[2]["headers"] for c in session.calls] == [{"N": "1"}, {"N": "2"}]

    @pytest.mark.parametrize("name", ["headers", "timeout"])
    def test_duplicate_keyword_fails_before_sending(self, fake_time, name):
        client, session = stub_client(200)
        with pytest.raises(TypeError) as info:
            client._request("GET", "/p", params={}, **{name: 1})
        assert str(info.value) == f"function() got multiple values for keyword argument '{name}'"
        assert session.calls == [] and fake_time.sleeps == []

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((None, "/p"), {}, "Argument 'method' has incorrect type (expected str, got NoneType)"),
            (("GET", b"/p"), {}, "Argument 'path' has incorrect type (expected str, got bytes)"),
            (("GET",), {}, "_request() takes exactly 3 positional arguments (2 given)"),
            (("GET", "/p", "x"), {}, "_request() takes exactly 3 positional arguments (4 given)"),
            (("GET",), {"method": "GET", "path": "/p"}, "_request() got multiple values for keyword argument 'method'"),
        ],
    )
    def test_argument_errors(self, args, kwargs, message):
        client, session = stub_client(200)
        with pytest.raises(TypeError) as info:
            client._request(*args, **kwargs)
        assert str(info.value) == message and session.calls == []

    @pytest.mark.parametrize("count", [7, 8, 9, 40])
    def test_many_forwarded_keywords_arrive_in_order(self, count):
        # Past the call buffer kept on the stack.
        client, session = stub_client(200)
        forwarded = {f"k{i}": i for i in range(count)}
        client._request("GET", "/p", **forwarded)
        kwargs = session.calls[0][2]
        assert list(kwargs) == ["headers", "timeout", *forwarded]
        assert [kwargs[name] for name in forwarded] == list(range(count))

    def test_method_and_path_by_keyword(self):
        client, session = stub_client(200)
        client._request(path="/p", method="GET", params={"a": 1})
        assert session.calls[0][:2] == ("GET", "http://stub/p")


class TestNetworkError:
    def test_builds_and_returns_the_error(self):
        error = client_mod._network_error(requests.ConnectionError("host down"))
        assert type(error) is VeltraneAPIError
        assert (error.status_code, error.message) == (0, "Network error: host down")

    @pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (KeyboardInterrupt(), "KeyboardInterrupt"), ("x", "str")])
    def test_rejects_what_is_not_an_exception(self, value, type_name):
        with pytest.raises(TypeError) as info:
            client_mod._network_error(value)
        assert str(info.value) == f"Argument 'exc' has incorrect type (expected Exception, got {type_name})"

    @pytest.mark.parametrize("key", ["sk-secret-1234\n", "\tsk-secret-1234", "sk-secret-1234\r\n"])
    @pytest.mark.parametrize("implementation", ["package", "reference"])
    def test_the_api_key_never_shows_in_the_message(self, key, implementation):
        """requests rejects a header value with a newline, quoting it; the
        client's error carries the message without the key."""
        from reference.client import VeltraneClient as ReferenceClient

        cls = VeltraneClient if implementation == "package" else ReferenceClient
        with pytest.raises(VeltraneAPIError if implementation == "package" else Exception) as info:
            cls(api_key=key, base_url="http://127.0.0.1:9", max_retries=0).health()
        error = info.value
        assert error.status_code == 0 and error.message.startswith("Network error: ")
        for text in (error.message, str(error), *error.args):
            assert "secret" not in text
        assert "'***'" in error.message
        assert str(error) == "[0] " + error.message

    @pytest.mark.parametrize("implementation", ["package", "reference"])
    def test_a_str_subclass_key_is_masked_as_its_text(self, implementation):
        """A key reassigned to a str subclass whose strip() is not str's: the
        mask reads the key's text, not what the subclass makes of it."""
        from reference.client import VeltraneClient as ReferenceClient

        class OddKey(str):
            def strip(self, chars=None):
                return 5

        cls = VeltraneClient if implementation == "package" else ReferenceClient
        client = cls(api_key="sk-secret-1234", base_url="http://127.0.0.1:9", max_retries=0)
        client.api_key = OddKey("sk-secret-1234\n")
        with pytest.raises(Exception) as info:
            client.health()
        assert info.value.status_code == 0 and "secret" not in info.value.message

    def test_the_key_of_a_replaced_network_error_is_masked_too(self, monkeypatch):
        monkeypatch.setattr(client_mod, "_network_error", lambda exc: VeltraneAuthError(0, f"custom {exc}"))
        client, _ = stub_client(requests.ConnectionError("sent key sk-9 to host"), max_retries=0)
        client.api_key = "sk-9"
        with pytest.raises(VeltraneAuthError) as info:
            client._request("GET", "/p")
        assert (info.value.message, str(info.value)) == ("custom sent key *** to host", "[0] custom sent key *** to host")

    def test_is_looked_up_at_use(self, fake_time, monkeypatch):
        monkeypatch.setattr(client_mod, "_network_error", lambda exc: VeltraneAuthError(0, "custom"))
        client, _ = stub_client(refused(), max_retries=0)
        with pytest.raises(VeltraneAuthError, match="custom"):
            client._request("GET", "/p")


# ---------------------------------------------------------------------------
# End to end, over loopback sockets


@pytest.fixture(scope="module")
def svc():
    with StandInService(api_keys=("demo-key",), rate_limit=10**6) as service:
        yield service


@pytest.fixture
def live(svc):
    svc.clear()
    clients = []

    def make(**kwargs):
        client = VeltraneClient(base_url=svc.base_url + "/", **kwargs)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client._session.close()


class TestEndToEnd:
    def test_what_the_service_receives(self, svc, live):
        live(api_key="demo-key")._request("GET", "/api/vector", params={"country": "tr", "year": 2024, "quarter": "q2"})
        live()._request("GET", "/api/health")
        keyed, anonymous = svc.received
        assert (keyed.method, keyed.path, keyed.query) == ("GET", "/api/vector", "country=tr&year=2024&quarter=q2")
        assert keyed.headers["X-API-Key"] == "demo-key" and keyed.headers["Content-Type"] == "application/json"
        assert anonymous.headers["X-API-Key"] is None and anonymous.query == ""

    def test_recovers_after_server_errors(self, svc, live, fake_time):
        svc.inject(Fault.status(503), Fault.status(502))
        assert live()._request("GET", "/api/health")["status"] == "healthy"
        assert fake_time.sleeps == [1.5, 3.0] and len(svc.received) == 3

    def test_dropped_connection_is_retried(self, svc, live, fake_time):
        svc.inject(Fault.drop())
        assert live()._request("GET", "/api/health")["status"] == "healthy"
        assert fake_time.sleeps == [1.5]

    @pytest.mark.parametrize(
        "fault, error, message",
        [
            (Fault.status(401, "Invalid API key"), VeltraneAuthError, "Invalid API key"),
            (Fault.status(429, "Rate limit exceeded: 200 requests per 24h"), VeltraneRateLimitError,
             "Rate limit exceeded: 200 requests per 24h"),
            (Fault.body(422, FASTAPI_422), VeltraneAPIError, FASTAPI_422.decode()),
            (Fault.body(400, b"<html>oops</html>", "text/html"), VeltraneAPIError, "<html>oops</html>"),
            (Fault.status(503, "down"), VeltraneAPIError, "down"),
        ],
    )  # fmt: skip
    def test_error_bodies_reach_the_caller(self, svc, live, fake_time, fault, error, message):
        svc.inject(fault)
        with pytest.raises(error) as info:
            live(max_retries=0)._request("GET", "/api/health")
        assert type(info.value) is error and info.value.message == message

    def test_timeout_ends_in_the_network_error(self, svc, live, fake_time):
        svc.inject(Fault.delay(3))
        with pytest.raises(VeltraneAPIError) as info:
            live(timeout=1, max_retries=0)._request("GET", "/api/health")
        assert info.value.status_code == 0 and info.value.message.startswith("Network error: ")
        assert isinstance(info.value.__context__, requests.Timeout)

    def test_closed_port(self, live, fake_time):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        client = VeltraneClient(base_url=f"http://127.0.0.1:{port}", max_retries=1)
        with pytest.raises(VeltraneAPIError) as info:
            client._request("GET", "/api/health")
        assert info.value.status_code == 0 and info.value.message.startswith("Network error: ")
        assert isinstance(info.value.__context__, requests.ConnectionError)
        assert fake_time.sleeps == [1.5]
