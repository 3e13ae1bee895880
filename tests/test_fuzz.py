"""Fuzzing every exported callable with arbitrary arguments.

Each call is checked against a plain reference statement of the rules
(argument binding, int conversion, exact-type checks, then the function's
own steps), run on the same arguments. The outcome must match: the same
result, or the same exception type and text. A crash ends the run, and the
reference counts of the arguments must be the same after the call as
before it.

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
import json
import os
import pickle
import sys
import types

import pytest

from helpers import SOAK_FIGURES, StubSession
import requests
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import veltrane._client as client_mod
import veltrane._models as models_mod
from veltrane._client import VeltraneClient
from veltrane._errors import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)
from veltrane._models import AnalyticsResult, MacroVector, PeriodAnalysis, RegimeAnalysis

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

FAMILY = (VeltraneAPIError, VeltraneAuthError, VeltraneRateLimitError, VeltraneNotComputedError)
AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")


# Boundary values that every run tries whatever the draws, which reach them
# only now and then: empty and non-BMP text, True, the 64-bit bounds and
# ints beyond them, NaN.
NAN = float("nan")
EDGE_TEXTS = ("", "\U0001F600")
EDGE_INTS = (True, 2**63 - 1, -(2**63), 2**64, -(2**64) - 1, 10**100)
EDGE_VALUES = (*EDGE_TEXTS, *EDGE_INTS, NAN)


def pinned(*examples):
    """Runs each of `examples` (keyword arguments of the test) on every run."""

    def apply(test):
        for arguments in reversed(examples):
            test = example(**arguments)(test)
        return test

    return apply


# --- case counting for the soak summary -------------------------------------


def tried():
    SOAK_FIGURES["fuzz_cases"] += 1


# --- odd values ---------------------------------------------------------------


class Text(str):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


class Number(int):
    pass


class IndexRaises:
    def __index__(self):
        raise ArithmeticError("index refused")


class IntRaises:
    def __int__(self):
        raise ZeroDivisionError("int refused")


class FloatRaises:
    def __float__(self):
        raise LookupError("float refused")


class IntReturnsText:
    def __int__(self):
        return "7"


class IndexOnly:
    def __index__(self):
        return 7


class FloatOnly:
    def __float__(self):
        return 2.5


class TruthRaises:
    def __bool__(self):
        raise RuntimeError("truth refused")


class CompareRaises:
    """A status code that refuses every comparison."""

    def __lt__(self, other):
        raise ArithmeticError("no order")

    def __eq__(self, other):
        raise ArithmeticError("no equality")

    __hash__ = object.__hash__


class Opaque:
    pass


class Interrupt(BaseException):
    """Not an Exception: must pass through everything unchanged."""


class StrRaises(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class StrNotText(Exception):
    def __str__(self):
        return 42


class Formatted(Exception):
    def __format__(self, format_spec):
        return "formatted<" + format_spec + ">"


ODD = [
    IndexRaises(), IntRaises(), FloatRaises(), IntReturnsText(), IndexOnly(), FloatOnly(),
    TruthRaises(), CompareRaises(), Opaque(), object(), Interrupt("x"), StrRaises(), StrNotText(),
    Formatted("f"), ValueError("v"), requests.ConnectionError("refused"), Ellipsis, NotImplemented,
    int, str, dict, type, len, b"bytes", bytearray(b"ba"), range(3), frozenset({1}), {1, 2},
    1 + 2j, complex("nan"), float("nan"), float("inf"), float("-inf"), -0.0,
    True, False, 0, -1, 2**63, -(2**63) - 1, 2**64, 10**30, -(10**30),
    Number(404), Number(10**40), Text(""), Text("/"), Text("detail"), Mapping(), Mapping(a=1), Items(), Items([1]),
]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=12),
    st.sampled_from(["", "/", "///", "TR", "tr", "Q2", "healthy", "détail", "İstanbul", "ß", "x/"]),
    st.sampled_from(ODD),
    st.builds(Text, st.text(max_size=6)),
    st.builds(Number, st.integers()),
)


def containers(inner):
    keys = st.one_of(st.text(max_size=6), st.sampled_from(["detail", "items", "status", "vector", "regime"]))
    return st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(keys, inner, max_size=4),
        st.builds(Mapping, st.dictionaries(keys, inner, max_size=3)),
        st.builds(Items, st.lists(inner, max_size=3)),
        st.tuples(inner, inner),
    )


anything = st.recursive(scalars, containers, max_leaves=8)

# JSON-shaped values, as a decoded body holds them.
json_scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(max_size=8)
)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=6), inner, max_size=3)),
    max_leaves=8,
)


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
        elif type(obj) in (Action, FakeResponse):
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
    if isinstance(exc, VeltraneAPIError):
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


# --- the calling conventions, stated plainly ----------------------------------

MISSING = object()


@dataclasses.dataclass(frozen=True)
class Param:
    name: str
    check: str | None = None  # "int", "str", "dict", "list", "exception"
    none_ok: bool = False


@dataclasses.dataclass(frozen=True)
class Signature:
    name: str
    params: tuple
    defaults: tuple = ()
    collector: bool = False

    @property
    def required(self):
        return len(self.params) - len(self.defaults)


def count_error(sig, qualifier, number, given):
    return TypeError(
        f"{sig.name}() takes {qualifier} {number} positional argument{'' if number == 1 else 's'} ({given} given)"
    )


def argument_error(param, value, note):
    expected = "Exception" if param.check == "exception" else param.check
    text = f"Argument '{param.name}' has incorrect type (expected {expected}, got {type(value).__name__})"
    error = TypeError(text)
    if note:
        error.add_note("subclass note")
    return error


def supports_number(value):
    t = type(value)
    return any(hasattr(t, m) for m in ("__int__", "__index__", "__float__")) or isinstance(value, complex)


_EXACT = {"str": str, "dict": dict, "list": list, "int": int}


def bind(sig, args, keywords):
    """The bound, converted and checked arguments (and the collector), or raises."""
    n, r, given = len(sig.params), sig.required, len(args)
    if given > n:
        raise count_error(sig, "exactly" if r == n else "at most", n, given)
    slots = list(args) + [MISSING] * (n - given)
    extra = {} if sig.collector else None
    for name, value in keywords:
        if not isinstance(name, str):
            raise TypeError(f"{sig.name}() keywords must be strings")
        index = next((i for i, p in enumerate(sig.params) if p.name == name), None)
        if index is not None:
            if index < given or slots[index] is not MISSING:
                raise TypeError(f"{sig.name}() got multiple values for keyword argument '{name}'")
            slots[index] = value
        elif sig.collector:
            extra[name] = value
        else:
            raise TypeError(f"{sig.name}() got an unexpected keyword argument '{name}'")
    for i in range(given, r):
        if slots[i] is MISSING:
            raise count_error(sig, "exactly" if r == n else "at least", r, i)
    for i in range(r, n):
        if slots[i] is MISSING:
            slots[i] = sig.defaults[i - r]
    for i, p in enumerate(sig.params):
        v = slots[i]
        if p.check == "int" and type(v) is not int:
            if not supports_number(v):
                raise argument_error(p, v, note=False)
            slots[i] = int(v)
    for i, p in enumerate(sig.params):
        v = slots[i]
        if p.check is None or (v is None and p.none_ok):
            continue
        if p.check == "exception":
            if not isinstance(v, Exception):
                raise argument_error(p, v, note=False)
        elif type(v) is not _EXACT[p.check]:
            raise argument_error(p, v, note=isinstance(v, _EXACT[p.check]))
    return slots, extra


def check_result(kind, value):
    if value is not None and type(value) is not _EXACT[kind]:
        raise TypeError(f"Expected {kind}, got {type(value).__name__}")
    return value


def run_model(sig, body, args, keywords):
    try:
        slots, extra = bind(sig, args, keywords)
        return Outcome(value=body(*slots, **({"extra": extra} if sig.collector else {})))
    except BaseException as e:
        return Outcome(error=e)


def call_shapes(sig, values, skip=0, raw=False):
    """Positional and keyword arguments for `sig` beyond the first `skip`
    parameters (already bound): right or wrong in number, with names that
    are parameters, str subclasses of them, or unknown. With `raw` (a call
    through the C interface) names may also repeat or be no str at all."""
    names = [p.name for p in sig.params]
    name = st.one_of(
        st.sampled_from(names),
        st.sampled_from(names).map(Text),
        st.sampled_from(["detail", "params", "json", "headers", "timeout", "kwargs", "x"]),
    )
    if raw:
        name = st.one_of(name, st.sampled_from([1, None, b"name", ("t",)]))

    @st.composite
    def build(draw):
        n = len(sig.params) - skip
        count = draw(st.one_of(st.just(n), st.integers(0, n + 2)))
        args = [draw(values(i + skip)) for i in range(count)]
        keywords = []
        for key in draw(st.lists(name, max_size=8 if sig.collector else 3, unique=not raw)):
            index = names.index(key) if isinstance(key, str) and key in names else 0
            keywords.append((key, draw(values(index))))
        return args, keywords

    return build()


def per_parameter(good):
    """Values for parameter i: mostly fitting ones (so the body runs), any value otherwise."""

    def values(i):
        fitting = good.get(i)
        return anything if fitting is None else st.one_of(fitting, fitting, anything)

    return values


def watched_of(args, keywords):
    return [*args, *(v for _, v in keywords), *(k for k, _ in keywords)]


def compare(sig, actual_fn, body, args, keywords, raw=False, prefix=(), extra_roots=()):
    """Runs the model (with `prefix`, the arguments that the real callable
    binds itself, in front) and the real call on the same arguments; asserts
    equal outcomes and unchanged reference counts."""
    tried()
    labels = label_inputs([*prefix, *args, *(v for _, v in keywords), *extra_roots])
    expected = run_model(sig, body, [*prefix, *args], keywords).shape(labels)

    # The outcome is never bound to a name: an exception raised in Python
    # code links its frames back to this one, and a name here would close a
    # reference cycle through it.
    def actual():
        return (probe_raw(actual_fn, args, keywords) if raw else probe(actual_fn, args, dict(keywords))).shape(labels)

    assert measured(actual, watched_of(args, keywords)) == expected


# --- the error family -----------------------------------------------------------

ERROR_SIG = Signature(
    "__init__",
    (Param("self"), Param("status_code", "int"), Param("message", "str"), Param("payload", "dict", none_ok=True)),
    defaults=(None,),
)


def model_error_init(self, status_code, message, payload):
    self.status_code = status_code
    self.message = message
    self.payload = payload if payload else {}
    text = "[" + str(status_code) + "] " + message
    super(VeltraneAPIError, self).__init__(text)
    return None


def model_error_new(cls):
    def body(_, status_code, message, payload):
        error = BaseException.__new__(cls)
        model_error_init(error, status_code, message, payload)
        return error

    return body


error_values = per_parameter(
    {
        1: st.one_of(st.integers(100, 599), st.sampled_from([True, 404.9, Number(401), IndexOnly(), 2**70])),
        2: st.text(max_size=10),
        3: st.one_of(st.none(), st.dictionaries(st.text(max_size=3), json_values, max_size=2)),
    }
)


class TestErrorFamily:
    @FUZZ
    @given(cls=st.sampled_from(FAMILY), call=call_shapes(ERROR_SIG, error_values, skip=1))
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
        compare(ERROR_SIG, cls, model_error_new(cls), args, keywords, prefix=[cls])

    @FUZZ
    @given(target=st.sampled_from([*FAMILY, "plain", "slotted"]), raw=st.booleans(), data=st.data())
    def test_initialiser_on_an_existing_object(self, target, raw, data):
        """__init__ called directly (also through the C interface): the
        outcome, and what it leaves on the object when it fails."""
        args, keywords = data.draw(call_shapes(ERROR_SIG, error_values, skip=1, raw=raw))

        def make():
            if target == "plain":
                return Opaque()
            if target == "slotted":
                return object()
            return BaseException.__new__(target)

        expected_self = make()

        def state(obj):
            return tuple(hasattr(obj, n) for n in ("status_code", "message", "payload")) + (
                getattr(obj, "args", None) if isinstance(obj, BaseException) else None,
            )

        tried()
        labels = label_inputs([*args, *(v for _, v in keywords)])
        expected = run_model(ERROR_SIG, model_error_init, [expected_self, *args], keywords).shape(labels)
        call = probe_raw if raw else lambda f, a, k: probe(f, a, dict(k))

        def actual():
            target_self = make()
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


class Holder:
    """Any object with attributes of the error's names."""


