#include "traceback.h"

#include "frame_state.h"

#include <frameobject.h>

namespace frame {

namespace {

constexpr int kEntryLine = 1;

// Makes the entry with no exception pending, then restores `pending` (an
// owned reference) and attaches the entry to it. A failure to make the
// entry is dropped: the original exception matters more.
void attach_entry(PyObject* pending, PyObject* code) {
    PyObject* globals = module_globals();
    Ref entry;
    if (code != nullptr && globals != nullptr) {
        entry = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    if (entry) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(entry.get()));
    }
}

}  // namespace

Ref make_entry_code(const char* function_name) {
    return Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(module_identity().file_name, function_name, kEntryLine)));
}

Ref make_function_entry_code(const char* qualname) {
    Ref name = Ref::steal(PyUnicode_FromFormat("%s.%s", module_identity().dotted_name, qualname));
    if (!name) {
        return name;
    }
    const char* text = PyUnicode_AsUTF8(name.get());
    return text != nullptr ? make_entry_code(text) : Ref();
}

void add_traceback_entry(PyObject* code) { attach_entry(PyErr_GetRaisedException(), code); }

void add_traceback_entry(const char* function_name) {
    PyObject* pending = PyErr_GetRaisedException();
    Ref code = make_entry_code(function_name);
    attach_entry(pending, code.get());
}

}  // namespace frame
