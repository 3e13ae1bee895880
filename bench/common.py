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
    """Makes `bench` importable when a script runs by path."""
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

    def ratio_to(self, other: "Samples") -> float:
        """Median of the per-sample ratios self/other. Sample i of every
        contender was taken within moments of the others' sample i, so each
        ratio sees the same load on the machine; the median of the ratios
        leaves out the samples that load hit on one side only."""
        return statistics.median(a / b for a, b in zip(self.values, other.values, strict=True))

    @staticmethod
    def lower(*contenders: "Samples") -> "Samples":
        """Per sample, the fastest of several ways to the same result."""
        return Samples([min(values) for values in zip(*(c.values for c in contenders), strict=True)])


def timer(stmt, namespace: dict | None = None, setup: str = "pass") -> timeit.Timer:
    """A timeit.Timer for a statement (text, compiled into the timing loop
    like timeit does, so that no extra call layer is measured) or a callable.
    `setup` runs before every sample, untimed."""
    return timeit.Timer(stmt, setup=setup, globals=namespace or {})


def per_op_ns(t: timeit.Timer, number: int, ops_per_run: int = 1) -> float:
    # timeit keeps the garbage collector off during the timed loop; collecting
    # first keeps one contender's garbage from being collected in another's sample.
    gc.collect()
    return t.timeit(number) * 1e9 / (number * ops_per_run)


def calibrate(t: timeit.Timer, sample_seconds: float) -> int:
    """Number of runs for one sample of about `sample_seconds`."""
    number = 1
    while True:
        elapsed = t.timeit(number)
        if elapsed >= sample_seconds / 10 or number >= 1 << 24:
            break
        number *= 4
    return max(1, int(number * sample_seconds / max(elapsed, 1e-9)))


def interleaved(contenders: dict[str, timeit.Timer], number: int, repeats: int,
                ops_per_run: int = 1) -> dict[str, Samples]:
    """`repeats` samples of `number` runs of every contender, interleaved."""
    names = list(contenders)
    samples = {name: Samples() for name in names}
    for repeat in range(repeats):
        shift = repeat % len(names)
        for name in names[shift:] + names[:shift]:
            samples[name].values.append(per_op_ns(contenders[name], number, ops_per_run))
    return samples


def alternated_calls(contenders: dict, calls: int) -> tuple[dict[str, Samples], dict[str, Samples]]:
    """Per-call wall-clock and CPU times (ns) of `calls` calls of every
    contender, the contenders alternating call by call, in a fresh order each
    round: a fixed rotation would always put the same contender after the
    same other, and a round trip can depend on what the server did just
    before. For calls long enough (network round trips) that two clock reads
    per call are noise; the finest interleaving pairs each call with its
    neighbours in time. The CPU time is this process's only, so it leaves
    out a server running in another one."""
    import random

    order = random.Random(calls)
    names = list(contenders)
    wall = {name: Samples() for name in names}
    cpu = {name: Samples() for name in names}
    wall_clock, cpu_clock = time.perf_counter_ns, time.process_time_ns
    gc.collect()
    gc.disable()
    try:
        for _ in range(calls):
            order.shuffle(names)
            for name in names:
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


# --- the stand-in service and the stub ---------------------------------------------


def stand_in_service():
    """The class of the local stand-in of the service, which ships with the
    package. The one place that names the module it lives in."""
    from veltrane.testing import StandInService

    return StandInService


def stand_in_bodies() -> dict:
    """Bodies of the local stand-in, fetched over loopback and decoded by
    requests as the client's responses are."""
    import requests

    svc = stand_in_service()(record=False, rate_limit=10**9).start()
    try:
        with requests.Session() as session:
            def get(path, **params):
                return session.get(svc.base_url + path, params=params)

            vector = get("/api/vector", country="TR", year=2024, quarter="Q2")
            health = get("/api/health")
            not_computed = get("/api/vector", country="TR", year=2031, quarter="Q2")
            if (vector.status_code, health.status_code, not_computed.status_code) != (200, 200, 404):
                raise RuntimeError("the stand-in answered unexpectedly")
            return {"vector": vector.json(), "health": health.json(), "not_computed": not_computed.json()}
    finally:
        svc.stop()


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


def analytics_case(periods: int) -> tuple[dict, dict]:
    """(periods argument, decoded analytics response) for `periods` periods,
    the data of the records rows, so that both measure the same responses."""
    importable_root()
    from bench import records

    response = records.analytics_response(periods)
    return records.analytics_selectors(response), response
