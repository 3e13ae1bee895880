"""Benchmark of the record constructors of veltrane._models.

Run from the repository root with the compiled package importable:

    PYTHONPATH=build/dev/pkg python3.12 bench/bench_models.py

Every case times three contenders in the same run, interleaved, and keeps
the best of several repeats:

* veltrane: the compiled from_dict;
* baseline: the pure-Python records of bench.baseline.models;
* floor:    the compiled module's dataclass constructors called directly with
            values extracted beforehand, i.e. what is left once reading the
            mapping costs nothing.

Figures are ns per from_dict call. Targets are reported, never enforced.
"""

import gc
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench.baseline import models as baseline  # noqa: E402
from veltrane import _models as veltrane  # noqa: E402

AXES = ("growth", "inflation", "liquidity", "labor", "risk", "external")
QUADRANTS = {
    "Recovery": "Growth is picking up while inflation stays contained.",
    "Overheat": "Growth is strong and inflation is rising above comfort.",
    "Stagflation": "Growth is weak while inflation keeps rising.",
    "Reflation": "Growth is weak and inflation is subdued; policy is leaning on demand.",
}
MIN_SPEED_UP = 1.5  # baseline / veltrane
MAX_OVER_FLOOR = 1.25  # veltrane / floor
REPEATS = 7


# --- data --------------------------------------------------------------------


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
    return {
        "vectors": vectors,
        "regimes": {label: make_regime(rng) for label in labels},
        "not_computed": [f"XX-2031-Q{q}" for q in range(1, 4)],
        "deltas": deltas,
        "stability": 0.6667 if periods >= 3 else None,
        "alerts": [{"level": "info", "message": "Not computed yet: XX-2031-Q1, XX-2031-Q2, XX-2031-Q3"}],
    }


# --- contenders ----------------------------------------------------------------


def loop_from_dict(cls, objects):
    from_dict = cls.from_dict

    def run():
        for d in objects:
            from_dict(d)

    return run


def floor_vectors(objects):
    cls = veltrane.MacroVector
    rows = [tuple(d.get(axis) for axis in AXES) for d in objects]

    def run():
        for g, i, li, la, r, e in rows:
            cls(growth=g, inflation=i, liquidity=li, labor=la, risk=r, external=e)

    return run


def floor_regimes(objects):
    cls = veltrane.RegimeAnalysis
    rows = [(d["quadrant"], d["description"], d["scores"]) for d in objects]

    def run():
        for q, desc, scores in rows:
            cls(quadrant=q, description=desc, scores=scores)

    return run


def call_analytics(cls, d):
    from_dict = cls.from_dict
    return lambda: from_dict(d)


def floor_analytics(d):
    m = veltrane
    result, period, vector, regime = m.AnalyticsResult, m.PeriodAnalysis, m.MacroVector, m.RegimeAnalysis
    rows = [
        (key, tuple(v.get(axis) for axis in AXES), (r["quadrant"], r["description"], r["scores"]))
        for (key, v), r in zip(d["vectors"].items(), d["regimes"].values())
    ]
    not_computed, deltas, stability, alerts = d["not_computed"], d["deltas"], d["stability"], d["alerts"]

    def run():
        periods = {}
        for key, (g, i, li, la, r, e), (q, desc, scores) in rows:
            periods[key] = period(
                period_id=key,
                vector=vector(growth=g, inflation=i, liquidity=li, labor=la, risk=r, external=e),
                regime=regime(quadrant=q, description=desc, scores=scores),
            )
        return result(periods=periods, not_computed=not_computed, deltas=deltas, stability=stability,
                      alerts=alerts, raw=d)

    return run


# --- timing ----------------------------------------------------------------------


def sample(run, calls_per_run, runs):
    """ns per call of one timed sample of `runs` runs; garbage collection is
    kept out of the timed region, as timeit does."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        for _ in range(runs):
            run()
        elapsed = time.perf_counter_ns() - start
    finally:
        gc.enable()
    return elapsed / (runs * calls_per_run)


def best_of(contenders, calls_per_run, runs):
    """Interleaves the contenders (rotating who goes first) and keeps each one's best sample."""
    best = dict.fromkeys(contenders, float("inf"))
    names = list(contenders)
    for repeat in range(REPEATS):
        order = names[repeat % len(names):] + names[:repeat % len(names)]
        for name in order:
            best[name] = min(best[name], sample(contenders[name], calls_per_run, runs))
    return best


def check_same_results(d, kind):
    """Guards the comparison: both implementations build equal records."""
    ours = getattr(veltrane, kind).from_dict(d)
    theirs = getattr(baseline, kind).from_dict(d)
    if kind == "AnalyticsResult":
        assert list(ours.periods) == list(theirs.periods)
        for key, period in ours.periods.items():
            other = theirs.periods[key]
            assert repr(period) == repr(other), key
    else:
        assert repr(ours) == repr(theirs)


def main():
    rng = random.Random(20240602)
    cases = []

    for name, make, floor in (("MacroVector", make_vector, floor_vectors),
                              ("RegimeAnalysis", make_regime, floor_regimes)):
        objects = [make(rng) for _ in range(1000)]
        check_same_results(objects[0], name)
        cases.append((f"{name}.from_dict x1000", {
            "veltrane": loop_from_dict(getattr(veltrane, name), objects),
            "baseline": loop_from_dict(getattr(baseline, name), objects),
            "floor": floor(objects),
        }, len(objects), 40))

    for periods, runs in ((10, 4000), (1_000, 40), (100_000, 1)):
        d = make_response(rng, periods)
        check_same_results(d, "AnalyticsResult")
        cases.append((f"AnalyticsResult.from_dict {periods:,} periods", {
            "veltrane": call_analytics(veltrane.AnalyticsResult, d),
            "baseline": call_analytics(baseline.AnalyticsResult, d),
            "floor": floor_analytics(d),
        }, 1, runs))

    header = ("case", "veltrane ns/op", "baseline ns/op", "floor ns/op", "vs baseline", "vs floor")
    rows = []
    for name, contenders, calls_per_run, runs in cases:
        best = best_of(contenders, calls_per_run, runs)
        speed_up = best["baseline"] / best["veltrane"]
        over_floor = best["veltrane"] / best["floor"]
        rows.append((
            name,
            f"{best['veltrane']:,.0f}",
            f"{best['baseline']:,.0f}",
            f"{best['floor']:,.0f}",
            f"{speed_up:.2f}x {'PASS' if speed_up >= MIN_SPEED_UP else 'MISS'}",
            f"{over_floor:.2f}x {'PASS' if over_floor <= MAX_OVER_FLOOR else 'MISS'}",
        ))
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    print(f"Python {sys.version.split()[0]}; best of {REPEATS}; targets: vs baseline >= {MIN_SPEED_UP}x, "
          f"vs floor <= {MAX_OVER_FLOOR}x")
    for row in [header, *rows]:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))


if __name__ == "__main__":
    main()
