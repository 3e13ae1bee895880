"""What profilers see of the package's calls, on each Python version.

* sys.monitoring tools hear every call made from Python code (CALL, then
  C_RETURN or C_RAISE) as the interpreter reports any callable that is not a
  Python function, with DISABLE honoured as for a built-in.
* A sys.setprofile function (profile, pyinstrument, yappi) hears each call as
  a built-in's: "c_call", then "c_return" or "c_exception", with a built-in
  "twin" named after the function.
* From 3.13 on, tools listening for PY_START, PY_RETURN and PY_UNWIND hear
  each call as the run of a Python function whose code is the function's
  __code__; cProfile lists the package's functions as it lists Python ones.
  On 3.12 cProfile does not list them: their time counts to their callers.
* A sys.settrace function hears nothing of them, as of built-ins.
* Where the package cannot be a Python function, a tool hears what a
  built-in gives: local events set on the function's __code__ are not heard
  (that code describes the signature and never runs), and from 3.15 on the
  monitoring API refuses DISABLE from a PY_UNWIND callback, which the
  interpreter lets pass for a Python function.

Where it matters, a case runs against the pure-Python client of the same
shape (or against a built-in), so that the package's answer is Python's own.
"""

import contextlib
import cProfile
import functools
import gc
import io
import json
import pathlib
import pstats
import sys
import threading
import warnings
import weakref

import pytest

from helpers import StubSession, response, run_python_ok
import reference as baseline

MONITORING = sys.monitoring
EVENTS = MONITORING.events
TOOL = 4  # free in a test run: not a debugger, coverage tool, profiler or optimizer id

# Whether cProfile and the PY_START/PY_RETURN/PY_UNWIND listeners hear the package.
PYTHON_EVENTS = sys.version_info >= (3, 13)


@pytest.fixture(params=["package", "python"])
def side(request):
    """The package or the pure-Python client of the same shape."""
    if request.param == "python":
        return baseline
    import veltrane._client

    return veltrane._client


@pytest.fixture
def package():
    import veltrane._client

    return veltrane._client


def hears_python_events(side):
    return side is baseline or PYTHON_EVENTS


def healthy_client(module, answers=1):
    return module.VeltraneClient(session=StubSession(*[response(200, {"status": "healthy"})] * answers))


def vector_client(module):
    body = {"vector": {"growth": 1.0}, "regime": {"quadrant": "Recovery"}}
    return module.VeltraneClient(session=StubSession(response(200, body)))


def resolve(module, qualname):
    function = module
    for part in qualname.split("."):
        function = getattr(function, part)
    return getattr(function, "__func__", function)


def label_of(module, qualname):
    """pstats' label of the function `qualname` of `module`: its code's file,
    first line and name, the package's as the pure-Python client's."""
    code = resolve(module, qualname).__code__
    return pstats.func_std_string((code.co_filename, code.co_firstlineno, code.co_name))


def profile_counts(work):
    """pstats' call counts after running `work` under cProfile, by label."""
    profile = cProfile.Profile()
    profile.enable()
    try:
        work()
    finally:
        profile.disable()
    stats = pstats.Stats(profile, stream=io.StringIO()).stats
    return {pstats.func_std_string(func): entry[1] for func, entry in stats.items()}, stats


# ---------------------------------------------------------------------------
# cProfile

WORKLOADS = [
    pytest.param(
        lambda m: [m.MacroVector.from_dict({"growth": 1.0}) for _ in range(3)],
        {"MacroVector.from_dict": 3},
        id="from-dict",
    ),
    pytest.param(
        lambda m: [cls.from_dict({}) for cls in (m.MacroVector, m.RegimeAnalysis, m.RegimeAnalysis)],
        {"MacroVector.from_dict": 1, "RegimeAnalysis.from_dict": 2, "AnalyticsResult.from_dict": 0},
        id="from-dicts-kept-apart",
    ),
    pytest.param(
        lambda m: healthy_client(m, 2).health() and healthy_client(m).health(),
        {"VeltraneClient.health": 2, "VeltraneClient._request": 2, "VeltraneClient._headers": 2},
        id="health",
    ),
    pytest.param(
        lambda m: vector_client(m).vector("TR", 2024, "Q1"),
        {"VeltraneClient.vector": 1, "VeltraneClient._request": 1, "MacroVector.from_dict": 1},
        id="vector-nested",
    ),
    pytest.param(
        lambda m: [m.VeltraneAPIError(500, "x") for _ in range(2)],
        {"VeltraneAPIError.__init__": 2},
        id="error",
    ),
]


@pytest.mark.parametrize("work, expected", WORKLOADS)
def test_cprofile_counts_each_call_under_its_name(side, work, expected):
    counts, _ = profile_counts(lambda: work(side))
    if not hears_python_events(side):
        expected = dict.fromkeys(expected, 0)
    assert {name: counts.get(label_of(side, name), 0) for name in expected} == expected


