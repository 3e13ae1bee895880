#include "frame_state.h"

namespace frame {

namespace {
FrameState state;
}

FrameState& frame_state() { return state; }

const ModuleIdentity& module_identity() { return *state.identity; }

PyObject* module_globals() { return state.globals.get(); }

Ref lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(state.globals.get(), name);
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    Ref builtin = Ref::steal(PyObject_GetAttr(state.builtins.get(), name));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

}  // namespace frame
