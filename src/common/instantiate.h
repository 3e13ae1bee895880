// Calling a class, as `cls(*args, **kwargs)` does, with a shorter road for
// the plain classes that records are.
#pragma once

#include "ref.h"

#include <initializer_list>

namespace frame {

// `cls(...)` with `values` laid out as the positional arguments followed by
// one value per name of `keyword_names` (a tuple, or nullptr).
//
// For a class whose metaclass is `type`, that takes object's allocation and
// whose own namespace holds a Python `__init__`, this allocates the instance
// and calls that `__init__` by vectorcall, which is what type.__call__
// amounts to for such a class, minus the argument tuple and dict it builds.
// Any other callable is called the ordinary way.
Ref instantiate(PyObject* cls, PyObject* const* values, size_t positional, PyObject* keyword_names);

inline Ref instantiate(PyObject* cls, std::initializer_list<PyObject*> values, PyObject* keyword_names) {
    const size_t keywords = keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    return instantiate(cls, values.begin(), values.size() - keywords, keyword_names);
}

}  // namespace frame
