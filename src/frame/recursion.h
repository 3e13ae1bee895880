// The recursion guard that every call of the modules' functions enters.
//
// The interpreter's own guard (Py_EnterRecursiveCall) counts nested calls
// against a limit that assumes small C frames, and a thread with a small
// stack (threading.stack_size) runs out of bytes long before it reaches
// that count. So a call checks the C stack that is actually left: the
// running thread's stack bounds against the current stack position. From
// 3.14 the interpreter's own guard does that, and is the one used.
#pragma once

#include <Python.h>

namespace frame {

// Entered by each call; left by the same call.
class RecursionGuard {
public:
    // False with RecursionError set (the interpreter's text) when the C
    // stack is nearly used up. Where the platform does not tell the stack's
    // bounds, the interpreter's own count of nested calls guards instead.
    bool enter();

    void leave() {
        if (counted_) {
            Py_LeaveRecursiveCall();
        }
    }

private:
    bool counted_ = false;
};

}  // namespace frame
