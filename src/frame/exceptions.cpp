#include "exceptions.h"

#include "objects.h"

#include <utility>

namespace frame {

void raise_value(PyObject* value) {
    if (PyExceptionInstance_Check(value)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
        return;
    }
    if (PyExceptionClass_Check(value)) {
        Ref instance = frame::call(value, {});
        if (!instance) {
            return;
        }
        if (PyExceptionInstance_Check(instance.get())) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
        } else {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", value,
                         Py_TYPE(instance.get()));
        }
        return;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
}

HandledException::HandledException(PyObject* exception) {
    Ref shown = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(nullptr);
    Ref beneath = Ref::steal(PyErr_GetHandledException());
    // With the caller handling E: a frame handling F reads F then E, and F is kept; a frame
    // handling none reads E twice, and previous_ stays empty.
    if (shown.get() != beneath.get()) {
        previous_ = std::move(shown);
    }
    PyErr_SetHandledException(exception);
}

// An empty previous_ passes nullptr, which clears the frame's own entry. Nested scopes must end in
// reverse order.
HandledException::~HandledException() { PyErr_SetHandledException(previous_.get()); }

}  // namespace frame
