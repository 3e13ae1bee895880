#include "function.h"

#include "arguments.h"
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

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    // Whether a parameter is declared int (its value may be converted), and
    // whether one is declared with a checked type: most calls skip the
    // passes that have nothing to do.
    bool converts;
    bool checks;
    PyObject* names[kMaxParameters];  // interned parameter names
    // The attributes a Python function keeps in its own slots, with the
    // same rules for replacing them (see function_getset).
    PyObject* name;
    PyObject* qualname;
    PyObject* module;         // nullptr reads as None
    PyObject* doc;            // nullptr reads as None
    PyObject* defaults;       // tuple, or nullptr for none
    PyObject* call_defaults;  // what calls bind: `defaults`, or its last entries when it is
                              // longer than the parameter list (as a Python function binds)
    PyObject* kwdefaults;     // dict or nullptr; no parameter is keyword-only, so calls never read it
    PyObject* annotations;    // dict, or nullptr until it is read
    // __annotate__ (shown from 3.14 on): nullptr until it is first read or
    // set, then None or a callable. Until then it is the function's own,
    // made at the first read, which gives the annotation texts of `spec`.
    PyObject* annotate;
    // For an __annotate__ function of ours: the function whose annotations it gives.
    const FunctionSpec* described;
    PyObject* type_params;  // tuple, or nullptr for ()
    PyObject* code;         // parameter list for inspect.signature
    PyObject* globals;
    PyObject* builtins;
    PyObject* dict;  // made at first use
    PyObject* defining_class;
    PyObject* traceback_code;  // the entry "<dotted module>.<qualname>"
    PyObject* weakrefs;
    ProfilerState profiler;
};

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

Ref make_annotations(const FunctionSpec& spec);
Ref make_annotate_function(FunctionObject* owner);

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

// What every call of a function goes through, whichever path it takes:
// the recursion guard, then `call()` reported to the profilers that listen. A
// call that the guard refuses never entered the function, and adds no
// traceback entry.
template <typename Call>
PyObject* enter(FunctionObject* function, Call& call) {
    RecursionGuard guard;
    if (!guard.enter()) {
        return nullptr;
    }
    const ReportedFunction reported{reinterpret_cast<PyObject*>(function), function->code, function->spec->qualname,
                                    module_identity().dotted_name};
    PyObject* result = call_reported(function->profiler, reported, call);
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

PyObject* get_or_none(PyObject* value) { return Py_NewRef(value != nullptr ? value : Py_None); }

// What the attribute setters share. `value` is nullptr for a deletion.

// __name__ and __qualname__: a str (or a subclass), never deleted.
int set_text(PyObject** slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

// __module__ and __doc__: any value; deleting leaves None.
void set_any(PyObject** slot, PyObject* value) { Py_XSETREF(*slot, Py_XNewRef(value)); }

// __defaults__, __kwdefaults__ and __annotations__: None or deleting
// empties the slot; anything else must be an instance of `type`.
bool is_absent_or(PyObject*& value, PyTypeObject* type, const char* message) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyObject_TypeCheck(value, type)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    return true;
}

// The audit events that Python raises for changing a function's defaults.
bool audit_change(PyObject* self, const char* attribute, PyObject* value) {
    if (value != nullptr) {
        return PySys_Audit("object.__setattr__", "OsO", self, attribute, value) == 0;
    }
    return PySys_Audit("object.__delattr__", "Os", self, attribute) == 0;
}

// The share of `defaults` that calls bind: a Python function fills its
// last parameters from the end of a defaults tuple longer than its list.
Ref defaults_for_calls(const FunctionSpec& spec, PyObject* defaults) {
    if (defaults == nullptr) {
        return Ref();
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(defaults);
    const Py_ssize_t parameters = static_cast<Py_ssize_t>(spec.parameters.size());
    if (count <= parameters) {
        return Ref::borrow(defaults);
    }
    return Ref::steal(PyTuple_GetSlice(defaults, count - parameters, count));
}

PyObject* function_get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int function_set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* function_get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int function_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* function_get_module(PyObject* self, void*) { return get_or_none(as_function(self)->module); }
int function_set_module(PyObject* self, PyObject* value, void*) {
    set_any(&as_function(self)->module, value);
    return 0;
}

PyObject* function_get_doc(PyObject* self, void*) { return get_or_none(as_function(self)->doc); }
int function_set_doc(PyObject* self, PyObject* value, void*) {
    set_any(&as_function(self)->doc, value);
    return 0;
}

PyObject* function_get_defaults(PyObject* self, void*) { return get_or_none(as_function(self)->defaults); }
// Later calls bind the new defaults, with the checks of every call: the
// parameters without a default are the leading ones the tuple leaves.
int function_set_defaults(PyObject* self, PyObject* value, void*) {
    FunctionObject* function = as_function(self);
    if (!is_absent_or(value, &PyTuple_Type, "__defaults__ must be set to a tuple object") ||
        !audit_change(self, "__defaults__", value)) {
        return -1;
    }
    Ref call_defaults = defaults_for_calls(*function->spec, value);
    if (value != nullptr && !call_defaults) {
        return -1;
    }
    Ref previous = Ref::steal(function->defaults);
    Ref previous_for_calls = Ref::steal(function->call_defaults);
    function->defaults = Py_XNewRef(value);
    function->call_defaults = call_defaults.release();
    return 0;
}

PyObject* function_get_kwdefaults(PyObject* self, void*) { return get_or_none(as_function(self)->kwdefaults); }
int function_set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (!is_absent_or(value, &PyDict_Type, "__kwdefaults__ must be set to a dict object") ||
        !audit_change(self, "__kwdefaults__", value)) {
        return -1;
    }
    set_any(&as_function(self)->kwdefaults, value);
    return 0;
}

bool has_annotations(const FunctionSpec& spec) {
    if (spec.return_annotation != nullptr) {
        return true;
    }
    return std::any_of(spec.parameters.begin(), spec.parameters.end(),
                       [](const Parameter& parameter) { return parameter.annotation != nullptr; });
}

// The dict that __annotations__ reads when none is kept: what __annotate__
// gives for the VALUE format, as a Python function asks it.
Ref annotations_from_annotate(FunctionObject* function) {
    if (function->annotate == nullptr) {
        return make_annotations(*function->spec);
    }
    if (function->annotate == Py_None) {
        return new_dict();
    }
    Ref annotate = Ref::borrow(function->annotate);
    Ref value_format = Ref::steal(PyLong_FromLong(1));
    Ref annotations = value_format ? call(annotate.get(), {value_format.get()}) : Ref();
    if (annotations && !PyDict_Check(annotations.get())) {
        PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                     Py_TYPE(annotations.get())->tp_name);
        return Ref();
    }
    return annotations;
}