def test_cprofile_on_312_lists_no_function_of_the_package(package):
    if PYTHON_EVENTS:
        pytest.skip("from 3.13 on cProfile lists them")
    _, stats = profile_counts(lambda: vector_client(package).vector("TR", 2024, "Q1"))
    assert [func for func in stats if func[0].startswith("src/veltrane/")] == []


@pytest.mark.skipif(not PYTHON_EVENTS, reason="cProfile lists the package's calls from 3.13 on")
def test_cprofile_callers_as_for_python_code(side):
    _, stats = profile_counts(lambda: vector_client(side).vector("TR", 2024, "Q1"))
    labels = {pstats.func_std_string(func): func for func in stats}
    vector, request, from_dict = (
        labels[label_of(side, name)] for name in ("VeltraneClient.vector", "VeltraneClient._request",
                                                  "MacroVector.from_dict")
    )
    # The endpoint calls the pipeline and builds the records; the pipeline
    # calls the session.
    assert vector in stats[request][4] and vector in stats[from_dict][4]
    session_request = next(func for func in stats if func[2] == "request" and func[0].endswith("helpers.py"))
    assert request in stats[session_request][4]


def test_cprofile_counts_calls_that_raise(side):
    def work():
        with pytest.raises(side.VeltraneNotComputedError):
            side.VeltraneClient(session=StubSession(404))._request("GET", "/x")

    counts, _ = profile_counts(work)
    expected = 1 if hears_python_events(side) else 0
    assert counts.get(label_of(side, "VeltraneClient._request"), 0) == expected
    assert counts.get(label_of(side, "VeltraneAPIError.__init__"), 0) == expected


def test_a_disabled_profiler_hears_nothing_more(side):
    profile = cProfile.Profile()
    profile.enable()
    side.MacroVector.from_dict({})
    profile.disable()
    side.MacroVector.from_dict({})
    stats = pstats.Stats(profile, stream=io.StringIO()).stats
    heard = [entry[1] for func, entry in stats.items() if func[2] == "from_dict"]
    assert heard == ([1] if hears_python_events(side) else [])


# Audit hooks cannot be removed: programs that add one run in a child.
CPROFILE_FROM_THE_FIRST_CALL = """
import sys, cProfile, io, pstats
sys.path.insert(0, {root!r})
{prelude}
profile = cProfile.Profile()
profile.enable()
{imports}
MacroVector.from_dict({{}})
MacroVector.from_dict({{}})
profile.disable()
MacroVector.from_dict({{}})
stats = pstats.Stats(profile, stream=io.StringIO()).stats
print(sorted(e[1] for f, e in stats.items() if f[2] == "from_dict"))
"""

IMPORTS = {
    "package": "from veltrane._models import MacroVector",
    "python": "from reference.models import MacroVector",
}


@pytest.mark.parametrize(
    "prelude",
    [
        pytest.param("", id="fresh-process"),
        pytest.param("sys.addaudithook(lambda event, args: None)", id="audit-hook"),
        pytest.param(
            "def refuse(event, args):\n    if event == 'sys.addaudithook':\n        raise RuntimeError(event)\n"
            "sys.addaudithook(refuse)",
            id="audit-hook-refusing-new-hooks",
        ),
    ],
)
@pytest.mark.parametrize("imported", IMPORTS)
def test_cprofile_from_the_first_call_on(prelude, imported):
    root = str(__import__("pathlib").Path(__file__).resolve().parent.parent)
    out = run_python_ok(CPROFILE_FROM_THE_FIRST_CALL.format(root=root, prelude=prelude, imports=IMPORTS[imported]))
    assert out.split() == (["[2]"] if imported == "python" or PYTHON_EVENTS else ["[]"])


# ---------------------------------------------------------------------------
# Profile functions (sys.setprofile)


class ProfileEvents:
    """A sys.setprofile function that records the C events."""

    def __init__(self):
        self.events = []

    def __call__(self, frame, event, arg):
        if event.startswith("c_"):
            self.events.append((event, arg))

    def names(self):
        return [(event, arg.__name__) for event, arg in self.events]


def under_profile(function, work):
    sys.setprofile(function)
    try:
        return work()
    finally:
        sys.setprofile(None)


