"""The shorter roads of the hot paths must give what the reference gives.

Records, errors and the request pipeline take shorter roads while the
classes, functions and inputs are the module's own: the record classes as
made at import with their generated __init__, decoded JSON objects with
their keys in the usual order, the client's own _request and _headers. Every
test here changes one of those conditions and compares the outcome with the
same call written out in Python, or with the same call of the reference SDK
(reference/): its result, or its error's type and text and the functions of
the package that the error passed through.
"""

import cProfile
import gc
import inspect
import sys
from pathlib import Path

import pytest

import reference.client
import reference.models
from helpers import StubSession, response, run_python_ok
from veltrane import _client, _errors, _models

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")
VECTOR = dict(zip(AXES, (0.1, -0.2, None, 0.4, -0.5, 0.6)))
REGIME = {"quadrant": "Overheat", "description": "hot", "scores": {"Overheat": 1.0}}


REFERENCE = Path(reference.__file__).parent
# The qualified names of the package's functions: the entries an error's
# traceback gets in the package, and the frames of the reference's twins.
PUBLIC = {
    getattr(member, "__func__", member).__qualname__
    for module in (_client, _models, _errors)
    for value in vars(module).values()
    for member in (vars(value).values() if isinstance(value, type) else [value])
    if inspect.isroutine(getattr(member, "__func__", member))
    and getattr(getattr(member, "__func__", member), "__module__", None) == module.__name__
}


def passed_through(exc):
    """The package's functions an error passed through, outermost first:
    the package's traceback entries, or the reference's frames of them."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.startswith("src/veltrane/"):
            names.append(code.co_name.split(".", 2)[2])
        elif Path(code.co_filename).parent == REFERENCE and code.co_qualname in PUBLIC:
            names.append(code.co_qualname)
        tb = tb.tb_next
    return names


def outcome(work):
    """The result's repr, or the error's type, text and the package's
    functions it passed through."""
    try:
        return ("result", repr(work()))
    except Exception as exc:
        return ("raised", type(exc).__name__, str(exc), passed_through(exc))


def assert_same_as_the_reference(work):
    """`work(side)` gives the same outcome with the package's modules and
    with the reference's."""
    ours = outcome(lambda: work(_client, _models))
    assert ours == outcome(lambda: work(reference.client, reference.models))
    return ours


def vector_fields(record):
    return {axis: getattr(record, axis) for axis in AXES}


# --- records ---------------------------------------------------------------------


class Key(str):
    """A str subclass key that counts the comparisons made with it."""

    compared = 0

    def __eq__(self, other):
        type(self).compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "d",
    [
        pytest.param(dict(VECTOR), id="in order"),
        pytest.param(dict(reversed(list(VECTOR.items()))), id="reversed"),
        pytest.param({**VECTOR, "extra": 1}, id="an extra key"),
        pytest.param({axis: VECTOR[axis] for axis in AXES[:-1]}, id="a key missing"),
        pytest.param({**{axis: VECTOR[axis] for axis in AXES[:-1]}, "other": 9}, id="a key replaced"),
        pytest.param({**VECTOR, "growth": 7}, id="a value replaced in place"),
        pytest.param({"growth\x00": 1, **{axis: VECTOR[axis] for axis in AXES[1:]}}, id="a longer key"),
        pytest.param({"Growth": 1, **{axis: VECTOR[axis] for axis in AXES[1:]}}, id="same length, other text"),
        pytest.param({"gr\u00f6wth": 1, **{axis: VECTOR[axis] for axis in AXES[1:]}}, id="a non-ASCII key"),
        pytest.param({"gr\U0001f600th": 1, **{axis: VECTOR[axis] for axis in AXES[1:]}}, id="a non-BMP key"),
        pytest.param({Key("growth"): 1, **{axis: VECTOR[axis] for axis in AXES[1:]}}, id="a str-subclass key"),
        pytest.param({}, id="empty"),
    ],
)
def test_vector_reads_what_get_and_the_reference_read(d):
    record = _models.MacroVector.from_dict(d)
    assert vector_fields(record) == {axis: d.get(axis) for axis in AXES}
    assert vector_fields(reference.models.MacroVector.from_dict(d)) == vector_fields(record)


