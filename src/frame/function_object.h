// The function object's layout, shared by the two files that make it: the
// call path and the type (function.cpp) and the attributes that a Python
// function has (function_attributes.cpp). Private to the frame.
#pragma once

#include "declarations.h"
#include "profiling.h"
#include "ref.h"

#include <Python.h>

namespace frame {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    // Whether a parameter is declared int (its value may be converted), and
    // whether one is declared with a checked type: most calls skip the
    // passes that have nothing to do.
    bool converts;
    bool checks;
    PyObject* names[kMaxParameters];  // interned parameter names
    // The attributes a Python function keeps in its own slots, with the
    // same rules for replacing them (see function_getset).
    PyObject* name;
    PyObject* qualname;
    PyObject* module;         // nullptr reads as None
    PyObject* doc;            // nullptr reads as None
    PyObject* defaults;       // tuple, or nullptr for none
    PyObject* call_defaults;  // what calls bind: `defaults`, or its last entries when it is
                              // longer than the parameter list (as a Python function binds)
    PyObject* kwdefaults;     // dict or nullptr; no parameter is keyword-only, so calls never read it
    PyObject* annotations;    // dict, or nullptr until it is read
    // __annotate__ (shown from 3.14 on): nullptr until it is first read or
    // set, then None or a callable. Until then it is the function's own,
    // made at the first read, which gives the annotation texts of `spec`.
    PyObject* annotate;
    // For an __annotate__ function of ours: the function whose annotations it gives.
    const FunctionSpec* described;
    PyObject* type_params;  // tuple, or nullptr for ()
    PyObject* code;         // parameter list for inspect.signature
    PyObject* globals;
    PyObject* builtins;
    PyObject* dict;  // made at first use
    PyObject* defining_class;
    PyObject* traceback_code;  // the entry "<dotted module>.<qualname>"
    PyObject* weakrefs;
    ProfilerState profiler;
};

inline FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// Makes the function object of `spec` with `defaults` (a tuple, or nullptr
// for none) and `qualname` (the function's own, or nullptr for the spec's).
Ref new_function(const FunctionSpec& spec, PyObject* defaults, PyObject* qualname = nullptr);

// The attribute tables of the function type (function_attributes.cpp).
extern PyMethodDef function_methods[];
extern PyMemberDef function_members[];
extern PyGetSetDef function_getset[];

}  // namespace frame
