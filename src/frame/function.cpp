#include "function.h"

#include "function_object.h"

#include "arguments.h"
#include "constants.h"
#include "frame_state.h"
#include "objects.h"
#include "profiling.h"
#include "recursion.h"
#include "traceback.h"

#include <opcode.h>
#include <structmember.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

namespace frame {

namespace {

// The type pass, the body and the result check, once the integers are converted.
PyObject* run_checked(FunctionObject* function, PyObject** slots, PyObject* extra) {
    const FunctionSpec& spec = *function->spec;
    if (function->checks && !check_argument_types(spec, slots)) {
        return nullptr;
    }
    Ref result = spec.body(Arguments(slots, extra, reinterpret_cast<PyObject*>(function)));
    if (!result || !check_result(spec.result, result.get())) {
        return nullptr;
    }
    return result.release();
}

// The body of a call once its parameters are in `slots`: both passes of
// checks, the body itself, and the result check.
PyObject* run_body(FunctionObject* function, PyObject** slots, PyObject* extra) {
    if (!function->converts) {
        return run_checked(function, slots, extra);
    }
    // Kept alive for the body, which sees the converted values.
    Ref converted[kMaxParameters];
    if (!convert_integers(*function->spec, slots, converted)) {
        return nullptr;
    }
    return run_checked(function, slots, extra);
}

// `result`, after a failed call has added its traceback entry.
PyObject* with_entry_on_failure(FunctionObject* function, PyObject* result) {
    if (result == nullptr) {
        add_traceback_entry(function->traceback_code);
    }
    return result;
}

// `call()` reported to the profilers that listen, as a call of `function`.
template <typename Call>
PyObject* reported(FunctionObject* function, Call& call) {
    const ReportedFunction reported{reinterpret_cast<PyObject*>(function), function->code, function->spec->qualname,
                                    module_identity().dotted_name};
    return call_reported(function->profiler, reported, call);
}

// What every call from outside goes through, whichever path it takes: the
// recursion guard, then the reported call. A call that the guard refuses
// never entered the function, and adds no traceback entry.
template <typename Call>
PyObject* enter(FunctionObject* function, Call& call) {
    RecursionGuard guard;
    if (!guard.enter()) {
        return nullptr;
    }
    PyObject* result = reported(function, call);
    guard.leave();
    return result;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* function = as_function(callable);
    auto call = [&] {
        const FunctionSpec& spec = *function->spec;
        // Held for the whole call: the slots borrow the defaults, and another
        // thread may replace __defaults__ while the body waits on the network.
        Ref defaults = Ref::borrow(function->call_defaults);
        const Py_ssize_t required =
            static_cast<Py_ssize_t>(spec.parameters.size()) - (defaults ? PyTuple_GET_SIZE(defaults.get()) : 0);
        PyObject* slots[kMaxParameters] = {};
        Ref extra;
        PyObject* result = nullptr;
        if (bind_arguments(spec, function->names, required, defaults.get(), args, PyVectorcall_NARGS(nargsf), kwnames,
                           slots, &extra)) {
            result = run_body(function, slots, extra.get());
        }
        return with_entry_on_failure(function, result);
    };
    return enter(function, call);
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    Ref qualname = Ref::borrow(as_function(self)->qualname);
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    FunctionObject* f = as_function(self);
    for (PyObject* name : f->names) {
        Py_VISIT(name);
    }
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->call_defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->type_params);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->dict);
    Py_VISIT(f->defining_class);
    Py_VISIT(f->traceback_code);
    return visit_profiler_state(f->profiler, visit, arg);
}

// Breaks reference cycles. The names and code objects stay until the
// function is freed, as a Python function keeps them: every reader may rely
// on them (they hold nothing that could close a cycle of their own).
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->call_defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->annotate);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defining_class);
    clear_profiler_state(f->profiler);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    for (PyObject*& name : f->names) {
        Py_CLEAR(name);
    }
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->traceback_code);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyType_Slot function_type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

// No tp_doc: the type's own __doc__ would take the place of the
// descriptor that reads each function's docstring.
PyType_Spec function_type_spec = {
    "builtins.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_type_slots,
};

// Made once per process, at the first function definition.

// The one constant of every signature code object. cloudpickle, told to
// take the package by value, rebuilds each function from its code object,
// and ours carries no bytecode: the copies would raise when called, and
// cloudpickle writes them onto the live classes. Pickling the constant
// fails first, with the reason, before anything is rebuilt.
constexpr const char kNoBytecodeMessage[] =
    "veltrane's functions are compiled and have no bytecode to be pickled by value; "
    "pickle them by reference (leave veltrane out of cloudpickle.register_pickle_by_value())";

PyObject* no_bytecode_reduce(PyObject*, PyObject*) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    Ref error = pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "PicklingError")) : Ref();
    if (error) {
        PyErr_SetString(error.get(), kNoBytecodeMessage);
    }
    return nullptr;
}

PyObject* no_bytecode_repr(PyObject*) { return PyUnicode_FromString("<compiled function: no bytecode>"); }