@st.composite
def reduce_targets(draw):
    kind = draw(st.sampled_from(["error", "holder", "any"]))
    if kind == "any":
        return draw(anything)
    if kind == "error":
        target = draw(st.sampled_from(FAMILY))(404, "m")
    else:
        target = Holder()
    for name in ("status_code", "message", "payload", "args"):
        choice = draw(st.sampled_from(["keep", "set", "delete"]))
        if choice == "set":
            try:
                setattr(target, name, draw(anything))
            except TypeError:  # args must be iterable
                pass
        elif choice == "delete" and name in vars(target):
            delattr(target, name)
    return target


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

FROM_DICT_SIG = Signature("from_dict", (Param("cls"), Param("d", "dict")))


def model_vector(cls, d):
    return cls(**{axis: d.get(axis) for axis in AXES})


def value_or_new(d, key, make):
    value = d.get(key, MISSING)
    return make() if value is MISSING else value


def model_regime(cls, d):
    quadrant = d.get("quadrant")
    if not quadrant:
        quadrant = d.get("top_regime", "")
    description = d.get("description", "")
    scores = value_or_new(d, "scores", dict)
    return cls(quadrant=quadrant, description=description, scores=scores)


def unpack_pair(element):
    if type(element) is tuple and len(element) == 2:
        return element
    iterator = iter(element)
    found = []
    for _ in range(2):
        try:
            found.append(next(iterator))
        except StopIteration:
            n = len(found)
            raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack") from None
    try:
        next(iterator)
    except StopIteration:
        return tuple(found)
    raise ValueError("too many values to unpack (expected 2)")