@pytest.mark.parametrize(
    "work, names",
    [
        pytest.param(
            lambda m: m.MacroVector.from_dict({}),
            [("c_call", "MacroVector.from_dict"), ("c_return", "MacroVector.from_dict")],
            id="return",
        ),
        pytest.param(
            lambda m: pytest.raises(TypeError, m.MacroVector.from_dict, 1),
            # pytest.raises calls from Python code: the call and its exception.
            [("c_call", "MacroVector.from_dict"), ("c_exception", "MacroVector.from_dict")],
            id="exception",
        ),
        pytest.param(
            lambda m: healthy_client(m).health(),
            [
                ("c_call", "VeltraneClient.__init__"),
                ("c_return", "VeltraneClient.__init__"),
                ("c_call", "VeltraneClient.health"),
                ("c_call", "VeltraneClient._request"),
                ("c_call", "VeltraneClient._headers"),
                ("c_return", "VeltraneClient._headers"),
                ("c_return", "VeltraneClient._request"),
                ("c_return", "VeltraneClient.health"),
            ],
            id="nested",
        ),
    ],
)
def test_setprofile_sees_c_events(package, work, names):
    recorder = ProfileEvents()
    under_profile(recorder, lambda: work(package))
    ours = [(event, name) for event, name in recorder.names() if "." in name]
    assert ours == names


def test_profile_function_hears_the_caller_start_once(package):
    """The "call" events during a call are those of the Python code it runs
    (the record's generated __init__), never the caller's start again."""
    starts = []

    def profile(frame, event, arg):
        if event == "call":
            starts.append(frame.f_code.co_name)

    def caller():
        package.MacroVector.from_dict({})

    under_profile(profile, caller)
    assert starts == ["caller", "__init__"]


def test_setprofile_argument_is_a_builtin_that_calls_the_function(package):
    recorder = ProfileEvents()
    under_profile(recorder, lambda: package.MacroVector.from_dict({"growth": 2.0}))
    twin = recorder.events[0][1]
    assert type(twin) is type(len)
    assert twin.__self__ is package.MacroVector.from_dict.__func__
    assert twin(package.MacroVector, {"growth": 3.0}).growth == 3.0
    assert twin.__module__ == "veltrane._models"


def test_pure_python_profiler_counts_each_call_as_for_python_code(side):
    with warnings.catch_warnings():  # deprecated from 3.15 on, for profiling.tracing
        warnings.simplefilter("ignore", DeprecationWarning)
        import profile

    profiler = profile.Profile()
    profiler.runcall(lambda: healthy_client(side).health())
    counts = {func[2]: entry[1] for func, entry in pstats.Stats(profiler).stats.items()}
    names = ("health", "_request") if side is baseline else ("VeltraneClient.health", "VeltraneClient._request")
    assert [counts.get(name) for name in names] == [1, 1]


class Hostile(Exception):
    pass


def hostile_profile(on_event):
    def profile(frame, event, arg):
        if event == on_event and getattr(arg, "__name__", "") in ("from_dict", "MacroVector.from_dict", "len"):
            raise Hostile(event)

    return profile


@pytest.mark.parametrize("event", ["c_call", "c_return"])
def test_failing_profile_function_as_for_a_builtin(package, event):
    """The profile function's exception ends the call and unsets it, as for len()."""
    for call in (lambda: len([]), lambda: package.MacroVector.from_dict({})):
        sys.setprofile(hostile_profile(event))
        try:
            with pytest.raises(Hostile):
                call()
            assert sys.getprofile() is None
        finally:
            sys.setprofile(None)


def test_profile_function_that_calls_the_package_is_not_told_of_its_own_calls(package):
    seen = []

    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", "") == "MacroVector.from_dict":
            seen.append(event)
            package.MacroVector.from_dict({})  # must neither recurse nor be reported

    under_profile(profile, lambda: package.MacroVector.from_dict({}))
    assert seen == ["c_call"]


def test_profile_function_of_one_thread_only(package):
    recorder, other = ProfileEvents(), []

    def elsewhere():
        other.append(package.MacroVector.from_dict({}))

    def work():
        thread = threading.Thread(target=elsewhere)
        thread.start()
        thread.join()
        package.MacroVector.from_dict({})

    under_profile(recorder, work)
    assert len(other) == 1
    assert recorder.names().count(("c_call", "MacroVector.from_dict")) == 1


def test_profile_function_started_inside_a_call_hears_the_calls_made_after(package):
    heard = []

    def profile(frame, event, arg):
        if event == "c_call":
            heard.append(getattr(arg, "__name__", None))

    inner = package.VeltraneClient(session=StubSession(200))

    class ProfiledInside:
        """An answer during which another client's call is profiled."""

        def during(self, session):
            sys.setprofile(profile)
            inner.health()
            sys.setprofile(None)
            return response(200)

    try:
        package.VeltraneClient(session=StubSession(ProfiledInside())).health()
    finally:
        sys.setprofile(None)
    assert [name for name in heard if name.endswith("health")] == ["VeltraneClient.health"]


