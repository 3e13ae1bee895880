// Calls of our functions, shown to profilers as the calls of built-in
// functions are shown.
//
// The interpreter reports a call made from Python code to its profilers
// (cProfile and any other sys.monitoring tool, a sys.setprofile function)
// only when the callable is a built-in function object; ours are not. Each
// of our functions therefore has a twin, a real built-in function named
// after it that calls it, and a call made while a profiler listens is
// reported as a call of that twin: CALL, then C_RETURN or C_RAISE, with the
// code and instruction of the calling frame, to every tool that asked for
// those events, and "c_call", then "c_return" or "c_exception", to the
// thread's profile function. cProfile lists such a call as
// "{built-in method veltrane._client.VeltraneClient.health}". A sys.settrace
// function sees no built-in calls, and none of ours either.
//
// Which profilers listen changes only through the audited calls
// sys.setprofile and sys.monitoring.register_callback: an audit hook marks
// every such change, so that while nothing listens a call costs one load
// and one branch.
#pragma once

#include <Python.h>

namespace frame {

namespace profiling_detail {
extern bool look_closer;
}  // namespace profiling_detail

// True when a call must go through call_seen_by_profilers: something may
// listen, or what listens may have changed.
inline bool profilers_may_listen() noexcept { return profiling_detail::look_closer; }

// Takes what sys.monitoring offers while the program has surely left it in
// place (when the first function is made). A failure is left to the first
// call that looks.
void prepare_profiling();

// Makes the call through `own`, the function's call past this check,
// reported to the profilers that listen as the call of its twin.
PyObject* call_seen_by_profilers(vectorcallfunc own, PyObject* callable, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames);

}  // namespace frame
