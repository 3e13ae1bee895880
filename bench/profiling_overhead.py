"""What the profilers' gate costs the calls of veltrane while none listens.

    PYTHONPATH=<build>/pkg python3.12 bench/profiling_overhead.py [--against <other build>/pkg] [--quick]

Rows: a small MacroVector.from_dict, constructing a VeltraneAPIError, and
client.health() with a stub session (no HTTP).

* after/before: each row timed before any profiler was set in this process
  and again after a cProfile session, a sys.setprofile function and a
  sys.monitoring tool have come and gone, as a ratio to the pure-Python
  client timed alongside (interleaved) in both phases, so that drift of the
  machine cancels: 1.00 means calls went back to the path they had before.
* against (with --against): this build against another one (for example one
  made without the gate), each measured in fresh interpreters that take
  turns, best of all turns: 1.00 means no slowdown.
* profiled (informational): the same rows under cProfile, as a ratio to the
  pure-Python client under cProfile.

Reported, never enforced; target: after/before and against <= 1.03x.
"""

from __future__ import annotations

import argparse
import cProfile
import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import reference as baseline
from bench.common import (
    StubResponse,
    StubSession,
    at_most,
    calibrate,
    interleaved,
    print_table,
    timer,
)

TARGET = 1.03


STATEMENTS = {
    "from_dict": "MacroVector.from_dict(vector)",
    "error": "VeltraneAPIError(500, 'x')",
    "health": "client.health()",
}


def namespace(package: bool) -> dict:
    """What the timed statements use, from the package or the baseline."""
    if package:
        from veltrane._client import VeltraneClient
        from veltrane._errors import VeltraneAPIError
        from veltrane._models import MacroVector
    else:
        VeltraneClient, VeltraneAPIError, MacroVector = (
            baseline.VeltraneClient,
            baseline.VeltraneAPIError,
            baseline.MacroVector,
        )
    return {
        "MacroVector": MacroVector,
        "VeltraneAPIError": VeltraneAPIError,
        "client": VeltraneClient(session=StubSession(StubResponse(200, {"status": "healthy"}))),
        "vector": {"growth": 0.5, "inflation": 1.5},
    }


def run_each(names: dict) -> None:
    for statement in STATEMENTS.values():
        exec(statement, names)


def sample(repeats: int, seconds: float) -> dict[str, tuple[float, float]]:
    """Best per-op ns of package and baseline for every row, interleaved."""
    package, python = namespace(True), namespace(False)
    figures = {}
    for row in STATEMENTS:
        contenders = {"package": timer(STATEMENTS[row], package), "python": timer(STATEMENTS[row], python)}
        number = calibrate(contenders["package"], seconds)
        samples = interleaved(contenders, number, repeats)
        figures[row] = (samples["package"].best, samples["python"].best)
    return figures


def profilers_come_and_go() -> None:
    """A cProfile session, a profile function and a monitoring tool, each ended."""
    package = namespace(True)
    profile = cProfile.Profile()
    profile.enable()
    run_each(package)
    profile.disable()
    sys.setprofile(lambda frame, event, arg: None)
    run_each(package)
    sys.setprofile(None)
    monitoring = sys.monitoring
    monitoring.use_tool_id(monitoring.DEBUGGER_ID, "bench")
    monitoring.register_callback(monitoring.DEBUGGER_ID, monitoring.events.CALL, lambda *args: None)
    monitoring.set_events(monitoring.DEBUGGER_ID, monitoring.events.CALL)
    run_each(package)
    monitoring.set_events(monitoring.DEBUGGER_ID, 0)
    monitoring.register_callback(monitoring.DEBUGGER_ID, monitoring.events.CALL, None)
    monitoring.free_tool_id(monitoring.DEBUGGER_ID)


def profiled(repeats: int, seconds: float) -> dict[str, tuple[float, float]]:
    profile = cProfile.Profile()
    profile.enable()
    try:
        return sample(repeats, seconds)
    finally:
        profile.disable()


def child(repeats: int, seconds: float) -> None:
    figures = sample(repeats, seconds)
    print(json.dumps({row: figures[row][0] for row in STATEMENTS}))


def against(other: str, turns: int, repeats: int, seconds: float) -> dict[str, float]:
    """Best per-op ns of this build over the other, fresh interpreters taking turns."""
    builds = {"this": os.environ.get("PYTHONPATH", ""), "other": other}
    best: dict[str, dict[str, float]] = {name: {} for name in builds}
    for turn in range(turns):
        order = list(builds) if turn % 2 == 0 else list(reversed(builds))
        for name in order:
            env = dict(os.environ, PYTHONPATH=builds[name])
            out = subprocess.run(
                [sys.executable, __file__, "--child", "--repeats", str(repeats), "--seconds", str(seconds)],
                env=env,
                capture_output=True,
                text=True,
                check=True,
            ).stdout
            for row, ns in json.loads(out).items():
                best[name][row] = min(ns, best[name].get(row, ns))
    return {row: best["this"][row] / best["other"][row] for row in STATEMENTS}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="PYTHONPATH of another build to compare with")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--repeats", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    repeats = args.repeats or (5 if args.quick else 15)
    seconds = args.seconds or (0.02 if args.quick else 0.05)
    if args.child:
        child(repeats, seconds)
        return

    before = sample(repeats, seconds)
    profilers_come_and_go()
    after = sample(repeats, seconds)
    under_profiler = profiled(max(3, repeats // 3), seconds)
    compared = against(args.against, 3 if args.quick else 8, repeats, seconds) if args.against else {}

    rows = []
    for row in STATEMENTS:
        (pkg_before, py_before), (pkg_after, py_after) = before[row], after[row]
        drift_free = (pkg_after / py_after) / (pkg_before / py_before)
        pkg_profiled, py_profiled = under_profiler[row]
        rows.append(
            (
                row,
                f"{pkg_before:.0f} ns",
                at_most(drift_free, TARGET),
                at_most(compared[row], TARGET) if row in compared else "-",
                f"{pkg_profiled / py_profiled:.2f}x",
            )
        )
    print_table(("row", "package", "after/before", "against", "profiled vs python"), rows)


if __name__ == "__main__":
    main()
