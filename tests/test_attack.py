"""Hostile callers against the function frame: profilers and audit hooks
that re-enter, refuse or change what listens in the middle of a call.

Each case is shaped like the program that broke it. Audit hooks cannot be
removed, so cases that add one run in a child interpreter.
"""

import sys

import pytest

from helpers import StubSession, response, run_python_ok


@pytest.fixture
def client_module():
    import veltrane._client

    return veltrane._client


@pytest.fixture
def no_profile():
    yield
    sys.setprofile(None)


def test_profiler_started_inside_a_call_hears_the_same_function_called_again(client_module, no_profile):
    # The outer call looks (a change came before it), finds nobody, and runs;
    # its session then starts a profiler and calls the same method again.
    heard = []

    def profile(frame, event, arg):
        if event == "c_call":
            heard.append(getattr(arg, "__name__", None))

    inner = client_module.VeltraneClient(session=StubSession(200))

    class Session:
        def request(self, method, url, **kwargs):
            sys.setprofile(profile)
            inner.health()
            sys.setprofile(None)
            return response(200)

    outer = client_module.VeltraneClient(session=Session())
    sys.setprofile(None)
    outer.health()
    assert [name for name in heard if name.endswith("health")] == ["VeltraneClient.health"]


# The package reads a tool's callbacks by swapping them through
# sys.monitoring.register_callback, which audit hooks see.
REFUSING_HOOK = """
import sys
M = sys.monitoring
from veltrane._errors import VeltraneAPIError
heard = []
M.use_tool_id(3, "attack")
M.set_events(3, M.events.CALL)
M.register_callback(3, M.events.CALL, lambda code, offset, f, arg0: heard.append(getattr(f, "__name__", "")))
def hook(event, args):
    if event == "sys.monitoring.register_callback":
        raise PermissionError("monitoring is locked")
sys.addaudithook(hook)
sys.setprofile(None)  # an audited change: the next call looks again
error = VeltraneAPIError(404, "gone")
len("x")
print(error.status_code, "len" in heard)
"""

# While the package reads tool 4's callback (putting it back after the swap),
# a hook registers tool 3's for real; the package must count that as a
# change like any other.
REGISTERING_HOOK = """
import sys
M = sys.monitoring
E = M.events
from veltrane._models import MacroVector
heard = []
M.use_tool_id(3, "late")
M.set_events(3, E.CALL)
M.use_tool_id(4, "other")
M.set_events(4, E.CALL)
other = lambda *args: None
M.register_callback(4, E.CALL, other)
late = []
def hook(event, args):
    if event == "sys.monitoring.register_callback" and args[0] is other and not late:
        late.append(lambda code, offset, f, arg0: heard.append(getattr(f, "__name__", "")))
        M.register_callback(3, E.CALL, late[0])
sys.addaudithook(hook)
sys.setprofile(None)
for _ in range(3):
    MacroVector.from_dict({})
print(heard.count("MacroVector.from_dict") >= 2)
"""


# While the main thread's look waits in an audit hook, another thread calls
# with a profile function of its own, which must hear the call.
OTHER_THREAD_DURING_A_LOOK = """
import sys, threading
M = sys.monitoring
from veltrane._models import MacroVector
M.use_tool_id(3, "attack")
M.set_events(3, M.events.CALL)
other = lambda *args: None
M.register_callback(3, M.events.CALL, other)
heard = []
def profile(frame, event, arg):
    if event == "c_call":
        heard.append(getattr(arg, "__name__", None))
def call_profiled():
    sys.setprofile(profile)
    MacroVector.from_dict({})
    sys.setprofile(None)
worker = threading.Thread(target=call_profiled)
def hook(event, args):
    if event == "sys.monitoring.register_callback" and args[0] is other and worker.ident is None:
        worker.start()
        worker.join()
sys.addaudithook(hook)
sys.setprofile(None)
MacroVector.from_dict({})
print("MacroVector.from_dict" in heard)
"""


@pytest.mark.parametrize(
    "program, printed",
    [
        pytest.param(REFUSING_HOOK, "404 True", id="hook-refusing-the-callback-swap"),
        pytest.param(REGISTERING_HOOK, "True", id="hook-registering-during-the-swap"),
        pytest.param(OTHER_THREAD_DURING_A_LOOK, "True", id="other-thread-calling-during-the-swap"),
    ],
)
def test_audit_hooks_seeing_the_callback_swap(program, printed):
    assert run_python_ok(program).strip() == printed


