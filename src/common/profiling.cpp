#include "profiling.h"

#include "objects.h"
#include "ref.h"

#include <cstdint>
#include <cstring>

namespace frame {

namespace profiling_detail {
// True until the first call has looked, and again after every audited change.
bool look_closer = true;
}  // namespace profiling_detail

using profiling_detail::look_closer;

namespace {

// The tool ids that sys.monitoring lets Python code use.
constexpr int kTools = 6;

enum Event { call_event, return_event, raise_event, event_count };

constexpr int kLegacyWhat[event_count] = {PyTrace_C_CALL, PyTrace_C_RETURN, PyTrace_C_EXCEPTION};

// What the interpreter offers through sys.monitoring, looked up once.
struct Monitoring {
    Constant get_tool;
    Constant get_events;
    Constant get_local_events;
    Constant register_callback;
    Constant missing;
    Constant bits[event_count];  // sys.monitoring.events.CALL, C_RETURN, C_RAISE
    long call_bit = 0;
};

// A tool that holds an id or still has events set (a freed tool keeps its
// events), with its callbacks for the events we report as they were at the
// last look. Tools that hold neither are not read: reading a callback means
// swapping it out and back, which every module's watch hears as a change,
// so reading idle tools would have the three modules wake each other at
// every call. The price: a tool that registers its callbacks before it
// takes its id and sets its events (neither of which is audited) is heard
// only from the next audited change on.
struct Tool {
    bool may_act = false;
    Constant callbacks[event_count];
};

Monitoring monitoring;
Tool tools[kTools];
bool any_may_act = false;        // a tool may act, or a thread has a profile function
bool hook_confirmed = false;     // the audit hook is in place and reports to us
bool hook_tried = false;
// Audited changes so far, our own register_callback calls included: a look
// counts the calls it made itself as seen, so that a registration made
// meanwhile (by an audit hook that our calls run) still counts as a change.
std::uint64_t changes = 0;
std::uint64_t changes_seen = 0;  // as counted at the last look
std::uint64_t own_registrations = 0;  // made by the look in progress, each audited once

// Function -> its twin, made at its first reported call; both live as long
// as the process.
Constant twins;

int on_audit(const char* event, PyObject*, void*) {
    if (std::strcmp(event, "veltrane.profiling.watch") == 0) {
        hook_confirmed = true;
        return 0;
    }
    if (std::strcmp(event, "sys.monitoring.register_callback") == 0 || std::strcmp(event, "sys.setprofile") == 0) {
        ++changes;
        look_closer = true;
    }
    return 0;
}

// Installs the hook once. Existing hooks may refuse it; every call then looks
// again, which is slow but still right.
void install_hook() {
    hook_tried = true;
    if (PySys_AddAuditHook(on_audit, nullptr) != 0 || PySys_Audit("veltrane.profiling.watch", nullptr) != 0) {
        PyErr_Clear();
    }
}

bool load_monitoring() {
    if (monitoring.register_callback) {
        return true;
    }
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    if (!sys) {
        return false;
    }
    Ref module = Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring"));
    if (!module) {
        return false;
    }
    Ref events = Ref::steal(PyObject_GetAttrString(module.get(), "events"));
    if (!events) {
        return false;
    }
    const char* const bit_names[event_count] = {"CALL", "C_RETURN", "C_RAISE"};
    for (int e = 0; e < event_count; ++e) {
        Ref bit = Ref::steal(PyObject_GetAttrString(events.get(), bit_names[e]));
        if (!bit) {
            return false;
        }
        monitoring.bits[e].set(bit);
    }
    monitoring.call_bit = PyLong_AsLong(monitoring.bits[call_event].get());
    if (monitoring.call_bit == -1 && PyErr_Occurred()) {
        return false;
    }
    struct Entry {
        Constant* slot;
        const char* name;
    };
    const Entry entries[] = {
        {&monitoring.get_tool, "get_tool"},
        {&monitoring.get_events, "get_events"},
        {&monitoring.get_local_events, "get_local_events"},
        {&monitoring.missing, "MISSING"},
        {&monitoring.register_callback, "register_callback"},  // last: marks the whole set as loaded
    };
    for (const Entry& entry : entries) {
        Ref value = Ref::steal(PyObject_GetAttrString(module.get(), entry.name));
        if (!value) {
            return false;
        }
        entry.slot->set(value);
    }
    return true;
}

// An int that a sys.monitoring query returned; -1 with an exception set on failure.
long query_events(PyObject* function, std::initializer_list<PyObject*> args) {
    Ref result = call(function, args);
    if (!result) {
        return -1;
    }
    return PyLong_AsLong(result.get());
}

// Registers `callback` for a tool's event, counting the audited call as ours.
Ref register_callback(PyObject* tool_id, PyObject* event, PyObject* callback) {
    Ref previous = call(monitoring.register_callback.get(), {tool_id, event, callback});
    if (previous) {
        ++own_registrations;
    }
    return previous;
}

// The callback a tool registered for `event`, read as register_callback
// allows: it hands back the callback it replaces, which goes straight back.
Ref read_callback(PyObject* tool_id, PyObject* event) {
    Ref previous = register_callback(tool_id, event, Py_None);
    if (!previous || previous.get() == Py_None) {
        return previous;
    }
    if (!register_callback(tool_id, event, previous.get())) {
        return Ref();
    }
    return previous;
}

// The program may stand in the way of reading who listens: an audit hook
// refusing the callback swap a read is made of, or sys.monitoring removed or
// replaced before the first look. The call being made asked for none of
// that, so such a failure (an Exception) leaves the tools hearing nothing
// from us instead of failing the call; an interruption (KeyboardInterrupt,
// SystemExit) still ends it.
bool read_refused() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

bool read_tool(int id) {
    Tool& tool = tools[id];
    Ref tool_id = Ref::steal(PyLong_FromLong(id));
    if (!tool_id) {
        return false;
    }
    Ref name = call(monitoring.get_tool.get(), {tool_id.get()});
    if (!name) {
        return false;
    }
    const long events = query_events(monitoring.get_events.get(), {tool_id.get()});
    if (events == -1 && PyErr_Occurred()) {
        return false;
    }
    const bool in_use = name.get() != Py_None || events != 0;
    tool.may_act = false;
    for (int e = 0; e < event_count; ++e) {
        Ref callback;
        if (in_use) {
            callback = read_callback(tool_id.get(), monitoring.bits[e].get());
            if (!callback && !read_refused()) {
                return false;
            }
        }
        const bool registered = callback && callback.get() != Py_None;
        tool.callbacks[e].reset(registered ? callback : Ref());
        tool.may_act = tool.may_act || registered;
    }
    return true;
}

bool some_thread_profiled() {
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); state != nullptr;
         state = PyThreadState_Next(state)) {
        if (state->c_profilefunc != nullptr) {
            return true;
        }
    }
    return false;
}

