/*
 * Links each LearntFacts into one list at construction, so that a single call can clear them.
 */
#include "type_versions.h"

namespace frame {

namespace {
// Constant-initialised to null before any constructor runs, so objects in other files can enlist
// in any order.
LearntFacts* enlisted = nullptr;
}

LearntFacts::LearntFacts() noexcept : next_enlisted_(enlisted) { enlisted = this; }

void forget_type_facts() noexcept {
    for (LearntFacts* facts = enlisted; facts != nullptr; facts = facts->next_enlisted_) {
        facts->forget();
    }
}

unsigned int type_version(PyTypeObject* type) {
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}

}  // namespace frame