def model_result(cls, d):
    periods = {}
    vectors = value_or_new(d, "vectors", dict)

    def add(key, vector_object):
        regimes = value_or_new(d, "regimes", dict)
        if type(regimes) is dict:
            regime_object = value_or_new(regimes, key, dict)
        else:
            regime_object = regimes.get(key, {})
        record = models_mod.PeriodAnalysis
        vector = models_mod.MacroVector.from_dict(vector_object)
        regime = models_mod.RegimeAnalysis.from_dict(regime_object)
        periods[key] = record(period_id=key, vector=vector, regime=regime)

    if vectors is None:
        raise AttributeError("'NoneType' object has no attribute 'items'")
    if type(vectors) is dict:
        size = len(vectors)
        for key, value in list(vectors.items()):
            add(key, value)
            if len(vectors) != size:
                raise RuntimeError("dictionary changed size during iteration")
    else:
        for element in vectors.items():
            add(*unpack_pair(element))
    return cls(
        periods=periods,
        not_computed=value_or_new(d, "not_computed", list),
        deltas=value_or_new(d, "deltas", dict),
        stability=d.get("stability"),
        alerts=value_or_new(d, "alerts", list),
        raw=d,
    )


class PairsOf:
    """A vectors object that is no dict: items() yields what it was given."""

    def __init__(self, elements):
        self.elements = elements

    def items(self):
        return iter(self.elements)