def test_str_subclass_key_is_compared_as_often_as_by_get():
    d = {Key("growth"): 1, **{axis: VECTOR[axis] for axis in AXES[1:]}}
    Key.compared = 0
    for axis in AXES:
        d.get(axis)
    by_get = Key.compared
    Key.compared = 0
    assert _models.MacroVector.from_dict(d).growth == 1
    assert Key.compared == by_get


@pytest.mark.parametrize(
    "d, expected",
    [
        pytest.param(dict(REGIME), ("Overheat", "hot", {"Overheat": 1.0}), id="in order"),
        pytest.param({**REGIME, "quadrant": ""}, ("", "hot", {"Overheat": 1.0}), id="empty quadrant"),
        pytest.param({**REGIME, "quadrant": None}, ("", "hot", {"Overheat": 1.0}), id="null quadrant"),
        pytest.param({**REGIME, "quadrant": 0}, ("", "hot", {"Overheat": 1.0}), id="false quadrant"),
        pytest.param({"quadrant": "", "description": "d", "top_regime": "Recovery"}, ("Recovery", "d", {}),
                     id="top_regime in the place of scores"),
        pytest.param({"scores": {}, "description": "d", "quadrant": "Q"}, ("Q", "d", {}), id="reversed"),
    ],
)
def test_regime_reads_what_the_reference_reads(d, expected):
    record = _models.RegimeAnalysis.from_dict(d)
    assert (record.quadrant, record.description, record.scores) == expected
    stated = reference.models.RegimeAnalysis.from_dict(d)
    assert (stated.quadrant, stated.description, stated.scores) == expected


def test_regime_quadrant_whose_truth_test_changes_the_dict():
    # The quadrant is tested before the other two are read, so they are read
    # as the test left them.
    class Changing:
        def __init__(self, d):
            self.d = d

        def __bool__(self):
            self.d["description"] = "changed"
            self.d["top_regime"] = "Recovery"
            return False

    d = {"quadrant": None, "description": "d", "scores": {}}
    d["quadrant"] = Changing(d)
    record = _models.RegimeAnalysis.from_dict(d)
    assert (record.quadrant, record.description) == ("Recovery", "changed")


@pytest.fixture
def restore_vector_class():
    """Undoes changes to MacroVector's attributes, whatever the test did."""
    saved = dict(vars(_models.MacroVector))
    init_code = saved["__init__"].__code__
    yield _models.MacroVector
    for name in set(vars(_models.MacroVector)) - set(saved):
        delattr(_models.MacroVector, name)
    for name in ("__init__", "from_dict"):
        setattr(_models.MacroVector, name, saved[name])
    saved["__init__"].__code__ = init_code


def keyword_recorder(calls):
    def __init__(self, **fields):
        calls.append(fields)
        self.__dict__.update(fields)

    return __init__


def test_replaced_init_gets_the_fields_by_keyword(restore_vector_class):
    calls = []
    restore_vector_class.__init__ = keyword_recorder(calls)
    record = _models.MacroVector.from_dict(VECTOR)
    assert calls == [VECTOR] and vector_fields(record) == VECTOR
    result = _models.AnalyticsResult.from_dict({"vectors": {"P": VECTOR}})
    assert calls[-1] == VECTOR and vector_fields(result.periods["P"].vector) == VECTOR


def test_init_with_other_code_gets_the_fields_by_keyword(restore_vector_class):
    def reversed_order(self, external=None, risk=None, labor=None, liquidity=None, inflation=None, growth=None):
        self.growth, self.inflation, self.liquidity = growth, inflation, liquidity
        self.labor, self.risk, self.external = labor, risk, external

    restore_vector_class.__init__.__code__ = reversed_order.__code__
    assert vector_fields(_models.MacroVector.from_dict(VECTOR)) == VECTOR


