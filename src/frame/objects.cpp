#include "objects.h"

#include "constants.h"

namespace frame {

namespace {
const InternedString kGet("get");
}  // namespace

Ref call_get(PyObject* mapping, std::initializer_list<PyObject*> args) {
    return call_method(mapping, kGet.get(), args);
}

}  // namespace frame
