"""The endpoint methods of VeltraneClient: end to end against the local
stand-in of the service, and with `_request` stubbed for argument checks,
response shapes and overrides."""

import collections
import json
import os
import socket
import subprocess
import sys
import textwrap
import traceback

import pytest
import requests

import reference.client
from endpoint_checks import KEY, NEVER, TR_2018_Q3, TR_2024_Q2, per_endpoint
from helpers import answering_with, assert_no_note, assert_subclass_note, standin_answers
from veltrane.testing import StandInService
from veltrane.testing._endpoints import TABLE
from veltrane._client import VeltraneClient
from veltrane._errors import VeltraneAPIError, VeltraneNotComputedError
from veltrane._models import MacroVector, PeriodAnalysis, RegimeAnalysis

def ordered(value):
    """`value` with every dict as its list of (key, value) pairs, so that
    comparisons see insertion order."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


@pytest.fixture(scope="module")
def svc():
    with StandInService(api_keys=(KEY,), rate_limit=10**6) as service:
        yield service


@pytest.fixture
def client(svc):
    svc.clear()
    c = VeltraneClient(api_key=KEY, base_url=svc.base_url)
    yield c
    c._session.close()


@pytest.fixture
def direct(svc):
    """Asks the stand-in directly, without the client."""
    with requests.Session() as session:

        def call(method, path, **kwargs):
            return session.request(method, svc.base_url + path, **kwargs).json()

        yield call
    svc.clear()


# ---------------------------------------------------------------------------
# End to end

# What the stand-in's answer to each example call must hold besides what the
# reference makes of it: the check_<name> of endpoint_checks.py, by name.
CHECKS = per_endpoint("check_")


def received_request(svc, call):
    """What the stand-in received from `call()`: the one request's method,
    path, query, body (its JSON in order) and the client's two headers."""
    svc.clear()
    call()
    (received,) = svc.received
    body = json.loads(received.body, object_pairs_hook=list) if received.body else None
    headers = (received.headers["X-API-Key"], received.headers["Content-Type"])
    return received.method, received.path, received.query, body, headers


@pytest.fixture
def reference_client(svc):
    c = reference.client.VeltraneClient(api_key=KEY, base_url=svc.base_url)
    yield c
    c._session.close()


@pytest.mark.parametrize("endpoint", TABLE, ids=[endpoint.name for endpoint in TABLE])
def test_end_to_end(svc, client, reference_client, direct, endpoint):
    """Each endpoint of the table, called with its example against the
    stand-in: the request is the reference's, sent where the table says,
    and the result is what the reference makes of the same answer."""
    results, answers = [], []
    client._session.hooks["response"].append(lambda r, *args, **kwargs: answers.append(r))
    sent = received_request(svc, lambda: results.append(getattr(client, endpoint.name)(*endpoint.example)))
    assert sent == received_request(svc, lambda: getattr(reference_client, endpoint.name)(*endpoint.example))
    method, path, query, body, headers = sent
    assert (method, path, headers) == (endpoint.method, endpoint.path, (KEY, "application/json"))
    assert bool(query) == (endpoint.sends == "params") and (body is not None) == (endpoint.sends == "json")
    (result,), (answer,) = results, answers
    replayed = reference.client.VeltraneClient(session=answering_with(answer))
    assert repr(result) == repr(getattr(replayed, endpoint.name)(*endpoint.example))
    CHECKS[endpoint.name](result, direct)


def test_vector_query_is_the_callers_text_in_order(svc, client):
    assert received_request(svc, lambda: client.vector("tr", 2024, "q2"))[2] == "country=tr&year=2024&quarter=q2"
    assert received_request(svc, lambda: client.briefing("TR", 2024.9, "Q2"))[2] == "country=TR&year=2024&quarter=Q2"


