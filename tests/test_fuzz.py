"""Fuzzing every exported callable with arbitrary arguments.

Each call is checked against the reference SDK (reference/), run on the same
arguments and bound as the package binds (reference/binding.py). The outcome
must match: the same result, or the same exception type and text. A crash
ends the run, and the reference counts of the arguments must be the same
after the call as before it. What the tests draw is in fuzz_strategies.py.

The number of examples comes from a hypothesis profile picked by
VELTRANE_FUZZ_PROFILE ("default" or "soak"; VELTRANE_FUZZ_EXAMPLES sets the
soak figure). With VELTRANE_SOAK_STATS naming a file, the number of cases
tried is appended to it, for the soak summary.
"""

import copy
import copyreg
import ctypes
import dataclasses
import gc
import os
import pickle
import sys
import types

import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference.client as reference_client
import reference.errors as reference_errors
import reference.models as reference_models
import veltrane._client as client_mod
from fuzz_strategies import (
    FAMILY,
    EDGE_INTS,
    EDGE_TEXTS,
    EDGE_VALUES,
    NAN,
    Number,
    ODD,
    Action,
    InitReturns,
    Opaque,
    Recorded,
    RequestStub,
    analytics_bodies,
    anything,
    call_shapes,
    client_scripts,
    endpoint_values,
    error_values,
    init_values,
    json_values,
    per_parameter,
    pinned,
    reduce_targets,
    regime_objects,
    replies,
    request_values,
    responses,
    vector_objects,
)
from helpers import SOAK_FIGURES, FakeTime, ScriptedResponse, StubSession
from reference import binding
from veltrane._client import VeltraneClient
from veltrane._errors import VeltraneAPIError, VeltraneError
from veltrane._models import AnalyticsResult, MacroVector, RegimeAnalysis
from veltrane.testing._endpoints import TABLE

_COMMON = dict(
    deadline=None,
    database=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
        # fake_time is cleared for every run of an example
        HealthCheck.function_scoped_fixture,
    ],
)
settings.register_profile("veltrane-fuzz-default", max_examples=150, **_COMMON)
settings.register_profile(
    "veltrane-fuzz-soak", max_examples=int(os.environ.get("VELTRANE_FUZZ_EXAMPLES", "4000")), **_COMMON
)
FUZZ = settings.get_profile("veltrane-fuzz-" + os.environ.get("VELTRANE_FUZZ_PROFILE", "default"))

MISSING = binding.MISSING


def twin(cls):
    """The reference's class of the same name as one of the package's."""
    for module in (reference_client, reference_models, reference_errors):
        if cls.__name__ in vars(module):
            return vars(module)[cls.__name__]
    raise LookupError(cls)


@pytest.fixture
def fake_time(monkeypatch):
    """The back-off pauses of the package and of the reference, recorded
    instead of slept."""
    fake = FakeTime()
    monkeypatch.setattr(client_mod, "time", fake)
    monkeypatch.setattr(reference_client, "time", fake)
    return fake


# --- case counting for the soak summary -------------------------------------


def tried():
    SOAK_FIGURES["fuzz_cases"] += 1


# --- outcomes, compared by shape ---------------------------------------------

_SCALAR = (type(None), bool, int, float, complex, str, bytes)


def label_inputs(roots):
    """id -> path of every container and object reachable from `roots`, so
    that identity (the very input object, not a copy) can be compared."""
    labels = {}

    def walk(obj, path, depth):
        if type(obj) in _SCALAR or id(obj) in labels or depth > 6:
            return
        labels[id(obj)] = path
        if isinstance(obj, dict):
            for i, (k, v) in enumerate(list(obj.items())):
                walk(k, f"{path}.k{i}", depth + 1)
                walk(v, f"{path}.v{i}", depth + 1)
        elif isinstance(obj, (list, tuple)):
            for i, v in enumerate(obj):
                walk(v, f"{path}[{i}]", depth + 1)
        elif type(obj) in (Action, ScriptedResponse):
            walk(vars(obj), f"{path}.vars", depth + 1)

    for i, root in enumerate(roots):
        walk(root, f"#{i}", 0)
    return labels


