"""Property test: the three from_dict constructors against the reference's,
over arbitrary JSON-like input: the same exception and text, or records
whose fields are the very input objects where the reference takes them
from the input, and new objects equal to the reference's where it makes
them."""

import dataclasses
import gc
import math
import sys

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import reference.models as reference
from veltrane._models import AnalyticsResult, MacroVector, RegimeAnalysis

AXES = reference.AXES
PERIOD_KEYS = ("TR-2024-Q1", "TR-2024-Q2", "A", "")
KEYS = ("vectors", "regimes", *AXES, "quadrant", "top_regime", "description", "scores",
        "not_computed", "deltas", "stability", "alerts", *PERIOD_KEYS)


def outcome(function, d):
    try:
        return ("ok", function(d))
    except Exception as exc:  # the outcome is what is compared
        return ("raised", type(exc), str(exc))


def reachable_ids(value, found=None):
    """The ids of `value` and of every key and value inside it."""
    found = set() if found is None else found
    found.add(id(value))
    if isinstance(value, dict):
        for k, v in value.items():
            found.add(id(k))
            reachable_ids(v, found)
    elif isinstance(value, list):
        for v in value:
            reachable_ids(v, found)
    return found


def assert_same(actual, expected, input_ids):
    """`actual` is what the reference's `expected` is: a record of the same
    name with the same fields, the very input object, or a new object equal
    to the reference's new one."""
    if dataclasses.is_dataclass(expected):
        assert type(actual).__name__ == type(expected).__name__ and type(actual).__module__ == "veltrane._models"
        for f in dataclasses.fields(expected):
            assert_same(getattr(actual, f.name), getattr(expected, f.name), input_ids)
    elif id(expected) in input_ids:
        assert actual is expected, (actual, expected)
    else:
        assert id(actual) not in input_ids, actual
        assert type(actual) is type(expected)
        if isinstance(expected, dict):
            assert list(actual) == list(expected)
            for key in expected:
                assert_same(actual[key], expected[key], input_ids)
        else:
            assert actual == expected, (actual, expected)


def snapshot(value):
    """The identity and shape of every object reachable from value."""
    if isinstance(value, dict):
        return (id(value), [(id(k), snapshot(v)) for k, v in value.items()])
    if isinstance(value, list):
        return (id(value), [snapshot(v) for v in value])
    return id(value)


def refcounts(value, counts=None):
    counts = {} if counts is None else counts
    counts[id(value)] = sys.getrefcount(value)
    if isinstance(value, dict):
        for k, v in value.items():
            counts[id(k)] = sys.getrefcount(k)
            refcounts(v, counts)
    elif isinstance(value, list):
        for v in value:
            refcounts(v, counts)
    return counts


# --- input ------------------------------------------------------------------

scalars = (
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True, allow_infinity=True) | st.text(max_size=8)
)
keys = st.sampled_from(KEYS) | st.text(max_size=4)
json_values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(keys, children, max_size=6),
    max_leaves=30,
)
axis_value = st.none() | st.floats(-1, 1) | st.floats(allow_nan=True) | st.integers(-2, 2) | json_values
vector_like = st.dictionaries(st.sampled_from(AXES) | keys, axis_value, max_size=8)
regime_like = st.fixed_dictionaries(
    {},
    optional={
        "quadrant": st.sampled_from(["Recovery", "Overheat", "Stagflation", "Reflation", "", None, 0]) | json_values,
        "top_regime": st.sampled_from(["Overheat", "", None]) | json_values,
        "description": st.text(max_size=8) | json_values,
        "scores": st.dictionaries(st.text(max_size=6), st.floats(allow_nan=True)) | json_values,
    },
)
period_keys = st.sampled_from(PERIOD_KEYS) | st.sampled_from(PERIOD_KEYS) | st.text(max_size=3)
members = {
    "vectors": st.dictionaries(period_keys, vector_like | json_values, max_size=4) | json_values,
    "regimes": st.dictionaries(period_keys, regime_like | json_values, max_size=4) | json_values,
    "not_computed": st.lists(period_keys, max_size=3) | json_values,
    "deltas": st.dictionaries(period_keys, vector_like, max_size=3) | json_values,
    "stability": st.none() | st.floats(0, 1) | json_values,
    "alerts": st.lists(st.dictionaries(st.sampled_from(["level", "message"]), st.text(max_size=8)), max_size=2)
    | json_values,
    "meta": json_values,
}
any_response = st.fixed_dictionaries({}, optional=members)


@st.composite
def responses(draw):
    """A response whose vectors are well formed and whose regimes mostly
    name the same periods, with the other members drawn freely."""
    d = draw(any_response)
    vectors = draw(st.dictionaries(period_keys, vector_like, min_size=1, max_size=4))
    d["vectors"] = vectors
    if draw(st.integers(0, 3)):
        regime_keys = st.sampled_from(sorted(vectors)) | period_keys
        regime_values = st.one_of(regime_like, regime_like, json_values)
        d["regimes"] = draw(st.dictionaries(regime_keys, regime_values, max_size=5))
    return d


# Whole responses are drawn most often: they reach the most rules.
inputs = st.one_of(responses(), responses(), any_response, vector_like, regime_like, json_values)


CASES = (
    (MacroVector.from_dict, reference.MacroVector.from_dict),
    (RegimeAnalysis.from_dict, reference.RegimeAnalysis.from_dict),
    (AnalyticsResult.from_dict, reference.AnalyticsResult.from_dict),
)


NAN = math.nan


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(inputs)
@example({"vectors": {"A": {"growth": NAN}}, "regimes": {"A": {"quadrant": NAN, "scores": {"x": NAN}}}})
@example({"vectors": {"A": {}, "B": None}, "regimes": {"A": None}})
@example({"vectors": {"A": {}}, "regimes": None})
@example({"quadrant": "", "top_regime": None, "stability": NAN})
# Boundary values, run every time: empty and non-BMP text, True, the 64-bit
# bounds and ints beyond them, and each of them where no dict is due.
@example({"vectors": {"": {"growth": ""}}, "regimes": {"": {"quadrant": "", "top_regime": "", "description": ""}}, "": ""})
@example({"vectors": {"\U0001F600": {"growth": "\U0001F600"}}, "regimes": {"\U0001F600": {"quadrant": "\U0001F600", "scores": {"\U0001F600": 1.0}}}})
@example({"vectors": {"A": {"growth": True}}, "regimes": {"A": {"quadrant": True, "scores": True}}, "stability": True, "alerts": True})
@example({"vectors": {"A": dict(zip(AXES, (2**63 - 1, -(2**63), 2**64, -(2**64) - 1, 10**100, True)))}, "stability": -(2**63)})
@example("")
@example("\U0001F600")
@example(True)
@example(2**64)
@example(NAN)
def test_constructors_build_what_the_reference_builds(d):
    before_shape = snapshot(d)
    input_ids = reachable_ids(d)
    # A collection of unrelated garbage could drop references to strings that
    # the input shares with hypothesis; only the constructors may run here.
    gc.disable()
    try:
        before_counts = refcounts(d)
        for constructor, stated in CASES:
            expected = outcome(stated, d)
            actual = outcome(constructor, d)
            if expected[0] == "raised":
                assert actual[0] == "raised", (constructor, actual)
                assert actual[1:] == expected[1:]
            else:
                assert actual[0] == "ok", (constructor, actual)
                assert_same(actual[1], expected[1], input_ids)
            del expected, actual
            assert snapshot(d) == before_shape
        assert refcounts(d) == before_counts
    finally:
        gc.enable()

