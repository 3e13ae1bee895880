#include "arguments.h"

#include "frame_state.h"

#include "objects.h"

namespace frame {

namespace {

constexpr const char kSubclassNote[] =
    "This argument check is stricter than the typing rules of PEP 484: it "
    "rejects subclasses of built-in types. Accepting subclasses requires "
    "switching off the use of annotations for typing.";

// The note and the name of the method that attaches it, made at the first
// rejected subclass and kept for the life of the process.

bool subclass_note_ready() {
    if (!frame_state().subclass_note) {
        frame_state().subclass_note.set(Ref::steal(PyUnicode_FromString(kSubclassNote)));
    }
    if (!frame_state().add_note_name) {
        frame_state().add_note_name.set(Ref::steal(PyUnicode_InternFromString("add_note")));
    }
    return frame_state().subclass_note && frame_state().add_note_name;
}

void raise_count_error(const FunctionSpec& spec, const char* qualifier, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.name, qualifier,
                 expected, expected == 1 ? "" : "s", given);
}

// Finds the parameter that a keyword names: first by identity with the
// interned names, then by text. Returns -1 when none matches, -2 on error.
// A str subclass may define an equality that holds for several names: the
// parameters still unfilled are asked first, so that it names a filled one
// (and so repeats an argument) only when no unfilled one accepts it.
Py_ssize_t find_parameter(PyObject* const* names, PyObject* const* slots, size_t count, PyObject* keyword) {
    for (size_t i = 0; i < count; ++i) {
        if (names[i] == keyword) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    if (PyUnicode_CheckExact(keyword)) {
        if (PyUnicode_CHECK_INTERNED(keyword)) {
            // Parameter names are interned too: equal text would be the same object.
            return -1;
        }
        // Names differ from each other, so at most one has the same text.
        for (size_t i = 0; i < count; ++i) {
            if (PyUnicode_Compare(keyword, names[i]) == 0) {
                return static_cast<Py_ssize_t>(i);
            }
        }
        return -1;
    }
    for (const bool filled : {false, true}) {
        for (size_t i = 0; i < count; ++i) {
            if ((slots[i] != nullptr) != filled) {
                continue;
            }
            // May run the subclass's own __eq__, and so can raise.
            const int equal = PyObject_RichCompareBool(keyword, names[i], Py_EQ);
            if (equal < 0) {
                return -2;
            }
            if (equal) {
                return static_cast<Py_ssize_t>(i);
            }
        }
    }
    return -1;
}

// Exception is the one check that lets subclasses through: a ValueError instance passes, while an
// instance of a dict subclass fails Check::dict.
bool is_exact(PyObject* value, Check check) {
    switch (check) {
        case Check::str: return PyUnicode_CheckExact(value);
        case Check::dict: return PyDict_CheckExact(value);
        case Check::list: return PyList_CheckExact(value);
        case Check::integer: return PyLong_CheckExact(value);
        case Check::exception: return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
        case Check::none: return true;
    }
    return true;
}

}  // namespace

// nullptr means that no exact type is demanded, which also keeps raise_argument_type_error from
// attaching the subclass note.
PyTypeObject* exact_type_of(Check check) {
    switch (check) {
        case Check::str: return &PyUnicode_Type;
        case Check::dict: return &PyDict_Type;
        case Check::list: return &PyList_Type;
        case Check::integer: return &PyLong_Type;
        case Check::exception:
        case Check::none: return nullptr;
    }
    return nullptr;
}

const char* type_name_of(Check check) {
    switch (check) {
        case Check::str: return "str";
        case Check::dict: return "dict";
        case Check::list: return "list";
        case Check::integer: return "int";
        case Check::exception: return "Exception";
        case Check::none: return "object";
    }
    return "object";
}

// Decides by the type's slots, not by whether int() would work: the str "5" is refused here
// although int("5") succeeds. A complex passes, and then PyNumber_Long raises its own TypeError
// for it.
bool supports_number_protocol(PyObject* value) {
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number != nullptr && (number->nb_int || number->nb_index || number->nb_float)) {
        return true;
    }
    return PyComplex_Check(value);
}