def safe_text(obj):
    try:
        return str(obj)
    except BaseException as e:  # the text itself may refuse
        return f"<unprintable {type(e).__name__}>"


def shape(obj, labels, depth=0):
    t = type(obj)
    if t in _SCALAR:
        if t is int:
            return ("int", hex(obj))
        return (t.__name__, repr(obj))
    if id(obj) in labels:
        return ("input", labels[id(obj)])
    if depth > 8:
        return ("deep",)
    if isinstance(obj, BaseException):
        return exception_shape(obj, labels, depth)
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        return ("record", t.__name__, tuple(shape(getattr(obj, f.name), labels, depth + 1) for f in dataclasses.fields(obj)))
    if t is dict:
        return ("dict", tuple((shape(k, labels, depth + 1), shape(v, labels, depth + 1)) for k, v in obj.items()))
    if t in (list, tuple):
        return (t.__name__, tuple(shape(v, labels, depth + 1) for v in obj))
    if t is requests.Session:
        return ("new Session",)
    return ("object", t.__name__)


def exception_shape(exc, labels, depth=0):
    family = ()
    if isinstance(exc, (VeltraneAPIError, reference_errors.VeltraneAPIError)):
        family = tuple(
            shape(getattr(exc, name), labels, depth + 1) if hasattr(exc, name) else ("absent",)
            for name in ("status_code", "message", "payload")
        )
    return ("raised", type(exc).__name__, safe_text(exc), len(getattr(exc, "__notes__", ())), family)


class Outcome:
    __slots__ = ("value", "error")

    def __init__(self, value=None, error=None):
        self.value = value
        self.error = error

    def shape(self, labels):
        if self.error is not None:
            return exception_shape(self.error, labels)
        return ("returned", shape(self.value, labels))


def probe(fn, args, kwargs):
    try:
        return Outcome(value=fn(*args, **kwargs))
    except BaseException as e:
        return Outcome(error=e)


# A prototype of our own: ctypes.pythonapi's function objects are shared,
# and other tests set their argument types differently.
_vectorcall = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)(
    ("PyObject_Vectorcall", ctypes.pythonapi)
)


def raw_call(fn, args, keywords):
    """A call through the C interface, where keyword names need not be str
    and may repeat."""
    values = list(args) + [v for _, v in keywords]
    array = (ctypes.py_object * max(1, len(values)))(*values)
    names = tuple(n for n, _ in keywords)
    return _vectorcall(fn, ctypes.addressof(array), len(args), id(names) if names else None)


def probe_raw(fn, args, keywords):
    try:
        return Outcome(value=raw_call(fn, args, keywords))
    except BaseException as e:
        return Outcome(error=e)


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


# hypothesis makes and registers its own Random the first time a thread
# runs a test, and warns when gc.get_referrers() finds nothing holding it:
# the frozen heap is hidden from get_referrers, though it holds the Random.
pytestmark = pytest.mark.filterwarnings(
    "ignore:It looks like `register_random` was passed an object:hypothesis.errors.HypothesisWarning"
)


@pytest.fixture(autouse=True)
def heap_of_earlier_tests_frozen():
    """`measured` confirms a change between full collections, and each one
    would scan every object that the tests before this one left: in a long
    run that costs far more than the examples. Frozen, that heap is left out
    of the scans; what this test makes is still collected."""
    gc.freeze()
    yield
    gc.unfreeze()


def measured(actual, watched):
    """Runs `actual` (which must drop what it made and return a summary)
    and asserts that the reference counts of `watched` are the same
    afterwards. A change is confirmed by a second run between full
    collections, so that garbage of earlier examples collected meanwhile,
    or a reference cycle of the outcome, is not taken for a fault."""
    gc.disable()
    try:
        before = refcounts(watched)
        got = actual()
        after = refcounts(watched)
    finally:
        gc.enable()
    if after != before:
        gc.collect()
        before = refcounts(watched)
        actual()
        gc.collect()
        after = refcounts(watched)
        changed = [(type(o).__name__, b, a) for o, b, a in zip(watched, before, after) if a != b]
        assert not changed, f"reference counts changed (type, before, after): {changed}"
    return got


def run_reference(function, args, keywords):
    """The reference's `function` on the arguments, bound as the package binds."""
    try:
        return Outcome(value=binding.call(function, args, keywords))
    except BaseException as e:
        return Outcome(error=e)


