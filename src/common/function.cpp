/*
 * Makes callable Python objects out of static C++ function descriptions, which look like Python's
 * own functions to introspection, binding and pickling. Making one checks its defaults once, fills
 * in the attributes Python code can read, and builds a code object that serves only to show the
 * signature. A call then binds its arguments into a fixed array of slots, converts and checks
 * them, runs the C++ body and checks what it returned. A failure at one of those steps adds a
 * traceback entry before the null result goes back to the caller. The objects share one heap type,
 * created at the first definition, and each keeps a plain pointer to its description, which must
 * therefore outlive it.
 */
#include "function.h"

#include "arguments.h"
#include "module.h"
#include "objects.h"
#include "profiling.h"
#include "traceback.h"

#include <structmember.h>

#include <cstddef>
#include <cstring>

namespace frame {

namespace {

// The instance layout, which several places depend on. make_function() zeroes everything from
// vectorcall to the end, so a new field belongs after vectorcall. A new owned reference must also
// be added to function_traverse() and function_clear(), or cycles through it are never collected
// and its reference leaks.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Py_ssize_t required;                 // parameters without a default
    // Only the first spec->parameters.size() entries are set; the rest stay null, which Py_VISIT
    // and Py_CLEAR skip.
    PyObject* names[kMaxParameters];     // interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* defaults;                  // tuple, or nullptr for none
    PyObject* annotations;
    PyObject* code;                      // parameter list for inspect.signature
    PyObject* globals;
    PyObject* dict;
    // Null until set_defining_class() runs. It usually closes a cycle, since a class refers to its
    // methods through its namespace, which is one reason the type takes part in garbage
    // collection.
    PyObject* defining_class;
    PyObject* traceback_name;            // "<dotted module>.<qualname>"
    PyObject* traceback_code;            // made at the first failure
    PyObject* weakrefs;
};

// An unchecked cast: the caller must know that the object is of the type made here.
FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// The body of a call once the arguments are bound: both passes of checks,
// the body itself, and the result check.
PyObject* run_body(FunctionObject* function, PyObject** slots, PyObject* extra) {
    const FunctionSpec& spec = *function->spec;
    // Declared here rather than inside the conversion so that whatever convert_integers() stores
    // in it lives until the body has returned.
    Ref converted[kMaxParameters];
    // The order matters: the type check sees the slots as the integer conversion left them, and is
    // skipped when the conversion fails.
    if (!convert_integers(spec, slots, converted) || !check_argument_types(spec, slots)) {
        return nullptr;
    }
    // The function passes itself along so that the body can reach its defining class through
    // Arguments.
    Ref result = spec.body(Arguments(slots, extra, reinterpret_cast<PyObject*>(function)));
    if (!result || !check_result(spec.result, result.get())) {
        return nullptr;
    }
    return result.release();
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (profilers_may_listen(callable)) [[unlikely]] {
        return call_seen_by_profilers(callable, args, nargsf, kwnames);
    }
    FunctionObject* function = as_function(callable);
    // Zeroed before binding, so a slot that receives no value reads as null. The fixed size is
    // enough because make_function() refuses a description with more than kMaxParameters
    // parameters.
    PyObject* slots[kMaxParameters] = {};
    Ref extra;
    PyObject* result = nullptr;
    // PyVectorcall_NARGS strips the flag bit that the caller may have set in nargsf, leaving the
    // plain count of positional arguments. The keyword values follow those in args, named by
    // kwnames.
    if (bind_arguments(*function->spec, function->names, function->required, function->defaults, args,
                       PyVectorcall_NARGS(nargsf), kwnames, slots, &extra)) {
        result = run_body(function, slots, extra.get());
    }
    // Reached with null when binding, conversion, a check or the body failed. The code object for
    // the entry is passed by address, so it can be kept in the function and used again at later
    // failures.
    if (result == nullptr) {
        add_traceback_entry(function->traceback_name, &function->traceback_code);
    }
    return result;
}

// Access through a class gives the function itself, access through an instance a bound method.
// Because the type carries Py_TPFLAGS_METHOD_DESCRIPTOR, the interpreter may skip the bound method
// in a direct call and pass the instance as first argument, so both ways must mean the same.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    FunctionObject* f = as_function(self);
    for (PyObject* name : f->names) {
        Py_VISIT(name);
    }
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->defining_class);
    Py_VISIT(f->traceback_name);
    Py_VISIT(f->traceback_code);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    // By reference, because Py_CLEAR must null the array entry itself and not a copy of the
    // pointer.
    for (PyObject*& name : f->names) {
        Py_CLEAR(name);
    }
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defining_class);
    Py_CLEAR(f->traceback_name);
    Py_CLEAR(f->traceback_code);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Read before the memory goes: the reference to the type is dropped last, once the object no
    // longer needs it.
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started while the fields are released does not
    // traverse an object being torn down.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* get_or_none(PyObject* value) { return Py_NewRef(value != nullptr ? value : Py_None); }

// A getter rather than a member entry: Py_T_OBJECT_EX raises AttributeError for a null field,
// whereas a function without defaults must answer None.
PyObject* function_get_defaults(PyObject* self, void*) { return get_or_none(as_function(self)->defaults); }
// None fits the signature code, which counts every declared parameter as positional and none as
// keyword-only.
PyObject* function_get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Pickled by reference, as Python pickles its functions.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The three offset entries are not attributes for users: PyType_FromSpec reads them to learn where
// instances keep their vectorcall pointer, weak reference list and dict.
PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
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

// Each function's __module__ and __doc__ live in its instance dict, where
// they take precedence over the type's own.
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

Ref text_or_none(const char* text) {
    return text == nullptr ? Ref::borrow(Py_None) : Ref::steal(PyUnicode_FromString(text));
}