class GetOnly:
    def __init__(self, mapping):
        self.mapping = mapping

    def get(self, key, default):
        return self.mapping.get(key, default)


vector_objects = st.one_of(
    st.dictionaries(st.sampled_from(AXES + ("other",)), json_values, max_size=7), json_values, anything
)
regime_objects = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={
            "quadrant": st.one_of(st.sampled_from(["Recovery", "", None, 0]), anything),
            "top_regime": st.one_of(st.sampled_from(["Overheat", None]), anything),
            "description": json_values,
            "scores": st.one_of(st.dictionaries(st.text(max_size=4), st.floats(), max_size=2), anything),
        },
    ),
    anything,
)
period_keys = st.one_of(st.sampled_from(["A", "B", "TR-2024-Q2", ""]), st.text(max_size=4), st.integers(0, 3))


@st.composite
def analytics_bodies(draw):
    keys = draw(st.lists(period_keys, max_size=3, unique=True))
    vectors = {k: draw(vector_objects) for k in keys}
    regimes = {k: draw(regime_objects) for k in keys if draw(st.booleans())}
    shape_of_vectors = draw(st.sampled_from(["dict", "pairs", "odd", "absent", "null"]))
    body = {}
    if shape_of_vectors == "dict":
        body["vectors"] = vectors
    elif shape_of_vectors == "pairs":
        elements = draw(st.lists(st.one_of(st.tuples(period_keys, vector_objects), anything), max_size=3))
        body["vectors"] = PairsOf(elements)
    elif shape_of_vectors == "odd":
        body["vectors"] = draw(anything)
    elif shape_of_vectors == "null":
        body["vectors"] = None
    choice = draw(st.sampled_from(["dict", "get-only", "odd", "absent", "null"]))
    if choice == "dict":
        body["regimes"] = regimes
    elif choice == "get-only":
        body["regimes"] = GetOnly(regimes)
    elif choice == "odd":
        body["regimes"] = draw(anything)
    elif choice == "null":
        body["regimes"] = None
    for key in ("not_computed", "deltas", "stability", "alerts"):
        if draw(st.booleans()):
            body[key] = draw(st.one_of(json_values, anything))
    return body


class Recorded:
    """An arbitrary class for `cls`, with an initialiser of its own."""

    def __init__(self, **fields):
        self.fields = fields


class InitReturns:
    def __init__(self, **fields):
        return 1


def record_subclass(base):
    return type("Sub" + base.__name__, (base,), {})


RECORDS = {
    "MacroVector": (MacroVector, model_vector, vector_objects),
    "RegimeAnalysis": (RegimeAnalysis, model_regime, regime_objects),
    "AnalyticsResult": (AnalyticsResult, model_result, analytics_bodies()),
}
SUBCLASSES = {name: record_subclass(cls) for name, (cls, _, _) in RECORDS.items()}


