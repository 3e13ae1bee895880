"""Where the time of a hot path goes, in instructions counted by callgrind.
(Not named profile.py: a script of this folder would shadow the standard
library's profile module, which cProfile imports.)

    python3.12 bench/instructions.py [PATH ...] [--calls N] [--top K] [--layouts L] [--differences]

PATH is one or more of MacroVector.from_dict, RegimeAnalysis.from_dict,
AnalyticsResult.from_dict (1,000 periods), VeltraneAPIError (500, "x"),
health, vector, analytics (2 periods), the last three with a stub session,
loopback:vector (client.vector("TR", 2024, "Q2") over a keep-alive
requests.Session against the local stand-in, which runs in a process of
its own, not under valgrind), and import (`import veltrane._client` once,
requests loaded before; keep the bytecode caches warm for it) (default:
all). Prefixed with "floor:", a path names its floor (see bench/run.py),
records filled by their __init__; the floor of loopback:vector is bare
requests, Session().get(url, params=...).json(), and
floor:loopback:vector+headers adds the client's headers and timeout to it
(requests' share of the gap), floor:loopback:vector+records then the
records built from the body. Prefixed with "plain:", a path names the same
call on the reference SDK of reference/ (the plain pure-Python baseline of
bench/run.py; not for import); prefixed with "msgspec:", a record path
names msgspec.convert into the benchmark's Structs. The loopback paths
are calls of a Python function of one line each, as a caller writes them.

Each path runs in a child interpreter under `valgrind --tool=callgrind`, set
up and called 100 times first (uncounted: caches, free lists and the
keep-alive connection settle), then called N times from the C loop of the
floor helper, the only code that callgrind counts (--toggle-collect).
Methods are looked up at every call, as the interpreter's own method call
does, so the class-method lookup and the bound method of
`MacroVector.from_dict(d)` are in the count; the garbage collector is off,
as in the timed runs. Each result is freed before the next call, so its
deallocation is in the count too. Printed per path: instructions per call,
then the functions with the largest shares, exclusive (the function's own
instructions) and inclusive (with everything it calls); at the end, each
path against its floor where both ran (`loopback:vector
floor:loopback:vector plain:loopback:vector` gives the package's and the
reference's cost over bare requests), and with --differences the functions
whose own instructions per call differ the most from the floor's.

A count repeats to a few instructions per call, but only in the same
memory layout of the interpreter: the size of its environment moves its
heap, and with it the collisions in the caches keyed by address, by up to
a quarter percent of a loopback call. --layouts L runs every path in L
layouts (the environment padded by 41 bytes more each time) and prints the
median per call with its range, and against the floor the median of the
ratios layout by layout with theirs; for the loopback paths, whose gaps are
a few percent, take 5. The raw profiles (one per layout) stay in
build/bench-instructions/X.Y for callgrind_annotate or kcachegrind. For readable names, profile a build with symbols
(./tools/dev-build, then PYTHONPATH=build/dev-X.Y/pkg).
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import itertools
import json
import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench.common import ROOT, StubResponse, StubSession, analytics_case, stand_in_bodies, verdict
from bench.floor.build import ensure_built

# One folder per version, so that runs on several versions may go at once.
OUT_DIR = ROOT / "build" / "bench-instructions" / "{}.{}".format(*sys.version_info[:2])
LOOPS = ("*repeat_calls*", "*repeat_method_calls*")  # the helper's loops


BODIES = OUT_DIR / "bodies.json"


def setups(sdk=None, prefix: str = "", base_url: str | None = None) -> dict:
    """path -> (receiver, method name or None for a plain call, arguments),
    on the package, or on `sdk` (the reference) with `prefix` on each path;
    the loopback path with the stand-in at `base_url` only."""
    from bench import records

    if sdk is None:
        import veltrane as sdk

    # Fetched by the parent: a server under valgrind would take its time.
    bodies = json.loads(BODIES.read_text())
    periods, body = analytics_case(2)
    vector_args = ("TR", 2024, "Q2")

    def client(response_body):
        return sdk.VeltraneClient(session=StubSession(StubResponse(200, response_body)))

    paths = {
        "MacroVector.from_dict": (sdk.MacroVector, "from_dict", (records.vector_dicts(1)[0],)),
        "RegimeAnalysis.from_dict": (sdk.RegimeAnalysis, "from_dict", (records.regime_dicts(1)[0],)),
        "AnalyticsResult.from_dict": (sdk.AnalyticsResult, "from_dict", (records.analytics_response(1_000),)),
        "VeltraneAPIError": (sdk.VeltraneAPIError, None, (500, "x")),
        "health": (client(bodies["health"]), "health", ()),
        "vector": (client(bodies["vector"]), "vector", vector_args),
        "analytics": (client(body), "analytics", (periods,)),
    }
    if base_url is not None:
        import requests

        paths["loopback:vector"] = (caller_line(sdk.VeltraneClient(base_url=base_url, session=requests.Session()),
                                                *vector_args), None, ())
    return {prefix + path: setup for path, setup in paths.items()}


def caller_line(client, country, year, quarter):
    """client.vector as a caller's line calls it, in a Python function as
    the bare requests calls are."""
    return lambda: client.vector(country, year, quarter)


def loopback_floor_setups(base_url: str) -> dict:
    """Bare requests and the steps from it to the client's call: requests
    sent the client's headers and timeout, then the records built too."""
    import requests

    from bench.run import VECTOR_ARGS, vector_records

    url = base_url + "/api/vector"
    country, year, quarter = VECTOR_ARGS
    bare, with_headers, with_records = (requests.Session() for _ in range(3))
    calls = {
        "floor:loopback:vector": lambda: bare.get(
            url, params={"country": country, "year": year, "quarter": quarter}).json(),
        "floor:loopback:vector+headers": lambda: with_headers.request(
            "GET", url, headers={"Content-Type": "application/json"}, timeout=30,
            params={"country": country, "year": year, "quarter": quarter}).json(),
        "floor:loopback:vector+records": lambda: vector_records(with_records.request(
            "GET", url, headers={"Content-Type": "application/json"}, timeout=30,
            params={"country": country, "year": year, "quarter": quarter}).json(), country, year, quarter),
    }
    return {path: (call, None, ()) for path, call in calls.items()}


