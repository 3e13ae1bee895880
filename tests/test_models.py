"""The records of veltrane._models: their from_dict constructors and the
dataclass machinery they are made of, as callers see them."""

import collections
import copy
import dataclasses
import json
import re
import typing

import pytest

from helpers import PairsOf, assert_no_note, assert_subclass_note, run_python
from veltrane import _models
from veltrane._models import AnalyticsResult, MacroVector, PeriodAnalysis, RegimeAnalysis

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")
CONSTRUCTORS = (MacroVector, RegimeAnalysis, AnalyticsResult)


def vector_object(seed=0.0, missing=()):
    return {axis: None if axis in missing else round(seed + i / 10, 2) for i, axis in enumerate(AXES)}


def regime_object(quadrant="Recovery"):
    return {
        "quadrant": quadrant,
        "description": f"{quadrant}: growth and inflation as classified",
        "scores": {"Recovery": 0.4, "Overheat": 0.3, "Stagflation": 0.1, "Reflation": 0.2},
    }


def response():
    return {
        "vectors": {"Q1": vector_object(0.1), "Q2": vector_object(-0.3, missing=("risk",)), "Q3": vector_object(0.5)},
        "regimes": {"Q1": regime_object("Recovery"), "Q2": regime_object("Reflation"), "Q3": regime_object("Overheat")},
        "not_computed": ["Q4"],
        "deltas": {"Q2": dict.fromkeys(AXES, -0.4), "Q3": dict.fromkeys(AXES, 0.4)},
        "stability": 0.3333,
        "alerts": [{"level": "warning", "message": "Regime changed from Recovery (Q1) to Reflation (Q2)"}],
        "meta": {"source": "batch"},
    }


def vector_fields(record):
    return tuple(getattr(record, axis) for axis in AXES)


def traceback_names(exc):
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


class RecordingRegimes:
    """A non-dict regimes object that logs every get()."""

    def __init__(self, entries):
        self.entries = entries
        self.calls = []

    def get(self, key, default):
        self.calls.append((key, default))
        return self.entries.get(key, default)


class MacroVectorFromDict:
    """Stands in for the module's MacroVector name, logging what it is given."""

    seen = []

    @classmethod
    def from_dict(cls, d):
        cls.seen.append(d)
        return ("vector", d)


# --- MacroVector.from_dict -------------------------------------------------


class TestMacroVectorFromDict:
    @pytest.mark.parametrize(
        "d, expected",
        [
            ({}, (None,) * 6),
            (vector_object(), (0.0, 0.1, 0.2, 0.3, 0.4, 0.5)),
            ({"growth": 1, "risk": None, "gdp": 3.0}, (1, None, None, None, None, None)),
            ({"inflation": 7.5, "labor": -42, "external": "n/a"}, (None, 7.5, None, -42, None, "n/a")),
            ({"growth": True, "liquidity": [0.1], "risk": {"x": 1}}, (True, None, [0.1], None, {"x": 1}, None)),
        ],
        ids=["empty", "full", "int-null-extra", "out-of-range-and-text", "other-types"],
    )
    def test_axes_are_taken_unchanged_and_absent_ones_are_none(self, d, expected):
        record = MacroVector.from_dict(d)
        assert type(record) is MacroVector
        assert vector_fields(record) == expected
        for axis, value in zip(AXES, vector_fields(record)):
            if axis in d:
                assert value is d[axis]
        assert type(record.growth) is type(expected[0])

    def test_d_by_keyword(self):
        assert MacroVector.from_dict(d={"growth": 0.5}) == MacroVector(0.5, None, None, None, None, None)

    def test_calls_the_class_with_the_six_axes_by_keyword(self):
        calls = []

        class Recorded(MacroVector):
            def __init__(self, *args, **kwargs):
                calls.append((args, kwargs))
                super().__init__(*args, **kwargs)

        record = Recorded.from_dict({"growth": 1.0, "external": -1.0, "other": 0})
        assert calls == [((), {"growth": 1.0, "inflation": None, "liquidity": None, "labor": None, "risk": None,
                               "external": -1.0})]
        assert list(calls[0][1]) == list(AXES)
        assert type(record) is Recorded


# --- RegimeAnalysis.from_dict ----------------------------------------------