class TestRecords:
    @FUZZ
    @given(data=st.data(), name=st.sampled_from(sorted(RECORDS)), sub=st.booleans())
    def test_from_dict_through_the_class(self, data, name, sub):
        record, body, bodies = RECORDS[name]
        cls = SUBCLASSES[name] if sub else record
        raw = data.draw(st.booleans())
        args, keywords = data.draw(call_shapes(FROM_DICT_SIG, per_parameter({1: bodies}), skip=1, raw=raw))
        compare(FROM_DICT_SIG, cls.from_dict, body, args, keywords, raw=raw, prefix=[cls])

    @FUZZ
    @given(
        data=st.data(),
        name=st.sampled_from(sorted(RECORDS)),
        cls=st.one_of(st.sampled_from([Recorded, InitReturns, dict, types.SimpleNamespace, len]), anything),
    )
    def test_from_dict_function_with_any_cls(self, data, name, cls):
        record, body, bodies = RECORDS[name]
        function = record.__dict__["from_dict"].__func__
        args, keywords = data.draw(call_shapes(FROM_DICT_SIG, per_parameter({0: st.just(cls), 1: bodies})))
        compare(FROM_DICT_SIG, function, body, args, keywords)


# --- the client: construction and headers -----------------------------------------------

INIT_SIG = Signature(
    "__init__",
    (
        Param("self"),
        Param("api_key", "str", none_ok=True),
        Param("base_url", "str"),
        Param("timeout", "int"),
        Param("max_retries", "int"),
        Param("session", None, none_ok=True),
    ),
    defaults=(None, client_mod.DEFAULT_BASE_URL, 30, 2, None),
)


class FalseSession(StubSession):
    def __bool__(self):
        return False


def client_shape(obj, labels):
    if not hasattr(obj, "__dict__"):
        return shape(obj, labels)
    return tuple(
        (n, shape(v, labels) if v is not MISSING else "unset")
        for n, v in ((n, obj.__dict__.get(n, MISSING)) for n in ("api_key", "base_url", "timeout", "max_retries", "_session"))
    )


def client_outcome(outcome, labels):
    return outcome.shape(labels) if outcome.error else client_shape(outcome.value, labels)


def model_client(self, api_key, base_url, timeout, max_retries, session):
    self.api_key = api_key
    self.base_url = base_url.rstrip("/")
    self.timeout = timeout
    self.max_retries = max_retries
    self._session = session if session else requests.Session()
    return self


ModelClientObject = type("VeltraneClient", (), {})


sessions = st.one_of(
    st.none(), st.builds(StubSession), st.builds(FalseSession), st.sampled_from([0, "", [], TruthRaises()]), anything
)
init_values = per_parameter(
    {
        1: st.one_of(st.none(), st.text(max_size=6)),
        2: st.one_of(st.sampled_from(["http://h", "http://h///", "/", ""]), st.text(max_size=8)),
        3: st.one_of(st.integers(-5, 100), st.sampled_from([2.9, True, 1.0, IndexOnly(), float("nan")])),
        4: st.one_of(st.integers(-3, 5), st.sampled_from([1.0, True, IndexOnly()])),
        5: sessions,
    }
)


class TestClientConstruction:
    @FUZZ
    @given(call=call_shapes(INIT_SIG, init_values, skip=1))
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
        expected = client_outcome(run_model(INIT_SIG, model_client, [ModelClientObject(), *args], keywords), labels)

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
        sig = Signature("_headers", (Param("self"),))

        def model(self):
            headers = {"Content-Type": "application/json"}
            if self.api_key:
                headers["X-API-Key"] = self.api_key
            return headers

        args = [obj, key] if extra else [obj]
        compare(sig, VeltraneClient._headers, model, args, [], extra_roots=[key])


# --- the request pipeline ------------------------------------------------------------------


class Action:
    """One scripted outcome of a session call."""

    def __init__(self, kind, payload):
        self.kind = kind
        self.payload = payload

    def outcome(self):
        """What a session plays back: a new exception to raise, or the response."""
        return self.payload() if self.kind == "raise" else self.payload

    def act(self):
        outcome = self.outcome()
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


def exception_factory(cls, text):
    return lambda: cls(text)


transport_failures = st.sampled_from(
    [
        exception_factory(requests.ConnectionError, "refused"),
        exception_factory(requests.Timeout, "slow"),
        exception_factory(requests.exceptions.ChunkedEncodingError, "cut"),
        exception_factory(requests.exceptions.InvalidURL, "bad url"),
    ]
)
other_failures = st.sampled_from(
    [
        exception_factory(ValueError, "not transport"),
        exception_factory(KeyError, "k"),
        exception_factory(Interrupt, "interrupt"),
    ]
)