def floor_setups(paths: dict) -> dict:
    """The floor helper's counterparts of the paths that have one."""
    import _bench_floor as floor
    from veltrane import _errors, _models

    floor.setup(_models.MacroVector, _models.RegimeAnalysis, _models.PeriodAnalysis, _models.AnalyticsResult,
                _errors.VeltraneAPIError)
    floor.set_fill("init")
    return {
        "floor:MacroVector.from_dict": (floor, "macro_vector", paths["MacroVector.from_dict"][2]),
        "floor:RegimeAnalysis.from_dict": (floor, "regime_analysis", paths["RegimeAnalysis.from_dict"][2]),
        "floor:AnalyticsResult.from_dict": (floor, "analytics_result", paths["AnalyticsResult.from_dict"][2]),
        "floor:VeltraneAPIError": (floor, "api_error", (500, "x")),
        "floor:health": (floor, "health", (paths["health"][0],)),
        "floor:vector": (floor, "vector", (paths["vector"][0], *paths["vector"][2])),
        "floor:analytics": (floor, "analytics", (paths["analytics"][0], *paths["analytics"][2])),
    }


def msgspec_setups(paths: dict) -> dict:
    """msgspec.convert of the same dicts into the Structs of the benchmark."""
    import msgspec

    from bench import records

    return {f"msgspec:{name}.from_dict": (msgspec, "convert", (paths[f"{name}.from_dict"][2][0], struct))
            for name, struct in (("MacroVector", records.VectorStruct), ("RegimeAnalysis", records.RegimeStruct),
                                 ("AnalyticsResult", records.AnalyticsStruct))}


PATHS = ("MacroVector.from_dict", "RegimeAnalysis.from_dict", "AnalyticsResult.from_dict", "VeltraneAPIError",
         "health", "vector", "analytics", "loopback:vector", "import")
FLOOR_PATHS = tuple(f"floor:{path}" for path in PATHS if path != "import")
FLOOR_STEPS = ("floor:loopback:vector+headers", "floor:loopback:vector+records")
PLAIN_PATHS = tuple(f"plain:{path}" for path in PATHS if path != "import")
MSGSPEC_PATHS = ("msgspec:MacroVector.from_dict", "msgspec:RegimeAnalysis.from_dict",
                 "msgspec:AnalyticsResult.from_dict")
KNOWN = PATHS + FLOOR_PATHS + FLOOR_STEPS + PLAIN_PATHS + MSGSPEC_PATHS
PREFIXES = ("floor:", "plain:", "msgspec:")
# Calls of the slow paths; others take --calls. A loopback call under
# callgrind takes some milliseconds, and its count varies by a few
# instructions per call only.
CALLS = {"AnalyticsResult.from_dict": 20, "loopback:vector": 300, "import": 1}
FLOOR_NAMES = {"floor:loopback:vector": "bare requests"}
GOALS = {"loopback:vector": 0.6}  # at most this many percent over the floor


def base_path(path: str) -> str:
    """The path without its prefix or step: the one CALLS and the floor go by."""
    for prefix in PREFIXES:
        path = path.removeprefix(prefix)
    return path.split("+")[0]


