// Traceback entries for exceptions that leave the modules' functions.
#pragma once

#include "ref.h"

namespace frame {

// Adds an entry named `function_name` in the module's file to the traceback
// of the pending exception. `code` caches the code object of the entry, made
// at the first failure (an owned reference held by the caller). The pending
// exception itself is kept unchanged.
void add_traceback_entry(PyObject* function_name, PyObject** code);

// The same for a name given as text (the module's initialisation).
void add_traceback_entry(const char* function_name);

}  // namespace frame