def test_settrace_sees_no_calls_of_builtins_or_ours(package):
    calls = []

    def trace(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)
        return None

    sys.settrace(trace)
    try:
        package.MacroVector.from_dict({})
        len([])
    finally:
        sys.settrace(None)
    # Frames of Python code that the calls run (the records' dataclass
    # __init__) are traced as usual; the calls themselves are not.
    assert "from_dict" not in calls and "len" not in calls


def test_trace_and_profile_functions_with_cprofile(package):
    """While the thread has a trace or profile function, cProfile does not
    list the package's calls (the events it hears from 3.13 on would reach
    those functions as the calling frame's); the profile function hears them."""
    traced, recorder = [], ProfileEvents()

    def trace(frame, event, arg):
        traced.append(frame.f_code.co_name)
        return None

    def work():
        sys.settrace(trace)
        sys.setprofile(recorder)
        try:
            package.MacroVector.from_dict({})
        finally:
            sys.setprofile(None)
            sys.settrace(None)
        package.MacroVector.from_dict({})

    counts, _ = profile_counts(work)
    assert counts.get(label_of(package, "MacroVector.from_dict"), 0) == (1 if PYTHON_EVENTS else 0)
    assert recorder.names().count(("c_call", "MacroVector.from_dict")) == 1
    assert recorder.names().count(("c_return", "MacroVector.from_dict")) == 1
    assert "from_dict" not in traced


def debugger_stop(trace):
    """What breakpoint() does inside a call: the trace function on every frame
    of the stack, then on the thread."""
    frame = sys._getframe(1)
    while frame is not None:
        frame.f_trace = trace
        frame = frame.f_back
    sys.settrace(trace)


def trace_from_another_thread(trace):
    thread = threading.Thread(target=threading.settrace_all_threads, args=(trace,))
    thread.start()
    thread.join()


SET_DURING_THE_CALL = {
    "breakpoint": debugger_stop,
    "settrace": sys.settrace,
    "settrace-all-threads-from-another-thread": trace_from_another_thread,
    "setprofile": sys.setprofile,
}


def run_setting_a_function_during_the_call(module, set_function, answer, meanwhile_elsewhere):
    """cProfile's call counts of `caller` and of the client's functions that
    health() runs, by name, and the events of `caller`'s frame that the
    function set during the call hears. With `meanwhile_elsewhere`, another
    thread makes the same calls after the function is set, before the first
    call ends."""
    heard = []

    def health():
        try:
            module.VeltraneClient(session=StubSession(response(answer, {"status": "healthy"}))).health()
        except module.VeltraneNotComputedError:
            pass

    def health_untraced():
        # A thread that threading.settrace_all_threads reached starts traced.
        sys.settrace(None)
        health()

    def trace(frame, event, arg):
        # The package's calls are heard as built-ins' ("c_call"), in the
        # innermost Python frame; the rest is the frame's own.
        if frame.f_code.co_name == "caller" and not event.startswith("c_"):
            heard.append(event)
        return trace

    class SetInside:
        def during(self, session):
            SET_DURING_THE_CALL[set_function](trace)
            if meanwhile_elsewhere:
                elsewhere = threading.Thread(target=health_untraced)
                elsewhere.start()
                elsewhere.join()
            return response(answer, {"status": "healthy"})

    def caller():
        try:
            module.VeltraneClient(session=StubSession(SetInside())).health()
        except module.VeltraneNotComputedError:
            pass

    try:
        counts, _ = profile_counts(caller)
    finally:
        threading.settrace_all_threads(None)
        sys.setprofile(None)
    names = ["VeltraneClient.health", "VeltraneClient._request", "VeltraneClient._headers"]
    by_name = {name: counts.get(label_of(module, name), 0) for name in names}
    by_name["caller"] = sum(count for label, count in counts.items() if label.endswith("(caller)"))
    return by_name, heard


SETTING_DURING_THE_CALL = """
import json, sys
sys.path[:0] = [{root!r}, {tests!r}]
import reference, test_profiling, veltrane._client
cases = json.loads({cases!r})
run = test_profiling.run_setting_a_function_during_the_call
print(json.dumps({{name: [run(module, *case) for case in cases]
                  for name, module in (("package", veltrane._client), ("python", reference))}}))
"""

SETTING_CASES = [
    (set_function, answer, meanwhile_elsewhere)
    for set_function in SET_DURING_THE_CALL
    for answer in (200, 404)
    for meanwhile_elsewhere in (False, True)
]


@functools.cache
def setting_during_the_call_outcomes():
    """Each case's outcome on each side, by side, in a child that runs no
    other thread: cProfile puts every thread's calls on one stack, and a
    pytest-xdist worker's own thread would put it out of step."""
    tests = pathlib.Path(__file__).resolve().parent
    program = SETTING_DURING_THE_CALL.format(root=str(tests.parent), tests=str(tests), cases=json.dumps(SETTING_CASES))
    return json.loads(run_python_ok(program))