PyObject* function_get_annotations(PyObject* self, void*) {
    FunctionObject* function = as_function(self);
    if (function->annotations == nullptr) {
        Ref annotations = annotations_from_annotate(function);
        if (!annotations) {
            return nullptr;
        }
        // The call above may have run code that stored a dict meanwhile.
        Py_XSETREF(function->annotations, annotations.release());
    }
    return Py_NewRef(function->annotations);
}
int function_set_annotations(PyObject* self, PyObject* value, void*) {
    if (!is_absent_or(value, &PyDict_Type, "__annotations__ must be set to a dict object")) {
        return -1;
    }
    FunctionObject* function = as_function(self);
    set_any(&function->annotations, value);
    // As a Python function: the dict now stands alone, and once deleted
    // reads as an empty one.
    Py_XSETREF(function->annotate, Py_NewRef(Py_None));
    return 0;
}

[[maybe_unused]] PyObject* function_get_annotate(PyObject* self, void*) {
    FunctionObject* function = as_function(self);
    if (function->annotate == nullptr) {
        Ref annotate = has_annotations(*function->spec) ? make_annotate_function(function) : Ref::borrow(Py_None);
        if (!annotate) {
            return nullptr;
        }
        if (function->annotate == nullptr) {
            function->annotate = annotate.release();
        }
    }
    return Py_NewRef(function->annotate);
}
[[maybe_unused]] int function_set_annotate(PyObject* self, PyObject* value, void*) {
    FunctionObject* function = as_function(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_XSETREF(function->annotate, Py_NewRef(value));
    if (value != Py_None) {
        // The next read of __annotations__ asks the new function.
        Py_CLEAR(function->annotations);
    }
    return 0;
}

PyObject* function_get_type_params(PyObject* self, void*) {
    PyObject* type_params = as_function(self)->type_params;
    return type_params != nullptr ? Py_NewRef(type_params) : PyTuple_New(0);
}
int function_set_type_params(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    set_any(&as_function(self)->type_params, value);
    return 0;
}

// No cells: the functions capture nothing.
PyObject* function_get_closure(PyObject*, void*) { Py_RETURN_NONE; }
int function_set_closure(PyObject*, PyObject*, void*) {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

// Finds the class that holds the function as a class method: `*owner` is
// left empty for any other function. False with an exception set on failure.
bool find_class_method_owner(FunctionObject* function, Ref* owner) {
    const char* qualname = function->spec->qualname;
    const char* dot = std::strrchr(qualname, '.');
    if (dot == nullptr || function->globals == nullptr) {
        return true;
    }
    Ref owner_name = Ref::steal(PyUnicode_FromStringAndSize(qualname, dot - qualname));
    Ref name = Ref::steal(PyUnicode_FromString(function->spec->name));
    if (!owner_name || !name) {
        return false;
    }
    Ref cls = Ref::borrow(PyDict_GetItemWithError(function->globals, owner_name.get()));
    if (!cls || !PyType_Check(cls.get())) {
        return !PyErr_Occurred();
    }
    Ref namespace_ = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get())));
    if (!namespace_) {
        return false;
    }
    Ref entry = Ref::borrow(PyDict_GetItemWithError(namespace_.get(), name.get()));
    if (!entry || !Py_IS_TYPE(entry.get(), &PyClassMethod_Type)) {
        return !PyErr_Occurred();
    }
    Ref wrapped = Ref::steal(PyObject_GetAttrString(entry.get(), "__func__"));
    if (!wrapped) {
        return false;
    }
    if (wrapped.get() == reinterpret_cast<PyObject*>(function)) {
        *owner = cls;
    }
    return true;
}

