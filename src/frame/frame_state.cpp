#include "frame_state.h"

namespace frame {

FrameState the_frame_state;

const ModuleIdentity& module_identity() { return *the_frame_state.identity; }

PyObject* module_globals() { return the_frame_state.globals.get(); }

Ref lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(the_frame_state.globals.get(), name);
    if (value != nullptr) {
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