class FakeResponse:
    """A response whose status, json() and text are scripted values or failures."""

    def __init__(self, status, decoded, text):
        self._status, self._decoded, self._text = status, decoded, text

    @property
    def status_code(self):
        return self._status

    def json(self):
        kind, value = self._decoded
        if kind == "raise":
            raise value()
        return value

    @property
    def text(self):
        kind, value = self._text
        if kind == "raise":
            raise value()
        return value


decode_failures = st.sampled_from(
    [
        exception_factory(ValueError, "not json"),
        lambda: json.JSONDecodeError("Expecting value", "<html>", 0),
        lambda: requests.exceptions.JSONDecodeError("Expecting value", "oops", 0),
        lambda: UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
        exception_factory(TypeError, "decoding refused"),
        exception_factory(AttributeError, "no json"),
    ]
)
decoded_bodies = st.one_of(
    st.tuples(st.just("value"), json_values),
    st.tuples(
        st.just("value"),
        st.fixed_dictionaries({"detail": st.one_of(st.text(max_size=8), st.none(), json_values, st.builds(Text))}),
    ),
    st.tuples(st.just("value"), anything),
    st.tuples(st.just("raise"), decode_failures),
)
texts = st.one_of(
    st.tuples(st.just("value"), st.text(max_size=8)),
    st.tuples(st.just("value"), st.sampled_from([None, Text("sub"), 7, b"raw"])),
    st.tuples(st.just("raise"), decode_failures),
)
statuses = st.one_of(
    st.sampled_from(
        [200, 201, 204, 299, 300, 301, 399, 400, 401, 402, 403, 404, 405, 428, 429, 430, 499, 500, 502, 503, 599, 600]
    ),
    st.integers(-10, 1000),
    st.sampled_from([True, 0, 10**30, -(10**30), 404.0, 500.5, 299.9, float("nan"), Number(404), Number(503)]),
    st.sampled_from(["404", None, CompareRaises(), Opaque()]),
)
responses = st.builds(FakeResponse, statuses, decoded_bodies, texts)
actions = st.one_of(
    st.builds(Action, st.just("respond"), responses),
    st.builds(Action, st.just("raise"), transport_failures),
    st.builds(Action, st.just("raise"), other_failures),
)


def model_safe_detail(response):
    def pick():
        decoded = response.json()
        text = response.text
        if isinstance(decoded, dict):
            detail = decoded.get("detail")
            if type(detail) is str:
                return detail
        return text

    try:
        detail = pick()
    except ValueError:
        detail = response.text
    return check_result("str", detail)


def model_network_error(exc):
    return client_mod.VeltraneAPIError(0, "Network error: " + format(exc, ""))


def model_request(self, method, path, extra):
    base = self.base_url
    url = (base if type(base) is str else format(base, "")) + path
    last_exc = None
    for attempt in range(self.max_retries + 1):
        try:
            session = self._session
            send = session.request
            headers = self._headers()
            timeout = self.timeout
            for name in extra:
                if name in ("headers", "timeout"):
                    raise TypeError(f"function() got multiple values for keyword argument '{name}'")
            response = send(method, url, headers=headers, timeout=timeout, **extra)
        except client_mod.requests.exceptions.RequestException as exc:
            last_exc = exc
            if attempt < self.max_retries:
                client_mod.time.sleep(1.5 * (attempt + 1))
                continue
            raise client_mod._network_error(exc)
        status = response.status_code
        if status < 300:
            return check_result("dict", response.json())
        if status == 401 or status == 403:
            cls = client_mod.VeltraneAuthError
        elif status == 404:
            cls = client_mod.VeltraneNotComputedError
        elif status == 429:
            cls = client_mod.VeltraneRateLimitError
        elif status >= 500 and attempt < self.max_retries:
            client_mod.time.sleep(1.5 * (attempt + 1))
            continue
        else:
            cls = client_mod.VeltraneAPIError
        raise cls(response.status_code, client_mod._safe_detail(response))
    if last_exc is None:
        raise TypeError("raise: exception class must be a subclass of BaseException")
    raise last_exc


REQUEST_SIG = Signature("_request", (Param("self"), Param("method", "str"), Param("path", "str")), collector=True)


