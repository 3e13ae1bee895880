#include "instantiate.h"

#include "constants.h"

namespace frame {

namespace {

const InternedString kInit("__init__");

constexpr size_t kMaxValues = 8;

// The Python __init__ that type.__call__ would run for `cls`, when the
// shorter road applies; nullptr (and no exception) when it does not.
PyObject* plain_init_of(PyObject* cls) {
    if (Py_TYPE(cls) != &PyType_Type) {
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) != 0) {
        return nullptr;
    }
    // The class's own namespace comes first in its method resolution order.
    PyObject* init = PyDict_GetItemWithError(type->tp_dict, kInit.get());
    return init != nullptr && PyFunction_Check(init) ? init : nullptr;
}

}  // namespace

Ref instantiate(PyObject* cls, PyObject* const* values, size_t positional, PyObject* keyword_names) {
    const size_t keywords = keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    const size_t count = positional + keywords;
    PyObject* init = count < kMaxValues ? plain_init_of(cls) : nullptr;
    if (init == nullptr) {
        if (PyErr_Occurred()) {
            return Ref();
        }
        return Ref::steal(PyObject_Vectorcall(cls, values, positional, keyword_names));
    }
    // Hold __init__: allocating may run the garbage collector, and with it
    // code that rebinds the class attribute.
    Ref held_init = Ref::borrow(init);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref instance = Ref::steal(type->tp_alloc(type, 0));
    if (!instance) {
        return instance;
    }
    PyObject* stack[kMaxValues + 1];
    stack[0] = instance.get();
    for (size_t i = 0; i < count; ++i) {
        stack[i + 1] = values[i];
    }
    Ref result = Ref::steal(PyObject_Vectorcall(held_init.get(), stack, positional + 1, keyword_names));
    if (!result) {
        return result;
    }
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
        return Ref();
    }
    return instance;
}

}  // namespace frame