// Annotation texts in declaration order, then "return".
Ref make_annotations(const FunctionSpec& spec) {
    Ref annotations = new_dict();
    if (!annotations) {
        return annotations;
    }
    for (const Parameter& parameter : spec.parameters) {
        // A parameter without an annotation gets no key at all, so with none anywhere the result
        // is an empty dict.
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

// A code object that carries no bytecode of ours, only the parameter list
// that inspect.signature reads from a function-like object.
Ref make_signature_code(FunctionObject* function) {
    const FunctionSpec& spec = *function->spec;
    // PyCode_NewEmpty gives a valid code object with no variables; the parameter list is put in
    // below through its replace() method, which returns a changed copy.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(module_identity().file_name, spec.name, 1)));
    if (!code) {
        return code;
    }
    const size_t count = spec.parameters.size();
    // The collector of extra keywords is a local variable but not an argument. With two parameters
    // and a collector, co_varnames has three names, co_nlocals is 3 and co_argcount stays 2.
    const size_t locals = count + (spec.extra_keywords != nullptr ? 1 : 0);
    Ref varnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(locals)));
    if (!varnames) {
        return Ref();
    }
    for (size_t i = 0; i < count; ++i) {
        // PyTuple_SET_ITEM takes over a reference, so the function's own name needs a new one; the
        // collector's name below is already a new reference.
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
        // With this flag set, inspect takes the name just after the arguments, at index count, as
        // the ** parameter.
        flags |= CO_VARKEYWORDS;
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    Ref keywords = Ref::steal(Py_BuildValue("{s:O,s:i,s:i,s:i,s:O,s:O}", "co_varnames", varnames.get(),
                                            "co_argcount", static_cast<int>(count), "co_nlocals",
                                            static_cast<int>(locals), "co_flags", flags, "co_name", function->name,
                                            "co_qualname", function->qualname));
    if (!replace || !keywords) {
        return Ref();
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return Ref();
    }
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), keywords.get()));
}

// A failed attempt leaves function_type empty, so the next definition tries again.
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
    // Defaults belong to the last parameters: with five parameters and two defaults, first is 3
    // and the values go with parameters 3 and 4. There must be no more defaults than parameters,
    // or the unsigned subtraction wraps.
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

// A borrowed reference, null when no class has been set.
PyObject* Arguments::defining_class() const noexcept { return as_function(function_)->defining_class; }

Ref make_function(const FunctionSpec& spec, Ref defaults) {
    if (spec.parameters.size() > kMaxParameters) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return Ref();
    }
    if (!ready_function_type()) {
        return Ref();
    }
    Ref checked;
    if (defaults) {
        // Done before the object is allocated, so a refused default leaves nothing half-made
        // behind.
        checked = checked_defaults(spec, defaults.get());
        if (!checked) {
            return Ref();
        }
    }
    Ref object = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(function_type.get()))));
    if (!object) {
        return object;
    }
    FunctionObject* function = as_function(object.get());
    // Every field starts empty, so that releasing a half-made object is safe.
    std::memset(reinterpret_cast<char*>(function) + offsetof(FunctionObject, vectorcall), 0,
                sizeof(FunctionObject) - offsetof(FunctionObject, vectorcall));
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    const Py_ssize_t default_count = checked ? PyTuple_GET_SIZE(checked.get()) : 0;
    // With five parameters and two defaults, 3 are required; binding gets this count together with
    // the defaults tuple.
    function->required = static_cast<Py_ssize_t>(spec.parameters.size()) - default_count;
    function->defaults = checked.release();
    // Tracked only once the fields are zeroed: the allocations below may start a collection, which
    // can then traverse the object with some fields still null.
    PyObject_GC_Track(object.get());

    for (size_t i = 0; i < spec.parameters.size(); ++i) {
        function->names[i] = PyUnicode_InternFromString(spec.parameters[i].name);
        if (function->names[i] == nullptr) {
            return Ref();
        }
    }
    const ModuleIdentity& identity = module_identity();
    function->name = PyUnicode_FromString(spec.name);
    function->qualname = PyUnicode_FromString(spec.qualname);
    function->annotations = make_annotations(spec).release();
    function->globals = Py_XNewRef(module_globals());
    function->traceback_name = PyUnicode_FromFormat("%s.%s", identity.dotted_name, spec.qualname);
    function->dict = PyDict_New();
    // The results above are stored before they are tested, so on failure those that were made are
    // released along with the object.
    if (function->name == nullptr || function->qualname == nullptr || function->annotations == nullptr ||
        function->globals == nullptr || function->traceback_name == nullptr || function->dict == nullptr) {
        return Ref();
    }
    Ref module = Ref::steal(PyUnicode_FromString(identity.dotted_name));
    Ref doc = text_or_none(spec.doc);
    if (!module || !doc || PyDict_SetItemString(function->dict, "__module__", module.get()) != 0 ||
        PyDict_SetItemString(function->dict, "__doc__", doc.get()) != 0) {
        return Ref();
    }
    // Has to come last, since it reads names, name and qualname from the function.
    function->code = make_signature_code(function).release();
    if (function->code == nullptr) {
        return Ref();
    }
    return object;
}

Ref make_class_method(const FunctionSpec& spec) {
    Ref function = make_function(spec);
    if (!function) {
        return function;
    }
    // The classmethod object takes its own reference to the function; the local one ends here.
    return Ref::steal(PyClassMethod_New(function.get()));
}

// Expects the function itself, not the wrapper from make_class_method(), because the cast is
// unchecked. Py_XSETREF stores the new class before releasing the old one, so code run by that
// release never sees a dangling field.
void set_defining_class(PyObject* function, PyObject* cls) {
    Py_XSETREF(as_function(function)->defining_class, Py_NewRef(cls));
}

}  // namespace frame
