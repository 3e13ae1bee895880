/*
 * Constructors push each object onto one linked list, newest first; the later walk skips strings
 * already made, so a call after a failure resumes.
 */
#include "constants.h"

namespace frame {

namespace {
// Constant-initialised, hence ready before constructors in other source files run.
const InternedString* enlisted = nullptr;
}

InternedString::InternedString(const char* text) noexcept : text_(text), next_(enlisted) {
    enlisted = this;
}

bool make_interned_strings() {
    for (const InternedString* s = enlisted; s != nullptr; s = s->next_) {
        if (s->object_ != nullptr) {
            continue;
        }
        s->object_ = PyUnicode_InternFromString(s->text_);
        if (s->object_ == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace frame
