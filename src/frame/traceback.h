// Traceback entries for exceptions that leave the modules' functions.
#pragma once

#include "ref.h"

namespace frame {

// The code object of the entries named `function_name` in the module's file.
// Each function makes its own once, when it is defined, so that a failing
// call has nothing left to make.
Ref make_entry_code(const char* function_name);

// The entry code of the module's function `qualname`: "<dotted module>.<qualname>".
Ref make_function_entry_code(const char* qualname);

// Adds an entry of `code` (from make_entry_code) to the traceback of the
// pending exception, which itself is kept unchanged.
void add_traceback_entry(PyObject* code);

// The same for a name given as text (the module's initialisation).
void add_traceback_entry(const char* function_name);

}  // namespace frame