@st.composite
def client_scripts(draw):
    return {
        "base_url": draw(st.one_of(st.sampled_from(["http://stub", ""]), st.sampled_from([7, None, Text("http://t")]))),
        "max_retries": draw(
            st.one_of(st.integers(-1, 3), st.sampled_from([True, 1.5, Number(1), IndexOnly(), "2", 10**30]))
        ),
        "timeout": draw(st.one_of(st.integers(0, 30), anything)),
        "api_key": draw(st.one_of(st.sampled_from([None, "key", "", TruthRaises()]), anything)),
        "actions": draw(st.lists(actions, min_size=0, max_size=5)),
        "session": draw(st.sampled_from(["stub", "stub", "stub", "no-request", "none"])),
    }


def scripted_client(script):
    client = VeltraneClient(session=StubSession())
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


request_values = per_parameter({1: st.sampled_from(["GET", "POST"]), 2: st.sampled_from(["/api/health", "/p", "p", ""])})


class TestPipeline:
    @FUZZ
    @given(script=client_scripts(), data=st.data())
    def test_request(self, fake_time, script, data):
        args, keywords = data.draw(call_shapes(REQUEST_SIG, request_values, skip=1))
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords), script])

        def run(real):
            fake_time.sleeps.clear()
            client, session = scripted_client(script)
            if real:
                return probe(client._request, args, dict(keywords)).shape(labels), session_log(
                    session, labels
                ), list(fake_time.sleeps)
            return run_model(REQUEST_SIG, model_request, [client, *args], keywords).shape(labels), session_log(
                session, labels
            ), list(fake_time.sleeps)

        expected = run(real=False)
        assert measured(lambda: run(real=True), watched_of(args, keywords)) == expected

    @FUZZ
    @given(response=st.one_of(responses, anything), extra=st.booleans())
    @pinned(*({"response": value, "extra": False} for value in EDGE_VALUES))
    def test_safe_detail(self, response, extra):
        sig = Signature("_safe_detail", (Param("response"),))
        args = [response, response] if extra else [response]
        compare(sig, client_mod._safe_detail, model_safe_detail, args, [])

    @FUZZ
    @given(call=call_shapes(Signature("_network_error", (Param("exc", "exception"),)), per_parameter({0: st.sampled_from(ODD)})))
    @pinned(
        *({"call": ([value], [])} for value in EDGE_VALUES),
        *({"call": ([requests.ConnectionError(text)], [])} for text in EDGE_TEXTS),
    )
    def test_network_error(self, call):
        args, keywords = call
        sig = Signature("_network_error", (Param("exc", "exception"),))
        compare(sig, client_mod._network_error, model_network_error, args, keywords)


# --- the endpoints ----------------------------------------------------------------------------


class RequestStub:
    """Stands in for `_request`: records each call and returns (or raises) its script."""

    def __init__(self, reply):
        self.reply = reply
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.reply.act()


def model_health(self):
    return self._request("GET", "/api/health").get("status") == "healthy"


def model_vector_endpoint(self, country, year, quarter):
    params = {"country": country, "year": year, "quarter": quarter}
    data = self._request("GET", "/api/vector", params=params)
    record = client_mod.PeriodAnalysis
    period_id = country.upper() + "-" + str(year) + "-" + quarter
    vector_class = client_mod.MacroVector
    vector = vector_class.from_dict(data["vector"])
    regime_class = client_mod.RegimeAnalysis
    regime = regime_class.from_dict(data["regime"])
    return record(period_id=period_id, vector=vector, regime=regime)


def model_vectors(self, periods):
    data = self._request("POST", "/api/vectors", json={"periods": periods})
    return check_result("list", data.get("items", []))


def model_briefing(self, country, year, quarter):
    params = {"country": country, "year": year, "quarter": quarter}
    return check_result("dict", self._request("GET", "/api/briefing", params=params))


def model_usage(self):
    return check_result("dict", self._request("GET", "/api/account/usage"))


def model_market(self):
    return check_result("dict", self._request("GET", "/api/market"))


def model_analytics(self, periods):
    data = self._request("POST", "/api/analytics", json={"periods": periods})
    return client_mod.AnalyticsResult.from_dict(data)


def model_compare(self, country, year_a, quarter_a, year_b, quarter_b):
    periods = {
        "A": {"country": country, "year": year_a, "quarter": quarter_a},
        "B": {"country": country, "year": year_b, "quarter": quarter_b},
    }
    return self.analytics(periods)


SELF = Param("self")
PERIOD = (SELF, Param("country", "str"), Param("year", "int"), Param("quarter", "str"))
countries = st.one_of(st.sampled_from(["TR", "tr", "İstanbul", "ß", "ı", "dé"]), st.text(max_size=4))
years = st.one_of(st.integers(1990, 2030), st.sampled_from([2024.9, True, IndexOnly(), 2**70, float("inf")]))
quarters = st.one_of(st.sampled_from(["Q2", "q2", "Ω"]), st.text(max_size=3))
selectors = st.lists(st.fixed_dictionaries({"country": countries, "year": st.text(max_size=4), "quarter": quarters}), max_size=3)

