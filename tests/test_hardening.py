"""What a program can rely on when it uses the package in unusual ways:
at exit with threads still inside a call, in generators and coroutines, with
errors being handled around a call, with its imports blocked, embedded in
an interpreter that is finalised and started again. Each case was found by
attacking the compiled modules as a hostile caller would, and each ends as
the same code written in Python ends; the name of each test states the
promise. Cases that crash or need a clean process run in a fresh
interpreter."""

import os
import signal
import sys
import types

import pytest
import requests

from helpers import StubSession, response, run_python, run_python_ok
import veltrane._client
from veltrane import VeltraneAPIError, VeltraneClient


TESTS = os.path.dirname(os.path.abspath(__file__))


def assert_clean_exit(proc):
    assert proc.returncode == 0, (
        f"exit status {proc.returncode}"
        + (f" ({signal.Signals(-proc.returncode).name})" if proc.returncode < 0 else "")
        + f"\n{proc.stderr}"
    )


# A daemon thread is inside a client call, blocked in the session's request,
# when the main thread leaves. An object finalised at exit wakes it: the
# interpreter then ends the thread where it stands (pthread_exit), and the
# finaliser waits until the thread is gone. From 3.14 the interpreter parks
# such a thread for good instead of ending it, so there the finaliser only
# gives it a moment to reach that point. The session class lives in a
# namespace of its own: with the globals of __main__, the blocked thread's
# frame would keep the finaliser's object alive past the exit.
DAEMON_INSIDE_A_CALL_AT_EXIT = """
    import os, sys, threading, time
    sys.path.insert(0, %r)
    from helpers import response
    from veltrane import VeltraneClient

    inside_r, inside_w = os.pipe()
    wake_r, wake_w = os.pipe()
    namespace = {"os": os, "response": response, "inside": inside_w, "wake": wake_r}
    exec('''
    class BlockingSession:
        def request(self, method, url, **kwargs):
            os.write(inside, b"x")
            os.read(wake, 1)
            return response(200, {"ok": True})
    ''', namespace)
    client = VeltraneClient(session=namespace["BlockingSession"]())
    threading.Thread(target=getattr(client, %r), daemon=True).start()
    os.read(inside_r, 1)

    class WakeAtExit:
        def __del__(self, os=os, monotonic=time.monotonic, sleep=time.sleep, version=sys.version_info):
            os.write(wake_w, b"x")
            deadline = monotonic() + (60 if version < (3, 14) else 0.2)
            while len(os.listdir("/proc/self/task")) > 1 and monotonic() < deadline:
                sleep(0.001)
            os.write(1, b"finalised")

    keeper = WakeAtExit()
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to see the thread end")
@pytest.mark.parametrize("method", ["usage", "health"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_inside_a_call(method):
    """A program may end while a daemon thread is blocked in a client call:
    the interpreter ends that thread where it stands and exits normally,
    with its finalisers run; nothing crashes on the way out."""
    proc = run_python(DAEMON_INSIDE_A_CALL_AT_EXIT % (TESTS, method))
    assert_clean_exit(proc)
    assert proc.stdout == "finalised"


def stub_client(*outcomes, max_retries=2):
    return VeltraneClient(base_url="http://stub", session=StubSession(*outcomes), max_retries=max_retries)


def context_chain(exc):
    chain = []
    while exc is not None:
        chain.append(type(exc))
        exc = exc.__context__
    return chain


# A generator or a coroutine runs one step per resumption; its caller
# resumes it first while handling KeyError("outer"), then outside the handler.
def drive_generator(steps):
    def generator():
        for step in steps:
            step()
            yield

    frame = generator()
    return lambda: next(frame)


def drive_coroutine(steps):
    class Pause:
        def __await__(self):
            yield

    async def coroutine():
        for step in steps:
            step()
            await Pause()

    frame = coroutine()
    return lambda: frame.send(None)


@pytest.mark.parametrize("drive", [drive_generator, drive_coroutine], ids=["generator", "coroutine"])
def test_a_call_in_a_generator_or_coroutine_leaves_the_handled_exception_as_it_was(drive, fake_time):
    """A client call made in a generator or a coroutine, resumed while its
    caller handles an exception and then outside the handler, sees and leaves
    sys.exception() as the frame had it, and chains nothing of its own to
    errors raised after it, even when it retried a network failure."""
    client = stub_client(requests.ConnectionError("refused"), 200)
    seen = []

    def call():
        assert client.usage() == {"attempt": 2}
        seen.append(sys.exception())

    def fail():
        raise ValueError("inner")

    resume = drive([call, lambda: seen.append(sys.exception()), fail])
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        resume()
        assert sys.exception() is outer
    resume()
    with pytest.raises(ValueError) as info:
        resume()
    assert seen == [outer, None]
    assert info.value.__context__ is None


def raising_pause(error):
    def sleep(seconds):
        raise error

    return sleep


def wrapping_pause(seconds):
    try:
        raise LookupError("inside the pause")
    except LookupError:
        raise RuntimeError("wrapped")  # noqa: B904 - the implicit chain is the case


@pytest.mark.parametrize(
    "max_retries, sleep, chain",
    [
        (0, None, [VeltraneAPIError, requests.ConnectionError, KeyError]),
        (1, raising_pause(KeyboardInterrupt()), [KeyboardInterrupt, requests.ConnectionError, KeyError]),
        (1, wrapping_pause, [RuntimeError, LookupError, requests.ConnectionError, KeyError]),
    ],
    ids=["network-error", "interrupted-pause", "pause-raising-while-handling"],
)
def test_an_error_after_a_network_failure_has_that_failure_as_its_context(max_retries, sleep, chain, monkeypatch):
    """Whatever ends a call after a network failure (the network error, or
    an interruption or failure of the back-off pause) has that failure as
    its context, and the caller's own handled exception after it; the
    caller's handled exception is the same afterwards."""
    monkeypatch.setattr(veltrane._client, "time", types.SimpleNamespace(sleep=sleep))
    client = stub_client(requests.ConnectionError("refused"), 200, max_retries=max_retries)
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        with pytest.raises(BaseException) as info:
            client.usage()
        assert sys.exception() is outer
    assert context_chain(info.value) == chain
    assert context_chain(info.value)[-1] is KeyError and info.value.__suppress_context__ is False


