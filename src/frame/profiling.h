// How calls of the modules' functions reach profilers.
//
// The interpreter itself reports every call made from Python code to the
// sys.monitoring tools that listen for CALL (then C_RETURN or C_RAISE),
// whatever the callable: ours included, with DISABLE honoured at the call
// site as for any callable. Two kinds of profilers pass over callables that
// are neither Python functions nor built-in functions, and hear from us:
//
// * A thread's profile function (sys.setprofile: profile, pyinstrument,
//   yappi) hears each call as the call of a built-in: "c_call", then
//   "c_return" or "c_exception", with the function's twin, a built-in
//   function named after it. Only the running thread's state is read.
// * From 3.13 on, the sys.monitoring tools that listen for PY_START,
//   PY_RETURN and PY_UNWIND (cProfile among them) hear each call as the run
//   of a Python function whose code is the function's __code__, through the
//   interpreter's monitoring API, which honours DISABLE per function as it
//   does per code object. 3.12 has no such API, and a tool's callbacks can
//   only be read there by replacing them; so on 3.12 cProfile does not list
//   our functions, and their time counts to their callers.
//
// Inside a profiler's own callback nothing is reported, as the interpreter
// reports nothing there. While the thread has a profile or trace function,
// the monitoring events are not fired: the interpreter would pass them on to
// that function as the start of the calling frame. A call whose start was
// fired always gets its end, past such a function set meanwhile.
//
// Nothing here is process-wide: each function object keeps its own share.
#pragma once

#include <Python.h>

#include <cstdint>
#include <iterator>

namespace frame {

#if PY_VERSION_HEX >= 0x030D0000  // the monitoring API
// The events a call fires for tools, in the order of ProfilerState::monitoring.
inline constexpr std::uint8_t kMonitoredEvents[] = {PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN,
                                                    PY_MONITORING_EVENT_PY_UNWIND};
enum MonitoredEvent { start_event, return_event, unwind_event };
#endif

// The profilers' share of one function object, kept inside it.
struct ProfilerState {
#if PY_VERSION_HEX >= 0x030D0000  // the monitoring API
    // The events of kMonitoredEvents as the monitoring API last set them for
    // this function, with the tools whose callbacks returned DISABLE left
    // out, and the settings they reflect. Owned by the API.
    PyMonitoringState monitoring[std::size(kMonitoredEvents)];
    std::uint64_t monitoring_version;
#endif
    // The built-in function that a profile function hears, made at the
    // first call it hears; it holds the function, whose qualified name at
    // definition it is named after.
    PyObject* twin;
    // The twin's definition: the twin borrows it, and the function it lives
    // in outlives the twin, which holds the function.
    PyMethodDef twin_definition;
};

// What a call tells the profilers: the function, its __code__, and where it
// was defined, which names its twin.
struct ReportedFunction {
    PyObject* function;
    PyObject* code;
    const char* qualname;     // as defined: "VeltraneClient.health"
    const char* module_name;  // "veltrane._client"
};

// The call past the profilers, with what it needs.
using CallPast = PyObject* (*)(void* call);

// The call when the thread's profile function is set.
PyObject* call_heard_by_profile_function(ProfilerState& state, const ReportedFunction& function, PyThreadState* thread,
                                         CallPast past, void* call);

#if PY_VERSION_HEX >= 0x030D0000  // the monitoring API
// The call when some sys.monitoring tool listens for its start or end; the
// monitoring scope is entered already, and left here.
PyObject* call_heard_by_tools(ProfilerState& state, const ReportedFunction& function, PyThreadState* thread,
                              CallPast past, void* call);
#endif

// Makes the call `call()` (a callable object taking nothing), reported to
// whatever profilers listen to this thread now. The result, or nullptr with
// an exception set: the call's own, or a profiler's, as for a built-in.
// While no one listens this costs a look at the thread state (and, from
// 3.13 on, at the monitoring settings).
template <typename Call>
PyObject* call_reported(ProfilerState& state, const ReportedFunction& function, Call& call) {
    CallPast past = [](void* context) { return (*static_cast<Call*>(context))(); };
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_profilefunc != nullptr) [[unlikely]] {
        return call_heard_by_profile_function(state, function, thread, past, &call);
    }
#if PY_VERSION_HEX >= 0x030D0000  // the monitoring API
    if (thread->c_tracefunc == nullptr) [[likely]] {
        if (PyMonitoring_EnterScope(state.monitoring, &state.monitoring_version, kMonitoredEvents,
                                    std::size(kMonitoredEvents)) != 0) {
            return nullptr;
        }
        if (state.monitoring[start_event].active | state.monitoring[return_event].active |
            state.monitoring[unwind_event].active) [[unlikely]] {
            return call_heard_by_tools(state, function, thread, past, &call);
        }
        PyObject* result = call();
        PyMonitoring_ExitScope();
        return result;
    }
#endif
    return call();
}

// Releases what the state holds, and visits it for the garbage collector.
void clear_profiler_state(ProfilerState& state);
int visit_profiler_state(ProfilerState& state, visitproc visit, void* arg);

}  // namespace frame