@pytest.mark.parametrize(
    "case", SETTING_CASES,
    ids=[f"{f}-{'return' if a == 200 else 'unwind'}{'-another-thread-calls-meanwhile' * m}" for f, a, m in SETTING_CASES],
)
def test_function_set_during_a_call_leaves_cprofile_in_step(case):
    """A trace or profile function set while a call runs (a breakpoint()
    inside it, say): the call's start was reported, so its end is too, and
    cProfile's stack stays in step with the program's, as for Python
    functions. The function set meanwhile never takes that end for its
    caller's: the caller's frame gives it what the reference's gives, also
    when another thread's calls of the same functions have seen the
    interpreter's tracing tools switched on meanwhile."""
    outcomes = setting_during_the_call_outcomes()
    (ours, our_heard), (python, python_heard) = (outcomes[side][SETTING_CASES.index(case)]
                                                 for side in ("package", "python"))
    if not PYTHON_EVENTS:
        python = {name: count if name == "caller" else 0 for name, count in python.items()}
    assert ours == python
    assert python["caller"] == 1
    assert our_heard == python_heard


# ---------------------------------------------------------------------------
# sys.monitoring tools


def is_from_dict(callable_, side):
    """Whether an event's callable stands for side.MacroVector.from_dict: the
    bound method, the function inside, or a built-in that calls it."""
    function = side.MacroVector.from_dict.__func__
    return function in (callable_, getattr(callable_, "__func__", None), getattr(callable_, "__self__", None))


@contextlib.contextmanager
def using_tool():
    """Tool TOOL, with callbacks registered by `tool.on(event, callback)`;
    everything is undone afterwards, the local events of each code too."""

    class Tool:
        def __init__(self):
            self.codes = []

        def on(self, event, callback):
            MONITORING.register_callback(TOOL, getattr(EVENTS, event), callback)

        def events(self, *names, code=None):
            bits = 0
            for name in names:
                bits |= getattr(EVENTS, name)
            if code is None:
                MONITORING.set_events(TOOL, bits)
            else:
                self.codes.append(code)
                MONITORING.set_local_events(TOOL, code, bits)

    MONITORING.use_tool_id(TOOL, "test_profiling")
    tool = Tool()
    try:
        yield tool
    finally:
        MONITORING.set_events(TOOL, 0)
        for code in tool.codes:
            MONITORING.set_local_events(TOOL, code, 0)
        for name in ("CALL", "C_RETURN", "C_RAISE", "PY_START", "PY_RETURN", "PY_UNWIND"):
            MONITORING.register_callback(TOOL, getattr(EVENTS, name), None)
        MONITORING.free_tool_id(TOOL)
        MONITORING.restart_events()


@pytest.fixture
def tool():
    with using_tool() as tool:
        yield tool


def test_call_events_as_for_any_callable(package, tool):
    seen = []
    for event in ("CALL", "C_RETURN", "C_RAISE"):
        tool.on(event, lambda code, offset, callable_, arg0, event=event: seen.append((event, callable_, arg0)))
    tool.events("CALL")
    package.MacroVector.from_dict({})
    with pytest.raises(TypeError):
        package.MacroVector.from_dict(1)
    len([])
    tool.events()
    package.MacroVector.from_dict({})
    ours = [event for event, callable_, _ in seen if is_from_dict(callable_, package)]
    assert ours == ["CALL", "C_RETURN", "CALL", "C_RAISE"]
    assert [event for event, callable_, _ in seen if callable_ is len] == ["CALL", "C_RETURN"]


def test_disable_from_a_call_callback_quiets_the_call_site(side, tool):
    heard = []

    def on_call(code, offset, callable_, arg0):
        if is_from_dict(callable_, side):
            heard.append(offset)
            return MONITORING.DISABLE

    tool.on("CALL", on_call)
    tool.events("CALL")
    for _ in range(3):
        side.MacroVector.from_dict({})
    assert len(heard) == 1


def test_disable_from_a_c_return_callback_is_refused_as_for_a_builtin(package, tool):
    for call in (lambda: len([]), lambda: package.MacroVector.from_dict({})):
        tool.on("C_RETURN", lambda code, offset, callable_, arg0: MONITORING.DISABLE if code is call.__code__ else None)
        tool.events("CALL")
        try:
            call()
        except ValueError as error:
            refused = str(error)
        finally:
            tool.events()
        assert refused == "Cannot disable C_RETURN events. Callback removed."