class TestRegimeAnalysisFromDict:
    @pytest.mark.parametrize(
        "d, quadrant",
        [
            ({"quadrant": "Recovery", "top_regime": "Overheat"}, "Recovery"),
            ({"quadrant": "", "top_regime": "Overheat"}, "Overheat"),
            ({"quadrant": None, "top_regime": "Overheat"}, "Overheat"),
            ({"top_regime": "Overheat"}, "Overheat"),
            ({"quadrant": 0, "top_regime": "Stagflation"}, "Stagflation"),
            ({"quadrant": [], "top_regime": 0}, 0),
            ({"top_regime": None}, None),
            ({"top_regime": ""}, ""),
            ({"quadrant": ""}, ""),
            ({"quadrant": None}, ""),
            ({}, ""),
            ({"quadrant": "Anything"}, "Anything"),
            ({"quadrant": 1}, 1),
        ],
    )
    def test_quadrant_prefers_a_true_quadrant_then_top_regime_unchanged(self, d, quadrant):
        record = RegimeAnalysis.from_dict(d)
        assert record.quadrant == quadrant
        assert type(record.quadrant) is type(quadrant)

    def test_description_and_scores(self):
        d = regime_object("Overheat")
        record = RegimeAnalysis.from_dict(d)
        assert type(record) is RegimeAnalysis
        assert record.description is d["description"]
        assert record.scores is d["scores"]
        d["scores"]["Recovery"] = 1.0
        assert record.scores["Recovery"] == 1.0

    @pytest.mark.parametrize("value", [None, [], "text", 0], ids=repr)
    def test_description_and_scores_are_not_converted(self, value):
        record = RegimeAnalysis.from_dict({"description": value, "scores": value})
        assert record.description is value
        assert record.scores is value

    def test_absent_keys_give_empty_texts_and_a_new_mapping_per_call(self):
        first, second = RegimeAnalysis.from_dict({}), RegimeAnalysis.from_dict({})
        assert (first.quadrant, first.description, first.scores) == ("", "", {})
        assert type(first.scores) is dict
        assert first.scores is not second.scores

    def test_calls_the_class_with_three_keywords(self):
        calls = []

        class Recorded(RegimeAnalysis):
            def __init__(self, *args, **kwargs):
                calls.append((args, kwargs))
                super().__init__(*args, **kwargs)

        scores = {"Recovery": 1.0}
        Recorded.from_dict({"top_regime": "Overheat", "scores": scores})
        assert calls == [((), {"quadrant": "Overheat", "description": "", "scores": scores})]
        assert list(calls[0][1]) == ["quadrant", "description", "scores"]


# --- AnalyticsResult.from_dict ---------------------------------------------