def construct(cls, args, keywords):
    """cls(*args, **keywords) of a reference class, its initialiser bound as
    the package binds it."""
    instance = cls.__new__(cls)
    binding.call(cls.__init__, [instance, *args], keywords)
    return instance


def watched_of(args, keywords):
    return [*args, *(v for _, v in keywords), *(k for k, _ in keywords)]


def compare(stated, actual_fn, args, keywords, raw=False, prefix=(), extra_roots=()):
    """Runs the reference's `stated` (with `prefix`, the arguments that the
    real callable binds itself, in front) and the real call on the same
    arguments; asserts equal outcomes and unchanged reference counts."""
    tried()
    labels = label_inputs([*prefix, *args, *(v for _, v in keywords), *extra_roots])
    expected = run_reference(stated, [*prefix, *args], keywords).shape(labels)

    # The outcome is never bound to a name: an exception raised in Python
    # code links its frames back to this one, and a name here would close a
    # reference cycle through it.
    def actual():
        return (probe_raw(actual_fn, args, keywords) if raw else probe(actual_fn, args, dict(keywords))).shape(labels)

    assert measured(actual, watched_of(args, keywords)) == expected


# --- the error family -----------------------------------------------------------

ERROR_INIT = reference_errors.VeltraneAPIError.__init__


class TestErrorFamily:
    @FUZZ
    @given(cls=st.sampled_from(FAMILY), call=call_shapes(ERROR_INIT, error_values, skip=1))
    @pinned(
        *({"cls": VeltraneAPIError, "call": ([value, value], [])} for value in EDGE_VALUES),
        *(
            {"cls": cls, "call": ([status, text, payload], [])}
            for cls, status, text, payload in zip(
                FAMILY * 2, EDGE_INTS, EDGE_TEXTS * 3, (None, {}, {"": NAN}, {"\U0001F600": ""}, None, {"": True})
            )
        ),
    )
    def test_construction(self, cls, call):
        args, keywords = call
        stated = twin(cls)
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords)])
        try:
            expected = Outcome(value=construct(stated, args, keywords)).shape(labels)
        except BaseException as e:
            expected = Outcome(error=e).shape(labels)

        def actual():
            return probe(cls, args, dict(keywords)).shape(labels)

        assert measured(actual, watched_of(args, keywords)) == expected

    @FUZZ
    @given(target=st.sampled_from([*FAMILY, "plain", "slotted"]), raw=st.booleans(), data=st.data())
    def test_initialiser_on_an_existing_object(self, target, raw, data):
        """__init__ called directly (also through the C interface): the
        outcome, and what it leaves on the object when it fails."""
        args, keywords = data.draw(call_shapes(ERROR_INIT, error_values, skip=1, raw=raw))

        def make(cls):
            if target == "plain":
                return Opaque()
            if target == "slotted":
                return object()
            return BaseException.__new__(cls)

        expected_self = make(None if isinstance(target, str) else twin(target))

        def state(obj):
            return tuple(hasattr(obj, n) for n in ("status_code", "message", "payload")) + (
                getattr(obj, "args", None) if isinstance(obj, BaseException) else None,
            )

        tried()
        labels = label_inputs([*args, *(v for _, v in keywords)])
        expected = run_reference(ERROR_INIT, [expected_self, *args], keywords).shape(labels)
        call = probe_raw if raw else lambda f, a, k: probe(f, a, dict(k))

        def actual():
            target_self = make(target)
            return call(VeltraneAPIError.__init__, [target_self, *args], keywords).shape(labels), state(target_self)

        assert measured(actual, watched_of(args, keywords)) == (expected, state(expected_self))

    @FUZZ
    @given(args=st.lists(anything, max_size=3))
    @pinned({"args": list(EDGE_VALUES)})
    def test_root_takes_anything_positional(self, args):
        tried()
        error = VeltraneError(*args)
        assert len(error.args) == len(args) and all(a is b for a, b in zip(error.args, args))
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            VeltraneError(*args, status_code=1)

    @FUZZ
    @given(
        cls=st.sampled_from(FAMILY),
        status=st.one_of(st.integers(), st.booleans(), st.sampled_from([404.9, Number(7)])),
        message=st.text(max_size=20),
        payload=st.one_of(st.none(), st.dictionaries(st.text(max_size=4), json_values, max_size=3)),
        changed=st.booleans(),
    )
    @pinned(
        *(
            {"cls": cls, "status": status, "message": text, "payload": {text: text}, "changed": False}
            for cls, status, text in zip(FAMILY * 2, EDGE_INTS, EDGE_TEXTS * 3)
        )
    )
    def test_copies_and_pickles_rebuild_the_error(self, cls, status, message, payload, changed):
        tried()
        error = cls(status, message, payload)
        error.add_note("kept")
        if changed:
            error.message = "changed afterwards"
        for twin in (copy.copy(error), copy.deepcopy(error), pickle.loads(pickle.dumps(error))):
            assert type(twin) is cls
            assert str(twin) == str(error) and twin.args == error.args
            assert (twin.status_code, twin.message, twin.payload) == (error.status_code, error.message, error.payload)
            assert type(twin.status_code) is int
            assert twin.__notes__ == ["kept"]