// Reads who listens now; false with an exception set on failure.
bool look_now() {
    if (!hook_tried) {
        install_hook();
    }
    const bool loaded = load_monitoring();
    if (!loaded && !read_refused()) {
        return false;
    }
    const std::uint64_t counted = changes;
    own_registrations = 0;
    bool acting = some_thread_profiled();
    // Tools become able to act only through a successful load.
    for (int id = 0; loaded && id < kTools; ++id) {
        if (!read_tool(id)) {
            return false;
        }
        acting = acting || tools[id].may_act;
    }
    any_may_act = acting;
    changes_seen = counted + own_registrations;
    look_closer = !hook_confirmed || changes != changes_seen || any_may_act;
    return true;
}

// The thread whose look is under way. Code run while it looks (audit hooks
// see our register_callback calls) may call our functions; those calls are
// made unreported rather than look again. Other threads may run meanwhile
// (the hooks may let them): they take the tools as last read, and report
// to their own profile function regardless.
PyThreadState* looking = nullptr;

bool look(PyThreadState* thread) {
    looking = thread;
    const bool looked = look_now();
    looking = nullptr;
    return looked;
}

bool looked_recently() { return hook_confirmed && changes == changes_seen; }

// Who hears one reported call: the tools that asked for each event, globally
// or in the calling frame's code, and the thread's profile function.
struct Listeners {
    PyThreadState* thread = nullptr;
    PyFrameObject* frame = nullptr;  // borrowed: the caller's frame outlives the call
    bool tool_hears[kTools][event_count] = {};
    bool any = false;
};

