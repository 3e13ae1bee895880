"""The performance benchmark of veltrane: one command, one table of ratios.

    python3.12 -m pip install -r bench/requirements.txt   # once: msgspec
    python3.12 bench/run.py [--quick] [--runs N] [--section NAME ...]

with the compiled package importable: installed (./tools/test installs the
release build, optimised across files as the wheel is, into .venv-X.Y), or
PYTHONPATH=build/dev-X.Y/pkg (./tools/dev-build: no cross-file optimisation).

Every row sets the compiled package against contenders measured side by
side in the same run, interleaved (each repeat takes one sample of every
contender, rotating who goes first), and every ratio is the median of the
per-repeat (or per-call) ratios, so that load on the machine, which hits
neighbouring samples alike, cancels out:

* baseline: the reference SDK of reference/, plain pure Python, doing the same work
  (column baseline/veltrane: how many times faster the package is);
* msgspec:  msgspec.convert from the same decoded dicts into Structs that
  mirror the records (records rows only; see bench/records.py);
* floor:    a real lower bound: the same dict reads, instance creations and
  session calls done in C by the helper of bench/floor (built on first use),
  without the package's argument checks and generic paths. Records are
  filled both through PyObject_SetAttr and through the class's generated
  __init__ called positionally; per repeat the faster way counts. Where no
  such bound exists (import) the column is empty. For the loopback row the
  floor is bare requests: Session().get(url, params=...).json().

Sections:

* records: MacroVector and RegimeAnalysis from_dict over 1,000 decoded
  dicts (time per record), AnalyticsResult.from_dict on responses of 10 to
  100,000 periods. The walk reads d["regimes"] afresh for every period; the
  row '"regimes" under the interned name' gives the response that key as
  the name's own object, which a lookup finds by identity: against the
  decoded response's row it shows what the package's reading with the
  response's own key object saves (the reference's two rows differ by the
  compare of the texts at every period). The walk also holds the record
  classes it uses while the module namespace stays unchanged: the row
  whose regimes' get() writes a module name at every period, against the
  row whose get() only reads, shows what that saves.
* calls: the client's own cost per call, with a stub session that returns
  a prepared response (no HTTP), and VeltraneAPIError(500, "x"). The row
  "health(), request set on the session" gives the session a `request` of
  its own, so that the client looks it up before the call's arguments, as
  Python does, making the bound method: against "health()" it shows what
  looking it up at the call saves. "base_url one of five in turn" against
  "base_url set again" shows what keeping the composed URLs saves, and
  "the client module's namespace written" against "another module's
  namespace written" what remembering the module names saves.
* loopback: client.vector against the local stand-in in a child process
  (so that its threads do not compete for this interpreter's lock), over a
  keep-alive requests.Session; the contenders alternate call by call.
* import: `import veltrane._client` in a fresh interpreter that has
  imported requests already, against `import reference.client`
  likewise, alternating, bytecode caches warm (written before the timed
  runs, whatever PYTHONDONTWRITEBYTECODE says).
* memory: growth over many calls of each hot path after a warm-up, in a
  fresh process (bench/memory.py).

The targets are printed beside their ratios, met or MISS; nothing is
enforced. For where the time goes, bench/instructions.py counts instructions.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

try:
    import msgspec
except ImportError:
    raise SystemExit("msgspec is missing: python3.12 -m pip install -r bench/requirements.txt") from None

import requests

import reference as baseline
from bench import memory, records
from bench.common import (
    ROOT,
    Samples,
    StubResponse,
    StubSession,
    alternated_calls,
    analytics_case,
    calibrate,
    elapsed_since,
    format_time,
    interleaved,
    print_table,
    stand_in_bodies,
    timer,
)
from bench.floor.build import ensure_built
from veltrane import _client, _errors, _models

VECTOR_ARGS = ("TR", 2024, "Q2")
FLOOR_FILLS = ("setattr", "init")


@dataclass
class Settings:
    repeats: int
    sample_seconds: float
    loopback_calls: int
    import_runs: int
    memory_calls: int


FULL = Settings(repeats=21, sample_seconds=0.03, loopback_calls=4_000, import_runs=41, memory_calls=1_000_000)
QUICK = Settings(repeats=7, sample_seconds=0.01, loopback_calls=800, import_runs=11, memory_calls=100_000)


# --- targets and rows --------------------------------------------------------------


@dataclass(frozen=True)
class Target:
    """A goal for one ratio: `column` (a ratio column of the table) at most
    or at least `value`."""

    column: str
    at_most: bool
    value: float

    def text(self, ratio: float) -> str:
        met = ratio <= self.value if self.at_most else ratio >= self.value
        sign = "<=" if self.at_most else ">="
        return f"{self.column} {sign} {self.value:.2f}x: {'met' if met else 'MISS'}"


SPEED_UP = "baseline/veltrane"
VS_MSGSPEC = "veltrane/msgspec"
VS_FLOOR = "veltrane/floor"
RATIO_COLUMNS = (SPEED_UP, VS_MSGSPEC, VS_FLOOR)

TARGETS = {
    "from_dict: MacroVector": Target(VS_MSGSPEC, True, 1.05),
    "from_dict: RegimeAnalysis": Target(VS_MSGSPEC, True, 1.05),
    "from_dict: AnalyticsResult, 1,000 periods": Target(VS_MSGSPEC, True, 1.30),
    "call: VeltraneAPIError(500, 'x')": Target(SPEED_UP, False, 2.0),
    "call: health()": Target(SPEED_UP, False, 2.0),
    "loopback: vector, floor = bare requests": Target(VS_FLOOR, True, 1.02),
    "import: veltrane._client, requests loaded": Target("veltrane/baseline", True, 1.00),
}


@dataclass
class Row:
    name: str
    times: dict[str, float]  # contender -> median ns per op
    ratios: dict[str, float]  # ratio column -> median of per-sample ratios

    @property
    def target(self) -> Target | None:
        return TARGETS.get(self.name)

    def cells(self) -> tuple[str, ...]:
        def time_cell(contender):
            return format_time(self.times[contender]) if contender in self.times else "-"

        def ratio_cell(column):
            return f"{self.ratios[column]:.2f}x" if column in self.ratios else "-"

        target = self.target
        target_text = target.text(self.ratios[target.column]) if target else ""
        return (self.name, *map(time_cell, ("veltrane", "baseline", "msgspec", "floor")),
                *map(ratio_cell, RATIO_COLUMNS), target_text)


HEADER = ("row", "veltrane", "baseline", "msgspec", "floor", *RATIO_COLUMNS, "target")


def row_from_samples(name: str, samples: dict[str, Samples]) -> Row:
    """Folds the two floor fills into one floor (the faster per sample) and
    computes the ratio columns from the per-sample ratios."""
    fills = [samples.pop(f"floor {fill}") for fill in FLOOR_FILLS if f"floor {fill}" in samples]
    if fills:
        samples["floor"] = Samples.lower(*fills)
    ours = samples["veltrane"]
    ratios = {SPEED_UP: samples["baseline"].ratio_to(ours)}
    for contender, column in (("msgspec", VS_MSGSPEC), ("floor", VS_FLOOR)):
        if contender in samples:
            ratios[column] = ours.ratio_to(samples[contender])
    if "msgspec" in samples and "floor" in samples:
        ratios["floor/msgspec"] = samples["floor"].ratio_to(samples["msgspec"])
    return Row(name, {contender: s.median for contender, s in samples.items()}, ratios)


def report_mismatch(name: str, results: dict) -> None:
    """A comparison means something only if every contender builds the same result."""
    texts = {contender: repr(value) for contender, value in results.items()}
    if len(set(texts.values())) > 1:
        raise SystemExit(f"contenders of {name!r} disagree: {texts}")


def load_floor():
    sys.path.insert(0, str(ensure_built()))
    import _bench_floor

    _bench_floor.setup(_models.MacroVector, _models.RegimeAnalysis, _models.PeriodAnalysis, _models.AnalyticsResult,
                       _errors.VeltraneAPIError)
    return _bench_floor


def floor_results(floor, run) -> dict:
    """The floor's result under each fill."""
    results = {}
    for fill in FLOOR_FILLS:
        floor.set_fill(fill)
        results[f"floor {fill}"] = run()
    return results