class TestReduce:
    @FUZZ
    @given(target=reduce_targets())
    @pinned(*({"target": value} for value in EDGE_VALUES))
    def test_reduce_of_anything(self, target):
        """The reduction rebuilds a bare instance of the class and reads the
        instance dict and args for its state: either may be missing or odd,
        and the outcome is a reduction or an ordinary error."""
        tried()

        def summary(outcome):
            if outcome.error is not None:
                assert not isinstance(outcome.error, SystemError), outcome.error
                return type(outcome.error)
            rebuild, arguments, state = outcome.value
            assert rebuild is copyreg.__newobj__ and arguments == (type(target),)
            assert type(state) is dict and state["args"] is target.args
            return tuple

        def actual():
            return summary(probe(VeltraneAPIError.__reduce__, [target], {}))

        assert measured(actual, [target]) in (tuple, AttributeError)




# --- records ------------------------------------------------------------------------

RECORDS = {
    "MacroVector": (MacroVector, vector_objects),
    "RegimeAnalysis": (RegimeAnalysis, regime_objects),
    "AnalyticsResult": (AnalyticsResult, analytics_bodies()),
}
# A subclass of each record, and its twin of the reference's record.
SUBCLASSES = {
    name: (type("Sub" + name, (cls,), {}), type("Sub" + name, (twin(cls),), {}))
    for name, (cls, _) in RECORDS.items()
}
FROM_DICT = reference_models.MacroVector.from_dict.__func__


class TestRecords:
    @FUZZ
    @given(data=st.data(), name=st.sampled_from(sorted(RECORDS)), sub=st.booleans())
    def test_from_dict_through_the_class(self, data, name, sub):
        record, bodies = RECORDS[name]
        cls, stated = SUBCLASSES[name] if sub else (record, twin(record))
        raw = data.draw(st.booleans())
        args, keywords = data.draw(call_shapes(FROM_DICT, per_parameter({1: bodies}), skip=1, raw=raw))
        compare(vars(stated)["from_dict"].__func__ if sub is False else stated.from_dict.__func__, cls.from_dict,
                args, keywords, raw=raw, prefix=[stated])

    @FUZZ
    @given(
        data=st.data(),
        name=st.sampled_from(sorted(RECORDS)),
        cls=st.one_of(st.sampled_from([Recorded, InitReturns, dict, types.SimpleNamespace, len]), anything),
    )
    def test_from_dict_function_with_any_cls(self, data, name, cls):
        record, bodies = RECORDS[name]
        function = record.__dict__["from_dict"].__func__
        args, keywords = data.draw(call_shapes(FROM_DICT, per_parameter({0: st.just(cls), 1: bodies})))
        compare(vars(twin(record))["from_dict"].__func__, function, args, keywords)


# --- the client: construction and headers -----------------------------------------------

CLIENT_INIT = reference_client.VeltraneClient.__init__


def client_shape(obj, labels):
    if not hasattr(obj, "__dict__"):
        return shape(obj, labels)
    return tuple(
        (n, shape(v, labels) if v is not MISSING else "unset")
        for n, v in ((n, obj.__dict__.get(n, MISSING)) for n in ("api_key", "base_url", "timeout", "max_retries", "_session"))
    )


