"""Profilers see the calls of the package's functions as calls of built-ins:
cProfile and other sys.monitoring tools, sys.setprofile functions, and (not
at all, as for built-ins) sys.settrace functions.

Where it matters, a case runs against a real built-in too, so that the
package's answer is the interpreter's own.
"""

import cProfile
import io
import pstats
import sys
import threading

import pytest

from helpers import StubSession, response, run_python_ok
import bench.baseline as baseline

MONITORING = sys.monitoring
EVENTS = MONITORING.events
TOOL = 4  # free in a test run: not a debugger, coverage tool, profiler or optimizer id

# cProfile's label of a built-in function that is bound to an object, as pstats prints it.
LABEL = "{{built-in method {}}}"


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


def healthy_client(module, answers=1):
    return module.VeltraneClient(session=StubSession(*[response(200, {"status": "healthy"})] * answers))


def vector_client(module):
    body = {"vector": {"growth": 1.0}, "regime": {"quadrant": "Recovery"}}
    return module.VeltraneClient(session=StubSession(response(200, body)))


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


def label_of(module, qualname):
    """pstats' label of the function `qualname` of `module`: the package's
    as a built-in's under its dotted qualified name, the baseline's as a
    Python function's under its code."""
    function = module
    for part in qualname.split("."):
        function = getattr(function, part)
    function = getattr(function, "__func__", function)
    if module is baseline:
        code = function.__code__
        return pstats.func_std_string((code.co_filename, code.co_firstlineno, code.co_name))
    return LABEL.format(f"{function.__module__}.{qualname}")


