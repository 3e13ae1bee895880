// Raising and handling exceptions as the interpreter's statements do.
#pragma once

#include "ref.h"

namespace frame {

// Raises `value` as a `raise value` statement does: an exception instance
// as it is, an exception class instantiated, anything else a TypeError. The
// exception being handled, if any, becomes the context.
void raise_value(PyObject* value);

// While alive, `exception` is the one being handled (sys.exception()), as
// inside an except clause: anything raised meanwhile takes it as context.
class HandledException {
public:
    explicit HandledException(PyObject* exception) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception);
    }
    ~HandledException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    PyObject* previous_;
};

}  // namespace frame
