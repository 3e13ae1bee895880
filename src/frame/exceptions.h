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
//
// An except clause changes the handled exception of the running frame only,
// and gives it back what it had. The public calls read the innermost handled
// exception (a frame handling none shows its caller's) and write the running
// frame's; so the running frame's own is learnt by clearing it and reading
// again: when the caller's shows through unchanged, the frame had none. (A
// frame handling the very exception its caller handles reads the same; it is
// restored as handling none, which shows the same exception until the frame
// is suspended and resumed elsewhere.)
class HandledException {
public:
    explicit HandledException(PyObject* exception);
    ~HandledException();
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    Ref previous_;  // the running frame's own handled exception; empty for none
};

}  // namespace frame
