// Making classes and calling them, with fast paths for the plain
// classes that records and errors are. What those paths find out about a class
// is kept per type version (type_versions.h).
#pragma once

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
Ref construct(PyObject* cls, PyObject* init, PyObject* const* values, size_t positional, PyObject* keyword_names);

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
