"""The performance benchmark of veltrane: one command, one table of ratios.

    PYTHONPATH=/tmp/build-perf/pkg python3.12 bench/run.py [--quick]

Every row sets the compiled package against two contenders measured side by
side in this run, interleaved (each repeat samples every contender, rotating
who goes first):

* baseline: the pure-Python client of bench.baseline doing the same work;
* floor:    the least code that gets the same result: a bare session call,
            .json() and veltrane's record classes constructed directly.

Rows:

* call: the client's own cost per call, with a stub session that returns a
  prepared response (no HTTP). Figures are the best (minimum) per-op time of
  the repeats, as timeit recommends for CPU-bound code: noise only adds.
* from_dict: AnalyticsResult.from_dict on responses of 10 to 100,000
  periods, with the data and contenders of bench/bench_models.py; best of
  the repeats.
* loopback: client.vector against the local stand-in in a child process,
  over a keep-alive requests.Session, against a bare Session().get(...).json()
  to the same server; the contenders alternate call by call and the figure
  is the median per-call time (the server's scheduling noise is not
  one-sided, so the minimum would reward luck).
* import: `import veltrane._client` in a fresh interpreter that has imported
  requests already (so requests' own import is left out), against
  `import bench.baseline.client` likewise; median of many runs.
* memory: growth over many calls of each hot path after a warm-up, in a
  fresh process (bench/memory.py): resident set (PASS under 1 MiB), blocks
  of the interpreter's allocator and references held on the objects a call
  touches (PASS under one per thousand calls).

Targets are reported, never enforced: compiled hot paths >= 1.5x faster than
the baseline and <= 1.25x of the floor; loopback <= 1.03x of bare requests;
memory flat. The error floor is a plain Python Exception subclass whose
__init__ sets the three attributes and calls super().__init__ with the
composed text: the same work with no argument checks. Bare Exception("[500]
x") is printed alongside for reference only (it sets no attributes).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import requests  # noqa: E402

from bench import baseline  # noqa: E402
from bench import bench_models  # noqa: E402
from bench import memory  # noqa: E402
from bench.common import (  # noqa: E402
    ROOT,
    StubResponse,
    StubSession,
    alternated_calls,
    analytics_case,
    at_least,
    at_most,
    calibrate,
    elapsed_since,
    format_time,
    interleaved,
    print_table,
    stand_in_bodies,
    timer,
)
from veltrane import _client, _errors, _models  # noqa: E402

MIN_SPEED_UP = 1.5  # baseline / veltrane
MAX_OVER_FLOOR = 1.25  # veltrane / floor
MAX_OVER_BARE_REQUESTS = 1.03  # loopback: veltrane / bare requests
VECTOR_ARGS = ("TR", 2024, "Q2")


@dataclass
class Settings:
    call_repeats: int
    call_sample_seconds: float
    from_dict_repeats: int
    from_dict_sample_seconds: float
    loopback_calls: int
    import_runs: int
    memory_calls: int


FULL = Settings(call_repeats=25, call_sample_seconds=0.02, from_dict_repeats=9, from_dict_sample_seconds=0.05,
                loopback_calls=5_000, import_runs=41, memory_calls=1_000_000)
QUICK = Settings(call_repeats=7, call_sample_seconds=0.01, from_dict_repeats=3, from_dict_sample_seconds=0.02,
                 loopback_calls=1_000, import_runs=11, memory_calls=100_000)


@dataclass
class Row:
    name: str
    veltrane: float
    baseline: float | None
    floor: float | None
    vs_baseline: str
    vs_floor: str

    def cells(self) -> tuple[str, ...]:
        def time_or_dash(ns):
            return "-" if ns is None else format_time(ns)

        return (self.name, format_time(self.veltrane), time_or_dash(self.baseline), time_or_dash(self.floor),
                self.vs_baseline, self.vs_floor)


def hot_path_row(name: str, veltrane: float, baseline_ns: float, floor_ns: float) -> Row:
    return Row(name, veltrane, baseline_ns, floor_ns, at_least(baseline_ns / veltrane, MIN_SPEED_UP),
               at_most(veltrane / floor_ns, MAX_OVER_FLOOR))


def report_mismatch(name: str, results: dict) -> None:
    """The comparison means something only if every contender builds the same result."""
    texts = {contender: repr(value) for contender, value in results.items()}
    if len(set(texts.values())) > 1:
        print(f"  note: contenders of {name!r} disagree: {texts}", file=sys.stderr)


# --- call overhead -------------------------------------------------------------


class PlainAPIError(Exception):
    """The error floor: the attributes and the text, without argument checks."""

    def __init__(self, status_code, message, payload=None):
        self.status_code = status_code
        self.message = message
        self.payload = payload if payload else {}
        super().__init__(f"[{status_code}] {message}")


RECORDS = {name: getattr(_models, name) for name in ("MacroVector", "RegimeAnalysis", "PeriodAnalysis",
                                                     "AnalyticsResult")}

# The floors: what a caller writing against requests directly would do.
# Every statement leaves its outcome in `result`, to compare the contenders.
VECTOR_FLOOR = """
r = session.request("GET", url, headers={"Content-Type": "application/json"}, timeout=30,
                    params={"country": country, "year": year, "quarter": quarter})