def contender_timers(statements: dict[str, str], namespace: dict) -> dict:
    """Timers of the statements; the floor's once per fill."""
    timers = {}
    for contender, statement in statements.items():
        if contender == "floor":
            for fill in FLOOR_FILLS:
                timers[f"floor {fill}"] = timer(statement, namespace, setup=f"floor.set_fill({fill!r})")
        else:
            timers[contender] = timer(statement, namespace)
    return timers


def measure(name: str, statements: dict[str, str], namespace: dict, settings: Settings, ops_per_run: int = 1) -> Row:
    timers = contender_timers(statements, namespace)
    number = calibrate(timers["veltrane"], settings.sample_seconds)
    return row_from_samples(name, interleaved(timers, number, settings.repeats, ops_per_run))


# --- records ----------------------------------------------------------------------------


def reach_notes(rows: list[Row], notes: list[str]) -> None:
    """Whether a msgspec target is in reach at all: the floor builds the
    package's records with the least work there is."""
    for row in rows:
        target = row.target
        if target and target.column == VS_MSGSPEC:
            floor = row.ratios["floor/msgspec"]
            verdict = "within the target" if floor <= target.value else "out of reach while the records are dataclass instances"
            notes.append(f"{row.name}: the floor alone takes {floor:.2f}x msgspec's time, {verdict}; "
                         f"veltrane is {row.ratios[VS_FLOOR]:.2f}x the floor")


