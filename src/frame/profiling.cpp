#include "profiling.h"

#include "ref.h"

#include <frameobject.h>

namespace frame {

namespace {

PyObject* twin_call(PyObject* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(function, args, static_cast<size_t>(nargs), kwnames);
}

// The function's twin: a built-in function that calls it, named after its
// qualified name as defined (whatever __qualname__ says now, as a Python
// function's profile entry keeps the name of its code).
Ref twin_of(ProfilerState& state, const ReportedFunction& function) {
    if (state.twin != nullptr) {
        return Ref::borrow(state.twin);
    }
    Ref module_name = Ref::steal(PyUnicode_InternFromString(function.module_name));
    if (!module_name) {
        return module_name;
    }
    state.twin_definition =
        PyMethodDef{function.qualname, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(twin_call)),
                    METH_FASTCALL | METH_KEYWORDS, nullptr};
    Ref twin = Ref::steal(PyCFunction_NewEx(&state.twin_definition, function.function, module_name.get()));
    if (!twin) {
        return twin;
    }
    state.twin = Ref(twin).release();
    return twin;
}

// Tells the thread's profile function of `what` (PyTrace_C_CALL, ...) for
// the twin, as the interpreter tells it of a built-in's: in the calling
// frame, with both held, and with nothing reported meanwhile.
bool tell_profile_function(PyThreadState* thread, PyFrameObject* frame, int what, PyObject* twin) {
    Ref held_frame = Ref::borrow(reinterpret_cast<PyObject*>(frame));
    Ref held_profiler = Ref::borrow(thread->c_profileobj);
    Py_tracefunc profile = thread->c_profilefunc;
    PyThreadState_EnterTracing(thread);
    const int failed = profile(thread->c_profileobj, frame, what, twin);
    PyThreadState_LeaveTracing(thread);
    return failed == 0;
}

// The Python frame a call is made from: false with an exception set when
// reading it failed; `*frame` stays nullptr when there is none.
bool calling_frame(PyFrameObject** frame) {
    *frame = PyEval_GetFrame();
    return *frame != nullptr || !PyErr_Occurred();
}

}  // namespace

PyObject* call_heard_by_profile_function(ProfilerState& state, const ReportedFunction& function, PyThreadState* thread,
                                         CallPast past, void* call) {
    PyFrameObject* frame = nullptr;
    if (!calling_frame(&frame)) {
        return nullptr;
    }
    // Inside a profiler's callback, or with no Python code calling, the
    // interpreter would report nothing.
    if (thread->tracing != 0 || frame == nullptr) {
        return past(call);
    }
    Ref held_frame = Ref::borrow(reinterpret_cast<PyObject*>(frame));
    Ref twin = twin_of(state, function);
    if (!twin || !tell_profile_function(thread, frame, PyTrace_C_CALL, twin.get())) {
        return nullptr;
    }
    Ref result = Ref::steal(past(call));
    // The call may have set or removed the profile function: its end goes
    // to the one set now.
    if (thread->c_profilefunc == nullptr || thread->tracing != 0) {
        return result.release();
    }
    if (!result) {
        // The profile function sees the exception in flight as not set; one
        // that fails replaces it.
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        if (tell_profile_function(thread, frame, PyTrace_C_EXCEPTION, twin.get())) {
            PyErr_SetRaisedException(raised.release());
        }
        return nullptr;
    }
    if (!tell_profile_function(thread, frame, PyTrace_C_RETURN, twin.get())) {
        return nullptr;
    }
    return result.release();
}

#if PY_VERSION_HEX >= 0x030D0000  // the monitoring API

namespace {

// No event while a profiler's callback runs, or while a profile or trace
// function would hear it as the calling frame's.
bool tools_may_hear(PyThreadState* thread) {
    return thread->tracing == 0 && thread->c_profilefunc == nullptr && thread->c_tracefunc == nullptr;
}

// The function's code, at offset 0, as a Python function's starts there.
constexpr int32_t kOffset = 0;

// The tools that sys.monitoring hands out have ids 0 to 5; the ids above are
// the interpreter's own, behind sys.setprofile and sys.settrace.
constexpr std::uint8_t kHandedOutTools = 0x3F;

// Fires one end event (PY_RETURN or PY_UNWIND) of a call whose start was
// fired. A profile or trace function set meanwhile (a breakpoint() inside
// the call, threading.settrace_all_threads from elsewhere) must not hear it,
// as it would take it for the calling frame's end; the tools that were told of the
// start still hear the end, or their stack would lose its step. The
// interpreter's own tools are left out of the state for that one event, and
// put back unless the state was set anew meanwhile.
template <typename Fire>
int fire_end(ProfilerState& state, MonitoredEvent event, PyThreadState* thread, Fire fire) {
    PyMonitoringState& monitoring = state.monitoring[event];
    if (thread->c_profilefunc == nullptr && thread->c_tracefunc == nullptr) [[likely]] {
        return fire(&monitoring);
    }
    const std::uint8_t interpreters_own = monitoring.active & ~kHandedOutTools;
    const std::uint64_t version = state.monitoring_version;
    monitoring.active &= kHandedOutTools;
    const int failed = fire(&monitoring);
    if (state.monitoring_version == version) {
        monitoring.active |= interpreters_own;
    }
    return failed;
}

PyObject* run_heard_by_tools(ProfilerState& state, const ReportedFunction& function, PyThreadState* thread,
                             CallPast past, void* call) {
    if (!tools_may_hear(thread)) {
        return past(call);
    }
    if (PyMonitoring_FirePyStartEvent(&state.monitoring[start_event], function.code, kOffset) != 0) {
        return nullptr;
    }
    // From here on the start has been reported: its end is reported whatever
    // the call did to the thread's profile and trace functions.
    PyObject* result = past(call);
    if (result == nullptr) {
        // A tool that fails replaces the exception, as for a Python function.
        fire_end(state, unwind_event, thread, [&](PyMonitoringState* monitoring) {
            return PyMonitoring_FirePyUnwindEvent(monitoring, function.code, kOffset);
        });
        return nullptr;
    }
    if (fire_end(state, return_event, thread, [&](PyMonitoringState* monitoring) {
            return PyMonitoring_FirePyReturnEvent(monitoring, function.code, kOffset, result);
        }) != 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

}  // namespace

PyObject* call_heard_by_tools(ProfilerState& state, const ReportedFunction& function, PyThreadState* thread,
                              CallPast past, void* call) {
    PyObject* result = run_heard_by_tools(state, function, thread, past, call);
    PyMonitoring_ExitScope();
    return result;
}

#endif

void clear_profiler_state(ProfilerState& state) { Py_CLEAR(state.twin); }

int visit_profiler_state(ProfilerState& state, visitproc visit, void* arg) {
    Py_VISIT(state.twin);
    return 0;
}

}  // namespace frame