class TestAnalyticsResultFromDict:
    def test_realistic_response(self):
        d = response()
        result = AnalyticsResult.from_dict(d)
        assert type(result) is AnalyticsResult
        assert list(result.periods) == ["Q1", "Q2", "Q3"]
        for key, period in result.periods.items():
            assert type(period) is PeriodAnalysis
            assert period.period_id is key
            assert type(period.vector) is MacroVector and type(period.regime) is RegimeAnalysis
            assert vector_fields(period.vector) == tuple(d["vectors"][key][axis] for axis in AXES)
            assert period.regime.quadrant is d["regimes"][key]["quadrant"]
            assert period.regime.description is d["regimes"][key]["description"]
            assert period.regime.scores is d["regimes"][key]["scores"]
        assert result.periods["Q2"].vector.risk is None
        assert result.not_computed is d["not_computed"]
        assert result.deltas is d["deltas"]
        assert result.stability == 0.3333
        assert result.alerts is d["alerts"]
        assert result.raw is d

    def test_period_keys_are_the_very_keys_of_the_vectors_object(self):
        key = "".join(["T", "R-2024-Q2"])  # not interned: identity shows it is the same object
        result = AnalyticsResult.from_dict({"vectors": {key: {}}})
        (stored,) = result.periods
        assert stored is key
        assert result.periods[key].period_id is key

    def test_empty_response_gets_new_defaults_per_call(self):
        d = {}
        first, second = AnalyticsResult.from_dict(d), AnalyticsResult.from_dict(d)
        assert first.stability is None and first.raw is d
        for name, kind in (("periods", dict), ("not_computed", list), ("deltas", dict), ("alerts", list)):
            value = getattr(first, name)
            assert type(value) is kind and not value, name
            assert value is not getattr(second, name), name
        assert d == {}

    def test_period_without_a_regime_gets_the_regime_of_an_empty_object(self):
        d = {
            "vectors": {"A": vector_object(), "B": {}, "C": {}},
            "regimes": {"A": regime_object(), "Z": regime_object()},
        }
        result = AnalyticsResult.from_dict(d)
        assert list(result.periods) == ["A", "B", "C"]
        for key in ("B", "C"):
            assert result.periods[key].regime == RegimeAnalysis("", "", {})
        assert result.periods["B"].regime.scores is not result.periods["C"].regime.scores
        assert vector_fields(result.periods["B"].vector) == (None,) * 6
        assert "Z" in result.raw["regimes"]

    @pytest.mark.parametrize("vectors", [{}, "absent", PairsOf()], ids=["empty", "absent", "empty-items"])
    @pytest.mark.parametrize("regimes", [None, [], object()], ids=["null", "list", "object"])
    def test_regimes_are_not_read_without_vectors(self, vectors, regimes):
        d = {"regimes": regimes}
        if vectors != "absent":
            d["vectors"] = vectors
        assert AnalyticsResult.from_dict(d).periods == {}

    @pytest.mark.parametrize(
        "key, value",
        [("not_computed", None), ("deltas", None), ("alerts", None), ("stability", 0), ("stability", None),
         ("stability", "high"), ("not_computed", "Q4"), ("deltas", []), ("alerts", {})],
    )
    def test_present_values_are_stored_unchanged(self, key, value):
        d = {key: value}
        assert getattr(AnalyticsResult.from_dict(d), key) is value

    def test_shared_values_are_the_input_objects(self):
        d = response()
        result = AnalyticsResult.from_dict(d)
        result.not_computed.append("Q9")
        result.deltas["Q9"] = {}
        result.alerts.clear()
        assert d["not_computed"][-1] == "Q9" and "Q9" in d["deltas"] and d["alerts"] == []

    def test_non_dict_vectors_are_walked_through_items(self):
        vec_a, vec_b = vector_object(0.2), vector_object(-0.2)
        elements = (("A", vec_a), ["B", vec_b], iter(("C", {})))
        result = AnalyticsResult.from_dict({"vectors": PairsOf(*elements), "regimes": {"A": regime_object("Overheat")}})
        assert list(result.periods) == ["A", "B", "C"]
        assert vector_fields(result.periods["A"].vector) == tuple(vec_a.values())
        assert result.periods["A"].regime.quadrant == "Overheat"
        assert result.periods["B"].vector.growth is vec_b["growth"]

    def test_dict_subclass_vectors_use_their_own_items(self):
        class Reversed(dict):
            def items(self):
                return reversed(list(super().items()))

        result = AnalyticsResult.from_dict({"vectors": Reversed(A={}, B={}, C={})})
        assert list(result.periods) == ["C", "B", "A"]

    def test_regimes_get_is_called_once_per_entry_with_a_new_default(self):
        regimes = RecordingRegimes({"A": regime_object("Stagflation")})
        result = AnalyticsResult.from_dict({"vectors": {"A": {}, "B": {}, "C": {}}, "regimes": regimes})
        assert [key for key, _ in regimes.calls] == ["A", "B", "C"]
        defaults = [default for _, default in regimes.calls]
        assert defaults == [{}, {}, {}] and len({id(x) for x in defaults}) == 3
        assert result.periods["A"].regime.quadrant == "Stagflation"

    def test_regimes_are_looked_up_afresh_for_every_entry(self):
        later = {"B": regime_object("Reflation")}
        d = {"vectors": {"A": {}, "B": {}}}

        class SwapsRegimes:
            def get(self, key, default):
                d["regimes"] = later
                return default

        d["regimes"] = SwapsRegimes()
        result = AnalyticsResult.from_dict(d)
        assert result.periods["A"].regime.quadrant == ""
        assert result.periods["B"].regime.quadrant == "Reflation"

    @pytest.mark.parametrize("replace", ["same key", "equal key, another object", "deleted"])
    def test_regimes_key_replaced_during_the_walk_is_read_as_the_dict_has_it(self, replace):
        # As decoded JSON has it: keys that are equal to "regimes" but not the name's own object.
        d = json.loads('{"vectors": {"A": {}, "B": {}}, "regimes": {}}')
        later = {"B": regime_object("Reflation")}

        class ReplacesRegimes(dict):
            def get(self, key, default):
                del d["regimes"]
                if replace == "same key":
                    d[kept[0]] = later
                elif replace == "equal key, another object":
                    d["".join(["regi", "mes"])] = later
                return default

        # Only the first case keeps the dict's own key alive past its deletion.
        kept = [key for key in d if key == "regimes"] if replace == "same key" else []
        d["regimes"] = ReplacesRegimes()
        result = AnalyticsResult.from_dict(d)
        assert result.periods["A"].regime.quadrant == ""
        assert result.periods["B"].regime.quadrant == ("" if replace == "deleted" else "Reflation")

    def test_a_failure_ends_the_walk_at_once(self):
        taken = []

        def elements():
            for key, vec in (("A", {}), ("B", None), ("C", {})):
                taken.append(key)
                yield key, vec

        class Walk:
            def items(self):
                return elements()

        with pytest.raises(TypeError):
            AnalyticsResult.from_dict({"vectors": Walk()})
        assert taken == ["A", "B"]


# --- subclasses ------------------------------------------------------------


class TestSubclasses:
    @pytest.mark.parametrize(
        "base, d",
        [(MacroVector, vector_object()), (RegimeAnalysis, regime_object()), (AnalyticsResult, response())],
        ids=lambda x: x.__name__ if isinstance(x, type) else "",
    )
    def test_from_dict_builds_the_subclass(self, base, d):
        sub = type("Sub" + base.__name__, (base,), {})
        record = sub.from_dict(d)
        assert type(record) is sub
        assert dataclasses.astuple(record) == dataclasses.astuple(base.from_dict(d))

    def test_entries_of_a_result_subclass_are_ordinary_records(self):
        class Result(AnalyticsResult):
            pass

        class Vector(MacroVector):
            pass

        result = Result.from_dict(response())
        assert type(result) is Result
        for period in result.periods.values():
            assert type(period) is PeriodAnalysis
            assert type(period.vector) is MacroVector
            assert type(period.regime) is RegimeAnalysis
        assert type(Vector.from_dict({})) is Vector

    @pytest.mark.parametrize("base, d", [(MacroVector, {}), (RegimeAnalysis, {}), (AnalyticsResult, {})],
                             ids=lambda x: x.__name__ if isinstance(x, type) else "")
    def test_failures_of_the_class_call_pass_through(self, base, d):
        class NeedsMore(base):
            def __init__(self, extra, **fields):
                super().__init__(**fields)

        with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument: 'extra'"):
            NeedsMore.from_dict(d)


# --- failures --------------------------------------------------------------


def argument_message(type_name):
    return f"Argument 'd' has incorrect type (expected dict, got {type_name})"


