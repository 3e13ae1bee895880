// The attributes of a Python function, on ours: readable and writable with
// the same rules, so that tools that introspect or wrap functions treat
// ours as theirs.
#include "function_object.h"

#include "frame_state.h"
#include "objects.h"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace frame {

namespace {

Ref make_annotate_function(FunctionObject* owner);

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

}  // namespace frame
