// The function object that every exported function and method of the three
// modules is made of. It behaves like a function written in Python: it binds
// as a method through an instance, is the plain function through its class,
// wraps as a class method, and shows its parameters, defaults and annotation
// texts to `inspect.signature` and `help()`.
#pragma once

#include "declarations.h"
#include "ref.h"

#include <initializer_list>

namespace frame {

// Makes the function object of `spec`, with no defaults, in the module
// being initialised. The spec must outlive the process (declare it at
// namespace scope).
Ref make_function(const FunctionSpec& spec);

// The same with `defaults`, a tuple of values for the trailing parameters,
// converted and checked once, here. An empty `defaults` is the failure of
// the call that made it: nothing is made and its exception stands.
Ref make_function(const FunctionSpec& spec, Ref defaults);

// Calls `function`, a function object made by make_function, from the body
// of another of the module's functions, with `values` as its parameters in
// declaration order, one each: what calling it by position does (the
// checks, the body, the profilers' reports, the traceback entry), minus the
// binding and the recursion guard. The caller's guard covers it: the nested
// call adds a fixed stretch of C stack, and any Python code it runs that
// calls back into the module enters a guard of its own.
Ref call_nested(PyObject* function, std::initializer_list<PyObject*> values);

// Makes the function and wraps it as a class method.
Ref make_class_method(const FunctionSpec& spec);

// Records the class that a method was defined in, for a zero-argument
// super() in its body.
void set_defining_class(PyObject* function, PyObject* cls);

}  // namespace frame
