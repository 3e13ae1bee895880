// Binding call arguments to parameters, and the checks of argument and
// result types that every exported function applies.
#pragma once

#include "declarations.h"

namespace frame {

// Fills `slots` (one per parameter) from a vectorcall's arguments; keywords
// that name no parameter go into `*extra` when the function has a collector
// (left empty when there are none).
// False with the TypeError of the binding rules set.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* names, Py_ssize_t required, PyObject* defaults,
                    PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots, Ref* extra);

// The first pass: every `int` parameter whose value is not exactly an int
// but speaks the number protocol is replaced by int(value); `converted` keeps
// the new references alive.
bool convert_integers(const FunctionSpec& spec, PyObject** slots, Ref* converted);

// The second pass: every parameter declared with a built-in type holds a
// value of exactly that type (or None where allowed).
bool check_argument_types(const FunctionSpec& spec, PyObject* const* slots);

// Checks a result declared str, dict or list; false with the TypeError set.
bool check_result(Check check, PyObject* result);

// Converts or checks a default value evaluated at definition time.
Ref check_default(const Parameter& parameter, PyObject* value);

// True if the type of `value` offers int, index or float conversion, or is complex.
bool supports_number_protocol(PyObject* value);

// Raises the TypeError for a rejected argument, with the note on subclasses
// of built-in types when `value` is an instance of such a subclass.
void raise_argument_type_error(const char* parameter, Check expected, PyObject* value);

// The type object that a Check asks for (nullptr for none and integer).
PyTypeObject* exact_type_of(Check check);
const char* type_name_of(Check check);

}  // namespace frame