def test_init_restored_gives_the_record_again(restore_vector_class):
    own = restore_vector_class.__init__
    restore_vector_class.__init__ = keyword_recorder([])
    restore_vector_class.__init__ = own
    record = _models.MacroVector.from_dict(VECTOR)
    assert record == _models.MacroVector(**VECTOR)


@pytest.mark.parametrize("name", ["__init__", "from_dict"])
def test_a_method_replaced_after_the_walk_has_run_is_used_at_once_and_restored(restore_vector_class, name):
    # The first walk finds the class holding its own methods and remembers that.
    response = {"vectors": {"P": VECTOR}}
    assert vector_fields(_models.AnalyticsResult.from_dict(response).periods["P"].vector) == VECTOR
    own = vars(restore_vector_class)[name]
    calls = []
    replacement = {
        "__init__": keyword_recorder(calls),
        "from_dict": classmethod(lambda cls, d: calls.append(d) or "vector"),
    }[name]
    setattr(restore_vector_class, name, replacement)
    _models.AnalyticsResult.from_dict(response)
    assert calls == [VECTOR]
    setattr(restore_vector_class, name, own)
    vector = _models.AnalyticsResult.from_dict(response).periods["P"].vector
    assert type(vector) is _models.MacroVector and vector_fields(vector) == VECTOR and calls == [VECTOR]


def test_new_set_after_first_use_is_called():
    # In a process of its own: a __new__ once set on a class cannot be taken back.
    run_python_ok("""
        from veltrane import _models
        d = dict(growth=1, inflation=2, liquidity=3, labor=4, risk=5, external=6)
        assert _models.MacroVector.from_dict(d).growth == 1
        made = []

        def __new__(cls, *args, **kwargs):
            made.append(kwargs)
            return object.__new__(cls)

        _models.MacroVector.__new__ = __new__
        assert _models.MacroVector.from_dict(d).external == 6 and made == [d]
    """)


def test_subclass_gets_its_own_init_and_class():
    calls = []

    class Sub(_models.MacroVector):
        __init__ = keyword_recorder(calls)

    record = Sub.from_dict(VECTOR)
    assert type(record) is Sub and calls == [VECTOR]

    class Plain(_models.MacroVector):
        pass

    assert type(Plain.from_dict(VECTOR)) is Plain and vector_fields(Plain.from_dict(VECTOR)) == VECTOR


def test_rebound_from_dict_is_called_by_the_analytics_walk(restore_vector_class):
    seen = []
    restore_vector_class.from_dict = classmethod(lambda cls, d: seen.append(d) or "vector")
    result = _models.AnalyticsResult.from_dict({"vectors": {"P": VECTOR}})
    assert seen == [VECTOR] and result.periods["P"].vector == "vector"


def test_rebound_module_names_are_used_by_the_analytics_walk(monkeypatch):
    class Other:
        @classmethod
        def from_dict(cls, d):
            return ("other", d)

    monkeypatch.setattr(_models, "MacroVector", Other)
    monkeypatch.setattr(_models, "PeriodAnalysis", lambda **fields: fields)
    result = _models.AnalyticsResult.from_dict({"vectors": {"P": VECTOR}})
    assert result.periods["P"]["vector"] == ("other", VECTOR)


class Failing:
    """A vector key that fails the comparison an axis lookup makes."""

    def __hash__(self):
        return hash("growth")

    def __eq__(self, other):
        raise LookupError("no comparing")


# --- module names --------------------------------------------------------------------
#
# The module names a call uses (record and error classes, helpers, `time`)
# are remembered while the module namespace stays unchanged; any change to
# it, seen through a dict watcher, makes the next call look them up anew.


class Other:
    @classmethod
    def from_dict(cls, d):
        return ("other", sorted(d))


def other_error(status, detail):
    return RuntimeError(f"other {status} {detail}")


def not_found():
    return StubSession(response(404, {"detail": "none yet"}), repeat=True)


def vector_call(client):
    return client.vector("TR", 2024, "Q2")


def analytics_call(client):
    return client.analytics({"A": {"country": "TR", "year": "2024", "quarter": "Q2"}})