PyMethodDef no_bytecode_methods[] = {
    {"__reduce__", no_bytecode_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot no_bytecode_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(no_bytecode_repr)},
    {Py_tp_methods, no_bytecode_methods},
    {0, nullptr},
};

PyType_Spec no_bytecode_spec = {
    "builtins.compiled_code_marker",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    no_bytecode_slots,
};

// Made at the first function definition, and kept in the frame's state.
bool ready_no_bytecode_marker() {
    if (frame_state().no_bytecode_marker) {
        return true;
    }
    Ref type = Ref::steal(PyType_FromSpec(&no_bytecode_spec));
    if (!type) {
        return false;
    }
    PyObject* marker = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0);
    if (marker == nullptr) {
        return false;
    }
    frame_state().no_bytecode_marker.set(Ref::steal(marker));
    return true;
}

// The first line of the next function's code. Each function of a module
// gets a line of its own: profilers tell functions apart by file, line and
// name, and the records' three from_dict would be one entry otherwise.

// The stub's bytecode with one NOP after it, which nothing reaches. Line
// profilers (line_profiler) mark the code of each function they watch by
// such trailing NOPs, and write the marked copy back to __code__, which ours
// refuses; code that carries the mark already is taken as it is.
Ref bytecode_marked_as_watched(PyObject* code) {
    Ref bytecode = Ref::steal(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(code)));
    const char nop[2] = {static_cast<char>(NOP), 0};
    Ref mark = Ref::steal(PyBytes_FromStringAndSize(nop, sizeof nop));
    if (!bytecode || !mark) {
        return Ref();
    }
    PyObject* marked = bytecode.release();
    PyBytes_Concat(&marked, mark.get());  // releases `marked` and leaves nullptr on failure
    return Ref::steal(marked);
}

const InternedString kReplace("replace");
const InternedString kCoVarnames("co_varnames");
const InternedString kCoArgcount("co_argcount");
const InternedString kCoPosonlyargcount("co_posonlyargcount");
const InternedString kCoNlocals("co_nlocals");
const InternedString kCoFlags("co_flags");
const InternedString kCoName("co_name");
const InternedString kCoQualname("co_qualname");
const InternedString kCoConsts("co_consts");
const InternedString kCoCode("co_code");

// The keywords that make_signature_code gives code.replace(), in order; made
// at the first function definition, and kept in the frame's state.
bool ready_replace_keywords() {
    if (!frame_state().replace_keywords) {
        frame_state().replace_keywords.set(
            make_tuple({kCoVarnames.get(), kCoArgcount.get(), kCoPosonlyargcount.get(), kCoNlocals.get(),
                        kCoFlags.get(), kCoName.get(), kCoQualname.get(), kCoConsts.get(), kCoCode.get()}));
    }
    return static_cast<bool>(frame_state().replace_keywords);
}

// A code object that carries no bytecode of ours, only the parameter list
// that inspect.signature reads from a function-like object.
Ref make_signature_code(FunctionObject* function) {
    const FunctionSpec& spec = *function->spec;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(module_identity().file_name, spec.name, frame_state().next_function_line++)));
    if (!code) {
        return code;
    }
    const size_t count = spec.parameters.size();
    const size_t locals = count + (spec.extra_keywords != nullptr ? 1 : 0);
    Ref varnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(locals)));
    if (!varnames) {
        return Ref();
    }
    for (size_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(varnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(function->names[i]));
    }
    if (spec.extra_keywords != nullptr) {
        PyObject* collector = PyUnicode_InternFromString(spec.extra_keywords);
        if (collector == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(varnames.get(), static_cast<Py_ssize_t>(count), collector);
    }
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (spec.extra_keywords != nullptr) {
        flags |= CO_VARKEYWORDS;
    }
    if (!ready_no_bytecode_marker() || !ready_replace_keywords()) {
        return Ref();
    }
    Ref argcount = Ref::steal(PyLong_FromSize_t(count));
    Ref positional_only = Ref::steal(PyLong_FromSize_t(spec.positional_only));
    Ref nlocals = Ref::steal(PyLong_FromSize_t(locals));
    Ref flag_value = Ref::steal(PyLong_FromLong(flags));
    Ref consts = make_tuple({frame_state().no_bytecode_marker.get()});
    Ref bytecode = bytecode_marked_as_watched(code.get());
    if (!argcount || !positional_only || !nlocals || !flag_value || !consts || !bytecode) {
        return Ref();
    }
    // code.replace(...) with the keywords in the order of replace_keywords.
    PyObject* const arguments[] = {code.get(),    varnames.get(),   argcount.get(), positional_only.get(),
                                   nlocals.get(), flag_value.get(), function->name, function->qualname,
                                   consts.get(),  bytecode.get()};
    return Ref::steal(PyObject_VectorcallMethod(kReplace.get(), arguments, 1, frame_state().replace_keywords.get()));
}