ENDPOINTS = {
    "health": (Signature("health", (SELF,)), model_health, {}),
    "vector": (Signature("vector", PERIOD), model_vector_endpoint, {1: countries, 2: years, 3: quarters}),
    "vectors": (Signature("vectors", (SELF, Param("periods", "list"))), model_vectors, {1: selectors}),
    "briefing": (Signature("briefing", PERIOD), model_briefing, {1: countries, 2: years, 3: quarters}),
    "usage": (Signature("usage", (SELF,)), model_usage, {}),
    "analytics": (
        Signature("analytics", (SELF, Param("periods", "dict"))),
        model_analytics,
        {1: st.dictionaries(st.text(max_size=3), st.dictionaries(st.text(max_size=3), st.text(max_size=3)), max_size=3)},
    ),
    "compare": (
        Signature(
            "compare",
            (SELF, Param("country", "str"), Param("year_a", "str"), Param("quarter_a", "str"), Param("year_b", "str"), Param("quarter_b", "str")),
        ),
        model_compare,
        {i: st.text(max_size=4) for i in range(1, 6)},
    ),
    "market": (Signature("market", (SELF,)), model_market, {}),
}

replies = st.one_of(
    st.builds(Action, st.just("respond"), st.one_of(json_values, anything, analytics_bodies())),
    st.builds(
        Action,
        st.just("respond"),
        st.fixed_dictionaries(
            {},
            optional={
                "status": st.one_of(st.just("healthy"), json_values),
                "vector": vector_objects,
                "regime": regime_objects,
                "items": st.one_of(st.lists(json_values, max_size=2), anything),
            },
        ),
    ),
    st.builds(Action, st.just("raise"), st.one_of(other_failures, st.just(lambda: VeltraneNotComputedError(404, "nc")))),
)


# The endpoint methods as stated, for the reference run; named as the real
# class so that attribute errors read the same.
ModelClient = type(
    "VeltraneClient",
    (),
    {
        "health": model_health,
        "vector": model_vector_endpoint,
        "vectors": model_vectors,
        "briefing": model_briefing,
        "usage": model_usage,
        "analytics": model_analytics,
        "compare": model_compare,
        "market": model_market,
    },
)


class TestEndpoints:
    @FUZZ
    @given(name=st.sampled_from(sorted(ENDPOINTS)), reply=replies, data=st.data(), raw=st.booleans())
    def test_endpoint_with_stubbed_request(self, name, reply, data, raw):
        sig, model, good = ENDPOINTS[name]
        args, keywords = data.draw(call_shapes(sig, per_parameter(good), skip=1, raw=raw))
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords), reply.payload])

        model_self = ModelClient()
        model_self._request = RequestStub(reply)
        expected = run_model(sig, model, [model_self, *args], keywords).shape(labels)
        expected_calls = shape(model_self._request.calls, labels)
        del model_self

        def actual():
            client = VeltraneClient(session=StubSession())
            client._request = RequestStub(reply)
            method = getattr(client, name)
            return (probe_raw(method, args, keywords) if raw else probe(method, args, dict(keywords))).shape(
                labels
            ), shape(client._request.calls, labels)

        assert measured(actual, watched_of(args, keywords)) == (expected, expected_calls)

    @FUZZ
    @given(name=st.sampled_from(sorted(ENDPOINTS)), script=client_scripts(), data=st.data())
    def test_endpoint_through_a_stub_session(self, fake_time, name, script, data):
        """The whole road: endpoint, pipeline, session, response."""
        sig, model, good = ENDPOINTS[name]
        args, keywords = data.draw(call_shapes(sig, per_parameter(good), skip=1))
        tried()
        labels = label_inputs([*args, *(v for _, v in keywords), script])

        def run(real):
            fake_time.sleeps.clear()
            client, session = scripted_client(script)
            if real:
                return probe(getattr(client, name), args, dict(keywords)).shape(labels), session_log(
                    session, labels
                ), list(fake_time.sleeps)
            model_self = ModelClient()
            model_self.__dict__.update(client.__dict__)
            model_self._headers = types.MethodType(VeltraneClient._headers, model_self)
            model_self._request = lambda method, path, **extra: model_request(model_self, method, path, extra)
            return run_model(sig, model, [model_self, *args], keywords).shape(labels), session_log(
                session, labels
            ), list(fake_time.sleeps)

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
                return lambda method, url, **kwargs: FakeResponse(200, ("value", {}), ("value", "{}"))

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