def client_outcome(outcome, labels):
    return outcome.shape(labels) if outcome.error else client_shape(outcome.value, labels)


class TestClientConstruction:
    @FUZZ
    @given(call=call_shapes(CLIENT_INIT, init_values, skip=1))
    @pinned(
        {"call": (["", "", 2**63 - 1, -(2**63), None], [])},
        {"call": (["\U0001F600", "\U0001F600/", 2**64, -(2**64) - 1, None], [])},
        {"call": ([True, "/", True, 10**100, None], [])},
        {"call": ([NAN, NAN, NAN, NAN, None], [])},
    )
    def test_construction(self, call):
        args, keywords = call
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords)])
        try:
            expected = Outcome(value=construct(reference_client.VeltraneClient, args, keywords))
        except BaseException as e:
            expected = Outcome(error=e)
        expected = client_outcome(expected, labels)

        def actual():
            return client_outcome(probe(VeltraneClient, args, dict(keywords)), labels)

        assert measured(actual, watched_of(args, keywords)) == expected

    @FUZZ
    @given(key=anything, holder=st.sampled_from(["client", "namespace", "bare"]), extra=st.booleans())
    @pinned(*({"key": value, "holder": "client", "extra": False} for value in EDGE_VALUES))
    def test_headers(self, key, holder, extra):
        tried()
        if holder == "client":
            obj = VeltraneClient(session=StubSession())
            obj.api_key = key
        elif holder == "namespace":
            obj = types.SimpleNamespace(api_key=key)
        else:
            obj = key
        args = [obj, key] if extra else [obj]
        compare(reference_client.VeltraneClient._headers, VeltraneClient._headers, args, [], extra_roots=[key])


# --- the request pipeline ------------------------------------------------------------------


def scripted_client(script, cls=VeltraneClient):
    client = cls(session=StubSession())
    session = StubSession(*(action.outcome() for action in script["actions"]))
    client.base_url = script["base_url"]
    client.max_retries = script["max_retries"]
    client.timeout = script["timeout"]
    client.api_key = script["api_key"]
    if script["session"] == "stub":
        client._session = session
    elif script["session"] == "no-request":
        client._session = Opaque()
    else:
        del client._session
    return client, session


def session_log(session, labels):
    return [(shape(m, labels), shape(u, labels), shape(k, labels)) for m, u, k in session.calls]


REQUEST = reference_client.VeltraneClient._request


class TestPipeline:
    @FUZZ
    @given(script=client_scripts(), data=st.data())
    def test_request(self, fake_time, script, data):
        args, keywords = data.draw(call_shapes(REQUEST, request_values, skip=1))
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords), script])

        def run(real):
            fake_time.sleeps.clear()
            if real:
                client, session = scripted_client(script)
                outcome = probe(client._request, args, dict(keywords))
            else:
                client, session = scripted_client(script, reference_client.VeltraneClient)
                outcome = run_reference(REQUEST, [client, *args], keywords)
            return outcome.shape(labels), session_log(session, labels), list(fake_time.sleeps)

        expected = run(real=False)
        assert measured(lambda: run(real=True), watched_of(args, keywords)) == expected

    @FUZZ
    @given(response=st.one_of(responses, anything), extra=st.booleans())
    @pinned(*({"response": value, "extra": False} for value in EDGE_VALUES))
    def test_safe_detail(self, response, extra):
        args = [response, response] if extra else [response]
        compare(reference_client._safe_detail, client_mod._safe_detail, args, [])

    @FUZZ
    @given(call=call_shapes(reference_client._network_error, per_parameter({0: st.sampled_from(ODD)})))
    @pinned(
        *({"call": ([value], [])} for value in EDGE_VALUES),
        *({"call": ([requests.ConnectionError(text)], [])} for text in EDGE_TEXTS),
    )
    def test_network_error(self, call):
        args, keywords = call
        compare(reference_client._network_error, client_mod._network_error, args, keywords)


# --- the endpoints ----------------------------------------------------------------------------

ENDPOINTS = sorted(endpoint.name for endpoint in TABLE)


