"""Property test: the three from_dict constructors against a plain statement
of their rules, over arbitrary JSON-like input."""

import gc
import math
import sys

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from veltrane._models import AnalyticsResult, MacroVector, PeriodAnalysis, RegimeAnalysis

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")
PERIOD_KEYS = ("TR-2024-Q1", "TR-2024-Q2", "A", "")
KEYS = ("vectors", "regimes", *AXES, "quadrant", "top_regime", "description", "scores",
        "not_computed", "deltas", "stability", "alerts", *PERIOD_KEYS)


# --- the rules, stated plainly ---------------------------------------------


class Fresh:
    """Expected: a new empty object of this type, none of the input's."""

    def __init__(self, kind):
        self.kind = kind


def check_exact_dict(d):
    if type(d) is not dict:
        raise TypeError(f"Argument 'd' has incorrect type (expected dict, got {type(d).__name__})")


def expected_vector(d):
    check_exact_dict(d)
    return (MacroVector, tuple(d.get(axis) for axis in AXES))


def expected_regime(d):
    check_exact_dict(d)
    quadrant = d.get("quadrant")
    if not quadrant:
        quadrant = d["top_regime"] if "top_regime" in d else ""
    description = d["description"] if "description" in d else ""
    scores = d["scores"] if "scores" in d else Fresh(dict)
    return (RegimeAnalysis, (quadrant, description, scores))


def items_of(vectors):
    if type(vectors) is dict:
        return list(vectors.items())
    # No other JSON value has an items() method.
    raise AttributeError(f"'{type(vectors).__name__}' object has no attribute 'items'")


def expected_result(d):
    check_exact_dict(d)
    vectors = d["vectors"] if "vectors" in d else {}
    periods = []
    for key, vector_object in items_of(vectors):
        regimes = d["regimes"] if "regimes" in d else {}
        if type(regimes) is not dict:
            raise AttributeError(f"'{type(regimes).__name__}' object has no attribute 'get'")
        regime_object = regimes.get(key, {})
        vector = expected_vector(vector_object)
        regime = expected_regime(regime_object)
        periods.append((key, vector, regime))
    fields = (
        d["not_computed"] if "not_computed" in d else Fresh(list),
        d["deltas"] if "deltas" in d else Fresh(dict),
        d["stability"] if "stability" in d else None,
        d["alerts"] if "alerts" in d else Fresh(list),
        d,
    )
    return (AnalyticsResult, periods, fields)


# --- comparing outcomes -----------------------------------------------------


def outcome(function, d):
    try:
        return ("ok", function(d))
    except Exception as exc:  # the outcome is what is compared
        return ("raised", type(exc), str(exc))


def container_ids(value, found=None):
    found = set() if found is None else found
    if isinstance(value, (dict, list)):
        found.add(id(value))
        for child in value.values() if isinstance(value, dict) else value:
            container_ids(child, found)
    return found


def assert_same(actual, expected, input_ids):
    """Identity for values taken from the input (NaN-safe by construction);
    a new empty object where a default is due."""
    if isinstance(expected, Fresh):
        assert type(actual) is expected.kind and not actual
        assert id(actual) not in input_ids
    else:
        assert actual is expected, (actual, expected)


def assert_record(actual, expected, input_ids):
    cls, values = expected
    assert type(actual) is cls
    names = AXES if cls is MacroVector else ("quadrant", "description", "scores")
    for name, value in zip(names, values):
        assert_same(getattr(actual, name), value, input_ids)


def assert_result(actual, expected, input_ids):
    cls, periods, fields = expected
    assert type(actual) is cls
    assert type(actual.periods) is dict and id(actual.periods) not in input_ids
    assert list(actual.periods) == [key for key, _, _ in periods]
    for (key, vector, regime), (stored_key, period) in zip(periods, actual.periods.items()):
        assert stored_key is key
        assert type(period) is PeriodAnalysis and period.period_id is key
        assert_record(period.vector, vector, input_ids)
        assert_record(period.regime, regime, input_ids)
    names = ("not_computed", "deltas", "stability", "alerts", "raw")
    for name, value in zip(names, fields):
        assert_same(getattr(actual, name), value, input_ids)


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
    (MacroVector.from_dict, expected_vector, assert_record),
    (RegimeAnalysis.from_dict, expected_regime, assert_record),
    (AnalyticsResult.from_dict, expected_result, assert_result),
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
def test_constructors_follow_the_rules(d):
    before_shape = snapshot(d)
    input_ids = container_ids(d)
    # A collection of unrelated garbage could drop references to strings that
    # the input shares with hypothesis; only the constructors may run here.
    gc.disable()
    try:
        before_counts = refcounts(d)
        for constructor, rules, compare in CASES:
            expected = outcome(rules, d)
            actual = outcome(constructor, d)
            if expected[0] == "raised":
                assert actual[0] == "raised", (constructor, actual)
                assert actual[1:] == expected[1:]
            else:
                assert actual[0] == "ok", (constructor, actual)
                compare(actual[1], expected[1], input_ids)
            del expected, actual
            assert snapshot(d) == before_shape
        assert refcounts(d) == before_counts
    finally:
        gc.enable()

