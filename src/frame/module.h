// The frame every module is built in: the entry point, the create and exec
// steps with their guards, and what a module body uses to import and bind.
#pragma once

#include "declarations.h"
#include "frame_state.h"
#include "ref.h"
#include "remembered_globals.h"

#include <initializer_list>

namespace frame {

// The module definition that PyInit_<name> returns. Each module's shared
// library holds one frame, so the state behind it is per module.
//
// One module object per process, never released. The first interpreter to
// import the module owns it; every later import in that interpreter gets the
// same object back from the create step, and its body runs once. Any other
// interpreter (a subinterpreter, or one started after Py_FinalizeEx) is
// refused with ImportError. So the frame's state lives in the library, not in
// a per-module state block.
PyObject* define_module(const ModuleIdentity& identity, ModuleBody body);

// What a module body works with.
class Module {
public:
    Module(PyObject* object, PyObject* globals) noexcept : object_(object), globals_(globals) {}

    PyObject* object() const noexcept { return object_; }
    PyObject* globals() const noexcept { return globals_; }

    bool bind(const char* name, PyObject* value);
    bool bind(PyObject* name, PyObject* value);

    // `import name` (absolute), bound under its own name.
    bool import_module(const char* name);
    // `from name import a, b, ...` (absolute).
    bool import_names(const char* name, std::initializer_list<const char*> names);
    // `from .name import a, b, ...`: taken from sys.modules when the sibling
    // is loaded with all the names already, otherwise imported.
    bool import_sibling(const char* short_name, std::initializer_list<const char*> names);

    // Makes a function of this module and binds it under its name.
    bool define_function(const FunctionSpec& spec);

private:
    bool import_from(const char* name, int level, std::initializer_list<const char*> names);
    PyObject* object_;
    PyObject* globals_;
};

}  // namespace frame