def test_local_call_events_report_each_call_once(side, tool):
    heard = []
    for event in ("CALL", "C_RETURN"):
        tool.on(event, lambda code, offset, callable_, arg0, event=event: heard.append((event, callable_)))

    def watched():
        side.MacroVector.from_dict({})

    tool.events("CALL", code=watched.__code__)
    watched()
    calls = [event for event, callable_ in heard if is_from_dict(callable_, side)]
    # A Python function returns without C_RETURN; the package's, as a built-in's, with it.
    assert calls == (["CALL"] if side is baseline else ["CALL", "C_RETURN"])


def test_a_tool_once_freed_is_not_kept_alive(side):
    class Callback:
        def __call__(self, code, offset, callable_, arg0):
            return None

    callback = Callback()
    alive = weakref.ref(callback)
    MONITORING.use_tool_id(TOOL, "test_profiling")
    MONITORING.register_callback(TOOL, EVENTS.CALL, callback)
    MONITORING.set_events(TOOL, EVENTS.CALL)
    side.MacroVector.from_dict({})
    MONITORING.set_events(TOOL, 0)
    MONITORING.register_callback(TOOL, EVENTS.CALL, None)
    MONITORING.free_tool_id(TOOL)
    del callback
    gc.collect()
    assert alive() is None


def test_failing_call_callbacks_as_for_a_builtin(package, tool):
    """A callback's exception is what the call raises, as for len()."""

    def refuse(code, offset, callable_, arg0, *rest):
        if callable_ is len or is_from_dict(callable_, package):
            raise Hostile("refused")

    for event, argument in (("CALL", {}), ("C_RETURN", {}), ("C_RAISE", 1.5)):
        tool.on(event, refuse)
        tool.events("CALL")
        for call in (len, package.MacroVector.from_dict):
            with pytest.raises(Hostile):
                call(argument)
        tool.events()
        tool.on(event, None)


def test_failing_call_callback_keeps_the_body_from_running(package, tool):
    client = package.VeltraneClient(session=StubSession())  # no answers: the body must not run

    def refuse(code, offset, callable_, arg0):
        if arg0 is client:
            raise Hostile("refused")

    tool.on("CALL", refuse)
    tool.events("CALL")
    with pytest.raises(Hostile):
        client.health()
    assert client._session.calls == []


def test_tool_registering_its_callback_before_claiming_its_id(package):
    # use_tool_id and set_events are not audited; a tool whose callback came
    # first hears the calls once its events are on, as it hears sorted().
    heard = []
    package.MacroVector.from_dict({})
    MONITORING.register_callback(TOOL, EVENTS.CALL, lambda code, offset, f, arg0: heard.append(f))
    try:
        package.MacroVector.from_dict({})
        MONITORING.use_tool_id(TOOL, "test_profiling")
        MONITORING.set_events(TOOL, EVENTS.CALL)
        package.MacroVector.from_dict({})
        sorted([])
        MONITORING.set_events(TOOL, 0)
    finally:
        MONITORING.register_callback(TOOL, EVENTS.CALL, None)
        if MONITORING.get_tool(TOOL) is not None:
            MONITORING.free_tool_id(TOOL)
    assert sorted in heard and any(is_from_dict(f, package) for f in heard)


@pytest.mark.skipif(not PYTHON_EVENTS, reason="PY_START, PY_RETURN and PY_UNWIND come from 3.13 on")
class TestPythonEventsFrom313:
    """The events of a Python function's run, with the function's __code__."""

    def record(self, tool, side):
        heard = []
        code = side.MacroVector.from_dict.__func__.__code__
        for event in ("PY_START", "PY_RETURN", "PY_UNWIND"):
            tool.on(event, lambda c, offset, *rest, event=event: heard.append(event) if c is code else None)
        tool.events("PY_START", "PY_RETURN", "PY_UNWIND")
        return heard

    def test_start_and_return(self, side, tool):
        heard = self.record(tool, side)
        side.MacroVector.from_dict({})
        assert heard == ["PY_START", "PY_RETURN"]

    def test_start_and_unwind(self, side, tool):
        heard = self.record(tool, side)
        with pytest.raises(TypeError):
            side.MacroVector.from_dict(1)
        assert heard == ["PY_START", "PY_UNWIND"]

    def test_disable_quiets_the_function_until_events_restart(self, side, tool):
        heard = []
        code = side.MacroVector.from_dict.__func__.__code__

        def on_start(c, offset):
            if c is code:
                heard.append(offset)
                return MONITORING.DISABLE

        tool.on("PY_START", on_start)
        tool.events("PY_START")
        side.MacroVector.from_dict({})
        side.MacroVector.from_dict({})
        MONITORING.restart_events()
        side.MacroVector.from_dict({})
        assert heard == [0, 0]

    @staticmethod
    def unwind_disabled(module):
        """What a PY_UNWIND callback returning DISABLE gives: what the call
        raises, and the events the tool is left with."""
        code = module.MacroVector.from_dict.__func__.__code__
        with using_tool() as tool:
            tool.on("PY_UNWIND", lambda c, offset, exc: MONITORING.DISABLE if c is code else None)
            tool.events("PY_UNWIND")
            with pytest.raises(Exception) as raised:
                module.MacroVector.from_dict(1)
            return type(raised.value), str(raised.value), MONITORING.get_events(TOOL)

    def test_disable_from_an_unwind_callback(self, package):
        """Up to 3.14 the interpreter refuses it and drops the tool's
        callbacks; 3.15 lets it pass for a Python function, but its monitoring
        API, through which the package reports, still refuses it."""
        python = self.unwind_disabled(baseline)
        ours = self.unwind_disabled(package)
        if sys.version_info < (3, 15):
            assert ours == python
        else:
            assert python == (TypeError, "Argument 'd' has incorrect type (expected dict, got int)", EVENTS.PY_UNWIND)
            assert ours[:2] == (ValueError, "Cannot disable PY_UNWIND events. Callback removed.")


