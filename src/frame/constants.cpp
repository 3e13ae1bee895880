#include "constants.h"

#include "ref.h"

namespace frame {

namespace {
const InternedString* enlisted = nullptr;
Constant* enlisted_constants = nullptr;
}  // namespace

Constant::Constant() noexcept : next_(enlisted_constants) { enlisted_constants = this; }

void forget_constants() noexcept {
    for (Constant* constant = enlisted_constants; constant != nullptr; constant = constant->next_) {
        Py_CLEAR(constant->object_);
    }
}

void drop_constants() noexcept {
    for (Constant* constant = enlisted_constants; constant != nullptr; constant = constant->next_) {
        constant->object_ = nullptr;
    }
}

InternedString::InternedString(const char* text) noexcept : text_(text), next_(enlisted) { enlisted = this; }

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

void forget_interned_strings() noexcept {
    for (const InternedString* s = enlisted; s != nullptr; s = s->next_) {
        Py_CLEAR(s->object_);
    }
}

void drop_interned_strings() noexcept {
    for (const InternedString* s = enlisted; s != nullptr; s = s->next_) {
        s->object_ = nullptr;
    }
}

}  // namespace frame
