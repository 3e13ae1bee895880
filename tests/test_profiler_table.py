"""The table of docs/guide/profiling.md, one test per row: each runs the
tool on a user function that calls the client against the stand-in, in a
fresh interpreter, and checks what the row says the tool shows on this
Python version.

The child prints a JSON summary of what the tool recorded; "package" names
are the compiled functions the user function reaches (VeltraneClient.vector,
VeltraneClient._request, ...). A tool that cannot be imported on this version
skips its row.
"""

import importlib.util
import json
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from helpers import run_python_ok

PYTHON_EVENTS = sys.version_info >= (3, 13)

# What every child runs first: a client of the stand-in, and the user
# function that a profiler watches.
SETUP = """
import json, sys
from veltrane import VeltraneClient
from veltrane.testing import DEMO_KEY, StandInService

service = StandInService().start()
client = VeltraneClient(api_key=DEMO_KEY, base_url=service.url, max_retries=0)
client.vector("TR", 2024, "Q2")  # every module loaded before the profile starts

def user_function():
    for _ in range(ROUNDS):
        client.vector("TR", 2024, "Q2")

COMPILED = ("VeltraneClient.", "MacroVector.from_dict", "RegimeAnalysis.from_dict", "src/veltrane/_")

def is_package(text):
    return any(part in str(text) for part in COMPILED)
"""

# The compiled functions one call of vector() goes through.
VECTOR_CALLS = {
    "VeltraneClient.vector",
    "VeltraneClient._request",
    "VeltraneClient._headers",
    "MacroVector.from_dict",
    "RegimeAnalysis.from_dict",
}


def observe(body, rounds=5):
    """Runs SETUP and `body` in a fresh interpreter; `body` prints one JSON value."""
    code = SETUP.replace("ROUNDS", str(rounds)) + textwrap.dedent(body) + "\nservice.stop()\n"
    return json.loads(run_python_ok(code).splitlines()[-1])


def needs(module):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed on Python {sys.version_info.major}.{sys.version_info.minor}")


def test_monitoring_call_listeners_hear_each_call_as_a_callable_that_is_not_python():
    seen = observe(
        """
        M = sys.monitoring
        E = M.events
        events = []
        def on_call(code, offset, callable, arg0):
            if is_package(getattr(callable, "__qualname__", "")):
                events.append(("CALL", callable.__qualname__))
        def on_c_return(code, offset, callable, arg0):
            if is_package(getattr(callable, "__qualname__", "")):
                events.append(("C_RETURN", callable.__qualname__))
        M.use_tool_id(4, "table")
        M.register_callback(4, E.CALL, on_call)
        M.register_callback(4, E.C_RETURN, on_c_return)
        M.set_events(4, E.CALL)  # C_RETURN and C_RAISE come with CALL
        user_function()
        M.set_events(4, 0)
        M.free_tool_id(4)
        print(json.dumps(events))
        """,
        rounds=1,
    )
    assert seen[:2] == [["CALL", "VeltraneClient.vector"], ["C_RETURN", "VeltraneClient.vector"]]


def test_monitoring_py_start_listeners_hear_the_package_from_313_on():
    seen = observe(
        """
        M = sys.monitoring
        E = M.events
        started = []
        def on_start(code, offset):
            if is_package(code.co_filename):
                started.append(code.co_qualname)
        M.use_tool_id(4, "table")
        M.register_callback(4, E.PY_START, on_start)
        M.set_events(4, E.PY_START)
        user_function()
        M.set_events(4, 0)
        M.free_tool_id(4)
        print(json.dumps(sorted(set(started))))
        """,
        rounds=1,
    )
    assert set(seen) == (VECTOR_CALLS if PYTHON_EVENTS else set())


def test_cprofile_lists_the_package_from_313_on():
    listed = observe(
        """
        import cProfile, pstats
        profile = cProfile.Profile()
        profile.runcall(user_function)
        stats = pstats.Stats(profile).stats
        print(json.dumps(sorted([file, name] for file, line, name in stats if is_package(file))))
        """
    )
    if PYTHON_EVENTS:
        assert ["src/veltrane/_client", "vector"] in listed
        assert {name for _, name in listed} == {"vector", "_request", "_headers", "from_dict"}
    else:
        assert listed == []


def test_setprofile_functions_hear_c_call_and_c_return_with_the_twin():
    heard = observe(
        """
        events = []
        def profile(frame, event, argument):
            if event.startswith("c_") and is_package(getattr(argument, "__name__", "")):
                events.append([event, argument.__name__])
        sys.setprofile(profile)
        client.health()
        sys.setprofile(None)
        print(json.dumps(events))
        """
    )
    assert heard[0] == ["c_call", "VeltraneClient.health"]
    assert heard[-1] == ["c_return", "VeltraneClient.health"]