def test_the_back_off_pause_runs_while_the_network_failure_is_handled(monkeypatch):
    """A replaced `time.sleep` sees the network failure that is being
    retried as the exception being handled, and nothing stays handled once
    the call has returned."""
    failure = requests.ConnectionError("refused")
    seen = []
    monkeypatch.setattr(veltrane._client, "time", types.SimpleNamespace(sleep=lambda s: seen.append(sys.exception())))
    assert stub_client(failure, 200).usage() == {"attempt": 2}
    assert seen == [failure] and sys.exception() is None


# A None entry in sys.modules blocks a module: the import statement of any
# module that needs it raises the interpreter's own error. Clearing the entry
# lets the import go through.
BLOCKED_DEPENDENCY = """
    import importlib, sys
    import requests
    real = sys.modules.pop(%(blocked)r, None)
    sys.modules[%(blocked)r] = None
    try:
        importlib.import_module(%(module)r)
    except BaseException as exc:
        print(f"{type(exc).__name__}: {exc}")
    print(%(module)r in sys.modules)
    del sys.modules[%(blocked)r]
    if real is not None:
        sys.modules[%(blocked)r] = real
    module = importlib.import_module(%(module)r)
    print([name for name, value in vars(module).items() if value is None and not name.startswith("__")])
"""


@pytest.mark.parametrize(
    "module, blocked",
    [
        ("veltrane._client", "requests"),
        ("veltrane._client", "time"),
        ("veltrane._client", "typing"),
        ("veltrane._client", "veltrane._errors"),
        ("veltrane._client", "veltrane._models"),
        ("veltrane._models", "dataclasses"),
    ],
)
def test_a_blocked_dependency_fails_the_import_with_the_interpreters_error_and_a_later_import_succeeds(
    module, blocked
):
    """An import that one of the modules' dependencies cannot satisfy fails
    with the interpreter's own error and leaves no half-made module behind;
    once the dependency is back, importing again gives a whole module."""
    proc = run_python(BLOCKED_DEPENDENCY % {"module": module, "blocked": blocked})
    assert_clean_exit(proc)
    assert proc.stdout.splitlines() == [
        f"ModuleNotFoundError: import of {blocked} halted; None in sys.modules",
        "False",
        "[]",
    ]