def count_message(given):
    return f"from_dict() takes exactly 2 positional arguments ({given} given)"


class TestCallFailures:
    @pytest.mark.parametrize("cls", CONSTRUCTORS)
    @pytest.mark.parametrize(
        "args, kwargs, text",
        [
            ((), {}, count_message(1)),
            (({}, {}), {}, count_message(3)),
            (({}, {}, {}), {}, count_message(4)),
            (({},), {"d": {}}, "from_dict() got multiple values for keyword argument 'd'"),
            (({},), {"e": {}}, "from_dict() got an unexpected keyword argument 'e'"),
            ((), {"e": {}}, "from_dict() got an unexpected keyword argument 'e'"),
            ((), {"cls": MacroVector, "d": {}}, "from_dict() got multiple values for keyword argument 'cls'"),
            ((None,), {}, argument_message("NoneType")),
            (([],), {}, argument_message("list")),
            ((("growth", 1),), {}, argument_message("tuple")),
            ((dict,), {}, argument_message("type")),
            ((), {"d": None}, argument_message("NoneType")),
        ],
    )
    def test_binding_and_type_failures(self, cls, args, kwargs, text):
        with pytest.raises(TypeError) as info:
            cls.from_dict(*args, **kwargs)
        assert str(info.value) == text
        assert_no_note(info.value)

    @pytest.mark.parametrize("cls", CONSTRUCTORS)
    @pytest.mark.parametrize(
        "subclass, type_name",
        [
            (collections.OrderedDict, "collections.OrderedDict"),
            (collections.defaultdict, "collections.defaultdict"),
            (collections.Counter, "Counter"),
            (type("Payload", (dict,), {}), "Payload"),
        ],
    )
    def test_dict_subclasses_are_refused_with_the_note(self, cls, subclass, type_name):
        with pytest.raises(TypeError) as info:
            cls.from_dict(subclass())
        assert str(info.value) == argument_message(type_name)
        assert_subclass_note(info.value)


class OrderedPayload(collections.OrderedDict):
    pass


def unhashable_key_text(key):
    """The interpreter's own text for `key` stored as a dict key (each
    version words it its own way)."""
    try:
        {}[key] = None
    except TypeError as e:
        return str(e)
    raise AssertionError(f"{key!r} is hashable")


ANALYTICS_FAILURES = [
    # vectors object
    ({"vectors": None}, AttributeError, "'NoneType' object has no attribute 'items'"),
    ({"vectors": []}, AttributeError, "'list' object has no attribute 'items'"),
    ({"vectors": "QQ"}, AttributeError, "'str' object has no attribute 'items'"),
    ({"vectors": 3}, AttributeError, "'int' object has no attribute 'items'"),
    # elements of a non-dict vectors object
    ({"vectors": PairsOf(None)}, TypeError, "'NoneType' object is not iterable"),
    ({"vectors": PairsOf(1)}, TypeError, "'int' object is not iterable"),
    ({"vectors": PairsOf(("A", {}, {}))}, ValueError, "too many values to unpack (expected 2)"),
    ({"vectors": PairsOf(["A", {}, {}, {}])}, ValueError, "too many values to unpack (expected 2)"),
    ({"vectors": PairsOf("ABC")}, ValueError, "too many values to unpack (expected 2)"),
    ({"vectors": PairsOf(("A",))}, ValueError, "need more than 1 value to unpack"),
    ({"vectors": PairsOf("A")}, ValueError, "need more than 1 value to unpack"),
    ({"vectors": PairsOf(())}, ValueError, "need more than 0 values to unpack"),
    ({"vectors": PairsOf(iter([]))}, ValueError, "need more than 0 values to unpack"),
    ({"vectors": PairsOf(("A", {}), ("B",))}, ValueError, "need more than 1 value to unpack"),
    ({"vectors": PairsOf((["A"], {}))}, TypeError, unhashable_key_text(["A"])),
    # vector objects
    ({"vectors": {"A": None}}, TypeError, argument_message("NoneType")),
    ({"vectors": {"A": {}, "B": [0.1] * 6}}, TypeError, argument_message("list")),
    ({"vectors": PairsOf(("A", "growth"))}, TypeError, argument_message("str")),
    # the regimes object and its entries
    ({"vectors": {"A": {}}, "regimes": None}, AttributeError, "'NoneType' object has no attribute 'get'"),
    ({"vectors": {"A": {}}, "regimes": ["A"]}, AttributeError, "'list' object has no attribute 'get'"),
    ({"vectors": {"A": {}}, "regimes": "A"}, AttributeError, "'str' object has no attribute 'get'"),
    ({"vectors": {"A": {}}, "regimes": {"A": None}}, TypeError, argument_message("NoneType")),
    ({"vectors": {"A": {}}, "regimes": {"A": "Recovery"}}, TypeError, argument_message("str")),
    # within one entry: regime lookup, then vector record, then regime record
    ({"vectors": {"A": None}, "regimes": None}, AttributeError, "'NoneType' object has no attribute 'get'"),
    ({"vectors": {"A": []}, "regimes": {"A": None}}, TypeError, argument_message("list")),
    ({"vectors": {"A": {}, "B": None}, "regimes": {"A": None}}, TypeError, argument_message("NoneType")),
]