bool find_listeners(Listeners& listeners) {
    listeners = Listeners();
    PyThreadState* thread = PyThreadState_Get();
    if (looking == thread) {
        return true;
    }
    if (looking == nullptr && !looked_recently() && !look(thread)) {
        return false;
    }
    if (!any_may_act && thread->c_profilefunc == nullptr) {
        return true;
    }
    PyFrameObject* frame = PyEval_GetFrame();
    // Inside a profiler's own callback the interpreter reports nothing; with
    // no Python frame there is no caller to report.
    if (thread->tracing != 0 || frame == nullptr) {
        return true;
    }
    listeners.thread = thread;
    listeners.frame = frame;
    listeners.any = thread->c_profilefunc != nullptr;
    Ref code;
    for (int id = 0; id < kTools; ++id) {
        if (!tools[id].may_act) {
            continue;
        }
        Ref tool_id = Ref::steal(PyLong_FromLong(id));
        if (!tool_id) {
            return false;
        }
        const long global = query_events(monitoring.get_events.get(), {tool_id.get()});
        if (global == -1 && PyErr_Occurred()) {
            return false;
        }
        if (!code) {
            code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        }
        const long local = query_events(monitoring.get_local_events.get(), {tool_id.get(), code.get()});
        if (local == -1 && PyErr_Occurred()) {
            return false;
        }
        // C_RETURN and C_RAISE follow the CALL event: they are seen exactly
        // when CALL is monitored.
        const bool monitored = ((global | local) & monitoring.call_bit) != 0;
        for (int e = 0; e < event_count; ++e) {
            const bool hears = monitored && tools[id].callbacks[e];
            listeners.tool_hears[id][e] = hears;
            listeners.any = listeners.any || hears;
        }
    }
    return true;
}

// Tells every listener of `event` about the call of `twin`, in the order the
// interpreter uses (tools by id, then the profile function), stopping at the
// first that fails.
bool report(const Listeners& listeners, Event event, PyObject* twin, PyObject* first_argument) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(listeners.frame)));
    Ref offset = Ref::steal(PyLong_FromLong(PyFrame_GetLasti(listeners.frame)));
    if (!offset) {
        return false;
    }
    for (int id = 0; id < kTools; ++id) {
        if (!listeners.tool_hears[id][event]) {
            continue;
        }
        // Held for the call: a look made inside it may drop the tool's entry.
        // A look made inside an earlier tool's callback may have dropped
        // this one's already; the interpreter too calls only what is
        // registered at the event.
        Ref callback = Ref::borrow(tools[id].callbacks[event].get());
        if (!callback) {
            continue;
        }
        PyThreadState_EnterTracing(listeners.thread);
        Ref result = call(callback.get(), {code.get(), offset.get(), twin, first_argument});
        PyThreadState_LeaveTracing(listeners.thread);
        if (!result) {
            return false;
        }
    }
    PyThreadState* thread = listeners.thread;
    if (thread->c_profilefunc == nullptr) {
        return true;
    }
    // Held during the call, as the interpreter holds it.
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(listeners.frame));
    PyThreadState_EnterTracing(thread);
    const int failed = thread->c_profilefunc(thread->c_profileobj, listeners.frame, kLegacyWhat[event], twin);
    PyThreadState_LeaveTracing(thread);
    return failed == 0;
}

