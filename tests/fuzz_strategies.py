"""The values the fuzz tests draw: odd objects of every kind, JSON-shaped
bodies, scripted sessions and responses, and calls of any shape for a
function of the reference's (right or wrong in number, with names that are
its parameters, str subclasses of them, or none of them)."""

import inspect
import json
import sys
from pathlib import Path

import requests
from hypothesis import example
from hypothesis import strategies as st

from helpers import PairsOf, Raises, ScriptedResponse, StubSession
from reference.models import AXES
from veltrane._errors import (
    VeltraneAPIError,
    VeltraneAuthError,
    VeltraneNotComputedError,
    VeltraneRateLimitError,
)

FAMILY = (VeltraneAPIError, VeltraneAuthError, VeltraneRateLimitError, VeltraneNotComputedError)


def parameter_names(function):
    code = function.__code__
    return list(code.co_varnames[: code.co_argcount])


# --- odd values ---------------------------------------------------------------


# The odd objects of the native fuzz targets (fuzz/values.py), and one more.
FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))
from values import (  # noqa: E402
    CompareRaises,
    FloatOnly,
    Formatted,
    IndexOnly,
    IndexRaises,
    Interrupt,
    IntRaises,
    IntReturnsText,
    Items,
    Mapping,
    Number,
    Opaque,
    StrNotText,
    StrRaises,
    Text,
    TruthRaises,
)

sys.path.remove(str(FUZZ))


class FloatRaises:
    def __float__(self):
        raise LookupError("float refused")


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



# --- calls ----------------------------------------------------------------------


def call_shapes(function, values, skip=0, raw=False):
    """Positional and keyword arguments for `function` beyond the first `skip`
    parameters (already bound): right or wrong in number, with names that
    are parameters, str subclasses of them, or unknown. With `raw` (a call
    through the C interface) names may also repeat or be no str at all."""
    names = parameter_names(function)
    collects = bool(function.__code__.co_flags & inspect.CO_VARKEYWORDS)
    name = st.one_of(
        st.sampled_from(names),
        st.sampled_from(names).map(Text),
        st.sampled_from(["detail", "params", "json", "headers", "timeout", "kwargs", "x"]),
    )
    if raw:
        name = st.one_of(name, st.sampled_from([1, None, b"name", ("t",)]))

    @st.composite
    def build(draw):
        n = len(names) - skip
        count = draw(st.one_of(st.just(n), st.integers(0, n + 2)))
        args = [draw(values(i + skip)) for i in range(count)]
        keywords = []
        for key in draw(st.lists(name, max_size=8 if collects else 3, unique=not raw)):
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



# --- the error family -------------------------------------------------------------

error_values = per_parameter(
    {
        1: st.one_of(st.integers(100, 599), st.sampled_from([True, 404.9, Number(401), IndexOnly(), 2**70])),
        2: st.text(max_size=10),
        3: st.one_of(st.none(), st.dictionaries(st.text(max_size=3), json_values, max_size=2)),
    }
)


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



# --- records ------------------------------------------------------------------------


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
        body["vectors"] = PairsOf(*elements)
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



# --- the client ------------------------------------------------------------------------


class FalseSession(StubSession):
    def __bool__(self):
        return False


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
# What json() and text give: a value, or a failure raised anew at each read.
decoded_bodies = st.one_of(
    json_values,
    st.fixed_dictionaries({"detail": st.one_of(st.text(max_size=8), st.none(), json_values, st.builds(Text))}),
    anything,
    decode_failures.map(Raises),
)
texts = st.one_of(
    st.text(max_size=8),
    st.sampled_from([None, Text("sub"), 7, b"raw"]),
    decode_failures.map(Raises),
)
statuses = st.one_of(
    st.sampled_from(
        [200, 201, 204, 299, 300, 301, 399, 400, 401, 402, 403, 404, 405, 428, 429, 430, 499, 500, 502, 503, 599, 600]
    ),
    st.integers(-10, 1000),
    st.sampled_from([True, 0, 10**30, -(10**30), 404.0, 500.5, 299.9, float("nan"), Number(404), Number(503)]),
    st.sampled_from(["404", None, CompareRaises(), Opaque()]),
)
responses = st.builds(ScriptedResponse, statuses, decoded_bodies, texts)
actions = st.one_of(
    st.builds(Action, st.just("respond"), responses),
    st.builds(Action, st.just("raise"), transport_failures),
    st.builds(Action, st.just("raise"), other_failures),
)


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


request_values = per_parameter({1: st.sampled_from(["GET", "POST"]), 2: st.sampled_from(["/api/health", "/p", "p", ""])})


class RequestStub:
    """Stands in for `_request`: records each call and returns (or raises) its script."""

    def __init__(self, reply):
        self.reply = reply
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.reply.act()


countries = st.one_of(st.sampled_from(["TR", "tr", "İstanbul", "ß", "ı", "dé"]), st.text(max_size=4))
years = st.one_of(st.integers(1990, 2030), st.sampled_from([2024.9, True, IndexOnly(), 2**70, float("inf")]))
quarters = st.one_of(st.sampled_from(["Q2", "q2", "Ω"]), st.text(max_size=3))
selectors = st.lists(st.fixed_dictionaries({"country": countries, "year": st.text(max_size=4), "quarter": quarters}), max_size=3)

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


labelled_selectors = st.dictionaries(
    st.text(max_size=3), st.dictionaries(st.text(max_size=3), st.text(max_size=3)), max_size=3
)


def endpoint_values(function):
    """Values for each parameter of an endpoint method after `self`, by its
    name and declared type: mostly fitting ones, any value otherwise."""
    good = {}
    for index, name in enumerate(parameter_names(function)[1:], start=1):
        annotation = function.__annotations__.get(name, "")
        if annotation == "int":
            good[index] = years
        elif annotation.startswith("List"):
            good[index] = selectors
        elif annotation.startswith("Dict"):
            good[index] = labelled_selectors
        elif name == "country":
            good[index] = countries
        elif name.startswith("quarter"):
            good[index] = quarters
        else:
            good[index] = st.text(max_size=4)
    return per_parameter(good)