VECTOR_BODY = {"vector": VECTOR, "regime": REGIME}
ANALYTICS_BODY = {"vectors": {"A": VECTOR}, "regimes": {"A": REGIME}}


@pytest.mark.parametrize(
    "name, value, make_session, call",
    [
        ("MacroVector", Other, lambda: answering(VECTOR_BODY), vector_call),
        ("RegimeAnalysis", Other, lambda: answering(VECTOR_BODY), vector_call),
        ("PeriodAnalysis", lambda **fields: sorted(fields), lambda: answering(VECTOR_BODY), vector_call),
        ("AnalyticsResult", Other, lambda: answering(ANALYTICS_BODY), analytics_call),
        ("VeltraneNotComputedError", other_error, not_found, lambda client: client.health()),
        ("_safe_detail", lambda response: "other detail", not_found, lambda client: client.health()),
    ],
)
@pytest.mark.parametrize("profiler", [None, "setprofile", "cProfile"])
def test_module_names_rebound_after_use_are_seen_at_the_next_call(monkeypatch, name, value, make_session, call,
                                                                  profiler):
    def work(client_module, models):
        client = client_module.VeltraneClient(session=make_session(), max_retries=0)
        outcomes = [outcome(lambda: call(client))]
        monkeypatch.setattr(client_module, name, value)
        outcomes.append(outcome(lambda: call(client)))
        monkeypatch.undo()
        outcomes.append(outcome(lambda: call(client)))
        return outcomes

    def profiled(client_module, models):
        if profiler == "setprofile":
            sys.setprofile(lambda frame, event, arg: None)
            try:
                return work(client_module, models)
            finally:
                sys.setprofile(None)
        if profiler == "cProfile":
            return cProfile.Profile().runcall(work, client_module, models)
        return work(client_module, models)

    ours = profiled(_client, _models)
    assert ours == profiled(reference.client, reference.models)
    first, rebound, restored = ours
    assert first == restored != rebound


def test_module_name_deleted_after_use_is_missed_at_the_next_call():
    # In a process of its own: putting the name back would move it to the
    # end of the module namespace, whose order another test checks.
    out = run_python_ok("""
    from veltrane import _client

    class Response:
        status_code = 200

        def json(self):
            return {"vector": {}, "regime": {}}

    class Session:
        def request(self, method, url, **kwargs):
            return Response()

    client = _client.VeltraneClient(session=Session())
    client.vector("TR", 2024, "Q2")
    del _client.MacroVector
    try:
        client.vector("TR", 2024, "Q2")
    except NameError as error:
        print(error)
    """)
    assert out.splitlines() == ["name 'MacroVector' is not defined"]


def test_time_rebound_after_use_is_the_one_that_sleeps(monkeypatch):
    slept = []

    class Clock:
        def __init__(self, name):
            self.name = name

        def sleep(self, seconds):
            slept.append((self.name, seconds))

    client = _client.VeltraneClient(session=StubSession(503, 200, 503, 200), max_retries=1)
    monkeypatch.setattr(_client, "time", Clock("first"))
    client.health()
    monkeypatch.setattr(_client, "time", Clock("second"))
    client.health()
    assert slept == [("first", 1.5), ("second", 1.5)]


def test_models_names_rebound_between_calls_of_the_analytics_walk(monkeypatch):
    response = {"vectors": {"P": VECTOR}}
    first = _models.AnalyticsResult.from_dict(response).periods["P"].vector
    monkeypatch.setattr(_models, "MacroVector", Other)
    assert _models.AnalyticsResult.from_dict(response).periods["P"].vector == ("other", sorted(VECTOR))
    monkeypatch.undo()
    assert _models.AnalyticsResult.from_dict(response).periods["P"].vector == first


REBOUND = {
    "PeriodAnalysis": lambda **fields: ("period", sorted(fields)),
    "MacroVector": Other,
    "RegimeAnalysis": Other,
}


