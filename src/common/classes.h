// Making classes and calling them, with shorter roads for the plain
// classes that records and errors are.
#pragma once

#include "constants.h"
#include "function.h"
#include "profiling.h"
#include "ref.h"
#include "traceback.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

namespace frame {

// The spec of method `Method` of class `Class`: `spec` with its name and its
// qualified name, "Class.Method", filled in.
template <Name Class, Name Method>
consteval FunctionSpec method(FunctionSpec spec) {
    spec.name = Method.text;
    spec.qualname = kJoined<Class, ".", Method>.data();
    return spec;
}

// The spec of the module-level function `Function`.
template <Name Function>
consteval FunctionSpec function(FunctionSpec spec) {
    spec.name = Function.text;
    spec.qualname = Function.text;
    return spec;
}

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

// Running the body of one of the module's own functions in place of calling
// its function object, where the caller has made sure the call would bind
// and pass its checks: the caller sees the same result, the same recursion
// guard, and on failure the same traceback entry as through the function
// object.
class DirectCall {
public:
    // Names the entry as the function object of `spec` names its own.
    bool set(const FunctionSpec& spec);

    // False while a profiler may listen: each call of our functions must
    // then go through its function object, to be reported.
    static bool allowed() noexcept { return !profiling_detail::look_closer; }

    // body(), inside the interpreter's recursion guard as a call is (a call
    // refused by the guard adds no entry).
    template <typename Body>
    Ref run(Body&& body) {
        if (Py_EnterRecursiveCall("") != 0) {
            return Ref();
        }
        Ref result = body();
        Py_LeaveRecursiveCall();
        return result ? result : fail();
    }

    // The failure of the call: its traceback entry added to the pending exception.
    Ref fail() {
        add_traceback_entry(traceback_code_.get());
        return Ref();
    }

private:
    Constant traceback_code_;  // the entry, made when the function is defined
};

// The version tag of `type`, given one if it has none yet; 0 when none can
// be given. The interpreter replaces a type's tag whenever an attribute of
// the type or of one of its bases changes (and its bases with it), and never
// gives one tag to two types, so facts learnt about a type's attributes hold
// while its tag stays the same.
unsigned int type_version(PyTypeObject* type);

// Facts learnt about types, remembered per type version for the last few
// (type version, context) pairs seen: `learn(type, context, &facts)` fills
// in the facts of a pair not remembered (false with an exception set on
// failure). `context` is any further key the facts depend on, or nullptr.
template <typename Facts, size_t Size = 8>
class PerTypeVersion {
public:
    using Learn = bool (*)(PyTypeObject*, PyObject*, Facts*);

    // The facts of `type` as it is now, into `facts`; false with an
    // exception set when learning them failed. Learnt into a copy of their
    // own: learning may run code that asks for other facts meanwhile.
    bool get(PyTypeObject* type, PyObject* context, Learn learn, Facts* facts) {
        const unsigned int version = type->tp_version_tag;
        if (version != 0) {
            for (const Entry& entry : entries_) {
                if (entry.version == version && entry.type == type && entry.context == context) {
                    *facts = entry.facts;
                    return true;
                }
            }
        }
        const unsigned int before = type_version(type);
        *facts = Facts{};
        if (!learn(type, context, facts)) {
            return false;
        }
        // Learning may run code (a key's __eq__ in a class dict) that changes
        // the type: what it found is then not remembered.
        if (before != 0 && type->tp_version_tag == before) {
            entries_[next_] = Entry{before, type, context, *facts};
            next_ = (next_ + 1) % Size;
        }
        return true;
    }

private:
    struct Entry {
        unsigned int version = 0;  // 0: nothing remembered
        PyTypeObject* type = nullptr;  // borrowed: only compared
        PyObject* context = nullptr;   // likewise
        Facts facts{};
    };
    std::array<Entry, Size> entries_{};
    size_t next_ = 0;
};

// True when `object.name = value` for an instance of `type`, for every name
// of `names`, comes down to storing into the instance's own __dict__: the
// type's __setattr__ is object's, its instances have a __dict__, and no class
// along its method resolution order holds any of the names.
bool stores_into_instance_dict(PyTypeObject* type, std::span<PyObject* const> names, bool* plain);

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
