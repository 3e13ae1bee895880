"""Timing, memory and table helpers shared by the benchmark commands.

Every comparison runs its contenders in the same process, interleaved: each
repeat takes one sample of every contender, rotating who goes first, so that
drift of the machine (frequency, other load) spreads over all of them alike.
"""

from __future__ import annotations

import gc
import os
import statistics
import sys
import time
import timeit
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def importable_root() -> None:
    """Makes `bench` and `service` importable when a script runs by path."""
    if str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))


# --- timing ------------------------------------------------------------------


@dataclass
class Samples:
    """Per-op times (ns) of one contender, one entry per sample (a repeat, or a single call)."""

    values: list[float] = field(default_factory=list)

    @property
    def best(self) -> float:
        return min(self.values)

    @property
    def median(self) -> float:
        return statistics.median(self.values)


def timer(stmt, namespace: dict | None = None) -> timeit.Timer:
    """A timeit.Timer for a statement (text, compiled into the timing loop
    like timeit does, so that no extra call layer is measured) or a callable."""
    return timeit.Timer(stmt, globals=namespace or {})


def per_op_ns(t: timeit.Timer, number: int) -> float:
    # timeit keeps the garbage collector off during the timed loop; collecting
    # first keeps one contender's garbage from being collected in another's sample.
    gc.collect()
    return t.timeit(number) * 1e9 / number


def calibrate(t: timeit.Timer, sample_seconds: float) -> int:
    """Number of ops for one sample of about `sample_seconds`."""
    number = 1
    while True:
        elapsed = t.timeit(number)
        if elapsed >= sample_seconds / 10 or number >= 1 << 24:
            break
        number *= 4
    return max(1, int(number * sample_seconds / max(elapsed, 1e-9)))


def interleaved(contenders: dict[str, timeit.Timer], number: int, repeats: int) -> dict[str, Samples]:
    """`repeats` samples of `number` ops of every contender, interleaved."""
    names = list(contenders)
    samples = {name: Samples() for name in names}
    for repeat in range(repeats):
        shift = repeat % len(names)
        for name in names[shift:] + names[:shift]:
            samples[name].values.append(per_op_ns(contenders[name], number))
    return samples


def alternated_calls(contenders: dict, calls: int) -> tuple[dict[str, Samples], dict[str, Samples]]:
    """Per-call wall-clock and CPU times (ns) of `calls` calls of every
    contender, the contenders alternating call by call (rotating who goes
    first). For calls long enough (network round trips) that two clock reads
    per call are noise; the finest interleaving pairs each call with its
    neighbours in time. The CPU time is this process's only, so it leaves
    out a server running in another one."""
    names = list(contenders)
    wall = {name: Samples() for name in names}
    cpu = {name: Samples() for name in names}
    wall_clock, cpu_clock = time.perf_counter_ns, time.process_time_ns
    gc.collect()
    gc.disable()
    try:
        for i in range(calls):
            shift = i % len(names)
            for name in names[shift:] + names[:shift]:
                call = contenders[name]
                started, cpu_started = wall_clock(), cpu_clock()
                call()
                cpu_used, elapsed = cpu_clock() - cpu_started, wall_clock() - started
                wall[name].values.append(elapsed)
                cpu[name].values.append(cpu_used)
    finally:
        gc.enable()
    return wall, cpu


# --- memory ------------------------------------------------------------------


def resident_bytes() -> int:
    """Resident set size of this process, from /proc/self/statm."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


# --- formatting ----------------------------------------------------------------


def format_time(ns: float) -> str:
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def verdict(ok: bool) -> str:
    return "PASS" if ok else "MISS"


def at_least(ratio: float, target: float) -> str:
    return f"{ratio:.2f}x (>= {target:.2f}x) {verdict(ratio >= target)}"


def at_most(ratio: float, target: float) -> str:
    return f"{ratio:.2f}x (<= {target:.2f}x) {verdict(ratio <= target)}"


def print_table(header: tuple[str, ...], rows: list[tuple[str, ...]]) -> None:
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    rule = "  ".join("-" * w for w in widths)
    lines = [header, None, *rows]
    for row in lines:
        if row is None:
            print(rule)
            continue
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip())


def elapsed_since(start: float) -> str:
    return f"{time.perf_counter() - start:.1f} s"


# --- the stub service ------------------------------------------------------------
#
# Call-overhead rows and the memory soak replace the HTTP session with a stub
# whose request() hands back one prepared response: what is left to measure
# is the client's own work per call.


class StubResponse:
    """The part of requests.Response the client reads."""

    def __init__(self, status_code: int, body, text: str = ""):
        self.status_code = status_code
        self._body = body
        self.text = text

    def json(self):
        return self._body


class StubSession:
    """Answers every request with the same prepared response."""

    def __init__(self, response: StubResponse):
        self.response = response

    def request(self, method, url, headers=None, timeout=None, params=None, json=None):
        return self.response


def stand_in_bodies() -> dict:
    """Decoded bodies exactly as the local stand-in sends them."""
    import json

    importable_root()
    from service import data

    return {
        "vector": json.loads(data.VECTOR_BODIES[("TR", 2024, "Q2")]),
        "health": json.loads(data.HEALTH_BODY),
        "not_computed": {"detail": "Period TR-2031-Q2 has not been computed yet"},
    }


def analytics_case(periods: int, seed: int = 20240602) -> tuple[dict, dict]:
    """(periods argument, decoded analytics response) for `periods` periods,
    the response shaped by bench_models (the records benchmark) so that both
    benchmarks measure the same data."""
    import random

    importable_root()
    from bench.bench_models import make_response

    response = make_response(random.Random(seed + periods), periods)
    selectors = {}
    for label in response["vectors"]:
        country, year, quarter, _ = label.split("-")
        selectors[label] = {"country": country, "year": year, "quarter": quarter}
    return selectors, response