def child(path: str, calls: int, base_url: str | None) -> None:
    sys.path.insert(0, str(ensure_built()))
    import _bench_floor

    if path == "import":  # once, with requests loaded, as the benchmark's import row
        import importlib

        import requests  # noqa: F401

        _bench_floor.repeat_calls(importlib.import_module, ("veltrane._client",), 1)
        return
    paths = setups(base_url=base_url)
    if path.startswith("floor:"):
        paths = floor_setups(paths) | (loopback_floor_setups(base_url) if base_url else {})
    elif path.startswith("plain:"):
        import reference

        paths = setups(reference, "plain:", base_url)
    elif path.startswith("msgspec:"):
        paths = msgspec_setups(paths)
    receiver, method, args = paths[path]
    call = receiver if method is None else getattr(receiver, method)
    if base_url:
        check_loopback_answer(path, call(*args))
    for _ in range(100):  # caches and free lists settle, outside the counted loop
        call(*args)
    gc.disable()  # as in the timed runs (timeit), which this profile explains
    if method is None:
        _bench_floor.repeat_calls(receiver, args, calls)
    else:
        _bench_floor.repeat_method_calls(receiver, method, args, calls)


def check_loopback_answer(path: str, answer) -> None:
    """A loopback call must give what the stub session's vector call gives,
    or its body for the bare calls: with a wrong URL or parameters, requests
    would decode an error body, and the profile would measure that."""
    receiver, method, args = setups()["vector"]
    expected = json.loads(BODIES.read_text())["vector"] if isinstance(answer, dict) else getattr(receiver, method)(*args)
    if repr(answer) != repr(expected):
        raise SystemExit(f"{path} gave {answer!r}, not {expected!r}")


LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+([^:]*):(.*?)(?: \[([^\]]*)\])?$")


def annotate(out_file: Path, inclusive: bool) -> tuple[int, dict[str, int]]:
    """(total instructions, {function: instructions}) from callgrind_annotate.
    Inlining splits a function into entries by source file: their own costs
    are disjoint and add up; their inclusive costs overlap, so the largest
    stands for the function."""
    text = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100", "--auto=no",
                           str(out_file)], capture_output=True, text=True, check=True).stdout
    total = 0
    costs: dict[str, int] = {}
    objects: dict[str, str] = {}
    for line in text.splitlines():
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
            continue
        match = LINE.match(line)
        if not match:
            continue
        name = short_name(match[4])
        cost = int(match[1].replace(",", ""))
        costs[name] = max(costs.get(name, 0), cost) if inclusive else costs.get(name, 0) + cost
        if match[5] and name not in objects:
            objects[name] = Path(match[5]).name
    return total, {f"{name} ({objects[name]})" if name in objects else name: cost for name, cost in costs.items()}


def short_name(function: str) -> str:
    """A C++ or C function name without its argument list, namespace noise
    or callgrind's recursion-depth suffix."""
    function = function.replace("(anonymous namespace)::", "")
    function = re.sub(r"'\d+$", "", function)
    function = re.sub(r"\s*[\[(]clone [^\])]*[\])]", "", function).strip()
    if function.endswith(")"):
        depth = 0
        for i in range(len(function) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(function[i], 0)
            if depth == 0:
                function = function[:i]
                break
    return function.strip()


def shares(costs: dict[str, int], total: int, top: int, below: float) -> list[tuple[float, str]]:
    """The `top` largest shares (percent of `total`) under `below` percent."""
    ranked = sorted(((100 * cost / total, name) for name, cost in costs.items()), reverse=True)
    return [entry for entry in ranked if entry[0] < below][:top]


def profile(path: str, calls: int, top: int, base_url: str | None, layouts: int) -> tuple[list[float], dict[str, float]]:
    """Prints the profile of `path`; returns its instructions per call in
    each memory layout, and per function (own, the layouts' mean)."""
    out_files = [OUT_DIR / (f"{path}.callgrind" if layout == 0 else f"{path}.layout{layout}.callgrind")
                 for layout in range(layouts)]
    runs = []
    for layout, out_file in enumerate(out_files):
        run_child(path, calls, base_url, layout, out_file)
        runs.append(annotate(out_file, inclusive=False))
    per_call = [total / calls for total, _ in runs]
    own_costs: dict[str, float] = {}
    for _, costs in runs:
        for name, cost in costs.items():
            own_costs[name] = own_costs.get(name, 0.0) + cost / calls / layouts
    # The tables are the first layout's.
    (first, first_costs), first_file = runs[0], out_files[0]
    _, inclusive_costs = annotate(first_file, inclusive=True)
    own = shares(first_costs, first, top, 100.0)
    # Only what the loop calls: its callers (and the loop itself) hold 100%.
    inclusive = shares(inclusive_costs, first, top, 99.95)
    spread = (f"; median of {layouts} layouts, {min(per_call):,.0f} to {max(per_call):,.0f}" if layouts > 1 else "")
    print(f"{path}: {statistics.median(per_call):,.0f} instructions per call ({calls:,} calls{spread}; "
          f"{first_file.relative_to(ROOT)})")
    print("   own %   function" + " " * 52 + "incl %   function")
    for (p_own, f_own), (p_inc, f_inc) in itertools.zip_longest(own, inclusive, fillvalue=(0.0, "")):
        print(f"  {p_own:6.2f}   {f_own[:60]:<60}  {p_inc:6.2f}   {f_inc[:60]}")
    print()
    return per_call, own_costs


def run_child(path: str, calls: int, base_url: str | None, layout: int, out_file: Path) -> None:
    """One child under callgrind, its environment padded by 41 bytes per
    layout, which moves the interpreter's heap (see the top of this file)."""
    env = dict(os.environ, VELTRANE_BENCH_LAYOUT="x" * (41 * layout))
    server = ["--base-url", base_url] if base_url else []
    run = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--separate-recs=1", "--dump-line=no", *(f"--toggle-collect={loop}" for loop in LOOPS),
                          f"--callgrind-out-file={out_file}", sys.executable, __file__, "--child", path,
                          "--calls", str(calls), *server], cwd=ROOT, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode:
        raise SystemExit(f"{path} failed under callgrind:\n{run.stderr}")