def endpoint_call(name, data, raw=False):
    stated = getattr(reference_client.VeltraneClient, name)
    return stated, data.draw(call_shapes(stated, endpoint_values(stated), skip=1, raw=raw))


class TestEndpoints:
    @FUZZ
    @given(name=st.sampled_from(ENDPOINTS), reply=replies, data=st.data(), raw=st.booleans())
    def test_endpoint_with_stubbed_request(self, name, reply, data, raw):
        stated, (args, keywords) = endpoint_call(name, data, raw)
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords), reply.payload])

        reference_self = reference_client.VeltraneClient(session=StubSession())
        reference_self._request = RequestStub(reply)
        expected = run_reference(stated, [reference_self, *args], keywords).shape(labels)
        expected_calls = shape(reference_self._request.calls, labels)
        del reference_self

        def actual():
            client = VeltraneClient(session=StubSession())
            client._request = RequestStub(reply)
            method = getattr(client, name)
            return (probe_raw(method, args, keywords) if raw else probe(method, args, dict(keywords))).shape(
                labels
            ), shape(client._request.calls, labels)

        assert measured(actual, watched_of(args, keywords)) == (expected, expected_calls)

    @FUZZ
    @given(name=st.sampled_from(ENDPOINTS), script=client_scripts(), data=st.data())
    def test_endpoint_through_a_stub_session(self, fake_time, name, script, data):
        """The whole road: endpoint, pipeline, session, response."""
        stated, (args, keywords) = endpoint_call(name, data)
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords), script])

        def run(real):
            fake_time.sleeps.clear()
            if real:
                client, session = scripted_client(script)
                outcome = probe(getattr(client, name), args, dict(keywords))
            else:
                client, session = scripted_client(script, reference_client.VeltraneClient)
                outcome = run_reference(stated, [client, *args], keywords)
            return outcome.shape(labels), session_log(session, labels), list(fake_time.sleeps)

        expected = run(real=False)
        assert measured(lambda: run(real=True), watched_of(args, keywords)) == expected


# --- faults the fuzzing found, each stated on its own ---------------------------------


class TestFaultsFound:
    def test_request_method_is_taken_before_the_keywords_are_built(self, fake_time):
        """The request phase reads `_session`, takes its `request` method,
        then builds the keywords (headers, timeout, forwarded ones). The
        module built the keywords first and looked `request` up last
        (src/veltrane/_client.cpp, send_request), so an access to `request`
        came after `_headers()` and its failure was hidden behind any
        failure of the keywords."""
        order = []

        class Session:
            @property
            def request(self):
                order.append("request")
                return lambda method, url, **kwargs: ScriptedResponse(200, {}, "{}")

        class Client(VeltraneClient):
            def _headers(self):
                order.append("_headers")
                return {}

        client = Client(session=Session(), max_retries=0)
        assert client._request("GET", "/p") == {}
        assert order == ["request", "_headers"]

        client._session = Opaque()
        with pytest.raises(AttributeError, match="'Opaque' object has no attribute 'request'"):
            client._request("GET", "/p", headers={})

    def test_failed_text_leaves_the_stored_attributes(self):
        """The initialiser stores status_code, message and payload before it
        composes the text; a status code too long for str() fails at the
        text, after the attributes are stored. The module composed the text
        first (src/veltrane/_errors.cpp, api_error_init), so nothing was
        stored."""
        error = BaseException.__new__(VeltraneAPIError)
        with pytest.raises(ValueError, match="integer string conversion"):
            VeltraneAPIError.__init__(error, 10**5000, "message")
        assert (error.status_code, error.message, error.payload) == (10**5000, "message", {})

    def test_reduce_of_an_error_whose_dict_is_no_dict(self):
        """__reduce__ copied the instance dict with PyDict_Copy without
        checking that `__dict__` gave a dict (src/veltrane/_errors.cpp,
        api_error_reduce): a subclass with its own `__dict__` got the
        interpreter's SystemError for a bad internal call."""

        class Odd(VeltraneAPIError):
            __dict__ = property(lambda self: [("status_code", 1)])

        try:
            Odd(500, "boom").__reduce__()
        except SystemError as e:
            pytest.fail(f"internal error instead of an ordinary one: {e}")
        except Exception:
            pass