// The end of a call that raised: the listeners see the exception in flight,
// and one of them failing replaces it, as for a built-in.
void report_raise(const Listeners& listeners, PyObject* twin, PyObject* first_argument) {
    PyObject* raised = PyErr_GetRaisedException();
    if (report(listeners, raise_event, twin, first_argument)) {
        PyErr_SetRaisedException(raised);
        return;
    }
    Py_DECREF(raised);
}

PyObject* twin_call(PyObject* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(function, args, static_cast<size_t>(nargs), kwnames);
}

// A built-in function that calls `function`, named after its qualified name
// in its module; its definition lives as long as the process.
Ref make_twin(PyObject* function) {
    Ref qualname = Ref::steal(PyObject_GetAttrString(function, "__qualname__"));
    if (!qualname) {
        return qualname;
    }
    Ref module = Ref::steal(PyObject_GetAttrString(function, "__module__"));
    if (!module) {
        return module;
    }
    Ref text = Ref::steal(PyObject_Str(qualname.get()));
    if (!text) {
        return text;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        return Ref();
    }
    // One block for the definition and the name it points to.
    const size_t name_size = static_cast<size_t>(size) + 1;
    void* block = PyMem_RawMalloc(sizeof(PyMethodDef) + name_size);
    if (block == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    char* name = static_cast<char*>(block) + sizeof(PyMethodDef);
    std::memcpy(name, utf8, name_size);
    auto* definition = static_cast<PyMethodDef*>(block);
    *definition = PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(twin_call)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
    // The built-in function borrows its definition: the block is ours to free
    // when no twin comes of it.
    Ref twin = Ref::steal(PyCFunction_NewEx(definition, function, module.get()));
    if (!twin) {
        PyMem_RawFree(block);
    }
    return twin;
}

Ref twin_of(PyObject* function) {
    if (!twins) {
        twins.set(new_dict());
        if (!twins) {
            return Ref();
        }
    }
    PyObject* known = PyDict_GetItemWithError(twins.get(), function);
    if (known != nullptr || PyErr_Occurred()) {
        return Ref::borrow(known);
    }
    Ref twin = make_twin(function);
    if (!twin) {
        return Ref();
    }
    if (!set_item(twins.get(), function, twin.get())) {
        // Nothing else holds the twin yet: release it, then its definition.
        PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(twin.get())->m_ml;
        twin = Ref();
        PyMem_RawFree(definition);
        return Ref();
    }
    return twin;
}

}  // namespace

void prepare_profiling() {
    // On a failure the first look tries again.
    if (!load_monitoring()) {
        read_refused();
    }
}

PyObject* call_seen_by_profilers(vectorcallfunc own, PyObject* callable, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
    Listeners listeners;
    if (!find_listeners(listeners)) {
        return nullptr;
    }
    if (!listeners.any) {
        return own(callable, args, nargsf, kwnames);
    }
    Ref twin = twin_of(callable);
    if (!twin) {
        return nullptr;
    }
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* first_argument = nargs > 0 ? args[0] : monitoring.missing.get();
    if (!report(listeners, call_event, twin.get(), first_argument)) {
        return nullptr;
    }
    Ref result = Ref::steal(own(callable, args, nargsf, kwnames));
    // The body may have started or stopped a profiler: the end of the call
    // goes to those that listen now.
    if (!result) {
        Listeners now;
        PyObject* raised = PyErr_GetRaisedException();
        const bool found = find_listeners(now);
        PyErr_SetRaisedException(raised);
        if (found && now.any) {
            report_raise(now, twin.get(), first_argument);
        }
        return nullptr;
    }
    Listeners now;
    if (!find_listeners(now) || (now.any && !report(now, return_event, twin.get(), first_argument))) {
        return nullptr;
    }
    return result.release();
}

}  // namespace frame