class TestNotComputed:
    @pytest.mark.parametrize(
        "name, args",
        [
            ("analytics", ({"x": NEVER, "y": {"country": "ZZ", "year": "2020", "quarter": "Q1"}},)),
            ("compare", ("TR", "2031", "Q1", "2032", "Q4")),
        ],
    )
    def test_analytics_raise_when_no_period_is_computed(self, client, name, args):
        with pytest.raises(VeltraneNotComputedError) as info:
            getattr(client, name)(*args)
        assert info.value.status_code == 404
        assert info.value.message == "None of the requested periods has been computed yet"

    def test_vector_of_a_period_not_computed(self, client):
        with pytest.raises(VeltraneNotComputedError, match=r"^\[404\] Period TR-2031-Q1 has not been computed yet$"):
            client.vector("TR", 2031, "Q1")

    def test_health_raises_instead_of_returning_false(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with pytest.raises(VeltraneAPIError) as info:
            VeltraneClient(base_url=f"http://127.0.0.1:{port}", max_retries=0).health()
        assert info.value.status_code == 0


# ---------------------------------------------------------------------------
# With `_request` stubbed


class Recorder:
    """Stands in for `_request` as an instance attribute: records each call
    and answers with `data`."""

    def __init__(self, data=None):
        self.data, self.calls = data, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.data


@pytest.fixture
def stubbed():
    def make(data=None):
        c = VeltraneClient()
        c._request = Recorder(data)
        return c

    return make


class Text(str):
    pass


class Items(list):
    pass


VECTOR = {"growth": 0.1, "inflation": -0.2, "liquidity": 0.0, "labor": None, "risk": 0.3, "external": 0.4}
REGIME = {"quadrant": "Recovery", "description": "d", "scores": {"Recovery": 1.0}}


@pytest.mark.parametrize(
    "name, args, kwargs, message, note",
    [
        ("vector", ("TR", "2024", "Q2"), {}, "Argument 'year' has incorrect type (expected int, got str)", False),
        ("vector", (None, None, "Q2"), {}, "Argument 'year' has incorrect type (expected int, got NoneType)", False),
        ("vector", (None, 2024, "Q2"), {}, "Argument 'country' has incorrect type (expected str, got NoneType)", False),
        ("vector", (Text("TR"), 2024, "Q2"), {}, "Argument 'country' has incorrect type (expected str, got Text)", True),
        ("vector", ("TR", 2024, b"Q2"), {}, "Argument 'quarter' has incorrect type (expected str, got bytes)", False),
        ("briefing", ("TR", [2024], "Q2"), {}, "Argument 'year' has incorrect type (expected int, got list)", False),
        ("briefing", ("TR", 2024, Text("Q2")), {}, "Argument 'quarter' has incorrect type (expected str, got Text)", True),
        ("vectors", ((TR_2024_Q2,),), {}, "Argument 'periods' has incorrect type (expected list, got tuple)", False),
        ("vectors", (None,), {}, "Argument 'periods' has incorrect type (expected list, got NoneType)", False),
        ("vectors", (Items(),), {}, "Argument 'periods' has incorrect type (expected list, got Items)", True),
        ("analytics", (None,), {}, "Argument 'periods' has incorrect type (expected dict, got NoneType)", False),
        ("analytics", ([TR_2024_Q2],), {}, "Argument 'periods' has incorrect type (expected dict, got list)", False),
        ("analytics", (collections.OrderedDict(),), {},
         "Argument 'periods' has incorrect type (expected dict, got collections.OrderedDict)", True),
        ("compare", ("TR", 2024, "Q2", "2018", "Q3"), {}, "Argument 'year_a' has incorrect type (expected str, got int)", False),
        ("compare", (None, 2024, "Q2", "2018", "Q3"), {}, "Argument 'country' has incorrect type (expected str, got NoneType)", False),
        ("compare", ("TR", "2024", "Q2", "2018", Text("Q3")), {},
         "Argument 'quarter_b' has incorrect type (expected str, got Text)", True),
        ("health", (1,), {}, "health() takes exactly 1 positional argument (2 given)", False),
        ("market", (), {"fresh": True}, "market() got an unexpected keyword argument 'fresh'", False),
        ("vector", ("TR", 2024), {}, "vector() takes exactly 4 positional arguments (3 given)", False),
        ("vector", ("TR", 2024, "Q2"), {"country": "US"}, "vector() got multiple values for keyword argument 'country'", False),
        ("compare", ("TR", "2024"), {"year_b": "2018", "quarter_b": "Q3"},
         "compare() takes exactly 6 positional arguments (3 given)", False),
    ],
)  # fmt: skip
def test_argument_errors_send_nothing(stubbed, name, args, kwargs, message, note):
    c = stubbed({})
    with pytest.raises(TypeError) as info:
        getattr(c, name)(*args, **kwargs)
    assert str(info.value) == message
    (assert_subclass_note if note else assert_no_note)(info.value)
    assert c._request.calls == []


def test_method_through_its_class_counts_the_instance():
    with pytest.raises(TypeError, match=r"^usage\(\) takes exactly 1 positional argument \(0 given\)$"):
        VeltraneClient.usage()


@pytest.mark.parametrize(
    "args, kwargs, year, period_id",
    [
        (("tr", 2024, "q2"), {}, 2024, "TR-2024-q2"),
        (("TR", 2024.9, "Q2"), {}, 2024, "TR-2024-Q2"),
        (("TR", True, "Q2"), {}, 1, "TR-1-Q2"),
        ((), {"quarter": "Q3", "year": 2018, "country": "de"}, 2018, "DE-2018-Q3"),
        (("stra\u00dfe", -3, "x"), {}, -3, "STRASSE--3-x"),
        # Empty parts keep both separators; a non-BMP character widens the text.
        (("", 2024, "Q2"), {}, 2024, "-2024-Q2"),
        (("", 0, ""), {}, 0, "-0-"),
        (("tr", 2024, ""), {}, 2024, "TR-2024-"),
        (("", 7, "\U0001f600"), {}, 7, "-7-\U0001f600"),
        (("\u00e9", 1, ""), {}, 1, "\u00c9-1-"),
    ],
)
def test_vector_request_and_period_id(stubbed, args, kwargs, year, period_id):
    c = stubbed({"vector": VECTOR, "regime": REGIME})
    result = c.vector(*args, **kwargs)
    ((call_args, call_kwargs),) = c._request.calls
    assert call_args == ("GET", "/api/vector") and list(call_kwargs) == ["params"]
    params = call_kwargs["params"]
    assert list(params) == ["country", "year", "quarter"] and type(params["year"]) is int
    assert params["year"] == year
    assert result == PeriodAnalysis(period_id, MacroVector(**VECTOR), RegimeAnalysis(**REGIME))


def test_period_id_of_empty_parts_has_every_character_written():
    """Fresh memory is filled with 0xCD under PYTHONMALLOC=debug, so a
    character of the identifier that was never written shows."""
    code = textwrap.dedent(
        """
        from veltrane._client import VeltraneClient
        client = VeltraneClient()
        client._request = lambda *args, **kwargs: {"vector": {}, "regime": {}}
        for country, year, quarter in [("", 2024, "Q2"), ("", 0, ""), ("", 5, "\\U0001f600"), ("x", 0, "")]:
            period_id = client.vector(country, year, quarter).period_id
            print(ascii(period_id), [ord(c) for c in period_id] == [ord(c) for c in f"{country.upper()}-{year}-{quarter}"])
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env={**os.environ, "PYTHONMALLOC": "debug"}
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n") == [
        "'-2024-Q2' True",
        "'-0-' True",
        "'-5-\\U0001f600' True",
        "'X-0-' True",
        "",
    ]


def test_bodies_carry_the_callers_objects(stubbed):
    c = stubbed({})
    periods_list, periods_dict = [TR_2024_Q2] * 101, {}
    c.vectors(periods_list)
    c.analytics(periods_dict)
    c.compare("tr", "2024", "q2", "2018", "q3")
    (_, vectors_kwargs), (_, analytics_kwargs), (compare_args, compare_kwargs) = c._request.calls
    assert vectors_kwargs["json"]["periods"] is periods_list
    assert analytics_kwargs["json"]["periods"] is periods_dict
    assert compare_args == ("POST", "/api/analytics")
    assert ordered(compare_kwargs) == ordered(
        {"json": {"periods": {"A": {"country": "tr", "year": "2024", "quarter": "q2"},
                              "B": {"country": "tr", "year": "2018", "quarter": "q3"}}}}
    )  # fmt: skip


@pytest.mark.parametrize(
    "name, args, data, outcome",
    [
        ("health", (), {"status": "healthy"}, True),
        ("health", (), {"status": "Healthy"}, False),
        ("health", (), {}, False),
        ("health", (), None, (AttributeError, "'NoneType' object has no attribute 'get'")),
        ("vectors", ([],), {}, []),
        ("vectors", ([],), {"items": None}, None),
        ("vectors", ([],), {"items": {}}, (TypeError, "Expected list, got dict")),
        ("vectors", ([],), {"items": "x"}, (TypeError, "Expected list, got str")),
        ("vectors", ([],), None, (AttributeError, "'NoneType' object has no attribute 'get'")),
        ("vector", ("TR", 2024, "Q2"), {}, (KeyError, "'vector'")),
        ("vector", ("TR", 2024, "Q2"), {"regime": REGIME}, (KeyError, "'vector'")),
        ("vector", ("TR", 2024, "Q2"), {"vector": VECTOR}, (KeyError, "'regime'")),
        ("vector", ("TR", 2024, "Q2"), None, (TypeError, "'NoneType' object is not subscriptable")),
        ("vector", ("TR", 2024, "Q2"), {"vector": [], "regime": REGIME},
         (TypeError, "Argument 'd' has incorrect type (expected dict, got list)")),
        ("briefing", ("TR", 2024, "Q2"), [1], (TypeError, "Expected dict, got list")),
        ("usage", (), "text", (TypeError, "Expected dict, got str")),
        ("market", (), None, None),
        ("analytics", ({},), None, (TypeError, "Argument 'd' has incorrect type (expected dict, got NoneType)")),
    ],
)  # fmt: skip
def test_response_shapes(stubbed, name, args, data, outcome):
    c = stubbed(data)
    if isinstance(outcome, tuple):
        error, message = outcome
        with pytest.raises(error) as info:
            getattr(c, name)(*args)
        assert str(info.value) == message
    else:
        result = getattr(c, name)(*args)
        assert result == outcome and type(result) is type(outcome)


@pytest.mark.parametrize("name, args", [("briefing", ("TR", 2024, "Q2")), ("usage", ()), ("market", ())])
def test_whole_objects_are_returned_unchanged(stubbed, name, args):
    data = {"anything": [1]}
    assert getattr(stubbed(data), name)(*args) is data


def test_vectors_fallback_is_a_new_list_each_call(stubbed):
    c = stubbed({})
    first = c.vectors([])
    first.append(1)
    assert c.vectors([]) == []


class TestOverrides:
    def test_subclass_request_receives_the_calls(self):
        class Canned(VeltraneClient):
            def __init__(self):
                super().__init__()
                self.calls = []

            def _request(self, method, path, **kwargs):
                self.calls.append((method, path, kwargs))
                return {"status": "healthy", "vector": VECTOR, "regime": REGIME}

        c = Canned()
        assert c.health() is True
        assert c.vector("TR", 2024, "Q2").period_id == "TR-2024-Q2"
        c.usage()
        assert c.calls == [
            ("GET", "/api/health", {}),
            ("GET", "/api/vector", {"params": {"country": "TR", "year": 2024, "quarter": "Q2"}}),
            ("GET", "/api/account/usage", {}),
        ]

    def test_instance_request_is_fetched_at_each_call(self):
        c = VeltraneClient()
        c._request = Recorder({"status": "healthy"})
        assert c.health() is True
        c._request = Recorder({"status": "down"})
        assert c.health() is False

    def test_compare_goes_through_the_subclass_analytics(self):
        sentinel = object()

        class Spy(VeltraneClient):
            def analytics(self, periods):
                self.received = periods
                return sentinel

        c = Spy()
        assert c.compare("TR", "2024", "Q2", "2018", "Q3") is sentinel
        assert ordered(c.received) == ordered({"A": TR_2024_Q2, "B": TR_2018_Q3})

    def test_compare_goes_through_the_instance_analytics(self):
        c = VeltraneClient()
        c.analytics = Recorder("result")
        assert c.compare("TR", "2024", "Q2", "2018", "Q3") == "result"
        assert c.analytics.calls == [(({"A": TR_2024_Q2, "B": TR_2018_Q3},), {})]


@pytest.mark.parametrize("endpoint", TABLE, ids=[endpoint.name for endpoint in TABLE])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keywords"])
def test_request_and_result_are_the_references(endpoint, by_keyword):
    """Each endpoint of the table with `_request` stubbed to give the
    stand-in's answer: the same calls of `_request` as the reference makes,
    and the same result."""
    import inspect

    data = standin_answers()[endpoint.name].json()
    names = list(inspect.signature(getattr(reference.client.VeltraneClient, endpoint.name)).parameters)[1:]
    args, kwargs = ((), dict(zip(names, endpoint.example))) if by_keyword else (endpoint.example, {})
    made = []
    for cls in (VeltraneClient, reference.client.VeltraneClient):
        c = cls()
        c._request = Recorder(data)
        made.append((repr(getattr(c, endpoint.name)(*args, **kwargs)), ordered(c._request.calls)))
        c._session.close()
    assert made[0] == made[1]
    ((call_args, call_kwargs),) = made[0][1]
    assert call_args == list(endpoint.route) or tuple(call_args) == endpoint.route


def test_failing_call_has_a_traceback_entry(stubbed):
    with pytest.raises(KeyError) as info:
        stubbed({}).vector("TR", 2024, "Q2")
    entries = [(frame.name, frame.filename) for frame in traceback.extract_tb(info.value.__traceback__)]
    assert ("veltrane._client.VeltraneClient.vector", "src/veltrane/_client") in entries
