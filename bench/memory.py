"""Resident-set soak of veltrane's hot paths: no call may leave memory behind.

    PYTHONPATH=/tmp/build-perf/pkg python3.12 bench/memory.py [--calls N] [--json]

Each path runs a warm-up (caches, free lists and lazily made objects settle),
then `calls` more calls; the growth over those is reported three ways:

* resident set (from /proc/self/statm), in KiB;
* blocks held by the interpreter's allocator (sys.getallocatedblocks), which
  sees a leaked object even where freed memory of earlier work hides it from
  the resident set;
* references held on the mortal objects a call touches (client, session,
  response, decoded body, record and error classes): a leaked reference
  costs no memory, so only this count shows it.

bench/run.py runs this in a fresh process, so that memory freed by its other
sections cannot absorb a leak.
"""

from __future__ import annotations

import argparse
import gc
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench.common import (
    StubResponse,
    StubSession,
    analytics_case,
    print_table,
    resident_bytes,
    stand_in_bodies,
    verdict,
)

# A leaking path grows by at least one block (and a few dozen bytes) per
# call; these limits sit far below that and far above allocator noise.
MAX_RSS_GROWTH_KIB = 1024
MAX_BLOCKS_PER_CALL = 0.001
MAX_REFS_PER_CALL = 0.001


class CountryName(str):
    """A str subclass: refused by the exact type check, with a note attached."""


def hot_paths():
    """(name, call, objects to watch) of every path soaked."""
    from veltrane import _client, _errors, _models

    bodies = stand_in_bodies()
    periods, analytics_body = analytics_case(2)
    responses = {
        "vector": StubResponse(200, bodies["vector"]),
        "analytics": StubResponse(200, analytics_body),
        "health": StubResponse(200, bodies["health"]),
        "not_computed": StubResponse(404, bodies["not_computed"], json.dumps(bodies["not_computed"])),
    }
    clients = {name: _client.VeltraneClient(session=StubSession(r)) for name, r in responses.items()}
    error_class = _errors.VeltraneAPIError
    not_computed = _errors.VeltraneNotComputedError
    subclassed_country = CountryName("TR")

    def vector():
        clients["vector"].vector("TR", 2024, "Q2")

    def analytics():
        clients["analytics"].analytics(periods)

    def health():
        clients["health"].health()

    def construct_error():
        error_class(500, "x")

    def vector_not_computed():
        try:
            clients["not_computed"].vector("TR", 2031, "Q2")
        except not_computed:
            pass

    def vector_wrong_type():
        try:
            clients["vector"].vector(7, 2024, "Q2")
        except TypeError:
            pass

    def vector_subclass_refused():
        try:
            clients["vector"].vector(subclassed_country, 2024, "Q2")
        except TypeError:
            pass

    watched = [
        *clients.values(),
        *(c._session for c in clients.values()),
        *responses.values(),
        *bodies.values(),
        bodies["vector"]["vector"],
        bodies["vector"]["regime"],
        analytics_body,
        periods,
        subclassed_country,
        *(getattr(_models, name) for name in ("MacroVector", "RegimeAnalysis", "PeriodAnalysis", "AnalyticsResult")),
        *(getattr(_errors, name) for name in ("VeltraneError", "VeltraneAPIError", "VeltraneNotComputedError")),
    ]
    return [
        ("vector", vector),
        ("analytics, 2 periods", analytics),
        ("health", health),
        ("VeltraneAPIError(500, 'x')", construct_error),
        ("vector -> 404 -> VeltraneNotComputedError caught", vector_not_computed),
        ("vector(7, ...) -> TypeError caught", vector_wrong_type),
        ("vector(str subclass, ...) -> TypeError + note caught", vector_subclass_refused),
    ], watched


def held_references(objects) -> int:
    return sum(sys.getrefcount(o) for o in objects)


def soak(call, calls: int, warm_up: int, watched) -> dict:
    for _ in range(warm_up):
        call()
    gc.collect()
    rss, blocks, refs = resident_bytes(), sys.getallocatedblocks(), held_references(watched)
    for _ in range(calls):
        call()
    gc.collect()
    return {
        "rss_kib": (resident_bytes() - rss) / 1024,
        "blocks": sys.getallocatedblocks() - blocks,
        "refs": held_references(watched) - refs,
    }


def passes(result: dict, calls: int) -> bool:
    return (result["rss_kib"] < MAX_RSS_GROWTH_KIB and result["blocks"] < MAX_BLOCKS_PER_CALL * calls
            and result["refs"] < MAX_REFS_PER_CALL * calls)


def threshold_text(calls: int) -> str:
    return (f"RSS growth < {MAX_RSS_GROWTH_KIB} KiB, allocated blocks < {MAX_BLOCKS_PER_CALL * calls:.0f}, "
            f"held references < {MAX_REFS_PER_CALL * calls:.0f}")


def run(calls: int, warm_up: int):
    paths, watched = hot_paths()
    for name, call in paths:
        result = soak(call, calls, warm_up, watched)
        yield {"path": name, "calls": calls, **result, "pass": passes(result, calls)}


def table_rows(results) -> list[tuple[str, ...]]:
    return [
        (f"memory: {r['path']}", f"{r['calls']:,}", f"{r['rss_kib']:+,.0f}", f"{r['blocks']:+,d}", f"{r['refs']:+,d}",
         verdict(r["pass"]))
        for r in results
    ]


TABLE_HEADER = ("row", "calls", "RSS KiB", "blocks", "refs", "verdict")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--warm-up", type=int, default=None, help="default: a tenth of --calls, at least 1,000")
    parser.add_argument("--json", action="store_true", help="one JSON object per path (for bench/run.py)")
    args = parser.parse_args()
    warm_up = args.warm_up if args.warm_up is not None else max(1_000, args.calls // 10)
    results = []
    for result in run(args.calls, warm_up):
        if args.json:
            print(json.dumps(result), flush=True)
        results.append(result)
    if not args.json:
        print(f"Python {sys.version.split()[0]}; {threshold_text(args.calls)}")
        print_table(TABLE_HEADER, table_rows(results))


if __name__ == "__main__":
    main()