d = r.json()
g = d["regime"]
result = PeriodAnalysis(period_id=f"{country.upper()}-{year}-{quarter}", vector=MacroVector(**d["vector"]),
                        regime=RegimeAnalysis(quadrant=g["quadrant"], description=g["description"],
                                              scores=g["scores"]))
"""

ANALYTICS_FLOOR = """
r = session.request("POST", url, headers={"Content-Type": "application/json"}, timeout=30,
                    json={"periods": periods})
d = r.json()
regimes = d["regimes"]
result = AnalyticsResult(
    periods={k: PeriodAnalysis(period_id=k, vector=MacroVector(**v), regime=RegimeAnalysis(**regimes[k]))
             for k, v in d["vectors"].items()},
    not_computed=d["not_computed"], deltas=d["deltas"], stability=d["stability"], alerts=d["alerts"], raw=d)
"""

HEALTH_FLOOR = """
result = session.request("GET", url, headers={"Content-Type": "application/json"},
                         timeout=30).json().get("status") == "healthy"
"""


@dataclass
class CallCase:
    name: str
    statements: dict[str, str]  # contender -> statement
    namespace: dict

    def check(self) -> None:
        """Runs every statement once: the ratios mean something only if all agree."""
        results = {}
        for contender in ("veltrane", "baseline", "floor"):
            scope = dict(self.namespace)
            exec(self.statements[contender], scope)
            results[contender] = scope["result"]
        if isinstance(results["veltrane"], BaseException):
            results = {k: (str(e), e.status_code, e.message, e.payload) for k, e in results.items()}
        report_mismatch(self.name, results)

    def timers(self) -> dict:
        return {contender: timer(stmt, self.namespace) for contender, stmt in self.statements.items()}


def client_case(name: str, call: str, floor: str, session, namespace: dict) -> CallCase:
    """`call` is a method call on `client`; the baseline makes the same call."""
    namespace = {"client": _client.VeltraneClient(session=session),
                 "baseline": baseline.VeltraneClient(session=session), "session": session, **namespace}
    return CallCase(name, {"veltrane": f"result = client.{call}", "baseline": f"result = baseline.{call}",
                           "floor": floor}, namespace)


def call_overhead_cases() -> list[CallCase]:
    bodies = stand_in_bodies()
    base = _client.DEFAULT_BASE_URL
    country, year, quarter = VECTOR_ARGS
    cases = [client_case(
        "call: vector('TR', 2024, 'Q2')", "vector(country, year, quarter)", VECTOR_FLOOR,
        StubSession(StubResponse(200, bodies["vector"])),
        {**RECORDS, "url": base + "/api/vector", "country": country, "year": year, "quarter": quarter})]
    for count in (2, 20):
        periods, body = analytics_case(count)
        cases.append(client_case(f"call: analytics({count} periods)", "analytics(periods)", ANALYTICS_FLOOR,
                                 StubSession(StubResponse(200, body)),
                                 {**RECORDS, "url": base + "/api/analytics", "periods": periods}))
    cases.append(client_case("call: health()", "health()", HEALTH_FLOOR,
                             StubSession(StubResponse(200, bodies["health"])), {"url": base + "/api/health"}))
    cases.append(CallCase("call: VeltraneAPIError(500, 'x')", {
        "veltrane": "result = VeltraneAPIError(500, 'x')",
        "baseline": "result = BaselineAPIError(500, 'x')",
        "floor": "result = PlainAPIError(500, 'x')",
        "Exception": "result = Exception('[500] x')",
    }, {"VeltraneAPIError": _errors.VeltraneAPIError, "BaselineAPIError": baseline.VeltraneAPIError,
        "PlainAPIError": PlainAPIError}))
    return cases


def call_overhead_rows(settings: Settings, notes: list[str]) -> list[Row]:
    rows = []
    for case in call_overhead_cases():
        case.check()
        contenders = case.timers()
        number = calibrate(contenders["veltrane"], settings.call_sample_seconds)
        samples = interleaved(contenders, number, settings.call_repeats)
        rows.append(hot_path_row(case.name, samples["veltrane"].best, samples["baseline"].best,
                                 samples["floor"].best))
        if "Exception" in samples:
            notes.append(f"bare Exception('[500] x') takes {format_time(samples['Exception'].best)}; "
                         f"VeltraneAPIError(500, 'x') is {samples['veltrane'].best / samples['Exception'].best:.1f}x "
                         f"that (it sets three attributes and checks its arguments)")
    return rows


# --- from_dict -------------------------------------------------------------------


def from_dict_rows(settings: Settings) -> list[Row]:
    rows = []
    for periods in (10, 1_000, 100_000):
        _, d = analytics_case(periods)
        contenders = {
            "veltrane": timer(bench_models.call_analytics(_models.AnalyticsResult, d)),
            "baseline": timer(bench_models.call_analytics(baseline.AnalyticsResult, d)),
            "floor": timer(bench_models.floor_analytics(d)),
        }
        ours = _models.AnalyticsResult.from_dict(d)
        theirs = baseline.AnalyticsResult.from_dict(d)
        report_mismatch(f"from_dict {periods}", {"veltrane": list(map(repr, ours.periods.values())),
                                                  "baseline": list(map(repr, theirs.periods.values()))})
        del ours, theirs
        number = calibrate(contenders["veltrane"], settings.from_dict_sample_seconds)
        samples = interleaved(contenders, number, settings.from_dict_repeats)
        rows.append(hot_path_row(f"from_dict: AnalyticsResult, {periods:,} periods", samples["veltrane"].best,
                                 samples["baseline"].best, samples["floor"].best))
    return rows


# --- end to end over loopback -------------------------------------------------------

STAND_IN = """
import sys
from service import StandInService
svc = StandInService(record=False, rate_limit=10**9).start()
print(svc.base_url, flush=True)
sys.stdin.read()
svc.stop()
"""


def vector_records(d: dict, country: str, year: int, quarter: str):
    """The records of client.vector, built directly from a decoded body."""
    g = d["regime"]
    return _models.PeriodAnalysis(
        period_id=f"{country.upper()}-{year}-{quarter}", vector=_models.MacroVector(**d["vector"]),
        regime=_models.RegimeAnalysis(quadrant=g["quadrant"], description=g["description"], scores=g["scores"]))


def loopback_rows(settings: Settings, notes: list[str]) -> list[Row]:
    # The stand-in runs in a child process: in this one, its threads would
    # compete with the contenders for the interpreter lock.
    server = subprocess.Popen([sys.executable, "-c", STAND_IN], cwd=ROOT, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        base_url = server.stdout.readline().strip()
        url = base_url + "/api/vector"
        country, year, quarter = VECTOR_ARGS
        client = _client.VeltraneClient(base_url=base_url, session=requests.Session())
        baseline_client = baseline.VeltraneClient(base_url=base_url, session=requests.Session())
        sessions = [requests.Session() for _ in range(3)]

        def params():
            return {"country": country, "year": year, "quarter": quarter}

        contenders = {
            "veltrane": lambda: client.vector(country, year, quarter),
            "baseline": lambda: baseline_client.vector(country, year, quarter),
            "floor": lambda: sessions[0].get(url, params=params()).json(),
            # What the client asks of requests on top of the bare call (its
            # headers and timeout), then the records it returns: these split
            # the gap into requests' share, the records' and the client's own.
            "+ headers, timeout": lambda: sessions[1].request("GET", url, headers={"Content-Type": "application/json"},
                                                              timeout=30, params=params()).json(),
            "+ records": lambda: vector_records(sessions[2].request(
                "GET", url, headers={"Content-Type": "application/json"}, timeout=30, params=params()).json(),
                country, year, quarter),
        }
        for call in contenders.values():  # opens the keep-alive connections
            for _ in range(50):
                call()
        wall, cpu = alternated_calls(contenders, settings.loopback_calls)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    steps = ", ".join(
        f"{name} {wall[name].median / wall['floor'].median:.3f}x / {cpu[name].median / cpu['floor'].median:.3f}x"
        for name in ("+ headers, timeout", "+ records", "veltrane"))
    notes.append(f"loopback, median wall / CPU time of this process (the server's left out) per call, against bare "
                 f"requests ({format_time(wall['floor'].median)} / {format_time(cpu['floor'].median)}): {steps}")
    v, b, f = wall["veltrane"].median, wall["baseline"].median, wall["floor"].median
    return [Row("loopback: vector vs bare requests", v, b, f, f"{b / v:.2f}x (info)",
                at_most(v / f, MAX_OVER_BARE_REQUESTS))]


# --- import time -------------------------------------------------------------------

IMPORT_PROBE = """
import time, requests
start = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - start)
"""


def import_ns(module: str, env: dict) -> int:
    out = subprocess.run([sys.executable, "-c", IMPORT_PROBE.format(module=module)], cwd=ROOT, env=env,
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[-1])


def import_rows(settings: Settings) -> list[Row]:
    env = dict(os.environ)
    modules = {"veltrane": "veltrane._client", "baseline": "bench.baseline.client"}
    for module in modules.values():  # compiled bytecode in place before the timed runs
        import_ns(module, env)
    runs = {name: [] for name in modules}
    names = list(modules)
    for run in range(settings.import_runs):
        for name in names[run % 2:] + names[:run % 2]:
            runs[name].append(import_ns(modules[name], env))
    v, b = statistics.median(runs["veltrane"]), statistics.median(runs["baseline"])
    return [Row("import: veltrane._client less requests", v, b, None, f"{b / v:.2f}x (info)", "-")]


# --- memory ---------------------------------------------------------------------------


def memory_results(settings: Settings) -> list[dict]:
    out = subprocess.run([sys.executable, str(ROOT / "bench" / "memory.py"), "--calls", str(settings.memory_calls),
                          "--json"], cwd=ROOT, env=dict(os.environ), capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return []
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


# --- the command ------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats and calls (under a minute)")
    args = parser.parse_args()
    settings = QUICK if args.quick else FULL
    started = time.perf_counter()
    notes: list[str] = []

    rows: list[Row] = []
    for section, make in (("call overhead", lambda: call_overhead_rows(settings, notes)),
                          ("from_dict", lambda: from_dict_rows(settings)),
                          ("loopback", lambda: loopback_rows(settings, notes)),
                          ("import time", lambda: import_rows(settings))):
        section_start = time.perf_counter()
        rows.extend(make())
        print(f"  {section}: {elapsed_since(section_start)}", file=sys.stderr, flush=True)
    section_start = time.perf_counter()
    memory_rows = memory.table_rows(memory_results(settings))
    print(f"  memory: {elapsed_since(section_start)}", file=sys.stderr, flush=True)

    print(f"veltrane benchmark, Python {sys.version.split()[0]}, {'quick' if args.quick else 'full'} run, "
          f"package from {Path(_client.__file__).parent}")
    print(f"call/from_dict: best of {settings.call_repeats}/{settings.from_dict_repeats} interleaved repeats; "
          f"loopback: median of {settings.loopback_calls:,} calls each, alternating call by call; "
          f"import: median of {settings.import_runs} fresh interpreters")
    print()
    print_table(("row", "veltrane", "baseline", "floor", "vs baseline", "vs floor"), [r.cells() for r in rows])
    print()
    print(f"memory over {settings.memory_calls:,} calls per path after warm-up; PASS: "
          f"{memory.threshold_text(settings.memory_calls)}")
    print_table(memory.TABLE_HEADER, memory_rows)
    for note in notes:
        print(f"note: {note}")
    print(f"total {elapsed_since(started)}")


if __name__ == "__main__":
    main()