def record_rows(settings: Settings, floor, notes: list[str]) -> list[Row]:
    m, b = _models, baseline
    rows = []
    for name, statements, objects, same in (
            ("MacroVector", records.VECTOR_STATEMENTS, records.vector_dicts(), records.same_vector),
            ("RegimeAnalysis", records.REGIME_STATEMENTS, records.regime_dicts(), records.same_regime)):
        ours, theirs = getattr(m, name), getattr(b, name)
        first = objects[0]
        build = getattr(floor, "macro_vector" if name == "MacroVector" else "regime_analysis")
        report_mismatch(name, {"veltrane": ours.from_dict(first), "baseline": theirs.from_dict(first),
                               **floor_results(floor, lambda: build(first))})
        struct = msgspec.convert(first, getattr(records, "VectorStruct" if name == "MacroVector" else "RegimeStruct"))
        if not same(ours.from_dict(first), struct):
            raise SystemExit(f"msgspec builds a different {name}: {struct!r}")
        namespace = records.namespace(ours, theirs, floor, objects=objects)
        rows.append(measure(f"from_dict: {name}", statements, namespace, settings, ops_per_run=len(objects)))

    for periods in (10, 1_000, 100_000):
        d = records.analytics_response(periods)
        result = m.AnalyticsResult.from_dict(d)
        report_mismatch(f"AnalyticsResult {periods}", {
            "veltrane": list(map(repr, result.periods.values())),
            "baseline": list(map(repr, b.AnalyticsResult.from_dict(d).periods.values())),
            **{fill: list(map(repr, r.periods.values()))
               for fill, r in floor_results(floor, lambda: floor.analytics_result(d)).items()}})
        if not records.same_analytics(result, msgspec.convert(d, records.AnalyticsStruct)):
            raise SystemExit(f"msgspec builds a different analytics result of {periods} periods")
        del result
        namespace = records.namespace(m.AnalyticsResult, b.AnalyticsResult, floor, d=d)
        rows.append(measure(f"from_dict: AnalyticsResult, {periods:,} periods", records.ANALYTICS_STATEMENTS,
                            namespace, settings))
    d = records.analytics_response(1_000)
    d[sys.intern("regimes")] = d.pop("regimes")
    namespace = records.namespace(m.AnalyticsResult, b.AnalyticsResult, floor, d=d)
    rows.append(measure('from_dict: AnalyticsResult, 1,000 periods, "regimes" under the interned name',
                        records.ANALYTICS_STATEMENTS, namespace, settings))
    # The walk holds its record classes while the module namespace is
    # unchanged; a name written into both SDKs' record modules at every
    # period's read of the regimes makes each use look the classes up afresh.
    record_modules = [sys.modules[m.AnalyticsResult.__module__], sys.modules[b.AnalyticsResult.__module__]]

    class RegimesThroughGet(dict):
        def get(self, key, default=None):
            return dict.get(self, key, default)

    class RegimesWritingANameAtEachRead(dict):
        def get(self, key, default=None):
            for module in record_modules:
                module.__dict__["_bench_last_period"] = key
            return dict.get(self, key, default)

    for label, regimes_class in (("regimes read through get()", RegimesThroughGet),
                                 ("regimes read through get(), which writes a module name", RegimesWritingANameAtEachRead)):
        d = records.analytics_response(1_000)
        d["regimes"] = regimes_class(d["regimes"])
        namespace = records.namespace(m.AnalyticsResult, b.AnalyticsResult, floor, d=d)
        rows.append(measure(f"from_dict: AnalyticsResult, 1,000 periods, {label}", records.ANALYTICS_STATEMENTS,
                            namespace, settings))
    for module in record_modules:
        module.__dict__.pop("_bench_last_period", None)
    reach_notes(rows, notes)
    return rows


