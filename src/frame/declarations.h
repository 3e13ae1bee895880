// What a function of the three modules is declared with: its parameters,
// the checks they ask for, its body and the arguments that body sees. A
// module's own file holds a table of these; function.h makes them into
// function objects.
#pragma once

#include "constants.h"
#include "objects.h"
#include "ref.h"

#include <cstddef>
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
    size_t positional_only = 0;            // how many leading parameters no keyword may name
    const char* extra_keywords = nullptr;  // name of the **collector, if the function has one
    const char* return_annotation = nullptr;
    Check result = Check::none;  // str, dict or list: the result must be that type or None
    Body body = nullptr;
};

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

}  // namespace frame