// Tools that ask isinstance(f, types.FunctionType) (inspect, pydoc,
// unittest.mock's autospec) treat our functions as the Python functions
// they stand for; every attribute such tools read is here. type(f) stays
// this type, so the interpreter's own fast paths are never misled.
//
// A class method's function does not claim it: cloudpickle rebuilds a
// Python function it cannot find by name from its code object, and ours
// carries no bytecode, so the copy would fail when called. Left as it is,
// cloudpickle takes it by reference through __reduce__.
PyObject* function_get_class(PyObject* self, void*) {
    Ref owner;
    if (!find_class_method_owner(as_function(self), &owner)) {
        return nullptr;
    }
    PyTypeObject* cls = owner ? Py_TYPE(self) : &PyFunction_Type;
    return Py_NewRef(reinterpret_cast<PyObject*>(cls));
}
// Assigning or deleting __class__ fails as object's own rules make it fail.
int function_set_class(PyObject* self, PyObject* value, void*) {
    Ref object_dict = Ref::steal(PyType_GetDict(&PyBaseObject_Type));
    if (!object_dict) {
        return -1;
    }
    Ref key = Ref::steal(PyUnicode_InternFromString("__class__"));
    if (!key) {
        return -1;
    }
    PyObject* descriptor = PyDict_GetItemWithError(object_dict.get(), key.get());
    if (descriptor == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "__class__ cannot be changed");
        }
        return -1;
    }
    Ref hold = Ref::borrow(descriptor);
    return Py_TYPE(descriptor)->tp_descr_set(descriptor, self, value);
}

// Pickled by reference, as Python pickles its functions. Through its class
// a class method's function is reached as operator.attrgetter("name.__func__")
// of the class, since its qualified name leads to a bound method.
PyObject* function_reduce(PyObject* self, PyObject*) {
    FunctionObject* function = as_function(self);
    Ref owner;
    if (!find_class_method_owner(function, &owner)) {
        return nullptr;
    }
    if (!owner) {
        return Py_NewRef(function->qualname);
    }
    Ref operator_module = Ref::steal(PyImport_ImportModule("operator"));
    Ref attrgetter = operator_module ? Ref::steal(PyObject_GetAttrString(operator_module.get(), "attrgetter")) : Ref();
    Ref path = attrgetter ? Ref::steal(PyUnicode_FromFormat("%s.__func__", function->spec->name)) : Ref();
    Ref getter = path ? call(attrgetter.get(), {path.get()}) : Ref();
    if (!getter) {
        return nullptr;
    }
    return Py_BuildValue("(O(O))", getter.get(), owner.get());
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, offsetof(FunctionObject, builtins), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
// Python functions have __annotate__ from 3.14 on (deferred annotations).
#if PY_VERSION_HEX >= 0x030E0000
    {"__annotate__", function_get_annotate, function_set_annotate, nullptr, nullptr},
#endif
    {"__type_params__", function_get_type_params, function_set_type_params, nullptr, nullptr},
    {"__closure__", function_get_closure, function_set_closure, nullptr, nullptr},
    {"__class__", function_get_class, function_set_class, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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
Constant function_type;

// Annotation texts in declaration order, then "return".
Ref make_annotations(const FunctionSpec& spec) {
    Ref annotations = new_dict();
    if (!annotations) {
        return annotations;
    }
    for (const Parameter& parameter : spec.parameters) {
        if (parameter.annotation == nullptr) {
            continue;
        }
        Ref text = Ref::steal(PyUnicode_FromString(parameter.annotation));
        if (!text || PyDict_SetItemString(annotations.get(), parameter.name, text.get()) != 0) {
            return Ref();
        }
    }
    if (spec.return_annotation != nullptr) {
        Ref text = Ref::steal(PyUnicode_FromString(spec.return_annotation));
        if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) != 0) {
            return Ref();
        }
    }
    return annotations;
}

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