class TestAnalyticsFailures:
    @pytest.mark.parametrize("d, exc_type, text", ANALYTICS_FAILURES)
    def test_failure_table(self, d, exc_type, text):
        with pytest.raises(exc_type) as info:
            AnalyticsResult.from_dict(d)
        assert type(info.value) is exc_type
        assert str(info.value) == text

    @pytest.mark.parametrize(
        "d, failing",
        [
            ({"vectors": {"A": []}, "regimes": {"A": None}}, "MacroVector.from_dict"),
            ({"vectors": {"A": {}}, "regimes": {"A": None}}, "RegimeAnalysis.from_dict"),
        ],
    )
    def test_the_failing_constructor_shows_in_the_traceback(self, d, failing):
        with pytest.raises(TypeError) as info:
            AnalyticsResult.from_dict(d)
        names = traceback_names(info.value)
        assert "veltrane._models.AnalyticsResult.from_dict" in names
        assert "veltrane._models." + failing in names

    @pytest.mark.parametrize("failing", ["MacroVector", "RegimeAnalysis"])
    def test_a_failure_inside_a_nested_constructor_shows_it_in_the_traceback(self, failing, monkeypatch):
        # Here the nested from_dict fails in its own body (truth test of the
        # quadrant, class call of the vector), not in its argument check; its
        # traceback entry must be there all the same.
        class FailingTruth:
            def __bool__(self):
                raise ZeroDivisionError("truth test")

        def failing_init(self, **fields):
            raise ZeroDivisionError("class call")

        if failing == "MacroVector":
            monkeypatch.setattr(MacroVector, "__init__", failing_init)
            d = {"vectors": {"A": {}}}
        else:
            d = {"vectors": {"A": {}}, "regimes": {"A": {"quadrant": FailingTruth()}}}
        with pytest.raises(ZeroDivisionError) as info:
            AnalyticsResult.from_dict(d)
        names = traceback_names(info.value)
        assert "veltrane._models.AnalyticsResult.from_dict" in names
        assert f"veltrane._models.{failing}.from_dict" in names, names

    @pytest.mark.parametrize(
        "d",
        [
            OrderedPayload(),
            {"vectors": {"A": OrderedPayload()}},
            {"vectors": {"A": {}}, "regimes": {"A": OrderedPayload()}},
        ],
        ids=["response", "vector", "regime"],
    )
    def test_a_refused_dict_subclass_inside_a_response_carries_the_note(self, d):
        with pytest.raises(TypeError) as info:
            AnalyticsResult.from_dict(d)
        assert str(info.value) == argument_message("OrderedPayload")
        assert_subclass_note(info.value)


# --- the vectors dict changing size during the walk ------------------------


def mutating_vector_class(mutate, at):
    """A MacroVector stand-in whose from_dict changes the vectors dict at entry `at`."""

    class Mutating:
        calls = 0

        @classmethod
        def from_dict(cls, d):
            if cls.calls == at:
                mutate(cls.vectors)
            cls.calls += 1
            return MacroVector.from_dict(d)

    return Mutating


@pytest.mark.parametrize("at", [0, 2], ids=["first-entry", "last-entry"])
@pytest.mark.parametrize(
    "mutate, raises",
    [
        (lambda v: v.__setitem__("new", {}), True),
        (lambda v: v.pop("C"), True),
        (lambda v: v.clear(), True),
        (lambda v: (v.__setitem__("new", {}), v.pop("new")), False),
        (lambda v: v.__setitem__("A", None), False),
    ],
    ids=["insert", "delete", "clear", "insert-and-delete", "replace-value"],
)
def test_vectors_changing_size_during_the_walk(monkeypatch, mutate, raises, at):
    vectors = {"A": {}, "B": {}, "C": {}}
    stand_in = mutating_vector_class(mutate, at)
    stand_in.vectors = vectors
    monkeypatch.setattr(_models, "MacroVector", stand_in)
    if raises:
        with pytest.raises(RuntimeError) as info:
            AnalyticsResult.from_dict({"vectors": vectors})
        assert str(info.value) == "dictionary changed size during iteration"
    else:
        result = AnalyticsResult.from_dict({"vectors": vectors})
        assert list(result.periods)[0] == "A"


def python_walk(d, vector_class):
    """The walk over "vectors" as Python writes it."""
    periods = {}
    for key, vector in d.get("vectors", {}).items():
        periods[key] = vector_class.from_dict(vector)
    return periods


WALK_MUTATIONS = {
    "pop-and-re-add": lambda v: v.__setitem__("A", v.pop("A")),
    "pop-other-and-add-new": lambda v: (v.pop("B", None), v.__setitem__("N", {})),
    "pop-self-and-add-new": lambda v: (v.pop(next(iter(v))), v.__setitem__("N", {})),
    "replace-all-keys": lambda v: (v.clear(), v.update(X={}, Y={})),
    "insert": lambda v: v.__setitem__("N", {}),
    "delete": lambda v: v.pop(next(iter(v))),
    "insert-and-delete": lambda v: (v.__setitem__("N", {}), v.pop("N")),
    "replace-value": lambda v: v.__setitem__("B", {"growth": 1}),
}


