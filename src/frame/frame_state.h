// The frame's own state, one struct per module's shared library (each
// library holds one frame), and what the rest of the frame reads of it: the
// identity of the module and its namespace.
#pragma once

#include "ref.h"

#include <cstdint>

namespace frame {

struct ModuleIdentity {
    const char* short_name;   // "_client"
    const char* dotted_name;  // "veltrane._client"
    const char* file_name;    // shown in traceback entries
    const char* doc;          // nullptr: the module has no docstring
};

class Module;

// A module body: the imports and definitions of the module, in order.
// Returns false with an exception set on failure.
using ModuleBody = bool (*)(Module&);

// Process-wide state of the module whose shared library this is. It is
// written only during the import machinery's create and exec steps, under
// the interpreter's lock (and when the interpreter holding the module ends),
// and read afterwards.
struct FrameState {
    const ModuleIdentity* identity = nullptr;
    ModuleBody body = nullptr;
    bool claimed = false;         // an interpreter holds the module (see module.cpp)
    int64_t holder = -1;          // the id of that interpreter
    PyObject* module = nullptr;   // the one module object of this process
    void* state_block = nullptr;  // the block the interpreter gave `module` (see adopt_state_block)
    Constant globals;
    Constant builtins;
    // Made when first needed, and kept while the module is held.
    Constant function_type;       // the type of our functions (function.cpp)
    Constant no_bytecode_marker;  // the constant of their code objects (function.cpp)
    Constant replace_keywords;    // the keyword names given to code.replace() (function.cpp)
    Constant subclass_note;       // the note on rejected str/dict/list subclasses (arguments.cpp)
    Constant add_note_name;       // "add_note"
    Constant no_arguments;        // the empty tuple given to object.__new__ (classes.cpp)
    int next_function_line = 1;   // the first line of the next function's code (function.cpp)
};

// The one FrameState of this shared library.
extern FrameState the_frame_state;
inline FrameState& frame_state() { return the_frame_state; }

// The module being defined or defined already (valid from its exec step on).
const ModuleIdentity& module_identity();
PyObject* module_globals();  // borrowed; nullptr before initialisation

// "<package>.<suffix>" ("veltrane.__holder__"): a key that every module of
// the package makes alike.
Ref package_key(const char* suffix);

}  // namespace frame