@pytest.mark.parametrize("name", sorted(REBOUND))
@pytest.mark.parametrize("where", ["regimes.get of the second period", "MacroVector.from_dict of the first period"])
def test_a_name_rebound_during_the_walk_is_used_from_its_next_use_on(monkeypatch, name, where):
    def walk(models):
        monkeypatch.setattr(models, name, getattr(models, name))  # put back afterwards
        own_vector = models.MacroVector

        def rebind():
            setattr(models, name, REBOUND[name])

        class Regimes(dict):
            calls = 0

            def get(self, key, default):
                Regimes.calls += 1
                if Regimes.calls == 2 and where.startswith("regimes"):
                    rebind()
                return dict.get(self, key, default)

        class RebindingVector:
            @classmethod
            def from_dict(cls, d):
                if not hasattr(cls, "done"):
                    cls.done = True
                    rebind()
                return own_vector.from_dict(d)

        if where.startswith("MacroVector"):
            monkeypatch.setattr(models, "MacroVector", RebindingVector)
        response = {"vectors": {"A": VECTOR, "B": VECTOR, "C": VECTOR}, "regimes": Regimes({"A": REGIME})}
        return repr(models.AnalyticsResult.from_dict(response).periods)

    ours = walk(_models)
    monkeypatch.undo()
    assert ours == walk(reference.models)


@pytest.mark.parametrize(
    "d",
    [
        pytest.param({"vectors": {"P": [1, 2]}}, id="vector not a dict"),
        pytest.param({"vectors": {"P": {Failing(): 1}}}, id="vector lookup fails"),
        pytest.param({"vectors": {"P": VECTOR}, "regimes": {"P": {Failing(): 1}}}, id="regime lookup fails"),
        pytest.param({"vectors": {"P": VECTOR}, "regimes": {"P": 5}}, id="regime not a dict"),
        pytest.param({"vectors": {"P": VECTOR}, "regimes": {"P": REGIME}}, id="succeeds"),
    ],
)
def test_analytics_walk_outcome_and_traceback_as_the_reference(d):
    assert_same_as_the_reference(lambda client, models: models.AnalyticsResult.from_dict(d))


def test_from_dict_is_bound_anew_each_time():
    assert _models.MacroVector.from_dict is not _models.MacroVector.from_dict


# --- errors -------------------------------------------------------------------------


@pytest.mark.parametrize("code", [0, 5, -1, 500, 99999, 2**31, 2**63 - 1, -(2**63), 2**64, -(2**70), True])
@pytest.mark.parametrize("message", ["", "x", "caf\u00e9", "\u20ac", "\U0001f600 non-BMP"])
def test_error_text(code, message):
    error = _errors.VeltraneAPIError(code, message)
    assert str(error) == f"[{int(code)}] {message}" and error.args == (f"[{int(code)}] {message}",)
    assert (error.status_code, error.message, error.payload) == (int(code), message, {})


def test_error_attribute_stores_honour_descriptors_and_setattr():
    stored = []

    class WithProperty(_errors.VeltraneAPIError):
        @property
        def message(self):
            return "read " + self._message

        @message.setter
        def message(self, value):
            self._message = value

    class WithSetattr(_errors.VeltraneAPIError):
        def __setattr__(self, name, value):
            stored.append(name)
            super().__setattr__(name, value)

    assert WithProperty(500, "x").message == "read x" and "message" not in vars(WithProperty(500, "x"))
    WithSetattr(500, "x")
    assert stored == ["status_code", "message", "payload"]


def test_error_class_changed_after_first_use():
    class Late(_errors.VeltraneAPIError):
        pass

    assert vars(Late(404, "a")) == {"status_code": 404, "message": "a", "payload": {}}
    Late.payload = property(lambda self: "read only")
    with pytest.raises(AttributeError):
        Late(404, "a")
    del Late.payload
    assert Late(404, "a").payload == {}