@pytest.mark.parametrize("every_visit", [False, True], ids=["first-visit", "every-visit"])
@pytest.mark.parametrize("mutate", WALK_MUTATIONS.values(), ids=WALK_MUTATIONS.keys())
def test_vectors_walk_detects_what_dict_iteration_detects(monkeypatch, mutate, every_visit):
    """The same visits, result and RuntimeError text as Python's own
    iteration, for changes of the keys with and without a change of size."""

    def run(walk):
        visits = []

        class Mutating:
            @classmethod
            def from_dict(cls, d):
                visits.append(d)
                if (every_visit and len(visits) < 10) or len(visits) == 1:
                    mutate(vectors)
                return MacroVector.from_dict(d)

        vectors = {"A": {"growth": 0.5}, "B": {}}
        monkeypatch.setattr(_models, "MacroVector", Mutating)
        try:
            outcome = list(walk({"vectors": vectors}, Mutating))
        except Exception as e:
            outcome = (type(e), str(e))
        return visits, outcome

    expected = run(python_walk)
    assert run(lambda d, _: AnalyticsResult.from_dict(d).periods) == expected


# --- names looked up at the moment of use ---------------------------------


@pytest.fixture
def module_namespace_restored():
    """Puts the module namespace back as it was, in its original order (a
    name deleted and set again would otherwise move to the end)."""
    namespace = vars(_models)
    saved = list(namespace.items())
    yield
    namespace.clear()
    namespace.update(saved)


class TestRecordNamesAtRunTime:
    def test_replaced_module_names_are_used(self, monkeypatch):
        built = []

        def period(**fields):
            built.append(fields)
            return ("period", fields["period_id"])

        class Regime:
            @classmethod
            def from_dict(cls, d):
                return ("regime", d)

        MacroVectorFromDict.seen = []
        monkeypatch.setattr(_models, "PeriodAnalysis", period)
        monkeypatch.setattr(_models, "MacroVector", MacroVectorFromDict)
        monkeypatch.setattr(_models, "RegimeAnalysis", Regime)
        d = response()
        result = AnalyticsResult.from_dict(d)
        assert result.periods == {key: ("period", key) for key in d["vectors"]}
        assert [list(fields) for fields in built] == [["period_id", "vector", "regime"]] * 3
        for fields in built:
            key = fields["period_id"]
            assert fields["vector"] == ("vector", d["vectors"][key]) and fields["vector"][1] is d["vectors"][key]
            assert fields["regime"][1] is d["regimes"][key]
        assert MacroVectorFromDict.seen == list(d["vectors"].values())

    def test_replacement_takes_effect_between_calls_and_is_undone(self, monkeypatch):
        d = response()
        before = AnalyticsResult.from_dict(d)
        with monkeypatch.context() as patch:
            patch.setattr(_models, "MacroVector", MacroVectorFromDict)
            assert AnalyticsResult.from_dict(d).periods["Q1"].vector == ("vector", d["vectors"]["Q1"])
        assert AnalyticsResult.from_dict(d) == before

    @pytest.mark.parametrize("name", ["MacroVector", "RegimeAnalysis", "PeriodAnalysis"])
    def test_subclass_bound_to_the_name_is_used(self, monkeypatch, name):
        sub = type("Sub" + name, (getattr(_models, name),), {})
        monkeypatch.setattr(_models, name, sub)
        period = AnalyticsResult.from_dict(response()).periods["Q1"]
        made = {"MacroVector": period.vector, "RegimeAnalysis": period.regime, "PeriodAnalysis": period}[name]
        assert type(made) is sub

    @pytest.mark.parametrize("name", ["MacroVector", "RegimeAnalysis", "PeriodAnalysis"])
    def test_removed_name_raises_name_error(self, module_namespace_restored, name):
        delattr(_models, name)
        with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
            AnalyticsResult.from_dict({"vectors": {"A": {}}})
        assert AnalyticsResult.from_dict({}).periods == {}

    @pytest.mark.parametrize(
        "removed, d, exc_type, text",
        [
            ("PeriodAnalysis", {"vectors": {"A": {}}, "regimes": None}, AttributeError,
             "'NoneType' object has no attribute 'get'"),
            ("PeriodAnalysis", {"vectors": {"A": None}}, NameError, "name 'PeriodAnalysis' is not defined"),
            ("MacroVector", {"vectors": {"A": {}}, "regimes": {"A": None}}, NameError,
             "name 'MacroVector' is not defined"),
            ("RegimeAnalysis", {"vectors": {"A": None}}, TypeError, argument_message("NoneType")),
        ],
    )
    def test_names_are_looked_up_in_step_order(self, module_namespace_restored, removed, d, exc_type, text):
        # regime lookup, PeriodAnalysis, MacroVector and its record, RegimeAnalysis and its record
        delattr(_models, removed)
        with pytest.raises(exc_type) as info:
            AnalyticsResult.from_dict(d)
        assert str(info.value) == text

    @pytest.mark.parametrize("cls", [MacroVector, RegimeAnalysis], ids=lambda c: c.__name__)
    def test_replaced_from_dict_on_the_class_is_used(self, monkeypatch, cls):
        seen = []

        def replacement(klass, d):
            seen.append((klass, d))
            return "replaced"

        monkeypatch.setattr(cls, "from_dict", classmethod(replacement))
        d = response()
        period = AnalyticsResult.from_dict(d).periods["Q1"]
        attribute = "vector" if cls is MacroVector else "regime"
        assert getattr(period, attribute) == "replaced"
        assert len(seen) == 3 and all(klass is cls for klass, _ in seen)
        expected = d["vectors"] if cls is MacroVector else d["regimes"]
        assert all(obj is expected[key] for (_, obj), key in zip(seen, expected))

    def test_from_dict_set_on_a_record_subclass_is_used(self, monkeypatch):
        class Vector(MacroVector):
            @classmethod
            def from_dict(cls, d):
                return "own"

        monkeypatch.setattr(_models, "MacroVector", Vector)
        assert AnalyticsResult.from_dict({"vectors": {"A": {}}}).periods["A"].vector == "own"

    def test_replaced_initialiser_of_a_record_class_is_used(self, monkeypatch):
        original = MacroVector.__init__

        def init(self, **fields):
            original(self, **fields)
            self.tagged = True

        monkeypatch.setattr(MacroVector, "__init__", init)
        assert AnalyticsResult.from_dict({"vectors": {"A": {}}}).periods["A"].vector.tagged


