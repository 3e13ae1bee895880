#include "frame_state.h"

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

}  // namespace frame