def test_local_events_on_the_functions_code_are_not_heard(side, tool):
    """A tool that asks for PY_START and PY_RETURN on one function's __code__
    only (a debugger's "break on entry") hears the reference's function start
    and return. The package's __code__ only describes the signature and never
    runs, and the interpreter's monitoring API fires global events only: the
    tool hears of the package's function what it hears of a built-in, the
    CALL from the calling code, and the function works as before."""
    function = side.MacroVector.from_dict.__func__
    heard = []
    tool.on("PY_START", lambda code, offset: heard.append("PY_START") if code is function.__code__ else None)
    tool.on("PY_RETURN", lambda code, offset, value: heard.append("PY_RETURN") if code is function.__code__ else None)
    tool.on("CALL", lambda code, offset, callable_, arg0: heard.append(
        "CALL" if is_from_dict(callable_, side) else "CALL of a built-in" if callable_ is len else None))

    def caller():
        len([])
        return side.MacroVector.from_dict({"growth": 2.0}).growth

    tool.events("PY_START", "PY_RETURN", code=function.__code__)
    tool.events("CALL", code=caller.__code__)
    assert caller() == 2.0
    ours = [event for event in heard if event is not None]
    if side is baseline:
        assert ours == ["CALL of a built-in", "CALL", "PY_START", "PY_RETURN"]
    else:
        assert ours == ["CALL of a built-in", "CALL"]


# ---------------------------------------------------------------------------
# Programs a profiler may run around the package, each in a child (audit
# hooks and fork cannot be undone), beside the pure-Python client.

PRELUDE = """
import sys, os, threading, cProfile, pstats, io
sys.path.insert(0, {root!r})
{imports}
def hearing_from_dict(heard):
    # A profile function that notes each call of a from_dict, Python's or a built-in's.
    def profile(frame, event, arg):
        if (event == "call" and frame.f_code.co_name == "from_dict") or (
            event == "c_call" and getattr(arg, "__name__", "").endswith("from_dict")
        ):
            heard.append(event)
    return profile
"""

SIDE_IMPORTS = {
    "package": "import veltrane._client as client, veltrane._models as models",
    "python": "import reference.client as client, reference.models as models",
}

