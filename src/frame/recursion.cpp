#include "recursion.h"

#if PY_VERSION_HEX < 0x030E0000

#include <cstdint>

#if defined(_WIN32)
#include <intrin.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace frame {

namespace {

// Room kept free below a call: the deepest stretch of C code between two
// checks (one level of our own frames, the interpreter's frames of Python
// code that such a level calls back, raising the error itself) must fit.
// One level of the client takes about 2 KB, and several times that under
// AddressSanitizer, whose frames carry guard zones. A small stack keeps a
// quarter of itself: enough for that stretch, and the rest of it is left for
// the calls that fit (a 64 KiB thread keeps 16 KiB).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kMargin = 128 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::uintptr_t kMargin = 128 * 1024;
#else
constexpr std::uintptr_t kMargin = 64 * 1024;
#endif
#else
constexpr std::uintptr_t kMargin = 64 * 1024;
#endif

// The stack of the running thread, from its lowest address to its highest.
// Both stay 0 where the platform cannot tell: the check then leaves the
// call to the interpreter's own guard.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::uintptr_t margin = 0;  // room kept free above `low`
    bool read = false;
};

// Read once per thread: a thread's stack does not move.
thread_local StackBounds bounds;

void read_bounds(StackBounds& stack) {
    stack.read = true;
#if defined(_WIN32)
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    stack.low = low;
    stack.high = high;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    stack.low = top - pthread_get_stacksize_np(self);
    stack.high = top;
#elif defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return;
    }
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
        stack.low = reinterpret_cast<std::uintptr_t>(base);
        stack.high = stack.low + size;
    }
    pthread_attr_destroy(&attributes);
#endif
    const std::uintptr_t quarter = (stack.high - stack.low) / 4;
    stack.margin = quarter < kMargin ? quarter : kMargin;
}

// Where the caller's frame is on the stack.
inline std::uintptr_t stack_position() {
#if defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

}  // namespace

bool RecursionGuard::enter() {
    StackBounds& stack = bounds;
    if (!stack.read) [[unlikely]] {
        read_bounds(stack);
    }
    const std::uintptr_t here = stack_position();
    // Outside the bounds (code that runs Python on a stack of its own) the
    // position tells nothing, and the interpreter's count guards.
    if (here <= stack.low || here >= stack.high) [[unlikely]] {
        counted_ = Py_EnterRecursiveCall("") == 0;
        return counted_;
    }
    if (here - stack.low < stack.margin) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    return true;
}

}  // namespace frame

#else

namespace frame {

// From 3.14 the interpreter's own guard measures the C stack that is left,
// against the running thread's bounds, with a margin of its own: a call is
// guarded as a built-in's is, and fails with the same text.
bool RecursionGuard::enter() {
    counted_ = Py_EnterRecursiveCall("") == 0;
    return counted_;
}

}  // namespace frame

#endif
