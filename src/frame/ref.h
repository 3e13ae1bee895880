// An owned reference to a Python object.
//
// Every new reference the modules receive goes straight into a Ref, so that
// each error path releases exactly what it owns. Borrowed references stay
// plain PyObject* and are never stored past the call that lent them.
#pragma once

#include <Python.h>

#include <utility>

namespace frame {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : object_(Py_XNewRef(other.object_)) {}
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ~Ref() { Py_XDECREF(object_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    // Takes over a new reference (nullptr allowed: an empty Ref signals an error).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A reference kept for the life of the module (module constants, cached
// classes), declared at namespace scope only. Static destructors never
// release it: the interpreter may be gone by the time they run. Each one
// enlists itself, so that an initialisation that does not keep the module
// can let go of what it made (forget_constants).
class Constant {
public:
    Constant() noexcept;
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Keeps the first value it is given; later values are dropped, so a
    // module initialisation that runs again after a failure reuses it.
    void set(Ref value) noexcept {
        if (object_ == nullptr) {
            object_ = value.release();
        }
    }
    // Replaces the value, releasing the previous one.
    void reset(Ref value) noexcept { Py_XSETREF(object_, value.release()); }

private:
    friend void forget_constants() noexcept;
    friend void drop_constants() noexcept;
    PyObject* object_ = nullptr;
    Constant* next_;
};

// Releases the value of every Constant of this module, leaving each empty.
void forget_constants() noexcept;
// Leaves every Constant empty without releasing its value: for values of an
// interpreter that is ending, whose objects go with it.
void drop_constants() noexcept;

}  // namespace frame
