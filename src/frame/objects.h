// Small wrappers over the object protocol that return owned references.
#pragma once

#include "ref.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace frame {

// The most arguments that a call of the frame lays out in a buffer on the C
// stack: the parameters of a function object, and the values given to
// call_method_with_keywords and to instantiate. One limit for all three, so a
// function can pass each of its arguments on through either.
inline constexpr size_t kMaxStackArguments = 8;

// Room for the borrowed arguments of one call: on the C stack up to
// `kInline` of them, on the interpreter's heap beyond. The modules are built
// without C++ exceptions, so a container that throws on a failed allocation
// would end the process; this one reports MemoryError instead.
template <size_t kInline>
class ArgumentBuffer {
public:
    ArgumentBuffer() noexcept = default;
    ~ArgumentBuffer() {
        if (items_ != inline_) {
            PyMem_Free(items_);
        }
    }
    ArgumentBuffer(const ArgumentBuffer&) = delete;
    ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;

    // Makes room for `count` arguments; false with MemoryError set.
    bool reserve(size_t count) noexcept {
        if (count <= kInline) {
            return true;
        }
        PyObject** items = PyMem_New(PyObject*, count);
        if (items == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        items_ = items;
        return true;
    }
    PyObject** data() noexcept { return items_; }

private:
    PyObject* inline_[kInline];
    PyObject** items_ = inline_;
};

inline Ref get_attr(PyObject* object, PyObject* name) { return Ref::steal(PyObject_GetAttr(object, name)); }

// object.name where the object may lack it, in the shape of
// PyObject_GetOptionalAttr: 1 with `*value` set when it has the attribute,
// 0 with `*value` empty when it has none (AttributeError), -1 with an
// exception set on any other failure.
inline int get_optional_attr(PyObject* object, PyObject* name, Ref* value) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    const int status = PyObject_GetOptionalAttr(object, name, &found);
    *value = Ref::steal(found);
    return status;
#else
    *value = Ref::steal(PyObject_GetAttr(object, name));
    if (*value) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
#endif
}

inline int get_optional_attr(PyObject* object, const char* name, Ref* value) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) {
        return -1;
    }
    return get_optional_attr(object, text.get(), value);
}

// 1 when object.name, looked up as object's own attribute lookup does, is
// `function` bound to `object` (found along the class, not shadowed by the
// instance), 0 when it is anything else, -1 with an exception set when the
// lookup fails.
inline int is_bound_method_of(PyObject* object, PyObject* name, PyObject* function) {
    Ref found = Ref::steal(PyObject_GenericGetAttr(object, name));
    if (!found) {
        return -1;
    }
    return PyMethod_Check(found.get()) && PyMethod_GET_FUNCTION(found.get()) == function &&
           PyMethod_GET_SELF(found.get()) == object;
}

// object.name = value; false with an exception set on failure.
inline bool set_attr(PyObject* object, PyObject* name, PyObject* value) {
    return PyObject_SetAttr(object, name, value) == 0;
}

// A new str of `text`, or None for nullptr.
inline Ref text_or_none(const char* text) {
    return text == nullptr ? Ref::borrow(Py_None) : Ref::steal(PyUnicode_FromString(text));
}

// Calls `callable` with positional arguments (borrowed).
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    return Ref::steal(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}

// Calls `callable` with `values` laid out as the positional arguments
// followed by one value per name of the `keyword_names` tuple.
inline Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> values, PyObject* keyword_names) {
    const size_t positional = values.size() - static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    return Ref::steal(PyObject_Vectorcall(callable, values.begin(), positional, keyword_names));
}

// Calls the method `name` of `object` with `values` laid out as the
// positional arguments followed by one value per name of `keyword_names`
// (nullptr for none), without building a bound method.
inline Ref call_method_with_keywords(PyObject* object, PyObject* name, std::initializer_list<PyObject*> values,
                                     PyObject* keyword_names) {
    PyObject* stack[kMaxStackArguments + 1];
    if (values.size() > kMaxStackArguments) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for call_method");
        return Ref();
    }
    stack[0] = object;
    size_t n = 1;
    for (PyObject* value : values) {
        stack[n++] = value;
    }
    const size_t keywords = keyword_names == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keyword_names));
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, (n - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
}

// Calls the method `name` of `object` with positional arguments.
inline Ref call_method(PyObject* object, PyObject* name, std::initializer_list<PyObject*> args) {
    return call_method_with_keywords(object, name, args, nullptr);
}

inline Ref new_dict() { return Ref::steal(PyDict_New()); }
inline Ref new_list() { return Ref::steal(PyList_New(0)); }

// A new dict of `entries`, in order.
inline Ref dict_of(std::initializer_list<std::pair<PyObject*, PyObject*>> entries) {
    Ref dict = new_dict();
    if (!dict) {
        return dict;
    }
    for (const auto& [key, value] : entries) {
        if (PyDict_SetItem(dict.get(), key, value) != 0) {
            return Ref();
        }
    }
    return dict;
}

// The entry of the exact dict `dict` under `key` (a key's __eq__ is the
// only code that may run): 1 with `*value` set, 0 when it has none, -1 with
// an exception set.
inline int dict_entry(PyObject* dict, PyObject* key, Ref* value) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found != nullptr) {
        *value = Ref::borrow(found);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// mapping.get(...) through the get method, with the arguments given.
Ref call_get(PyObject* mapping, std::initializer_list<PyObject*> args);

// mapping.get(key), mapping.get(key, fallback) and mapping.get(key, make()):
// the entry of an exact dict is read directly, and `make` is called only
// when the dict has no entry; anything else has its get method called, with
// the arguments the Python form passes.
inline Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback) {
    if (!PyDict_CheckExact(mapping)) {
        return call_get(mapping, {key, fallback});
    }
    Ref value;
    const int found = dict_entry(mapping, key, &value);
    return found != 0 ? value : Ref::borrow(fallback);
}

inline Ref mapping_get(PyObject* mapping, PyObject* key) {
    if (!PyDict_CheckExact(mapping)) {
        return call_get(mapping, {key});
    }
    Ref value;
    const int found = dict_entry(mapping, key, &value);
    return found != 0 ? value : Ref::borrow(Py_None);
}

inline Ref mapping_get(PyObject* mapping, PyObject* key, Ref (*make)()) {
    if (!PyDict_CheckExact(mapping)) {
        Ref fallback = make();
        return fallback ? call_get(mapping, {key, fallback.get()}) : Ref();
    }
    Ref value;
    const int found = dict_entry(mapping, key, &value);
    return found != 0 ? value : make();
}

// Stores `value` under `key` in the dict `dict`; false with an exception set on failure.
inline bool set_item(PyObject* dict, PyObject* key, PyObject* value) { return PyDict_SetItem(dict, key, value) == 0; }

// A new tuple holding `items` (borrowed).
inline Ref make_tuple(std::initializer_list<PyObject*> items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return tuple;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item));
    }
    return tuple;
}

}  // namespace frame