# --- input untouched, memory safety ---------------------------------------


@pytest.mark.parametrize(
    "cls, d",
    [
        (MacroVector, {**vector_object(), "extra": [1, 2]}),
        (RegimeAnalysis, {"top_regime": "Overheat", "quadrant": "", "scores": {"a": [1.0]}}),
        (AnalyticsResult, response()),
        (AnalyticsResult, {"vectors": {"A": {}, "B": {}}, "regimes": {"B": None}}),
        (AnalyticsResult, {"vectors": {"A": {"growth": None}}, "not_computed": None, "alerts": [{}]}),
    ],
)
def test_input_is_never_modified(cls, d):
    snapshot = copy.deepcopy(d)
    try:
        cls.from_dict(d)
    except TypeError:
        pass
    assert d == snapshot


def test_values_stay_alive_when_a_key_lookup_runs_code_that_clears_the_input():
    # A key whose hash collides with an axis name makes the dict run its __eq__
    # during the lookup of that axis; values found before must still be owned.
    code = """
        import weakref
        from veltrane._models import MacroVector

        class Marker:
            pass

        class Collider:
            def __init__(self, d, axis):
                self.d, self.axis = d, axis
            def __hash__(self):
                return hash(self.axis)
            def __eq__(self, other):
                self.d.clear()
                return NotImplemented

        d = {"growth": Marker()}
        alive = weakref.ref(d["growth"])
        d[Collider(d, "inflation")] = 1
        record = MacroVector.from_dict(d)
        print(alive() is not None and record.growth is alive())
    """
    child = run_python(code)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "True"


# --- genuine dataclasses ---------------------------------------------------


RECORD_FIELDS = {
    MacroVector: list(AXES),
    RegimeAnalysis: ["quadrant", "description", "scores"],
    PeriodAnalysis: ["period_id", "vector", "regime"],
    AnalyticsResult: ["periods", "not_computed", "deltas", "stability", "alerts", "raw"],
}