void raise_argument_type_error(const char* parameter, Check expected, PyObject* value) {
    if (expected == Check::integer) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", parameter,
                     "int", Py_TYPE(value)->tp_name);
        return;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 type_name_of(expected), Py_TYPE(value)->tp_name);
    PyTypeObject* exact = exact_type_of(expected);
    if (exact == nullptr || !PyType_IsSubtype(Py_TYPE(value), exact)) {
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    if (!subclass_note_ready() ||
        !call_method(error, frame_state().add_note_name.get(), {frame_state().subclass_note.get()})) {
        // The note could not be attached: report that failure instead.
        Py_DECREF(error);
        return;
    }
    PyErr_SetRaisedException(error);
}

bool bind_arguments(const FunctionSpec& spec, PyObject* const* names, Py_ssize_t required, PyObject* defaults,
                    PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots, Ref* extra) {
    const size_t count = spec.parameters.size();
    const Py_ssize_t n = static_cast<Py_ssize_t>(count);
    const Py_ssize_t given = static_cast<Py_ssize_t>(nargs);
    if (given > n) {
        raise_count_error(spec, required == n ? "exactly" : "at most", n, given);
        return false;
    }
    for (size_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + static_cast<size_t>(k)];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
                return false;
            }
            // Positional-only parameters are not names a keyword can fill.
            const size_t first = spec.positional_only;
            Py_ssize_t index = find_parameter(names + first, slots + first, count - first, keyword);
            if (index == -2) {
                return false;
            }
            if (index >= 0) {
                index += static_cast<Py_ssize_t>(first);
            }
            if (index >= 0) {
                if (slots[index] != nullptr) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name,
                                 keyword);
                    return false;
                }
                slots[index] = value;
                continue;
            }
            if (spec.extra_keywords == nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, keyword);
                return false;
            }
            if (!*extra) {
                *extra = new_dict();
                if (!*extra) {
                    return false;
                }
            }
            if (!set_item(extra->get(), keyword, value)) {
                return false;
            }
        }
    }
    for (Py_ssize_t i = given; i < required; ++i) {
        if (slots[i] == nullptr) {
            raise_count_error(spec, required == n ? "exactly" : "at least", required, i);
            return false;
        }
    }
    for (Py_ssize_t i = required; i < n; ++i) {
        if (slots[i] == nullptr) {
            slots[i] = PyTuple_GET_ITEM(defaults, i - required);
        }
    }
    return true;
}

// `converted` needs one entry per parameter, as it is indexed like `slots`. Int subclasses are
// converted too: True becomes 1, and a float 2.7 becomes 2.
bool convert_integers(const FunctionSpec& spec, PyObject** slots, Ref* converted) {
    for (size_t i = 0; i < spec.parameters.size(); ++i) {
        const Parameter& parameter = spec.parameters[i];
        PyObject* value = slots[i];
        if (parameter.check != Check::integer || PyLong_CheckExact(value)) {
            continue;
        }
        if (!supports_number_protocol(value)) {
            raise_argument_type_error(parameter.name, Check::integer, value);
            return false;
        }
        converted[i] = Ref::steal(PyNumber_Long(value));
        if (!converted[i]) {
            return false;
        }
        // The replaced value was borrowed, so nothing is released; the new one stays alive through
        // `converted`.
        slots[i] = converted[i].get();
    }
    return true;
}

// Stops at the first parameter that fails, in declaration order.
bool check_argument_types(const FunctionSpec& spec, PyObject* const* slots) {
    for (size_t i = 0; i < spec.parameters.size(); ++i) {
        const Parameter& parameter = spec.parameters[i];
        PyObject* value = slots[i];
        if (parameter.check == Check::none || is_exact(value, parameter.check)) {
            continue;
        }
        if (value == Py_None && parameter.accepts_none) {
            continue;
        }
        raise_argument_type_error(parameter.name, parameter.check, value);
        return false;
    }
    return true;
}

// None passes whatever the declared type.
bool check_result(Check check, PyObject* result) {
    if (check == Check::none || result == Py_None || is_exact(result, check)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", type_name_of(check), Py_TYPE(result)->tp_name);
    return false;
}

Ref check_default(const Parameter& parameter, PyObject* value) {
    if (parameter.check == Check::none || value == Py_None || is_exact(value, parameter.check)) {
        return Ref::borrow(value);
    }
    if (parameter.check == Check::integer) {
        if (!supports_number_protocol(value)) {
            PyErr_Format(PyExc_TypeError, "Expected %.5s, got %.200s", "int", Py_TYPE(value)->tp_name);
            return Ref();
        }
        return Ref::steal(PyNumber_Long(value));
    }
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", type_name_of(parameter.check), Py_TYPE(value)->tp_name);
    return Ref();
}

}  // namespace frame
