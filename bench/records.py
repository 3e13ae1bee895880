"""The records side of the benchmark: response data, msgspec mirrors of the
records, and the statements that build records from decoded dicts.

Every input goes through json.loads, as a response body does: a dict built
in Python directly has a different key table and string objects, and would
measure something no caller ever hands to from_dict.

The msgspec Structs mirror the records field for field with `Any` fields, so
that msgspec.convert, like from_dict, reads the members and creates the
instances without validating or copying anything: the same work, done by
the fastest record library a user would pick instead. An analytics response
becomes one Struct holding a dict of vector Structs and a dict of regime
Structs (what msgspec.convert builds from the body as it stands); joining
them into period records, as AnalyticsResult.from_dict does, is work that
msgspec is spared.
"""

from __future__ import annotations

import json
import random
from typing import Any

import msgspec

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")
QUADRANTS = {
    "Recovery": "Growth is picking up while inflation stays contained.",
    "Overheat": "Growth is strong and inflation is rising above comfort.",
    "Stagflation": "Growth is weak while inflation keeps rising.",
    "Reflation": "Growth is weak and inflation is subdued; policy is leaning on demand.",
}
SEED = 20240602
BATCH = 1_000  # dicts per timed run of the single-record rows


# --- data --------------------------------------------------------------------


def decoded(value):
    """`value` as json.loads hands it back from a response body."""
    return json.loads(json.dumps(value))


def make_vector(rng):
    # About one axis in twenty has no coverage, as in the service's data.
    return {axis: None if rng.random() < 0.05 else round(rng.uniform(-1, 1), 4) for axis in AXES}


def make_regime(rng):
    quadrant = rng.choice(list(QUADRANTS))
    weights = [rng.random() for _ in QUADRANTS]
    total = sum(weights)
    return {
        "quadrant": quadrant,
        "description": QUADRANTS[quadrant],
        "scores": {name: round(w / total, 4) for name, w in zip(QUADRANTS, weights)},
    }


def make_response(rng, periods):
    countries = ("TR", "US", "DE", "JP", "ZA", "BR")
    labels = [f"{countries[i % 6]}-{2000 + i // 4 % 26}-Q{i % 4 + 1}-{i}" for i in range(periods)]
    vectors = {label: make_vector(rng) for label in labels}
    reference = vectors[labels[0]]
    deltas = {
        label: {axis: None if v[axis] is None or reference[axis] is None else round(v[axis] - reference[axis], 4)
                for axis in AXES}
        for label, v in list(vectors.items())[1:50]
    }
    return decoded({
        "vectors": vectors,
        "regimes": {label: make_regime(rng) for label in labels},
        "not_computed": [f"XX-2031-Q{q}" for q in range(1, 4)],
        "deltas": deltas,
        "stability": 0.6667 if periods >= 3 else None,
        "alerts": [{"level": "info", "message": "Not computed yet: XX-2031-Q1, XX-2031-Q2, XX-2031-Q3"}],
    })


def vector_dicts(count: int = BATCH) -> list[dict]:
    rng = random.Random(SEED)
    return decoded([make_vector(rng) for _ in range(count)])


def regime_dicts(count: int = BATCH) -> list[dict]:
    rng = random.Random(SEED + 1)
    return decoded([make_regime(rng) for _ in range(count)])


def analytics_response(periods: int) -> dict:
    return make_response(random.Random(SEED + periods), periods)


def analytics_selectors(response: dict) -> dict:
    """The `periods` argument of client.analytics that asks for `response`'s periods."""
    selectors = {}
    for label in response["vectors"]:
        country, year, quarter, _ = label.split("-")
        selectors[label] = {"country": country, "year": year, "quarter": quarter}
    return selectors


# --- msgspec mirrors -------------------------------------------------------------


class VectorStruct(msgspec.Struct):
    growth: Any = None
    inflation: Any = None
    liquidity: Any = None
    labor: Any = None
    risk: Any = None
    external: Any = None


class RegimeStruct(msgspec.Struct):
    quadrant: Any = ""
    description: Any = ""
    scores: Any = {}


class AnalyticsStruct(msgspec.Struct):
    vectors: dict[str, VectorStruct] = {}
    regimes: dict[str, RegimeStruct] = {}
    not_computed: Any = []
    deltas: Any = {}
    stability: Any = None
    alerts: Any = []


# --- contenders -------------------------------------------------------------------
#
# Each contender is a timeit statement over `objects` (the single-record rows:
# one timed run builds BATCH records) or `d` (one analytics response), with
# the names it uses in the namespace that `namespace()` returns. Every
# callable is bound to a name beforehand, so that no contender pays for a
# lookup the others are spared.

VECTOR_STATEMENTS = {
    "veltrane": "for o in objects: velt(o)",
    "baseline": "for o in objects: base(o)",
    "msgspec": "for o in objects: convert(o, VectorStruct)",
    "floor": "for o in objects: floor_vector(o)",
}

REGIME_STATEMENTS = {
    "veltrane": "for o in objects: velt(o)",
    "baseline": "for o in objects: base(o)",
    "msgspec": "for o in objects: convert(o, RegimeStruct)",
    "floor": "for o in objects: floor_regime(o)",
}

ANALYTICS_STATEMENTS = {
    "veltrane": "velt(d)",
    "baseline": "base(d)",
    "msgspec": "convert(d, AnalyticsStruct)",
    "floor": "floor_result(d)",
}


def namespace(velt_class, base_class, floor, **data) -> dict:
    return {"velt": velt_class.from_dict, "base": base_class.from_dict, "convert": msgspec.convert,
            "VectorStruct": VectorStruct, "RegimeStruct": RegimeStruct, "AnalyticsStruct": AnalyticsStruct,
            "floor": floor, "floor_vector": floor.macro_vector, "floor_regime": floor.regime_analysis,
            "floor_result": floor.analytics_result, **data}


def same_vector(record, struct) -> bool:
    return all(getattr(record, axis) == getattr(struct, axis) for axis in AXES)


def same_regime(record, struct) -> bool:
    return (record.quadrant, record.description, record.scores) == (struct.quadrant, struct.description,
                                                                     struct.scores)


def same_analytics(result, struct) -> bool:
    periods = result.periods
    return (list(periods) == list(struct.vectors) == list(struct.regimes)
            and all(same_vector(periods[k].vector, struct.vectors[k]) for k in periods)
            and all(same_regime(periods[k].regime, struct.regimes[k]) for k in periods)
            and (result.not_computed, result.deltas, result.stability, result.alerts)
            == (struct.not_computed, struct.deltas, struct.stability, struct.alerts))