// Made once per process, with the function type.
Constant no_bytecode_marker;

bool ready_no_bytecode_marker() {
    if (no_bytecode_marker) {
        return true;
    }
    Ref type = Ref::steal(PyType_FromSpec(&no_bytecode_spec));
    if (!type) {
        return false;
    }
    PyObject* marker = PyBaseObject_Type.tp_alloc(reinterpret_cast<PyTypeObject*>(type.get()), 0);
    if (marker == nullptr) {
        return false;
    }
    no_bytecode_marker.set(Ref::steal(marker));
    return true;
}

// The first line of the next function's code. Each function of a module
// gets a line of its own: profilers tell functions apart by file, line and
// name, and the records' three from_dict would be one entry otherwise.
int next_function_line = 1;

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

// A code object that carries no bytecode of ours, only the parameter list
// that inspect.signature reads from a function-like object.
Ref make_signature_code(FunctionObject* function) {
    const FunctionSpec& spec = *function->spec;
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(module_identity().file_name, spec.name, next_function_line++)));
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
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    if (!ready_no_bytecode_marker()) {
        return Ref();
    }
    Ref keywords =
        Ref::steal(Py_BuildValue("{s:O,s:i,s:i,s:i,s:i,s:O,s:O,s:(O)}", "co_varnames", varnames.get(), "co_argcount",
                                 static_cast<int>(count), "co_posonlyargcount", static_cast<int>(spec.positional_only),
                                 "co_nlocals", static_cast<int>(locals), "co_flags", flags, "co_name", function->name,
                                 "co_qualname", function->qualname, "co_consts", no_bytecode_marker.get()));
    if (!replace || !keywords) {
        return Ref();
    }
    Ref bytecode = bytecode_marked_as_watched(code.get());
    if (!bytecode || PyDict_SetItemString(keywords.get(), "co_code", bytecode.get()) != 0) {
        return Ref();
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return Ref();
    }
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), keywords.get()));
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
    if (function_type) {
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
    function_type.set(type);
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

namespace {

// `defaults`: a tuple, or nullptr for none; `qualname`: the function's
// own, or nullptr for the spec's.
Ref new_function(const FunctionSpec& spec, PyObject* defaults, PyObject* qualname = nullptr) {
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
        PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(function_type.get()))));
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

// __annotate__(format, /): the annotation texts of the function it belongs
// to, a new dict at each call. The texts are strings, so the VALUE,
// FORWARDREF and STRING formats give the same dict; each is answered here,
// since annotationlib's way round a function that lacks one runs its
// bytecode, and ours has none. Formats past STRING are not supported.
Ref annotate_body(const Arguments& args) {
    Ref last_format = Ref::steal(PyLong_FromLong(4));
    if (!last_format) {
        return last_format;
    }
    const int unsupported = PyObject_RichCompareBool(args[0], last_format.get(), Py_GT);
    if (unsupported < 0) {
        return Ref();
    }
    if (unsupported) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return Ref();
    }
    return make_annotations(*as_function(args.function())->described);
}

constexpr Parameter annotate_parameters[] = {{.name = "format"}};

const FunctionSpec annotate_spec = {
    .name = "__annotate__",
    .qualname = "__annotate__",
    .parameters = annotate_parameters,
    .positional_only = 1,
    .body = annotate_body,
};

Ref make_annotate_function(FunctionObject* owner) {
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.__annotate__", owner->spec->qualname));
    if (!qualname) {
        return qualname;
    }
    Ref annotate = new_function(annotate_spec, nullptr, qualname.get());
    if (annotate) {
        as_function(annotate.get())->described = owner->spec;
    }
    return annotate;
}

}  // namespace

Ref make_function(const FunctionSpec& spec) { return new_function(spec, nullptr); }

Ref make_function(const FunctionSpec& spec, Ref defaults) {
    if (!defaults) {
        return Ref();
    }
    return new_function(spec, defaults.get());
}

Ref call_positionally(PyObject* callable, std::initializer_list<PyObject*> values) {
    FunctionObject* function = as_function(callable);
    assert(values.size() == function->spec->parameters.size());
    PyObject* slots[kMaxParameters];
    std::copy(values.begin(), values.end(), slots);
    auto call = [&] { return with_entry_on_failure(function, run_body(function, slots, nullptr)); };
    return Ref::steal(enter(function, call));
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