# --- call overhead ----------------------------------------------------------------------


def error_fields(e) -> tuple:
    return type(e).__name__, str(e), e.args, e.status_code, e.message, e.payload


def call_rows(settings: Settings, floor, notes: list[str]) -> list[Row]:
    bodies = stand_in_bodies()
    country, year, quarter = VECTOR_ARGS
    rows = []

    def client_row(name, call, floor_call, body, own_request=False, before=None, **data):
        """`before`, when given, is called with each contender's client
        before each call, and returns it."""
        session = StubSession(StubResponse(200, body))
        if own_request:  # the instance's own request: the road that looks it up first, with a bound method
            session.request = session.request
        namespace = {"client": _client.VeltraneClient(session=session),
                     "baseline": baseline.VeltraneClient(session=session), "floor": floor, "before": before, **data}
        client, base = ("before(client)", "before(baseline)") if before else ("client", "baseline")
        statements = {"veltrane": f"{client}.{call}", "baseline": f"{base}.{call}",
                      "floor": floor_call.replace("(client", f"({client}")}
        results = {contender: eval(statement, namespace) for contender, statement in statements.items()
                   if contender != "floor"}
        results.update(floor_results(floor, lambda: eval(floor_call, namespace)))
        report_mismatch(name, results)
        rows.append(measure(name, statements, namespace, settings))

    client_row("call: vector('TR', 2024, 'Q2')", "vector(country, year, quarter)",
               "floor.vector(client, country, year, quarter)", bodies["vector"],
               country=country, year=year, quarter=quarter)
    for count in (2, 20):
        periods, body = analytics_case(count)
        client_row(f"call: analytics({count} periods)", "analytics(periods)", "floor.analytics(client, periods)", body,
                   periods=periods)
    client_row("call: health()", "health()", "floor.health(client)", bodies["health"])
    client_row("call: health(), request set on the session", "health()", "floor.health(client)", bodies["health"],
               own_request=True)
    # The kept URLs and the remembered module names, each against the same
    # work done where it forgets nothing: a base_url set again each call
    # (the same object, so its URL is kept) or one of five in turn (more
    # than are kept); a dict of another module written before each call, or
    # the client's own module namespace (which forgets the names it found).
    bases = ["".join(["http://stub-", str(i)]) for i in range(5)]
    turns = itertools.count()
    other_namespace = vars(baseline)

    def base_again(client):
        client.base_url = bases[0]
        return client

    def base_in_turn(client):
        client.base_url = bases[next(turns) % len(bases)]
        return client

    def other_namespace_written(client):
        other_namespace["_bench_written"] = None
        return client

    def own_namespace_written(client):
        vars(_client)["_bench_written"] = None
        return client

    for label, before in (("base_url set again", base_again), ("base_url one of five in turn", base_in_turn)):
        client_row(f"call: health(), {label}", "health()", "floor.health(client)", bodies["health"], before=before)
    for label, before in (("another module's namespace written", other_namespace_written),
                          ("the client module's namespace written", own_namespace_written)):
        client_row(f"call: vector, {label}", "vector(country, year, quarter)",
                   "floor.vector(client, country, year, quarter)", bodies["vector"], before=before,
                   country=country, year=year, quarter=quarter)
    del vars(_client)["_bench_written"], other_namespace["_bench_written"]

    namespace = {"VeltraneAPIError": _errors.VeltraneAPIError, "BaselineAPIError": baseline.VeltraneAPIError,
                 "floor": floor}
    statements = {"veltrane": "VeltraneAPIError(500, 'x')", "baseline": "BaselineAPIError(500, 'x')",
                  "floor": "floor.api_error(500, 'x')", "Exception": "Exception('[500] x')"}
    report_mismatch("VeltraneAPIError", {contender: error_fields(eval(statement, namespace))[1:]
                                         for contender, statement in statements.items() if contender != "Exception"})
    timers = {contender: timer(statement, namespace) for contender, statement in statements.items()}
    samples = interleaved(timers, calibrate(timers["veltrane"], settings.sample_seconds), settings.repeats)
    bare = samples.pop("Exception")
    notes.append(f"bare Exception('[500] x') takes {format_time(bare.median)}; VeltraneAPIError(500, 'x') is "
                 f"{samples['veltrane'].ratio_to(bare):.2f}x that (it also sets three attributes, checks its "
                 f"arguments and runs through the class call and its own __init__)")
    rows.append(row_from_samples("call: VeltraneAPIError(500, 'x')", samples))
    return rows