def print_against_floors(results: dict[str, tuple[list[float], dict[str, float]]], top: int,
                         differences: bool) -> None:
    """Each path against its floor, where both ran: the median of the
    ratios layout by layout (each pair saw the same padding), and their
    range; with `differences`, the functions whose own instructions per call
    differ the most."""
    pairs = [(path, floor) for path in results
             if (floor := f"floor:{base_path(path)}") in results and floor != path]
    if not pairs:
        return
    print("Against the floor, in instructions per call:")
    for path, floor in pairs:
        (costs, own), (floor_costs, floor_own) = results[path], results[floor]
        extras = [100 * (cost / floor_cost - 1) for cost, floor_cost in zip(costs, floor_costs, strict=True)]
        extra = statistics.median(extras)
        gap = statistics.median(cost - floor_cost for cost, floor_cost in zip(costs, floor_costs, strict=True))
        spread = f", {min(extras):+.2f}% to {max(extras):+.2f}% over {len(extras)} layouts" if len(extras) > 1 else ""
        goal = f"; goal at most {GOALS[path]:+.2f}%: {verdict(extra <= GOALS[path])}" if path in GOALS else ""
        print(f"  {path}: {extra:+.2f}% over {FLOOR_NAMES.get(floor, floor)} ({gap:+,.0f}{spread}){goal}")
        if not differences:
            continue
        deltas = sorted(((own.get(name, 0.0) - floor_own.get(name, 0.0), name) for name in own.keys() | floor_own.keys()),
                        key=lambda delta: abs(delta[0]), reverse=True)
        for delta, name in deltas[:top]:
            print(f"      {delta:+12,.1f}   {name}")
    print()


def stand_in_base_url(paths: list[str], stack: contextlib.ExitStack) -> str | None:
    """The URL of the local stand-in, started in a process of its own (and
    stopped with `stack`), if a loopback path is among `paths`."""
    if not any(base_path(path).startswith("loopback:") for path in paths):
        return None
    from bench.run import STAND_IN

    server = subprocess.Popen([sys.executable, "-c", STAND_IN], cwd=ROOT, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    stack.callback(stop_stand_in, server)
    return server.stdout.readline().strip()


def stop_stand_in(server: subprocess.Popen) -> None:
    server.stdin.close()  # the stand-in's script stops at the end of its input
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", metavar="PATH", help=", ".join(PATHS))
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--differences", action="store_true",
                        help="per path against its floor, the functions whose own instructions differ the most")
    parser.add_argument("--layouts", type=int, default=1,
                        help="runs of each path, each with the interpreter's memory laid out otherwise")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--base-url", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.calls, args.base_url)
        return
    if unknown := [p for p in args.paths if p not in KNOWN]:
        parser.error(f"unknown path {', '.join(unknown)}; choose from {', '.join(KNOWN)}")
    ensure_built()
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    BODIES.write_text(json.dumps(stand_in_bodies()))
    paths = args.paths or list(PATHS)
    results = {}
    with contextlib.ExitStack() as stack:
        base_url = stand_in_base_url(paths, stack)
        for path in paths:
            loopback = base_path(path).startswith("loopback:")
            results[path] = profile(path, min(args.calls, CALLS.get(base_path(path), args.calls)), args.top,
                                    base_url if loopback else None, args.layouts)
    print_against_floors(results, args.top, args.differences)


if __name__ == "__main__":
    main()
