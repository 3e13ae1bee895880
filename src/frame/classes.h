// Making classes and calling them, with fast paths for the plain
// classes that records and errors are. What those paths find out about a class
// is kept per type version (type_versions.h).
#pragma once

#include "frame_state.h"
#include "objects.h"
#include "ref.h"

#include <cstddef>
#include <initializer_list>
#include <span>

namespace frame {

// `cls(...)` with `values` laid out as the positional arguments followed by
// one value per name of `keyword_names` (a tuple, or nullptr).
//
// For a class whose metaclass is `type`, whose __new__ is object's and
// whose own namespace holds a Python `__init__`, this makes the instance
// with object.__new__ and calls that `__init__` by vectorcall, which is what
// type.__call__ amounts to for such a class, minus the argument tuple and
// dict it builds.
// Any other callable is called the ordinary way.
Ref instantiate(PyObject* cls, PyObject* const* values, size_t positional, PyObject* keyword_names);

inline Ref instantiate(PyObject* cls, std::initializer_list<PyObject*> values, PyObject* keyword_names) {
    const size_t keywords = keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    return instantiate(cls, values.begin(), values.size() - keywords, keyword_names);
}

// The Python __init__ in the own namespace of a plain class `cls`: one
// whose metaclass is `type`, made by a class statement or type(), whose
// __new__ is object's and that is not abstract, so that calling it makes the
// instance with object.__new__ and runs that __init__. nullptr otherwise
// (with an exception set when the lookup failed).
PyObject* plain_init_of(PyObject* cls);

// What type.__call__ does for a plain class `cls` whose __init__ is `init`
// (a Python function found on the class): the instance from object.__new__,
// then init(instance, *values) with the keyword names as in instantiate.
// Inline: every record is made here, and the call in between costs a tenth
// of a small record's making.
inline Ref construct(PyObject* cls, PyObject* init, PyObject* const* values, size_t positional,
                     PyObject* keyword_names) {
    const size_t keywords = keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    const size_t count = positional + keywords;
    if (count > kMaxStackArguments) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for construct");
        return Ref();
    }
    // Hold __init__: allocating may run the garbage collector, and with it
    // code that rebinds the class attribute.
    Ref held_init = Ref::borrow(init);
    // object.__new__ itself, which also lays out the instance's attribute
    // storage (a bare tp_alloc would leave each attribute store to build a
    // full __dict__).
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!frame_state().no_arguments) {
        frame_state().no_arguments.set(Ref::steal(PyTuple_New(0)));
        if (!frame_state().no_arguments) {
            return Ref();
        }
    }
    Ref instance = Ref::steal(type->tp_new(type, frame_state().no_arguments.get(), nullptr));
    if (!instance) {
        return instance;
    }
    PyObject* stack[kMaxStackArguments + 1];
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

// True when `object.name = value` for an instance of `type`, for every name
// of `names`, comes down to storing into the instance's own __dict__: the
// type's __setattr__ is object's, its instances have a __dict__, and no class
// along its method resolution order holds any of the names.
bool stores_into_instance_dict(PyTypeObject* type, std::span<PyObject* const> names, bool* plain);

// The entry for `name` of the first class along the method resolution order
// of `type` that has one (borrowed: the class dict holds it while the type's
// version stays), or nullptr when none has; false with an exception set when
// a lookup failed.
bool class_attribute(PyTypeObject* type, PyObject* name, PyObject** entry);

// `super().__init__(value)` for a method defined in `defining_class` and
// bound to `self`. When the next __init__ along type(self)'s method
// resolution order is the slot of a built-in type (Exception's, say), that
// slot is called directly, without making the super object and the bound
// wrapper; otherwise the call goes through super() as Python's does. Where
// that next __init__ is found is remembered per version of type(self).
bool call_super_init(PyObject* defining_class, PyObject* self, PyObject* value);

// Creates a class by calling `type(name, bases, namespace)`.
Ref make_class(const char* name, PyObject* bases, PyObject* namespace_dict);

// A new class namespace holding __module__ (the module being defined),
// __qualname__ and __doc__ (None when `doc` is nullptr).
Ref make_class_namespace(const char* qualname, const char* doc);

}  // namespace frame