# Tools keep their own reference to sys.monitoring; a program that removes
# or replaces the attribute before the package is imported must still be
# able to call it, and its profile function still hears the calls.
HIDDEN_MONITORING = """
import sys, types
{hide}
heard = []
def profile(frame, event, arg):
    if event == "c_call":
        heard.append(getattr(arg, "__name__", None))
from veltrane._errors import VeltraneAPIError
sys.setprofile(profile)
error = VeltraneAPIError(404, "gone")
sys.setprofile(None)
print(error.status_code, "VeltraneAPIError.__init__" in heard)
"""


@pytest.mark.parametrize(
    "hide",
    ["del sys.monitoring", "sys.monitoring = types.SimpleNamespace()"],
    ids=["removed", "replaced"],
)
def test_sys_monitoring_hidden_before_import(hide):
    assert run_python_ok(HIDDEN_MONITORING.format(hide=hide)).strip() == "404 True"


@pytest.fixture
def tool_3():
    yield 3
    monitoring = sys.monitoring
    monitoring.set_events(3, 0)
    monitoring.register_callback(3, monitoring.events.CALL, None)
    monitoring.free_tool_id(3)


@pytest.mark.xfail(
    strict=True,
    reason="neither use_tool_id nor set_events is audited, and reading idle tools' callbacks at each look "
    "would have the three modules' watches wake each other at every call",
)
def test_tool_registering_its_callback_before_claiming_its_id(tool_3):
    # use_tool_id and set_events are not audited: a tool whose callback came
    # first must still hear the calls once its events are on, as it hears sorted().
    from veltrane._models import MacroVector

    monitoring, heard = sys.monitoring, []
    MacroVector.from_dict({})
    monitoring.register_callback(tool_3, monitoring.events.CALL, lambda code, offset, f, arg0: heard.append(f))
    MacroVector.from_dict({})  # looks: the tool has neither an id nor events yet
    monitoring.use_tool_id(tool_3, "attack")
    monitoring.set_events(tool_3, monitoring.events.CALL)
    MacroVector.from_dict({})
    sorted([])
    monitoring.set_events(tool_3, 0)
    names = [getattr(f, "__name__", None) for f in heard]
    assert "sorted" in names and "MacroVector.from_dict" in names


# The three modules each watch for profilers. Reading a tool's callbacks
# swaps them out and back, which every watch hears as a change; with no tool
# in use nothing may be read, or calls that cross modules (vector builds its
# records in _models) would wake the watches of each other at every call.
QUIET_WATCHES = """
import sys
import veltrane._client as client_module

class Response:
    status_code = 200
    def json(self):
        return {"vector": {}, "regime": {}}

class Session:
    def request(self, method, url, **kwargs):
        return Response()

swaps = []
sys.addaudithook(lambda event, args: swaps.append(event) if event == "sys.monitoring.register_callback" else None)
client = client_module.VeltraneClient(session=Session())
for _ in range(3):
    client.vector("TR", 2024, "Q2")
settled = len(swaps)
for _ in range(50):
    client.vector("TR", 2024, "Q2")
print(len(swaps) - settled)
"""


def test_watches_stay_quiet_with_no_tool_in_use():
    assert run_python_ok(QUIET_WATCHES).strip() == "0"


# Tool 0's callback unregisters tool 1's and calls the package, whose look
# drops tool 1's entry before the report reaches it.
CALLBACK_DROPPED_MEANWHILE = """
import sys
from veltrane._errors import VeltraneAPIError
M = sys.monitoring
E = M.events
heard = []
def first(code, offset, f, arg0):
    if getattr(f, "__name__", "") == "VeltraneAPIError.__init__":
        M.register_callback(1, E.CALL, None)
        VeltraneAPIError(500, "inner").__reduce__()
def second(code, offset, f, arg0):
    heard.append(getattr(f, "__name__", ""))
for tool, callback in ((0, first), (1, second)):
    M.use_tool_id(tool, "attack")
    M.register_callback(tool, E.CALL, callback)
    M.set_events(tool, E.CALL)
error = VeltraneAPIError(404, "x")
print(error.status_code, "VeltraneAPIError.__init__" in heard)
"""


def test_callback_dropped_by_an_earlier_tools_callback():
    assert run_python_ok(CALLBACK_DROPPED_MEANWHILE).strip() == "404 False"
