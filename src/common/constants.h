// Interned texts that a module makes once, at its initialisation, and keeps
// for the life of the process.
#pragma once

#include <Python.h>

namespace frame {

// Declared at namespace scope in a module's source file:
//     const InternedString kGrowth("growth");
// Each instance enlists itself when the shared library is loaded;
// make_interned_strings() creates the objects during the exec step.
class InternedString {
public:
    explicit InternedString(const char* text) noexcept;
    InternedString(const InternedString&) = delete;
    InternedString& operator=(const InternedString&) = delete;

    PyObject* get() const noexcept { return object_; }
    const char* text() const noexcept { return text_; }

private:
    friend bool make_interned_strings();
    const char* text_;
    // Made after construction, at the exec step, of objects that the modules
    // declare const: mutable, so that writing it is defined.
    mutable PyObject* object_ = nullptr;
    const InternedString* next_;
};

// Creates every enlisted string not made yet; false with an exception set on failure.
bool make_interned_strings();

}  // namespace frame
