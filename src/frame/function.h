// The function object that every exported function and method of the three
// modules is made of. It behaves like a function written in Python: it binds
// as a method through an instance, is the plain function through its class,
// wraps as a class method, and shows its parameters, defaults and annotation
// texts to `inspect.signature` and `help()`.
#pragma once

#include "objects.h"
#include "ref.h"

#include <cstddef>
#include <initializer_list>
#include <span>

namespace frame {

inline constexpr size_t kMaxParameters = kMaxStackArguments;

// What the declaration of a parameter or result asks of its value.
enum class Check : unsigned char {
    none,       // not checked (records, requests types, Any, no declaration)
    integer,    // int: values of the number protocol are converted with int()
    str,        // exactly str
    dict,       // exactly dict (also Dict[...])
    list,       // exactly list (also List[...])
    exception,  // an instance of Exception or of a subclass
};

struct Parameter {
    const char* name;
    const char* annotation = nullptr;  // the annotation text; nullptr when not annotated
    Check check = Check::none;
    bool accepts_none = false;  // declared Optional[...] or defaulting to None
};

// The bound, converted and checked arguments, as the body of a function sees them.
class Arguments {
public:
    Arguments(PyObject* const* values, PyObject* extra_keywords, PyObject* function) noexcept
        : values_(values), extra_keywords_(extra_keywords), function_(function) {}

    // The value of parameter `index` (borrowed), in declaration order.
    PyObject* operator[](size_t index) const noexcept { return values_[index]; }
    // The extra-keyword collector: a dict of this call's own, or nullptr when
    // the call passed no extra keywords (bodies see no difference from an
    // empty dict, and most calls save making one).
    PyObject* extra_keywords() const noexcept { return extra_keywords_; }
    // The class the function was defined in (see set_defining_class), or nullptr.
    PyObject* defining_class() const noexcept;
    // The function object being called (borrowed).
    PyObject* function() const noexcept { return function_; }

private:
    PyObject* const* values_;
    PyObject* extra_keywords_;
    PyObject* function_;
};

// A function body: returns the result, or an empty Ref with an exception set.
using Body = Ref (*)(const Arguments&);

struct FunctionSpec {
    const char* name = nullptr;
    const char* qualname = nullptr;
    const char* doc = nullptr;  // nullptr: no docstring
    std::span<const Parameter> parameters;
    size_t positional_only = 0;  // how many leading parameters no keyword may name
    const char* extra_keywords = nullptr;  // name of the **collector, if the function has one
    const char* return_annotation = nullptr;
    Check result = Check::none;  // str, dict or list: the result must be that type or None
    Body body = nullptr;
};

// Makes the function object of `spec`, with no defaults, in the module
// being initialised. The spec must outlive the process (declare it at
// namespace scope).
Ref make_function(const FunctionSpec& spec);

// The same with `defaults`, a tuple of values for the trailing parameters,
// converted and checked once, here. An empty `defaults` is the failure of
// the call that made it: nothing is made and its exception stands.
Ref make_function(const FunctionSpec& spec, Ref defaults);

// Calls `function`, a function object made by make_function, with `values`
// as its parameters in declaration order, one each: what calling it by
// position does (the checks, the body, the recursion guard, the profilers'
// reports, the traceback entry), minus the binding.
Ref call_positionally(PyObject* function, std::initializer_list<PyObject*> values);

// Makes the function and wraps it as a class method.
Ref make_class_method(const FunctionSpec& spec);

// Records the class that a method was defined in, for a zero-argument
// super() in its body.
void set_defining_class(PyObject* function, PyObject* cls);

}  // namespace frame
