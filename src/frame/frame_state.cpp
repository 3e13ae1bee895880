#include "frame_state.h"

#include "remembered_globals.h"

#include <cstring>

namespace frame {

FrameState the_frame_state;

const ModuleIdentity& module_identity() { return *the_frame_state.identity; }

PyObject* module_globals() { return the_frame_state.globals.get(); }

Ref package_key(const char* suffix) {
    const char* dotted = the_frame_state.identity->dotted_name;
    const char* dot = std::strrchr(dotted, '.');
    const Py_ssize_t package = dot == nullptr ? static_cast<Py_ssize_t>(std::strlen(dotted)) : dot - dotted;
    return Ref::steal(PyUnicode_FromFormat("%.*s.%s", static_cast<int>(package), dotted, suffix));
}

Ref lookup_global(PyObject* name) {
    if (PyObject* known = remembered_global(name)) {
        return Ref::borrow(known);
    }
    PyObject* value = PyDict_GetItemWithError(the_frame_state.globals.get(), name);
    if (value != nullptr) {
        remember_global(name, value);
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    Ref builtin = Ref::steal(PyObject_GetAttr(the_frame_state.builtins.get(), name));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

}  // namespace frame