def test_the_profile_module_lists_the_package_as_built_ins():
    listed = observe(
        """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # 3.15 deprecates the module
        import profile
        profiler = profile.Profile()
        profiler.runcall(user_function)
        profiler.create_stats()
        print(json.dumps(sorted([file, line, name] for file, line, name in profiler.stats if is_package(name))))
        """
    )
    assert listed == [["", 0, name] for name in sorted(VECTOR_CALLS)]


def test_settrace_functions_hear_nothing_of_the_package():
    heard = observe(
        """
        names = []
        def trace(frame, event, argument):
            if is_package(frame.f_code.co_filename) or is_package(frame.f_code.co_qualname):
                names.append(frame.f_code.co_qualname)
            return trace
        sys.settrace(trace)
        user_function()
        sys.settrace(None)
        print(json.dumps(names))
        """
    )
    assert heard == []


def test_yappi_with_its_defaults_lists_none_of_the_package_and_with_builtins_all():
    needs("yappi")
    listed = observe(
        """
        import yappi
        found = {}
        for builtins in (False, True):
            yappi.clear_stats()
            yappi.start(builtins=builtins)
            user_function()
            yappi.stop()
            found[str(builtins)] = sorted({s.name for s in yappi.get_func_stats() if s.module.startswith("veltrane._")})
        print(json.dumps(found))
        """
    )
    assert listed["False"] == []
    assert set(listed["True"]) == VECTOR_CALLS


def test_viztracer_records_the_package_from_313_on():
    needs("viztracer")
    recorded = observe(
        """
        import os, tempfile
        from viztracer import VizTracer
        path = os.path.join(tempfile.mkdtemp(), "trace.json")
        tracer = VizTracer(output_file=path, verbose=0)
        tracer.start()
        user_function()
        tracer.stop()
        tracer.save()
        with open(path) as file:
            events = json.load(file)["traceEvents"]
        print(json.dumps(sorted({e["name"] for e in events if is_package(e.get("name", ""))})))
        """
    )
    if PYTHON_EVENTS:
        assert "VeltraneClient.vector (src/veltrane/_client:7)" in recorded
        assert {name.partition(" ")[0] for name in recorded} == VECTOR_CALLS
    else:
        assert recorded == []


def test_pyinstrument_puts_requests_straight_under_the_user_function():
    needs("pyinstrument")
    tree = observe(
        """
        import pyinstrument
        profiler = pyinstrument.Profiler(interval=0.0001)
        with profiler:
            user_function()
        def find(frame):
            if frame.function == "user_function":
                return frame
            for child in frame.children:
                found = find(child)
                if found:
                    return found
        def package_nodes(frame):
            nodes = [frame] if is_package(frame.function) else []
            for child in frame.children:
                nodes += package_nodes(child)
            return nodes
        user = find(profiler.last_session.root_frame(trim_stem=False))
        print(json.dumps({
            "children": sorted({f"{c.function} {c.file_path_short}" for c in user.children}),
            "package": sorted({
                f"{n.function} {n.file_path_short} {sum(c.function != '[self]' for c in n.children)}"
                for n in package_nodes(user)
            }),
        }))
        """,
        rounds=30,
    )
    # The call's Python callees hang off the user's line: the package's
    # frames are not on the stack pyinstrument reads.
    assert "request requests/sessions.py" in tree["children"]
    # What it shows of the package at all: <built-in> leaves named after
    # the bound twin ("function.VeltraneClient.vector"), sampled while the
    # C++ code itself runs (often none).
    for node in tree["package"]:
        name, where, children = node.split(" ")
        assert (name.partition(".")[2] in VECTOR_CALLS, where, children) == (True, "<built-in>", "0"), node


def test_py_spy_native_names_the_bodies_and_without_it_shows_none():
    py_spy = shutil.which("py-spy") or str(Path(sys.executable).with_name("py-spy"))
    if not Path(py_spy).exists():
        pytest.skip("py-spy is not installed")
    script = SETUP.replace("ROUNDS", "60") + "\nuser_function()\nservice.stop()\n"
    stacks = {}
    for native in (False, True):
        out = Path(__import__("tempfile").mkdtemp()) / "stacks.txt"
        command = [py_spy, "record", "-r", "200", "--format", "raw", "-o", str(out)]
        proc = subprocess.run(
            [*command, *(["--native"] if native else []), "--", sys.executable, "-c", script],
            capture_output=True, text=True, timeout=300,
        )  # fmt: skip
        if proc.returncode != 0 and ("ptrace" in proc.stderr.lower() or "permission" in proc.stderr.lower()):
            pytest.skip(f"py-spy may not trace here: {proc.stderr.strip()}")
        assert proc.returncode == 0 and out.exists(), proc.stderr
        stacks[native] = out.read_text()
    assert "user_function" in stacks[False]
    assert "VeltraneClient" not in stacks[False] and "client_vector" not in stacks[False]
    assert "client_vector (veltrane/_client" in stacks[True]