def test_super_init_follows_the_method_resolution_order_as_it_is_now(monkeypatch):
    texts = []

    class Mixin(Exception):
        def __init__(self, text):
            texts.append(("mixin", text))
            super().__init__(text)

    class Mixed(_errors.VeltraneAPIError, Mixin):
        pass

    assert str(Mixed(500, "x")) == "[500] x" and texts == [("mixin", "[500] x")]
    monkeypatch.setattr(Mixin, "__init__", lambda self, text: texts.append(("replaced", text)))
    # The replacement does not pass the text on: args stay the constructor's.
    assert Mixed(501, "y").args == (501, "y") and texts[-1] == ("replaced", "[501] y")

    class Plain(_errors.VeltraneAPIError):
        pass

    assert str(Plain(502, "z")) == "[502] z"
    monkeypatch.setattr(_errors.VeltraneError, "__init__", lambda self, text: texts.append(("base", text)),
                        raising=False)
    assert Plain(503, "w").args == (503, "w") and texts[-1] == ("base", "[503] w")


# --- the request pipeline --------------------------------------------------------------


def answering(body=None):
    """A stub session that answers {"status": "healthy"} (or `body`) to every
    request and records the headers it got."""
    return StubSession.answering({"status": "healthy"} if body is None else body)


def fake_request(calls):
    def _request(method, path, **kwargs):
        calls.append((method, path, kwargs))
        return {"status": "healthy"}

    return _request


def test_request_replaced_on_the_instance():
    calls = []
    client = _client.VeltraneClient(session=answering())
    assert client.health() is True
    client._request = fake_request(calls)
    assert client.health() is True and calls == [("GET", "/api/health", {})]
    client.briefing("TR", 2024, "Q2")
    assert calls[-1] == ("GET", "/api/briefing", {"params": {"country": "TR", "year": 2024, "quarter": "Q2"}})
    del client._request
    assert client.health() is True and len(calls) == 2


def test_headers_replaced_on_the_instance():
    session = answering()
    client = _client.VeltraneClient(api_key="k", session=session)
    client.health()
    client._headers = lambda: {"X": "y"}
    client.health()
    assert session.headers == [{"Content-Type": "application/json", "X-API-Key": "k"}, {"X": "y"}]


@pytest.mark.parametrize("module", [_client, reference.client], ids=["package", "reference"])
def test_a_lookup_made_while_headers_is_looked_up_gets_a_bound_method(module):
    """An instance-dict key whose hash is that of "_headers" has its __eq__
    called by each lookup of the name, the client's own included; a lookup
    made from there is an ordinary one and gets a bound method."""
    client = module.VeltraneClient(session=answering())
    seen = []

    class Collider:
        def __hash__(self):
            return hash("_headers")

        def __eq__(self, other):
            if not seen:
                seen.append(None)
                seen.append(client._headers)
            return False

    vars(client)[Collider()] = None
    assert client.health() is True
    assert type(seen[1]).__name__ == "method" and seen[1].__self__ is client


def instance_dict_made(obj):
    return any(type(r) is dict and "api_key" in r for r in gc.get_referents(obj))


@pytest.mark.parametrize(
    "make", [lambda s: _client.VeltraneClient(session=s), lambda s: reference.client.VeltraneClient(session=s)]
)
def test_method_lookup_leaves_the_instance_dict_unmade(make):
    # As Python's own method lookup does: the attributes stay where the
    # instance keeps them, no __dict__ is made for them.
    client = make(answering())
    client.health()
    client.briefing("TR", 2024, "Q2")
    assert not instance_dict_made(client)


def test_subclass_methods_are_used():
    calls = []

    class Sub(_client.VeltraneClient):
        def _headers(self):
            return {"Sub": "1"}

        def _request(self, method, path, **kwargs):
            calls.append((method, path))
            return super()._request(method, path, **kwargs)

    session = answering()
    assert Sub(session=session).health() is True
    assert calls == [("GET", "/api/health")] and session.headers == [{"Sub": "1"}]

    class Plain(_client.VeltraneClient):
        pass

    session = answering()
    assert Plain(session=session).health() is True and session.headers == [{"Content-Type": "application/json"}]