PROGRAMS = {
    # Calls raise no audit events of their own, under cProfile too.
    "audit-events-of-plain-calls": ("""
profile = cProfile.Profile()
profile.enable()
events = []
sys.addaudithook(lambda event, args: events.append(event) if event.startswith("sys.") else None)
for _ in range(6):
    models.MacroVector.from_dict({})
seen = list(events)
profile.disable()
print(seen)
""", "[]"),
    # An audit hook that refuses monitoring changes takes nothing from cProfile.
    "audit-hook-refusing-register-callback": ("""
profile = cProfile.Profile()
profile.enable()
refusing = [True]
def refuse(event, args):
    if event == "sys.monitoring.register_callback" and refusing[0]:
        raise PermissionError(event)
sys.addaudithook(refuse)
models.MacroVector.from_dict({})
for _ in range(5):
    len("x")
refusing[0] = False
profile.disable()
stats = pstats.Stats(profile, stream=io.StringIO()).stats
print([e[1] for f, e in stats.items() if "len" in f[2]])
""", "[5]"),
    # A tool counting len() in one thread hears every call while another
    # thread calls the package, under an audit hook and rapid switching.
    "tool-counting-while-another-thread-calls": ("""
sys.addaudithook(lambda event, args: None)
sys.setswitchinterval(1e-6)
M = sys.monitoring
heard = [0]
def on_call(code, offset, f, arg0):
    if f is len and code.co_name == "count":
        heard[0] += 1
M.use_tool_id(3, "counter")
M.register_callback(3, M.events.CALL, on_call)
M.set_events(3, M.events.CALL)
stop = threading.Event()
def other():
    while not stop.is_set():
        models.MacroVector.from_dict({})
def count():
    for _ in range(20000):
        len("x")
worker = threading.Thread(target=other)
worker.start()
count()
M.set_events(3, 0)
stop.set()
worker.join()
print(heard[0])
""", "20000"),
    # A child forked while another thread calls the package hears its calls.
    "fork-while-another-thread-calls": ("""
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
stop = threading.Event()
def other():
    while not stop.is_set():
        models.MacroVector.from_dict({})
worker = threading.Thread(target=other)
worker.start()
pid = os.fork()
if pid == 0:
    heard = []
    sys.setprofile(hearing_from_dict(heard))
    models.MacroVector.from_dict({})
    sys.setprofile(None)
    os.write(1, str(len(heard)).encode())
    os._exit(0)
os.waitpid(pid, 0)
stop.set()
worker.join()
""", "1"),
    # A function renamed with text that UTF-8 cannot encode still runs
    # under the profilers, which name it as it was defined.
    "renamed-function-under-profilers": ("""
f = models.MacroVector.from_dict.__func__
f.__qualname__ = "from\\ud800dict"
profile = cProfile.Profile()
profile.enable()
first = f(models.MacroVector, {"growth": 1.0}).growth
profile.disable()
sys.setprofile(lambda frame, event, arg: None)
second = f(models.MacroVector, {"growth": 2.0}).growth
sys.setprofile(None)
print(first, second)
""", "1.0 2.0"),
    # Tool 0's callback unregisters tool 1's and calls the package: tool 1
    # hears the call as it hears len() in the same place.
    "callback-dropped-by-an-earlier-tool": ("""
M = sys.monitoring
E = M.events
heard = []
def first(code, offset, f, arg0):
    if f is len or getattr(f, "__func__", None) is models.MacroVector.from_dict.__func__:
        M.register_callback(1, E.CALL, None)
        models.MacroVector.from_dict({})
def second(code, offset, f, arg0):
    heard.append(getattr(f, "__name__", ""))
def run(call):
    heard.clear()
    for tool, callback in ((0, first), (1, second)):
        M.use_tool_id(tool, "attack")
        M.register_callback(tool, E.CALL, callback)
        M.set_events(tool, E.CALL)
    call()
    for tool in (0, 1):
        M.set_events(tool, 0)
        M.register_callback(tool, E.CALL, None)
        M.free_tool_id(tool)
    return [name for name in heard if name in ("len", "from_dict")]
print(run(lambda: len("x")), [n.replace("from_dict", "len") for n in run(lambda: models.MacroVector.from_dict({}))])
""", None),
    # A program that hides sys.monitoring before the import still calls
    # the package, and its profile function hears the calls.
    "sys-monitoring-removed-before-import": ("""
heard = []
sys.setprofile(hearing_from_dict(heard))
result = models.MacroVector.from_dict({"growth": 3.0}).growth
sys.setprofile(None)
print(result, len(heard))
""", "3.0 1"),
}


@pytest.mark.parametrize("imported", SIDE_IMPORTS)
@pytest.mark.parametrize("program", PROGRAMS)
def test_programs_around_the_package(program, imported):
    code, printed = PROGRAMS[program]
    imports = SIDE_IMPORTS[imported]
    if program == "sys-monitoring-removed-before-import":
        imports = "del sys.monitoring\n" + imports
    root = str(__import__("pathlib").Path(__file__).resolve().parent.parent)
    out = run_python_ok(PRELUDE.format(root=root, imports=imports) + code).strip()
    if printed is None:
        # The program prints what a built-in gives, then what the from_dict gives.
        builtin, ours = out.split("] [")
        assert builtin + "]" == "[" + ours
    else:
        assert out == printed


def test_profilers_coming_and_going_while_threads_call(package):
    stop, failures, done = threading.Event(), [], []

    def caller():
        try:
            while not stop.is_set():
                package.MacroVector.from_dict({"growth": 1.0})
                with pytest.raises(TypeError):
                    package.MacroVector.from_dict(1)
            done.append(True)
        except BaseException as error:  # reported below, in the main thread
            failures.append(error)

    threads = [threading.Thread(target=caller) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(50):
            counts, _ = profile_counts(lambda: package.MacroVector.from_dict({}))
            assert counts.get(label_of(package, "MacroVector.from_dict"), 0) >= (1 if PYTHON_EVENTS else 0)
            under_profile(ProfileEvents(), lambda: package.MacroVector.from_dict({}))
            threading.setprofile_all_threads(ProfileEvents())
            threading.setprofile_all_threads(None)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert failures == [] and len(done) == len(threads)