EMBEDDING_PROGRAM = r"""
#include <Python.h>
#include <stdio.h>

/* Starts the interpreter, imports the module named on the command line and
   prints what came of it, then finalises the interpreter. */
static void import_in_a_fresh_interpreter(const char* name) {
    Py_Initialize();
    PyObject* module = PyImport_ImportModule(name);
    if (module != NULL) {
        printf("imported\n");
        Py_DECREF(module);
    } else {
        PyObject* error = PyErr_GetRaisedException();
        PyObject* text = PyObject_Str(error);
        printf("%s: %s\n", Py_TYPE(error)->tp_name, text ? PyUnicode_AsUTF8(text) : "?");
        Py_XDECREF(text);
        Py_DECREF(error);
    }
    fflush(stdout);
    Py_FinalizeEx();
}

int main(int argc, char** argv) {
    (void)argc;
    import_in_a_fresh_interpreter(argv[1]);
    import_in_a_fresh_interpreter(argv[1]);
    return 0;
}
"""


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    """A program that embeds the interpreter, built against this interpreter."""
    import shutil
    import subprocess
    import sysconfig

    compiler = shutil.which("gcc")
    if compiler is None or not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("needs gcc and a shared libpython")
    folder = tmp_path_factory.mktemp("embed")
    (folder / "embed.c").write_text(EMBEDDING_PROGRAM)
    libdir = sysconfig.get_config_var("LIBDIR")
    library = "python" + sysconfig.get_config_var("LDVERSION")
    subprocess.run(
        [compiler, "embed.c", "-o", "embed", "-I" + sysconfig.get_paths()["include"],
         "-L" + libdir, "-l" + library, "-Wl,-rpath," + libdir],
        cwd=folder, check=True, capture_output=True,
    )
    return folder / "embed"