# --- end to end over loopback -------------------------------------------------------------

STAND_IN = """
import sys
from bench.common import stand_in_service
svc = stand_in_service()(record=False, rate_limit=10**9).start()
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
            "floor": lambda: sessions[0].get(url, params=params()).json(),
            "baseline": lambda: baseline_client.vector(country, year, quarter),
            # What the client asks of requests on top of the bare call (its
            # headers and timeout), then the records it returns: these split
            # the gap into requests' share, the records' and the client's own.
            "+ headers, timeout": lambda: sessions[1].request("GET", url, headers={"Content-Type": "application/json"},
                                                              timeout=30, params=params()).json(),
            "+ records": lambda: vector_records(sessions[2].request(
                "GET", url, headers={"Content-Type": "application/json"}, timeout=30, params=params()).json(),
                country, year, quarter),
        }
        report_mismatch("loopback vector", {"veltrane": contenders["veltrane"](),
                                            "baseline": contenders["baseline"](),
                                            "records": contenders["+ records"]()})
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
    steps = ", ".join(f"{name} {wall[name].ratio_to(wall['floor']):.3f}x / {cpu[name].ratio_to(cpu['floor']):.3f}x"
                      for name in ("+ headers, timeout", "+ records", "veltrane", "baseline"))
    notes.append(f"loopback, median per-call ratio to bare requests of wall / CPU time of this process (the server's "
                 f"left out; bare requests takes {format_time(wall['floor'].median)} / "
                 f"{format_time(cpu['floor'].median)}): {steps}")
    row = row_from_samples("loopback: vector, floor = bare requests",
                           {name: wall[name] for name in ("veltrane", "baseline", "floor")})
    return [row]


# --- import time ----------------------------------------------------------------------------

IMPORT_PROBE = """
import time, requests
start = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - start)
"""
IMPORTED = {"veltrane": "veltrane._client", "baseline": "reference.client"}


def import_env() -> dict:
    env = dict(os.environ)
    # Without bytecode caches every probe would recompile the pure-Python
    # side from source: an artefact, not an import time.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def import_ns(module: str, env: dict) -> int:
    out = subprocess.run([sys.executable, "-c", IMPORT_PROBE.format(module=module)], cwd=ROOT, env=env,
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[-1])


def missing_bytecode() -> list[str]:
    """Python sources of either side without a fresh bytecode cache."""
    import importlib.util
    import veltrane

    # What importing reference.client loads beside veltrane: the reference's
    # modules and the endpoints' table of veltrane.testing (imported here too).
    loaded = [module for name, module in sys.modules.items()
              if name.split(".")[0] == "reference" or name.startswith("veltrane.testing")]
    sources = [Path(veltrane.__file__), *sorted(Path(module.__file__) for module in loaded)]
    missing = []
    for source in sources:
        cache = Path(importlib.util.cache_from_source(str(source)))
        if not cache.exists() or cache.stat().st_mtime < source.stat().st_mtime:
            missing.append(str(source))
    return missing


def import_rows(settings: Settings, notes: list[str]) -> list[Row]:
    env = import_env()
    for module in IMPORTED.values():  # bytecode caches written before the timed runs
        import_ns(module, env)
    if missing := missing_bytecode():
        notes.append(f"import: no fresh bytecode cache for {', '.join(missing)} (read-only?): the figure is inflated")
    samples = {name: Samples() for name in IMPORTED}
    names = list(IMPORTED)
    for run in range(settings.import_runs):
        for name in names[run % 2:] + names[:run % 2]:
            samples[name].values.append(import_ns(IMPORTED[name], env))
    row = Row("import: veltrane._client, requests loaded", {name: s.median for name, s in samples.items()},
              {SPEED_UP: samples["baseline"].ratio_to(samples["veltrane"]),
               "veltrane/baseline": samples["veltrane"].ratio_to(samples["baseline"])})
    notes.append(f"import: veltrane._client takes {row.ratios['veltrane/baseline']:.3f}x the time of the baseline "
                 f"(median of {settings.import_runs} alternating pairs); {linked_libraries()}")
    for name, module in IMPORTED.items():
        notes.append(f"import: own times in ms of what {name} loads after requests (-X importtime, median of 7): "
                     f"{import_breakdown(module, env, 7)}")
    return [row]


IMPORTTIME_PROBE = "import requests, sys; print('-- requests loaded', file=sys.stderr, flush=True); import {module}"


def import_breakdown(module: str, env: dict, runs: int) -> str:
    """Own import time of every module that `import module` loads after
    requests, from -X importtime (median of `runs` fresh interpreters)."""
    own: dict[str, list[int]] = {}
    for _ in range(runs):
        err = subprocess.run([sys.executable, "-X", "importtime", "-c", IMPORTTIME_PROBE.format(module=module)],
                             cwd=ROOT, env=env, capture_output=True, text=True, check=True).stderr
        for line in err.split("-- requests loaded", 1)[1].splitlines():
            if line.startswith("import time:"):
                self_us, _, name = line.removeprefix("import time:").split("|")
                own.setdefault(name.strip(), []).append(int(self_us))
    return ", ".join(f"{name} {statistics.median(times) / 1000:.2f}" for name, times in own.items())


def linked_libraries() -> str:
    """Which shared libraries the compiled modules pull in beyond the C library."""
    needed = set()
    for module in (_client, _errors, _models):
        try:
            out = subprocess.run(["ldd", module.__file__], capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            return "shared libraries unknown (no ldd)"
        needed.update(line.split()[0] for line in out.splitlines() if "=>" in line)
    extra = sorted(n for n in needed if not n.startswith(("libc.so", "libm.so", "ld-linux", "linux-vdso")))
    return f"the modules load {', '.join(extra) if extra else 'no shared library beyond libc and libm'}"


# --- memory ------------------------------------------------------------------------------------


def memory_results(settings: Settings) -> list[dict]:
    out = subprocess.run([sys.executable, str(ROOT / "bench" / "memory.py"), "--calls", str(settings.memory_calls),
                          "--json"], cwd=ROOT, env=dict(os.environ), capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return []
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


# --- the command ---------------------------------------------------------------------------------

SECTIONS = ("records", "calls", "loopback", "import", "memory")


@dataclass
class Run:
    rows: list[Row] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


def timed_run(sections: list[str], settings: Settings, floor) -> Run:
    run = Run()
    makers = {
        "records": lambda: record_rows(settings, floor, run.notes),
        "calls": lambda: call_rows(settings, floor, run.notes),
        "loopback": lambda: loopback_rows(settings, run.notes),
        "import": lambda: import_rows(settings, run.notes),
    }
    for section in sections:
        if section in makers:
            started = time.perf_counter()
            run.rows.extend(makers[section]())
            print(f"  {section}: {elapsed_since(started)}", file=sys.stderr, flush=True)
    return run


def print_run(number: int, run: Run) -> None:
    print(f"run {number}")
    print_table(HEADER, [row.cells() for row in run.rows])
    for note in run.notes:
        print(f"note: {note}")
    print()


def print_targets(runs: list[Run]) -> None:
    """Each target's ratio in every run, and its verdict on the median run."""
    print(f"targets over {len(runs)} runs")
    table = []
    for name, target in TARGETS.items():
        ratios = [row.ratios[target.column] for run in runs for row in run.rows if row.name == name]
        if ratios:
            table.append((name, " ".join(f"{r:.2f}x" for r in ratios), target.text(statistics.median(ratios))))
    print_table(("row", "per run", "target, on the median"), table)
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats and calls")
    parser.add_argument("--runs", type=int, default=1, help="timed runs (the memory soak runs once)")
    parser.add_argument("--section", action="append", choices=SECTIONS, help="only these sections (repeatable)")
    args = parser.parse_args()
    settings = QUICK if args.quick else FULL
    sections = args.section or list(SECTIONS)
    started = time.perf_counter()
    floor = load_floor()

    print(f"veltrane benchmark, Python {sys.version.split()[0]}, {'quick' if args.quick else 'full'} run, "
          f"package from {Path(_client.__file__).parent}, load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} CPUs")
    print(f"times: medians per op; ratios: medians of per-sample ratios; records and calls: {settings.repeats} "
          f"interleaved repeats; loopback: {settings.loopback_calls:,} calls each, alternating call by call; "
          f"import: {settings.import_runs} fresh interpreters each, alternating")
    print()
    runs = []
    for number in range(1, args.runs + 1):
        runs.append(timed_run(sections, settings, floor))
        print_run(number, runs[-1])
    if args.runs > 1:
        print_targets(runs)

    if "memory" in sections:
        section_start = time.perf_counter()
        memory_rows = memory.table_rows(memory_results(settings))
        print(f"  memory: {elapsed_since(section_start)}", file=sys.stderr, flush=True)
        print(f"memory over {settings.memory_calls:,} calls per path after warm-up; PASS: "
              f"{memory.threshold_text(settings.memory_calls)}")
        print_table(memory.TABLE_HEADER, memory_rows)
    print(f"total {elapsed_since(started)}")


if __name__ == "__main__":
    main()