WORKLOADS = [
    pytest.param(
        lambda m: [m.MacroVector.from_dict({"growth": 1.0}) for _ in range(3)],
        {"MacroVector.from_dict": 3},
        id="from-dict",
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
    assert {name: counts.get(label_of(side, name), 0) for name in expected} == expected


def test_cprofile_labels_and_callers(package):
    counts, stats = profile_counts(lambda: vector_client(package).vector("TR", 2024, "Q1"))
    labels = {pstats.func_std_string(func): func for func in stats}
    vector = labels[LABEL.format("veltrane._client.VeltraneClient.vector")]
    request = labels[LABEL.format("veltrane._client.VeltraneClient._request")]
    from_dict = labels[LABEL.format("veltrane._models.MacroVector.from_dict")]
    # The callers a Python SDK's profile shows: the endpoint calls the
    # pipeline and builds the records; the pipeline calls the session.
    assert vector in stats[request][4] and vector in stats[from_dict][4]
    session_request = next(func for func in stats if func[2] == "request" and func[0].endswith("helpers.py"))
    assert request in stats[session_request][4]


def test_cprofile_sees_calls_that_raise(package):
    def work():
        with pytest.raises(package.VeltraneNotComputedError):
            package.VeltraneClient(session=StubSession(404))._request("GET", "/x")

    counts, _ = profile_counts(work)
    assert counts[LABEL.format("veltrane._client.VeltraneClient._request")] == 1
    assert counts[LABEL.format("veltrane._errors.VeltraneAPIError.__init__")] == 1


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


def test_setprofile_argument_is_a_builtin_that_calls_the_function(package):
    recorder = ProfileEvents()
    under_profile(recorder, lambda: package.MacroVector.from_dict({"growth": 2.0}))
    twin = recorder.events[0][1]
    assert type(twin) is type(len)
    assert twin.__self__ is package.MacroVector.from_dict.__func__
    assert twin(package.MacroVector, {"growth": 3.0}).growth == 3.0
    assert twin.__module__ == "veltrane._models"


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


def test_trace_profile_and_cprofile_together(package):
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

    counts, _ = profile_counts(work)
    assert counts[LABEL.format("veltrane._models.MacroVector.from_dict")] == 1
    assert ("c_call", "MacroVector.from_dict") in recorder.names()
    assert ("c_return", "MacroVector.from_dict") in recorder.names()
    assert "from_dict" not in traced


@pytest.fixture
def tool():
    """A sys.monitoring tool recording CALL, C_RETURN and C_RAISE of builtins."""
    MONITORING.use_tool_id(TOOL, "test_profiling")
    seen = []

    def callback(name):
        def record(code, offset, callable, arg0):
            if type(callable) is type(len):
                seen.append((name, getattr(callable, "__name__", None), arg0))

        return record

    for name in ("CALL", "C_RETURN", "C_RAISE"):
        MONITORING.register_callback(TOOL, getattr(EVENTS, name), callback(name))
    yield seen
    MONITORING.set_events(TOOL, 0)
    for name in ("CALL", "C_RETURN", "C_RAISE"):
        MONITORING.register_callback(TOOL, getattr(EVENTS, name), None)
    MONITORING.free_tool_id(TOOL)


def test_monitoring_tool_global_events(package, tool):
    MONITORING.set_events(TOOL, EVENTS.CALL)
    package.MacroVector.from_dict({})
    with pytest.raises(TypeError):
        package.MacroVector.from_dict(1)
    MONITORING.set_events(TOOL, 0)
    package.MacroVector.from_dict({})
    MacroVector = package.MacroVector
    ours = [entry for entry in tool if entry[1] == "MacroVector.from_dict"]
    assert ours == [
        ("CALL", "MacroVector.from_dict", MacroVector),
        ("C_RETURN", "MacroVector.from_dict", MacroVector),
        ("CALL", "MacroVector.from_dict", MacroVector),
        ("C_RAISE", "MacroVector.from_dict", MacroVector),
    ]


def test_monitoring_tool_local_events(package, tool):
    def watched():
        package.MacroVector.from_dict({})

    def unwatched():
        package.MacroVector.from_dict({})

    MONITORING.set_local_events(TOOL, watched.__code__, EVENTS.CALL)
    try:
        unwatched()
        watched()
    finally:
        MONITORING.set_local_events(TOOL, watched.__code__, 0)
    names = [name for name, label, _ in tool if label == "MacroVector.from_dict"]
    assert names == ["CALL", "C_RETURN"]


@pytest.fixture
def refusing_tool():
    """A tool whose callback for one event raises, for the builtins named
    in `names` called with a first argument in `firsts` (and no others: the
    test run's own calls go on)."""

    def install(event, names, firsts):
        def refuse(code, offset, callable, arg0, *rest):
            if getattr(callable, "__name__", "") in names and any(arg0 is first for first in firsts):
                raise Hostile(event)

        MONITORING.use_tool_id(TOOL, "test_profiling")
        MONITORING.register_callback(TOOL, getattr(EVENTS, event), refuse)
        MONITORING.set_events(TOOL, EVENTS.CALL)

    yield install
    MONITORING.set_events(TOOL, 0)
    for name in ("CALL", "C_RETURN", "C_RAISE"):
        MONITORING.register_callback(TOOL, getattr(EVENTS, name), None)
    MONITORING.free_tool_id(TOOL)


@pytest.mark.parametrize(
    "event, argument",
    [("CALL", {}), ("C_RETURN", {}), ("C_RAISE", 1.5)],
    ids=["call", "return", "raise"],
)
def test_failing_monitoring_callback_as_for_a_builtin(package, refusing_tool, event, argument):
    """The callback's exception is what the call raises, as for len()."""
    # A bound method's first argument is what it is bound to.
    refusing_tool(event, ("len", "MacroVector.from_dict"), (argument, package.MacroVector))
    for call in (len, package.MacroVector.from_dict):
        with pytest.raises(Hostile):
            call(argument)


def test_failing_call_callback_keeps_the_body_from_running(package, refusing_tool):
    client = package.VeltraneClient(session=StubSession())  # no answers: the body must not run
    refusing_tool("CALL", ("VeltraneClient.health",), (client,))
    with pytest.raises(Hostile):
        client.health()
    assert client._session.calls == []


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
            assert counts[LABEL.format("veltrane._models.MacroVector.from_dict")] >= 1
            under_profile(ProfileEvents(), lambda: package.MacroVector.from_dict({}))
            threading.setprofile_all_threads(ProfileEvents())
            threading.setprofile_all_threads(None)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert failures == [] and len(done) == len(threads)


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


def test_a_disabled_profiler_hears_nothing_more(package):
    profile = cProfile.Profile()
    profile.enable()
    package.MacroVector.from_dict({})
    profile.disable()
    package.MacroVector.from_dict({})
    package.MacroVector.from_dict({})
    stats = pstats.Stats(profile, stream=io.StringIO()).stats
    assert [entry[1] for func, entry in stats.items() if "from_dict" in func[2]] == [1]


REFUSE_NEW_HOOKS = """
def refuse(event, args):
    if event == "sys.addaudithook":
        raise RuntimeError("no more hooks")
sys.addaudithook(refuse)
"""

CALL_FROM_AUDIT_HOOK = """
from veltrane._models import MacroVector as Early
def call_back_in(event, args):
    if event == "sys.monitoring.register_callback":
        Early.from_dict({})
sys.addaudithook(call_back_in)
"""


@pytest.mark.parametrize(
    "prelude",
    [
        pytest.param("", id="fresh-process"),
        # The package then cannot learn of profilers coming and going, and
        # looks at every call instead: slower, still right.
        pytest.param(REFUSE_NEW_HOOKS, id="audit-hooks-refusing-new-hooks"),
        # The package reads the profilers' callbacks through
        # register_callback, which this hook sees.
        pytest.param(CALL_FROM_AUDIT_HOOK, id="audit-hook-calling-the-package"),
    ],
)
def test_cprofile_from_the_first_call_on(prelude):
    out = run_python_ok(
        "import sys, cProfile, io, pstats\n"
        + prelude
        + """
profile = cProfile.Profile()
profile.enable()
from veltrane._models import MacroVector
MacroVector.from_dict({})
MacroVector.from_dict({})
profile.disable()
MacroVector.from_dict({})
stats = pstats.Stats(profile, stream=io.StringIO()).stats
print(sorted(e[1] for f, e in stats.items() if "from_dict" in f[2]))
"""
    )
    assert out.split() == ["[2]"]


def test_pure_python_profiler_lists_calls_under_their_names(package):
    import profile

    profiler = profile.Profile()
    profiler.runcall(lambda: healthy_client(package).health())
    labels = {pstats.func_std_string(func): entry[1] for func, entry in pstats.Stats(profiler).stats.items()}
    assert labels[":0(VeltraneClient.health)"] == 1
    assert labels[":0(VeltraneClient._request)"] == 1