class TestDataclasses:
    @pytest.mark.parametrize("cls", RECORD_FIELDS, ids=lambda c: c.__name__)
    def test_unhashable_by_default_and_without_slots(self, cls):
        assert cls.__hash__ is None
        assert "__slots__" not in vars(cls)

    def test_default_scores_are_a_new_mapping_per_record(self):
        first, second = RegimeAnalysis("Recovery", "text"), RegimeAnalysis(quadrant="Recovery", description="text")
        assert first.scores == {} and first.scores is not second.scores

    @pytest.mark.parametrize("cls", RECORD_FIELDS, ids=lambda c: c.__name__)
    def test_required_fields(self, cls):
        with pytest.raises(TypeError, match=r"__init__\(\) missing \d required positional argument"):
            cls()

    def test_initialiser_stores_anything_unchecked(self):
        record = PeriodAnalysis(period_id=7, vector="v", regime=None)
        assert (record.period_id, record.vector, record.regime) == (7, "v", None)
        vector = MacroVector("a", 2, None, [], {}, 9.5)
        vector.growth = "changed"
        vector.extra = 1
        assert vector.growth == "changed" and vector.extra == 1

    def test_repr(self):
        regime = RegimeAnalysis("Overheat", "hot", {"Overheat": 0.5})
        period = PeriodAnalysis("TR-2024-Q2", MacroVector(0.5, -0.25, None, 1, None, 0.0), regime)
        assert repr(period) == (
            "PeriodAnalysis(period_id='TR-2024-Q2', vector=MacroVector(growth=0.5, inflation=-0.25, "
            "liquidity=None, labor=1, risk=None, external=0.0), regime=RegimeAnalysis(quadrant='Overheat', "
            "description='hot', scores={'Overheat': 0.5}))"
        )
        result = AnalyticsResult({}, [], {}, None, [], {})
        assert repr(result) == (
            "AnalyticsResult(periods={}, not_computed=[], deltas={}, stability=None, alerts=[], raw={})"
        )

    def test_equality_holds_only_within_the_same_class(self):
        fields = (0.1, 0.2, None, None, -0.5, 1)
        assert MacroVector(*fields) == MacroVector(*fields)
        assert MacroVector(*fields) != MacroVector(*fields[:-1], 2)
        assert MacroVector(*fields) != fields
        assert MacroVector(*fields) != type("Sub", (MacroVector,), {})(*fields)
        assert MacroVector("a", "b", "c", None, None, None) != PeriodAnalysis("a", "b", "c")
        assert MacroVector.from_dict({}) == MacroVector(*(None,) * 6)

    @pytest.mark.parametrize(
        "record",
        [MacroVector(*(None,) * 6), RegimeAnalysis("", ""), PeriodAnalysis("", None, None), AnalyticsResult.from_dict({})],
        ids=lambda r: type(r).__name__,
    )
    def test_unhashable_and_unordered(self, record):
        with pytest.raises(TypeError, match=f"unhashable type: '{type(record).__name__}'"):
            hash(record)
        with pytest.raises(TypeError):
            record < record  # noqa: B015

    def test_asdict_and_replace(self):
        d = response()
        result = AnalyticsResult.from_dict(d)
        as_dict = dataclasses.asdict(result)
        assert as_dict["periods"]["Q1"] == {
            "period_id": "Q1",
            "vector": d["vectors"]["Q1"],
            "regime": {"quadrant": "Recovery", "description": d["regimes"]["Q1"]["description"],
                       "scores": d["regimes"]["Q1"]["scores"]},
        }
        assert as_dict["raw"] == d and as_dict["raw"] is not d
        vector = result.periods["Q1"].vector
        changed = dataclasses.replace(vector, risk=None)
        assert type(changed) is MacroVector and changed.risk is None and changed.growth == vector.growth
        assert vector.risk is not None

    def test_match_with_positional_patterns(self):
        result = AnalyticsResult.from_dict(
            {"vectors": {"A": {"growth": 0.4, "inflation": -0.1}}, "regimes": {"A": {"quadrant": "Recovery"}}})
        match result:
            case AnalyticsResult({"A": PeriodAnalysis(key, MacroVector(g, i, None, None, None, None),
                                                      RegimeAnalysis(q, "", {}))}, [], {}, None, [], raw):
                assert (key, g, i, q) == ("A", 0.4, -0.1, "Recovery")
                assert raw is result.raw
            case _:
                pytest.fail("positional pattern did not match")

    @pytest.mark.parametrize(
        "cls, hints",
        [
            (MacroVector, dict.fromkeys(AXES, typing.Optional[float])),
            (RegimeAnalysis, {"quadrant": str, "description": str, "scores": typing.Dict[str, float]}),
            (PeriodAnalysis, {"period_id": str, "vector": MacroVector, "regime": RegimeAnalysis}),
            (AnalyticsResult, {
                "periods": typing.Dict[str, PeriodAnalysis],
                "not_computed": typing.List[str],
                "deltas": typing.Dict[str, typing.Dict[str, typing.Optional[float]]],
                "stability": typing.Optional[float],
                "alerts": typing.List[typing.Dict[str, str]],
                "raw": typing.Dict[str, typing.Any],
            }),
        ],
        ids=lambda x: getattr(x, "__name__", ""),
    )
    def test_type_hints_resolve_against_the_module(self, cls, hints):
        assert typing.get_type_hints(cls) == hints


# --- class and module namespaces ------------------------------------------


class TestNamespaces:
    @pytest.mark.parametrize("cls", CONSTRUCTORS, ids=lambda c: c.__name__)
    def test_from_dict_binds_its_class(self, cls):
        function = vars(cls)["from_dict"].__func__
        bound = cls.from_dict
        assert bound.__self__ is cls and bound.__func__ is function

    def test_period_analysis_has_no_from_dict(self):
        assert not hasattr(PeriodAnalysis, "from_dict")

    def test_module_namespace_in_order(self):
        public = [name for name in vars(_models) if not name.startswith("__")]
        assert public == ["dataclass", "field", "Dict", "List", "Optional", "Any",
                          "MacroVector", "RegimeAnalysis", "PeriodAnalysis", "AnalyticsResult"]
        assert _models.dataclass is dataclasses.dataclass and _models.field is dataclasses.field
        assert (_models.Dict, _models.List, _models.Optional, _models.Any) == (
            typing.Dict, typing.List, typing.Optional, typing.Any)


@pytest.mark.parametrize("record", ["MacroVector", "RegimeAnalysis", "AnalyticsResult"])
@pytest.mark.parametrize("cls", [object, int, dict, type("Plain", (), {})])
def test_from_dict_called_on_any_class_acts_as_calling_it(record, cls):
    # The function under the class method builds with whatever class it is
    # given, built-in types included, exactly as calling that class does.
    function = getattr(_models, record).from_dict.__func__
    fields = [f.name for f in dataclasses.fields(getattr(_models, record))]
    try:
        expected = cls(**dict.fromkeys(fields))
    except TypeError as error:
        with pytest.raises(TypeError, match=re.escape(str(error))):
            function(cls, {})
    else:
        assert type(function(cls, {})) is type(expected)