// The builtins namespace a Python function defined in `globals` would
// have: the dict of its __builtins__ entry (a module there).
Ref builtins_of(PyObject* globals) {
    Ref key = Ref::steal(PyUnicode_InternFromString("__builtins__"));
    if (!key) {
        return key;
    }
    PyObject* builtins = PyDict_GetItemWithError(globals, key.get());
    if (builtins == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "module namespace lacks __builtins__");
        }
        return Ref();
    }
    if (PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    return Ref::borrow(builtins);
}

bool ready_function_type() {
    if (frame_state().function_type) {
        return true;
    }
    Ref type = Ref::steal(PyType_FromSpec(&function_type_spec));
    if (!type) {
        return false;
    }
    // Named as Python's own function type is, so that its repr and error
    // messages say 'function'. The spec's name stays allocated with the
    // type, which lives as long as the process.
    reinterpret_cast<PyTypeObject*>(type.get())->tp_name = "function";
    frame_state().function_type.set(type);
    return true;
}

// Converts and checks the evaluated defaults once, at definition time.
Ref checked_defaults(const FunctionSpec& spec, PyObject* defaults) {
    const Py_ssize_t count = PyTuple_GET_SIZE(defaults);
    const size_t first = spec.parameters.size() - static_cast<size_t>(count);
    Ref checked = Ref::steal(PyTuple_New(count));
    if (!checked) {
        return checked;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref value = check_default(spec.parameters[first + static_cast<size_t>(i)], PyTuple_GET_ITEM(defaults, i));
        if (!value) {
            return Ref();
        }
        PyTuple_SET_ITEM(checked.get(), i, value.release());
    }
    return checked;
}

}  // namespace

PyObject* Arguments::defining_class() const noexcept { return as_function(function_)->defining_class; }

Ref new_function(const FunctionSpec& spec, PyObject* defaults, PyObject* qualname) {
    if (spec.parameters.size() > kMaxParameters) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return Ref();
    }
    if (!ready_function_type()) {
        return Ref();
    }
    Ref checked;
    if (defaults != nullptr) {
        checked = checked_defaults(spec, defaults);
        if (!checked) {
            return Ref();
        }
    }
    Ref object = Ref::steal(reinterpret_cast<PyObject*>(
        PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(frame_state().function_type.get()))));
    if (!object) {
        return object;
    }
    FunctionObject* function = as_function(object.get());
    // Every field starts empty, so that releasing a half-made object is safe.
    std::memset(reinterpret_cast<char*>(function) + offsetof(FunctionObject, vectorcall), 0,
                sizeof(FunctionObject) - offsetof(FunctionObject, vectorcall));
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    for (const Parameter& parameter : spec.parameters) {
        function->converts = function->converts || parameter.check == Check::integer;
        function->checks = function->checks || parameter.check != Check::none;
    }
    function->call_defaults = Py_XNewRef(checked.get());
    function->defaults = checked.release();
    PyObject_GC_Track(object.get());

    for (size_t i = 0; i < spec.parameters.size(); ++i) {
        function->names[i] = PyUnicode_InternFromString(spec.parameters[i].name);
        if (function->names[i] == nullptr) {
            return Ref();
        }
    }
    const ModuleIdentity& identity = module_identity();
    function->name = PyUnicode_FromString(spec.name);
    function->qualname = qualname != nullptr ? Py_NewRef(qualname) : PyUnicode_FromString(spec.qualname);
    function->module = PyUnicode_InternFromString(identity.dotted_name);
    function->doc = text_or_none(spec.doc).release();
    function->globals = Py_XNewRef(module_globals());
    if (function->name == nullptr || function->qualname == nullptr || function->module == nullptr ||
        function->doc == nullptr || function->globals == nullptr) {
        return Ref();
    }
    function->builtins = builtins_of(function->globals).release();
    function->code = make_signature_code(function).release();
    const char* entry_name = qualname != nullptr ? PyUnicode_AsUTF8(qualname) : spec.qualname;
    function->traceback_code = entry_name != nullptr ? make_function_entry_code(entry_name).release() : nullptr;
    if (function->builtins == nullptr || function->code == nullptr || function->traceback_code == nullptr) {
        return Ref();
    }
    return object;
}

Ref make_function(const FunctionSpec& spec) { return new_function(spec, nullptr); }

Ref make_function(const FunctionSpec& spec, Ref defaults) {
    if (!defaults) {
        return Ref();
    }
    return new_function(spec, defaults.get());
}

Ref call_nested(PyObject* callable, std::initializer_list<PyObject*> values) {
    FunctionObject* function = as_function(callable);
    assert(values.size() == function->spec->parameters.size());
    PyObject* slots[kMaxParameters];
    std::copy(values.begin(), values.end(), slots);
    auto call = [&] { return with_entry_on_failure(function, run_body(function, slots, nullptr)); };
    return Ref::steal(reported(function, call));
}

Ref make_class_method(const FunctionSpec& spec) {
    Ref function = make_function(spec);
    if (!function) {
        return function;
    }
    return Ref::steal(PyClassMethod_New(function.get()));
}

void set_defining_class(PyObject* function, PyObject* cls) {
    Py_XSETREF(as_function(function)->defining_class, Py_NewRef(cls));
}

}  // namespace frame