def test_class_methods_rebound_after_first_use(monkeypatch):
    session = answering()
    client = _client.VeltraneClient(session=session)
    client.health()
    monkeypatch.setattr(_client.VeltraneClient, "_headers", lambda self: {"Rebound": "1"})
    client.health()
    monkeypatch.undo()
    client.health()
    assert session.headers == [{"Content-Type": "application/json"}, {"Rebound": "1"},
                               {"Content-Type": "application/json"}]


# --- when session.request is looked up ------------------------------------------------
#
# Python looks session.request up before it evaluates self._headers() and
# self.timeout. While nothing in between can run code of the caller's, the
# package looks it up at the call instead, without a bound method. Each case
# below runs caller's code in between that rebinds `request`, or gives the
# session a `request` that is no plain function of its class; the request
# that answers must be the one the reference's answers with.


def answer_as(name):
    def request(self, method, url, **kwargs):
        self.answered.append(name)
        return response(200, {"status": "healthy"})

    return request


def session_class():
    """A fresh session class (cases rebind its request), its request a plain function."""
    return type("Session", (), {"__init__": lambda self: setattr(self, "answered", []), "request": answer_as("class")})


def rebind_on_instance(session):
    session.request = answer_as("instance").__get__(session)


def rebind_on_class(session):
    type(session).request = answer_as("rebound class")


class KeyThatRebinds(str):
    """An API key whose truth test, in _headers, rebinds the session's request."""

    def __bool__(self):
        rebind_on_class(self.session)
        return True


def headers_on_instance(client_module, client, session):
    client._headers = lambda: (rebind_on_instance(session), {"H": "1"})[1]
    return client


def headers_on_subclass(client_module, client, session):
    class Sub(client_module.VeltraneClient):
        def _headers(self):
            rebind_on_class(session)
            return {"H": "1"}

    return Sub(session=session)


def timeout_property(client_module, client, session):
    class Sub(client_module.VeltraneClient):
        @property
        def timeout(self):
            rebind_on_instance(session)
            return 5

        @timeout.setter
        def timeout(self, value):
            pass

    return Sub(session=session)


def key_that_rebinds(client_module, client, session):
    client.api_key = KeyThatRebinds("k")
    client.api_key.session = session
    return client


@pytest.mark.parametrize(
    "change, rebound",
    [
        (headers_on_instance, "instance"),
        (headers_on_subclass, "rebound class"),
        (timeout_property, "instance"),
        (key_that_rebinds, "rebound class"),
    ],
)
def test_request_looked_up_before_the_code_that_rebinds_it(change, rebound):
    def work(client_module, models):
        session = session_class()()
        client = client_module.VeltraneClient(session=session)
        client.health()  # the plain road first, so that what it learnt is in place
        client = change(client_module, client, session)
        results = [client.health(), client.health()]
        return results, session.answered

    # The second call hears the request rebound during the first.
    assert assert_same_as_the_reference(work) == ("result", repr(([True, True], ["class", "class", rebound])))


def class_request_is(value):
    def make():
        cls = session_class()
        if value is None:
            del cls.request
        else:
            cls.request = value
        return cls()

    return make


class CallableRequest:
    def __call__(self, method, url, **kwargs):
        return response(200, {"status": "healthy", "by": "callable"})


class WithGetattr:
    answered = ()

    def __getattr__(self, name):
        return lambda method, url, **kwargs: response(200, {"status": "healthy", "by": name})


@pytest.mark.parametrize(
    "make_session",
    [
        pytest.param(class_request_is(staticmethod(lambda method, url, **kw: response(200, {"status": "healthy"}))),
                     id="staticmethod"),
        pytest.param(class_request_is(classmethod(lambda cls, method, url, **kw: response(200, {"status": "no"}))),
                     id="classmethod"),
        pytest.param(class_request_is(CallableRequest()), id="callable object"),
        pytest.param(class_request_is(property(lambda self: answer_as("property").__get__(self))), id="property"),
        pytest.param(class_request_is(None), id="no request"),
        pytest.param(WithGetattr, id="__getattr__"),
    ],
)
def test_session_whose_request_is_no_plain_function_of_its_class(make_session):
    def work(client_module, models):
        session = make_session()
        client = client_module.VeltraneClient(session=session, max_retries=0)
        return client.health(), client.health(), list(session.answered)

    assert_same_as_the_reference(work)


