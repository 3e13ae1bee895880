/*
 * Reads a type's version tag, or 0 if none is assignable.
 */
#include "type_versions.h"

namespace frame {

unsigned int type_version(PyTypeObject* type) {
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}

}  // namespace frame