@pytest.mark.parametrize("module", ["veltrane._errors", "veltrane._models", "veltrane._client"])
def test_an_interpreter_started_again_gets_an_import_error_never_a_stale_module(embedding_program, module):
    """A program that embeds Python, finalises the interpreter and starts it
    again gets the modules' "Interpreter change detected" ImportError on the
    second import, never a module object of the finalised interpreter."""
    import subprocess

    paths = [os.path.dirname(os.path.dirname(veltrane._client.__file__)), os.path.dirname(requests.__path__[0])]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    proc = subprocess.run([embedding_program, module], capture_output=True, text=True, env=env, timeout=120)
    assert_clean_exit(proc)
    assert proc.stdout.splitlines() == [
        "imported",
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


@pytest.mark.parametrize(
    "country, year, quarter, period_id",
    [
        ("tr", 2024, "\U0001F600", "TR-2024-\U0001F600"),
        ("\U0001F600", -(2**63), "Q1", "\U0001F600--9223372036854775808-Q1"),
        ("ß", 2**64, "", "SS-18446744073709551616-"),
        ("TR", True, "Q2", "TR-1-Q2"),
        ("", 2024, "Q2", "-2024-Q2"),
        ("", 0, "", "-0-"),
        ("", 2024, "\U0001F600", "-2024-\U0001F600"),
    ],
)
def test_the_period_id_is_exact_for_boundary_countries_years_and_quarters(country, year, quarter, period_id):
    """Empty and non-BMP texts, case mappings that change the length, bools
    and years beyond 64 bits make the period identifier that Python's own
    formatting makes, character for character."""
    body = {"vector": {}, "regime": {}}
    made = VeltraneClient(session=StubSession(response(200, body))).vector(country, year, quarter).period_id
    # Compared before anything shows it: a wrongly built string may hold a
    # character that was never written.
    same = made == period_id
    del made
    assert same


@pytest.mark.parametrize(
    "decorator, bound", [("lambda cls: object()", "object"), ("lambda cls: cls.__name__", "str"), ("lambda cls: 1", "int")]
)
def test_a_replaced_dataclass_decorator_is_bound_as_python_would_bind_it(decorator, bound):
    """A program that replaces dataclasses.dataclass before the import gets
    whatever the replacement returns bound as the record, as a class
    statement would bind it; nothing treats that as a class."""
    out = run_python_ok(f"""
        import dataclasses
        dataclasses.dataclass = {decorator}
        import veltrane._models as models
        print(type(models.MacroVector).__name__, type(models.AnalyticsResult).__name__)
    """)
    assert out.split() == [bound, bound]


# One call of each module's kind at the very top of a thread with a small
# stack: a thread that threading starts, and one that C starts with no
# Python code below it.
CALLS_ON_A_SMALL_STACK = """
    import ctypes, sys, threading
    sys.path.insert(0, %(root)r)
    from %(models)s import MacroVector
    from %(errors)s import VeltraneAPIError

    outcomes = []

    def calls():
        try:
            outcomes.append(MacroVector.from_dict({"growth": 1.0}).growth)
            outcomes.append(str(VeltraneAPIError(503, "x")))
        except BaseException as error:
            outcomes.append(f"{type(error).__name__}: {error}")

    def in_a_python_thread(size):
        threading.stack_size(size)
        thread = threading.Thread(target=calls)
        thread.start()
        thread.join()
        threading.stack_size(0)

    def in_a_c_thread(size):
        libc = ctypes.CDLL(None)
        body = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda argument: calls())
        attributes = ctypes.create_string_buffer(256)  # pthread_attr_t, 56 bytes with glibc
        thread = ctypes.c_ulong()
        assert libc.pthread_attr_init(attributes) == 0
        assert libc.pthread_attr_setstacksize(attributes, ctypes.c_size_t(size)) == 0
        assert libc.pthread_create(ctypes.byref(thread), attributes, body, None) == 0
        assert libc.pthread_join(thread, None) == 0

    %(start)s(%(size)d)
    print(outcomes)
"""

SMALL_STACK_SIDES = {
    "package": {"models": "veltrane._models", "errors": "veltrane._errors"},
    "reference": {"models": "reference.models", "errors": "reference.errors"},
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the C thread is made with glibc's pthread")
@pytest.mark.parametrize("size", [64 * 1024, 256 * 1024])
@pytest.mark.parametrize("start", ["in_a_python_thread", "in_a_c_thread"])
@pytest.mark.parametrize("side", SMALL_STACK_SIDES)
def test_a_call_that_fits_in_a_small_thread_stack_runs(side, start, size):
    """The first call in a thread whose whole stack is small runs as the
    reference's does; the room kept free for the recursion guard is sized
    by the stack, not fixed."""
    root = os.path.dirname(TESTS)
    proc = run_python(CALLS_ON_A_SMALL_STACK % dict(SMALL_STACK_SIDES[side], root=root, start=start, size=size))
    assert_clean_exit(proc)
    assert proc.stdout.strip() == "[1.0, '[503] x']"


# A legacy subinterpreter (sharing the main interpreter's GIL and memory),
# made by the interpreter's own module of each version; `refused` runs the
# code in it and gives the text of what it raised.
IN_A_LEGACY_SUBINTERPRETER = """
    import sys
    try:
        import _interpreters as subinterpreters
    except ImportError:
        import _xxsubinterpreters as subinterpreters

    def in_a_subinterpreter(code):
        if hasattr(subinterpreters, "exec"):
            interpreter = subinterpreters.create("legacy")
            failure = subinterpreters.exec(interpreter, code)
            subinterpreters.destroy(interpreter)
            return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
        interpreter = subinterpreters.create(isolated=False)
        try:
            subinterpreters.run_string(interpreter, code)
        except subinterpreters.RunFailedError as error:
            return str(error).replace("<class 'ImportError'>", "ImportError")
        finally:
            subinterpreters.destroy(interpreter)
"""


REFUSED = "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize(
    "held",
    [
        "from veltrane import MacroVector; MacroVector.from_dict({})",
        "from veltrane import VeltraneAPIError; VeltraneAPIError(500, 'x')",
        "from veltrane import MacroVector, VeltraneAPIError; MacroVector.from_dict({})",
    ],
    ids=["records", "errors", "both"],
)
def test_an_import_refused_in_a_subinterpreter_leaves_the_module_to_the_main_interpreter(held):
    """A subinterpreter that imports the client while the main interpreter
    holds any module of the package is refused with the one-interpreter
    ImportError, and claims nothing, not even the modules the main
    interpreter has not imported yet: the main interpreter imports and uses
    the client afterwards."""
    out = run_python_ok(IN_A_LEGACY_SUBINTERPRETER + f"""
    {held}
    print(in_a_subinterpreter("from veltrane import VeltraneClient"))
    print(in_a_subinterpreter("import veltrane._errors"))
    from veltrane import VeltraneClient
    print(VeltraneClient(api_key="k").api_key)
    """)
    assert out.splitlines() == [REFUSED, REFUSED, "k"]


def test_an_interpreter_that_ends_gives_the_package_up():
    """The package is held by the interpreter that imported it first; once
    that one ends, another may import and use it, while a subinterpreter
    still alive keeps it."""
    out = run_python_ok(IN_A_LEGACY_SUBINTERPRETER + """
    print(in_a_subinterpreter("from veltrane import VeltraneAPIError, MacroVector; VeltraneAPIError(1, 'x')"))
    from veltrane import VeltraneClient, VeltraneAPIError, MacroVector
    print(VeltraneAPIError(503, "x"), MacroVector.from_dict({"growth": 0.5}).growth, VeltraneClient().max_retries)
    print(in_a_subinterpreter("import veltrane._errors"))
    """)
    assert out.splitlines() == ["None", "[503] x 0.5 2", REFUSED]


# What each interpreter that holds the package checks: a module name
# rebound after a call is the one the next call uses.
REBOUND_IS_SEEN = """
from veltrane import _models
first = _models.AnalyticsResult.from_dict({"vectors": {"P": {}}}).periods["P"].vector
_models.MacroVector = type("Rebound", (), {"from_dict": classmethod(lambda cls, d: "rebound")})
rebound = _models.AnalyticsResult.from_dict({"vectors": {"P": {}}}).periods["P"].vector
assert type(first).__name__ == "MacroVector" and rebound == "rebound", (first, rebound)
"""


def test_names_rebound_are_seen_in_each_interpreter_that_holds_the_package():
    # A subinterpreter holds the package, then ends and gives it up with its
    # dict watcher; the main interpreter takes it and gets one of its own.
    out = run_python_ok(IN_A_LEGACY_SUBINTERPRETER + f"""
    print(in_a_subinterpreter({REBOUND_IS_SEEN!r}))
    exec({REBOUND_IS_SEEN!r})
    print("main")
    """)
    assert out.splitlines() == ["None", "main"]


WATCHERS = """
    import _testcapi

    def take_all_watchers():
        taken = []
        while True:
            try:
                taken.append(_testcapi.add_dict_watcher(0))
            except RuntimeError:
                return taken

    def free_watchers():
        taken = take_all_watchers()
        for watcher in taken:
            _testcapi.clear_dict_watcher(watcher)
        return len(taken)
"""


@pytest.mark.parametrize("taken_before", [False, True])
def test_the_package_takes_one_dict_watcher_or_works_without(taken_before):
    pytest.importorskip("_testcapi")
    out = run_python_ok(WATCHERS + f"""
    free = free_watchers()
    taken = take_all_watchers() if {taken_before} else []
    exec({REBOUND_IS_SEEN!r})
    import veltrane._client, veltrane._errors
    for watcher in taken:
        _testcapi.clear_dict_watcher(watcher)
    print(free - free_watchers())
    """)
    assert out.split() == ["0" if taken_before else "1"]