class FormattedBase(str):
    """A base URL whose formatting changes from one call to the next."""

    calls = 0

    def __format__(self, spec):
        FormattedBase.calls += 1
        return f"http://formatted-{FormattedBase.calls}"


def test_composed_urls_as_the_reference_while_bases_and_paths_change():
    # The URL composed of the same base_url and path objects is passed
    # again; any other base (more of them than are remembered, equal texts
    # in new objects, non-str bases) gives the URL Python composes.
    def urls(client_module):
        FormattedBase.calls = 0
        session = answering()
        client = client_module.VeltraneClient(session=session)
        bases = [f"http://host-{i}" for i in range(6)]
        for _ in range(3):
            for base in bases + ["".join(["http://host-", "0"]), 7, FormattedBase("x")]:
                client.base_url = base
                client.health()
                client.usage()
                client.market()
        return [url for _, url, _ in session.calls]

    ours = urls(_client)
    assert ours == urls(reference.client)
    assert len(set(ours)) == 6 * 3 + 3 + 9 and "http://formatted-9/api/market" in ours


def test_composed_url_is_the_same_object_while_base_and_path_are():
    session = answering()
    client = _client.VeltraneClient(session=session)
    client.health()
    client.health()
    client.base_url = "".join(["https://api.veltrane", ".com"])  # equal text, another object
    client.health()
    first, second, third = (url for _, url, _ in session.calls)
    assert first is second and third == first and third is not first


def test_request_replaced_and_restored_on_the_session_instance():
    session = session_class()()
    client = _client.VeltraneClient(session=session)
    client.health()
    rebind_on_instance(session)
    client.health()
    del session.request
    client.health()
    rebind_on_class(session)
    client.health()
    assert session.answered == ["class", "instance", "class", "rebound class"]


def test_no_request_means_no_headers_call():
    # Python fails at the lookup, before it calls _headers: a profiler hears no _headers.
    heard = []

    def profile(frame, event, arg):
        if event == "c_call":
            heard.append(getattr(arg, "__name__", ""))

    client = _client.VeltraneClient(session=class_request_is(None)())
    sys.setprofile(profile)
    try:
        with pytest.raises(AttributeError):
            client.health()
    finally:
        sys.setprofile(None)
    assert "VeltraneClient._headers" not in heard and "VeltraneClient._request" in heard


@pytest.mark.parametrize(
    "make_session",
    [
        pytest.param(answering, id="succeeds"),
        pytest.param(lambda: answering(body=[1]), id="_request returns no dict"),
        pytest.param(lambda: StubSession(ValueError("broken session")), id="session raises"),
        pytest.param(lambda: StubSession(404), id="error status"),
        pytest.param(lambda: answering(body={"no status": 1}), id="no status"),
    ],
)
@pytest.mark.parametrize("call", ["health", "vector", "analytics"])
def test_pipeline_outcome_and_traceback_as_the_reference(make_session, call):
    def work(client_module, models):
        client = client_module.VeltraneClient(session=make_session(), max_retries=0)
        if call == "health":
            return client.health()
        if call == "vector":
            return client.vector("TR", 2024, "Q2")
        return client.analytics({"A": {"country": "TR", "year": "2024", "quarter": "Q2"}})

    assert_same_as_the_reference(work)


def test_headers_failure_traceback_as_the_reference():
    def work(client_module, models):
        class NoKey(client_module.VeltraneClient):
            @property
            def api_key(self):
                raise RuntimeError("no key")

            @api_key.setter
            def api_key(self, value):
                pass

        return NoKey(session=answering()).health()

    fast = assert_same_as_the_reference(work)
    assert fast[0] == "raised" and fast[3] == ["VeltraneClient.health", "VeltraneClient._request", "VeltraneClient._headers"]
