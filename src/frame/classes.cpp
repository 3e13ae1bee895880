#include "classes.h"

#include "constants.h"
#include "frame_state.h"
#include "objects.h"
#include "type_versions.h"

namespace frame {

namespace {

const InternedString kInit("__init__");
const InternedString kModule("__module__");
const InternedString kQualname("__qualname__");
const InternedString kDoc("__doc__");

}  // namespace

PyObject* plain_init_of(PyObject* cls) {
    if (Py_TYPE(cls) != &PyType_Type) {
        return nullptr;
    }
    // Only classes made by class statements or type(): built-in types keep
    // their dict elsewhere, and none of them is a plain record.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || type->tp_new != PyBaseObject_Type.tp_new ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
        return nullptr;
    }
    // The class's own namespace comes first in its method resolution order.
    PyObject* init = PyDict_GetItemWithError(type->tp_dict, kInit.get());
    return init != nullptr && PyFunction_Check(init) ? init : nullptr;
}

Ref instantiate(PyObject* cls, PyObject* const* values, size_t positional, PyObject* keyword_names) {
    const size_t keywords = keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    PyObject* init = positional + keywords <= kMaxStackArguments ? plain_init_of(cls) : nullptr;
    if (init == nullptr) {
        if (PyErr_Occurred()) {
            return Ref();
        }
        return Ref::steal(PyObject_Vectorcall(cls, values, positional, keyword_names));
    }
    return construct(cls, init, values, positional, keyword_names);
}

namespace {

// The dict of `base` along a method resolution order; built-in types keep
// theirs per interpreter, so it is asked for.
Ref dict_of_type(PyTypeObject* base) { return Ref::steal(PyType_GetDict(base)); }

}  // namespace

bool stores_into_instance_dict(PyTypeObject* type, std::span<PyObject* const> names, bool* plain) {
    *plain = false;
    if (type->tp_setattro != PyObject_GenericSetAttr || type->tp_dictoffset <= 0 || type->tp_mro == nullptr) {
        return true;
    }
    for (PyObject* name : names) {
        PyObject* entry = nullptr;
        if (!class_attribute(type, name, &entry)) {
            return false;
        }
        if (entry != nullptr) {
            return true;
        }
    }
    *plain = true;
    return true;
}

bool class_attribute(PyTypeObject* type, PyObject* name, PyObject** entry) {
    *entry = nullptr;
    PyObject* mro = type->tp_mro;
    const Py_ssize_t count = mro == nullptr ? 0 : PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref base_dict = dict_of_type(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (!base_dict) {
            return false;
        }
        *entry = PyDict_GetItemWithError(base_dict.get(), name);
        if (*entry != nullptr) {
            return true;
        }
        if (PyErr_Occurred()) {
            return false;
        }
    }
    return true;
}

namespace {

// The built-in __init__ slot that super(defining_class, self).__init__
// comes to for instances of a type, or nullptr when it is anything else.
struct SuperInit {
    initproc builtin = nullptr;
};

// The slot of a built-in type's __init__ that follows `defining_class`
// along the method resolution order of `type`, or nullptr when the next
// __init__ is anything else.
bool learn_super_init(PyTypeObject* type, PyObject* defining_class, SuperInit* facts) {
    PyObject* mro = type->tp_mro;
    const Py_ssize_t count = mro == nullptr ? 0 : PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i < count && PyTuple_GET_ITEM(mro, i) != defining_class) {
        ++i;
    }
    for (++i; i < count; ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        Ref base_dict = dict_of_type(base);
        if (!base_dict) {
            return false;
        }
        PyObject* init = PyDict_GetItemWithError(base_dict.get(), kInit.get());
        if (init == nullptr) {
            if (PyErr_Occurred()) {
                return false;
            }
            continue;
        }
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && Py_IS_TYPE(init, &PyWrapperDescr_Type)) {
            facts->builtin = base->tp_init;
        }
        return true;
    }
    return true;
}

PerTypeVersion<SuperInit> super_inits;

}  // namespace

bool call_super_init(PyObject* defining_class, PyObject* self, PyObject* value) {
    SuperInit facts;
    if (!super_inits.get(Py_TYPE(self), defining_class, learn_super_init, &facts)) {
        return false;
    }
    if (facts.builtin != nullptr) {
        // What the slot wrapper of a built-in type's __init__ does.
        Ref arguments = make_tuple({value});
        return arguments && facts.builtin(self, arguments.get(), nullptr) == 0;
    }
    Ref parent = call(reinterpret_cast<PyObject*>(&PySuper_Type), {defining_class, self});
    return parent && call_method(parent.get(), kInit.get(), {value});
}

Ref make_class(const char* name, PyObject* bases, PyObject* namespace_dict) {
    Ref class_name = Ref::steal(PyUnicode_FromString(name));
    if (!class_name) {
        return Ref();
    }
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {class_name.get(), bases, namespace_dict});
}

Ref make_class_namespace(const char* qualname, const char* doc) {
    Ref module = Ref::steal(PyUnicode_FromString(module_identity().dotted_name));
    if (!module) {
        return Ref();
    }
    Ref name = Ref::steal(PyUnicode_FromString(qualname));
    if (!name) {
        return Ref();
    }
    Ref text = text_or_none(doc);
    if (!text) {
        return Ref();
    }
    return dict_of({{kModule.get(), module.get()}, {kQualname.get(), name.get()}, {kDoc.get(), text.get()}});
}

}  // namespace frame
