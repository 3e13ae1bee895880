"""Service faults over real loopback sockets, injected through the stand-in.

Every call ends in the result or family error that its answers call for,
within the retry budget; the attempts are counted on the server side.
Back-off pauses go through a fake `time` patched into veltrane._client, so
nothing sleeps; the only real waiting is the client's read timeout against
slow or stalled answers (VELTRANE_FAULT_TIMEOUT seconds, 0.2 by default).

With VELTRANE_SOAK_STATS naming a file, the faults injected and the calls
made are appended to it, for the soak summary.
"""

import os

import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helpers import SOAK_FIGURES

from veltrane.testing import Fault, StandInService
from veltrane._client import VeltraneClient
from veltrane._errors import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)

TIMEOUT = float(os.environ.get("VELTRANE_FAULT_TIMEOUT", "0.2"))
STALL = 3 * TIMEOUT  # longer than the client waits for one read
BIG_BODY = int(os.environ.get("VELTRANE_FAULT_BIG_BODY", str(50 * 2**20)))
STORMS = settings(
    max_examples=int(os.environ.get("VELTRANE_FAULT_STORMS", "30")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)

@pytest.fixture(scope="module")
def svc():
    with StandInService(api_keys=("demo-key",), rate_limit=10**9) as service:
        yield service


@pytest.fixture
def stand_in(svc, fake_time):
    """The service with an empty record and fault queue, and a helper that
    injects faults, counting them."""
    svc.clear()

    def inject(*faults, path="/api/health"):
        SOAK_FIGURES["faults_injected"] += len(faults)
        svc.inject(*faults, path=path)

    svc.inject_counted = inject
    yield svc
    svc.clear()


def new_client(svc, max_retries=2, **kwargs):
    client = VeltraneClient(base_url=svc.base_url + "/", max_retries=max_retries, **kwargs)
    # Assigned after construction: a fraction of a second is no int.
    client.timeout = TIMEOUT
    return client


def attempts(svc, path="/api/health"):
    return sum(1 for r in svc.received if r.path == path)


def call(fn, *args):
    SOAK_FIGURES["calls"] += 1
    return fn(*args)


def backoff(n):
    """The pauses before attempts 1 .. n."""
    return [1.5 * (k + 1) for k in range(n)]


# --- server errors ---------------------------------------------------------------


class TestServerErrorBursts:
    @pytest.mark.parametrize("codes", [[], [503], [500, 502], [599, 500]])
    def test_burst_within_the_budget_is_absorbed(self, stand_in, fake_time, codes):
        stand_in.inject_counted(*(Fault.status(c) for c in codes))
        assert call(new_client(stand_in).health) is True
        assert attempts(stand_in) == len(codes) + 1
        assert fake_time.sleeps == backoff(len(codes))

    @pytest.mark.parametrize("max_retries", [0, 1, 2, 4])
    def test_burst_longer_than_the_budget_raises_the_last_status(self, stand_in, fake_time, max_retries):
        codes = [500, 502, 503, 504, 599, 501][: max_retries + 1]
        stand_in.inject_counted(*(Fault.status(c, f"down {c}") for c in codes), Fault.status(500))
        with pytest.raises(VeltraneAPIError) as info:
            call(new_client(stand_in, max_retries=max_retries).health)
        assert type(info.value) is VeltraneAPIError
        assert (info.value.status_code, info.value.message) == (codes[-1], f"down {codes[-1]}")
        assert attempts(stand_in) == max_retries + 1
        assert fake_time.sleeps == backoff(max_retries)
        assert stand_in.pending_faults == 1

    def test_html_error_page_carries_the_raw_text(self, stand_in, fake_time):
        page = b"<html><body>Bad gateway</body></html>"
        stand_in.inject_counted(*[Fault.body(502, page, "text/html")] * 3)
        with pytest.raises(VeltraneAPIError) as info:
            call(new_client(stand_in).health)
        assert (info.value.status_code, info.value.message) == (502, page.decode())
        assert attempts(stand_in) == 3


# --- transport failures --------------------------------------------------------------


def transport_faults():
    return [
        pytest.param(Fault.drop, id="dropped"),
        pytest.param(Fault.reset_mid_body, id="fin-mid-body"),
        pytest.param(lambda: Fault.reset_mid_body(rst=True), id="rst-mid-body"),
        pytest.param(lambda: Fault.slow_body(4 * STALL, pieces=4), id="slow-body"),
        pytest.param(lambda: Fault.delay(STALL), id="stalled"),
    ]


class TestTransportFailures:
    @pytest.mark.parametrize("fault", transport_faults())
    def test_one_failure_is_retried(self, stand_in, fake_time, fault):
        stand_in.inject_counted(fault())
        assert call(new_client(stand_in).health) is True
        assert attempts(stand_in) == 2
        assert fake_time.sleeps == [1.5]

    @pytest.mark.parametrize("fault", transport_faults())
    def test_failures_beyond_the_budget_raise_a_network_error(self, stand_in, fake_time, fault):
        stand_in.inject_counted(*(fault() for _ in range(3)))
        with pytest.raises(VeltraneAPIError) as info:
            call(new_client(stand_in).health)
        error = info.value
        assert type(error) is VeltraneAPIError and error.status_code == 0
        assert error.message.startswith("Network error: ") and str(error).startswith("[0] Network error: ")
        assert isinstance(error.__context__, requests.exceptions.RequestException)
        assert error.message == "Network error: " + str(error.__context__)
        assert attempts(stand_in) == 3
        assert fake_time.sleeps == [1.5, 3.0]

    def test_transport_failures_and_server_errors_share_the_budget(self, stand_in, fake_time):
        stand_in.inject_counted(Fault.drop(), Fault.status(503), Fault.reset_mid_body(), Fault.status(200))
        with pytest.raises(VeltraneAPIError) as info:
            call(new_client(stand_in).health)
        assert info.value.status_code == 0
        assert attempts(stand_in) == 3 and stand_in.pending_faults == 1

    def test_error_status_cut_mid_body_is_a_transport_failure(self, stand_in, fake_time):
        # The body of a 404 never arrives whole: the session call itself fails,
        # so the attempt is retried instead of raising the mapped error.
        path = "/api/vector"
        stand_in.inject_counted(Fault.reset_mid_body(code=404), path=path)
        record = call(new_client(stand_in).vector, "tr", 2024, "Q2")
        assert record.period_id == "TR-2024-Q2"
        assert attempts(stand_in, path) == 2 and fake_time.sleeps == [1.5]

    def test_an_unreachable_service_raises_a_network_error_after_the_retries(self, fake_time):
        with StandInService() as gone:
            base = gone.base_url
        client = VeltraneClient(base_url=base, max_retries=1)
        with pytest.raises(VeltraneAPIError) as info:
            call(client.health)
        assert info.value.status_code == 0 and isinstance(info.value.__context__, requests.ConnectionError)
        assert fake_time.sleeps == [1.5]


# --- bodies that are not what the client expects ----------------------------------------------


class TestBodies:
    @pytest.mark.parametrize(
        "raw",
        [b'{"status": "heal', b"<html>ok</html>", b"", b"{'status': 'healthy'}", b"\xff\xfe{}", b"NaNx"],
        ids=["truncated", "html", "empty", "single-quotes", "bad-bytes", "garbage"],
    )
    def test_undecodable_success_body_propagates_the_decoding_error(self, stand_in, fake_time, raw):
        stand_in.inject_counted(Fault.body(200, raw))
        with pytest.raises(requests.exceptions.JSONDecodeError) as info:
            call(new_client(stand_in)._request, "GET", "/api/health")
        # requests' own decoding error: a ValueError and a RequestException
        # at once, and still not retried, because it is raised after the
        # session call, not by it.
        assert isinstance(info.value, ValueError) and isinstance(info.value, requests.RequestException)
        assert attempts(stand_in) == 1 and fake_time.sleeps == []

    @pytest.mark.parametrize(
        "code, raw, error_class, message",
        [
            (404, b'{"detail": "not computed yet"}', VeltraneNotComputedError, "not computed yet"),
            (404, b'{"detail": "cut', VeltraneNotComputedError, '{"detail": "cut'),
            (401, b"Unauthorized", VeltraneAuthError, "Unauthorized"),
            (403, b'{"error": "revoked"}', VeltraneAuthError, '{"error": "revoked"}'),
            (429, b'["slow", "down"]', VeltraneRateLimitError, '["slow", "down"]'),
            (429, b"null", VeltraneRateLimitError, "null"),
            (422, b'{"detail":[{"msg":"field required"}]}', VeltraneAPIError, '{"detail":[{"msg":"field required"}]}'),
            (400, b'{"detail": null}', VeltraneAPIError, '{"detail": null}'),
            (418, b'{"detail": {"teapot": true}}', VeltraneAPIError, '{"detail": {"teapot": true}}'),
            (409, "{\"detail\": \"déjà\"}".encode(), VeltraneAPIError, "déjà"),
            (500, b"<html>oops</html>", VeltraneAPIError, "<html>oops</html>"),
        ],
    )
    def test_error_status_carries_its_detail_or_the_raw_text(
        self, stand_in, fake_time, code, raw, error_class, message
    ):
        stand_in.inject_counted(*[Fault.body(code, raw, "application/json; charset=utf-8")] * 3)
        with pytest.raises(error_class) as info:
            call(new_client(stand_in)._request, "GET", "/api/health")
        expected = message
        assert type(info.value) is error_class
        assert (info.value.status_code, info.value.message, info.value.payload) == (code, expected, {})
        assert attempts(stand_in) == (3 if code >= 500 else 1)

    @pytest.mark.parametrize(
        "raw, type_name", [(b"[1, 2]", "list"), (b'"healthy"', "str"), (b"42", "int"), (b"true", "bool")]
    )
    def test_a_success_body_that_is_no_object_raises_type_error_at_once(self, stand_in, fake_time, raw, type_name):
        stand_in.inject_counted(Fault.body(200, raw))
        with pytest.raises(TypeError, match=rf"^Expected dict, got {type_name}$"):
            call(new_client(stand_in)._request, "GET", "/api/health")
        assert attempts(stand_in) == 1

    def test_a_null_success_body_is_none_from_request_and_an_error_from_the_endpoints(self, stand_in, fake_time):
        client = new_client(stand_in)
        for path in ("/api/health", "/api/account/usage", "/api/vector"):
            stand_in.inject_counted(Fault.body(200, b"null"), path=path)
        assert call(client._request, "GET", "/api/account/usage") is None
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
            call(client.health)
        with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
            call(client.vector, "TR", 2024, "Q2")

    def test_a_fifty_megabyte_body_is_read_whole_in_one_attempt(self, stand_in, fake_time):
        stand_in.inject_counted(Fault.big_body(BIG_BODY))
        data = call(new_client(stand_in)._request, "GET", "/api/health")
        assert data["status"] == "healthy" and len(data["pad"]) >= BIG_BODY - 64
        assert attempts(stand_in) == 1


# --- random fault storms against the outcome they must produce --------------------------------

ERROR_CLASSES = {401: VeltraneAuthError, 403: VeltraneAuthError, 404: VeltraneNotComputedError, 429: VeltraneRateLimitError}

MENU = [
    ("server", lambda: Fault.status(503, "busy")),
    ("server", lambda: Fault.status(500, "broken")),
    ("transport", Fault.drop),
    ("transport", Fault.reset_mid_body),
    ("transport", lambda: Fault.reset_mid_body(rst=True)),
    ("transport", lambda: Fault.slow_body(4 * STALL, pieces=4)),
    ("transport", lambda: Fault.delay(STALL)),
    ("final", lambda: Fault.status(404, "not yet")),
    ("final", lambda: Fault.status(401, "who")),
    ("final", lambda: Fault.status(429, "slow down")),
    ("final", lambda: Fault.status(400, "bad")),
    ("undecodable", lambda: Fault.body(200, b'{"status":')),
    ("array", lambda: Fault.body(200, b"[]")),
    ("null", lambda: Fault.body(200, b"null")),
    ("ok", lambda: Fault.status(200, "fine")),
]


def expected_outcome(kinds, faults, max_retries):
    """What a call must end in, and after how many attempts, when the
    answers come in the order of `faults` (then normal service)."""
    for attempt in range(max_retries + 1):
        kind, fault = (kinds[attempt], faults[attempt]) if attempt < len(kinds) else ("normal", None)
        last = attempt == max_retries
        if kind == "transport":
            if last:
                return ("network", 0), attempt + 1
        elif kind == "server":
            if last:
                return ("api", fault.code, fault.detail), attempt + 1
        elif kind == "final":
            return ("mapped", fault.code, fault.detail), attempt + 1
        elif kind == "normal":
            return ("data", "healthy"), attempt + 1
        else:
            return (kind, fault.detail), attempt + 1
    raise AssertionError("unreachable")


def observed_outcome(client):
    try:
        data = client._request("GET", "/api/health")
    except VeltraneAPIError as e:
        if e.status_code == 0:
            return ("network", 0)
        kind = "mapped" if type(e) in ERROR_CLASSES.values() or e.status_code == 400 else "api"
        if kind == "mapped":
            assert type(e) is ERROR_CLASSES.get(e.status_code, VeltraneAPIError)
        return (kind, e.status_code, e.message)
    except requests.exceptions.JSONDecodeError:
        return ("undecodable", None)
    except TypeError as e:
        assert str(e) == "Expected dict, got list"
        return ("array", None)
    if data is None:
        return ("null", None)
    return ("data", data["status"]) if "status" in data and data.get("status") == "healthy" else ("ok", data["detail"])


@STORMS
@given(picks=st.lists(st.integers(0, len(MENU) - 1), max_size=5), max_retries=st.integers(0, 3))
def test_any_mix_of_faults_ends_in_the_outcome_its_answers_call_for(stand_in, fake_time, picks, max_retries):
    """Server errors, broken and stalled connections, final statuses and bad
    bodies in any order: the call ends in the result or the family error
    that the answers call for, after the attempts and pauses they call for,
    and leaves the faults it did not reach."""
    stand_in.clear()
    fake_time.sleeps.clear()
    kinds = [MENU[i][0] for i in picks]
    faults = [MENU[i][1]() for i in picks]
    stand_in.inject_counted(*faults)
    expected, tries = expected_outcome(kinds, faults, max_retries)
    assert call(observed_outcome, new_client(stand_in, max_retries=max_retries)) == expected
    assert attempts(stand_in) == tries
    assert fake_time.sleeps == backoff(tries - 1)
    assert stand_in.pending_faults == max(0, len(faults) - tries)
