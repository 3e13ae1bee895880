// veltrane._errors: the exception family through which the client reports
// every failure of the service or of the transport.
#include "../frame/classes.h"
#include "../frame/constants.h"
#include "../frame/declarations.h"
#include "../frame/function.h"
#include "../frame/module.h"
#include "../frame/objects.h"
#include "../frame/text.h"
#include "../frame/type_versions.h"

using frame::Arguments;
using frame::InternedString;
using frame::Ref;

namespace {

const InternedString kStatusCode("status_code");
const InternedString kMessage("message");
const InternedString kPayload("payload");
const InternedString kInit("__init__");
const InternedString kReduce("__reduce__");
const InternedString kDict("__dict__");
const InternedString kArgs("args");
const InternedString kNewObject("__newobj__");

constexpr frame::Name kApiErrorName = "VeltraneAPIError";

// The decimal digits of `code`, with a leading "-" when negative, written
// backwards from `end`; returns where they start.
char* decimal_digits(long code, char* end) {
    // Negated as unsigned: -LONG_MIN does not fit a long.
    unsigned long magnitude = code < 0 ? 0UL - static_cast<unsigned long>(code) : static_cast<unsigned long>(code);
    char* at = end;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (code < 0) {
        *--at = '-';
    }
    return at;
}

// "[" + str(status_code) + "] " + message, with status_code an int.
//
// Written out directly for the status codes that fit a C long: every error
// the client raises is built here, and formatting the prefix (with
// PyUnicode_FromFormat, PyUnicode_Join or snprintf) is a large share of the
// constructor's time in bench/run.py (row "VeltraneAPIError(500, 'x')").
Ref composed_text(PyObject* status_code, PyObject* message) {
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(status_code, &overflow);
    if (code == -1 && PyErr_Occurred()) {
        return Ref();
    }
    if (overflow != 0) {
        return Ref::steal(PyUnicode_FromFormat("[%S] %U", status_code, message));
    }
    // "[", at most 20 digits and a sign, "] ".
    char buffer[32];
    char* const end = buffer + sizeof buffer;
    end[-2] = ']';
    end[-1] = ' ';
    char* start = decimal_digits(code, end - 2);
    *--start = '[';
    const Py_ssize_t prefix_length = end - start;
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(message);
    frame::TextWriter text;
    if (!text.start(prefix_length + PyUnicode_GET_LENGTH(message), widest < 0x7f ? 0x7f : widest)) {
        return Ref();
    }
    text.put_ascii(start, prefix_length);
    if (!text.put_text(message)) {
        return Ref();
    }
    return text.finish();
}

// Whether storing the three attributes on instances of a type is storing
// into the instance dict.
struct AttributeStores {
    bool into_dict = false;
};

bool learn_attribute_stores(PyTypeObject* type, PyObject*, AttributeStores* facts) {
    PyObject* const names[] = {kStatusCode.get(), kMessage.get(), kPayload.get()};
    return frame::stores_into_instance_dict(type, names, &facts->into_dict);
}

// The module's state.
struct ErrorsState {
    frame::PerTypeVersion<AttributeStores> attribute_stores;
};

ErrorsState state;

// self.status_code, self.message, self.payload = the values, in that order;
// straight into the instance dict where that is what setattr comes to.
bool store_attributes(PyObject* self, PyObject* status_code, PyObject* message, PyObject* payload) {
    AttributeStores facts;
    if (!state.attribute_stores.get(Py_TYPE(self), nullptr, learn_attribute_stores, &facts)) {
        return false;
    }
    if (facts.into_dict) {
        Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
        return dict && frame::set_item(dict.get(), kStatusCode.get(), status_code) &&
               frame::set_item(dict.get(), kMessage.get(), message) &&
               frame::set_item(dict.get(), kPayload.get(), payload);
    }
    return frame::set_attr(self, kStatusCode.get(), status_code) && frame::set_attr(self, kMessage.get(), message) &&
           frame::set_attr(self, kPayload.get(), payload);
}

// VeltraneAPIError.__init__(self, status_code, message, payload=None)
Ref api_error_init(const Arguments& args) {
    PyObject* self = args[0];
    PyObject* status_code = args[1];
    PyObject* message = args[2];
    PyObject* payload = args[3];

    Ref stored_payload = payload != Py_None && PyDict_GET_SIZE(payload) > 0 ? Ref::borrow(payload) : frame::new_dict();
    if (!stored_payload || !store_attributes(self, status_code, message, stored_payload.get())) {
        return Ref();
    }
    // "[404] message"; str() of a huge status code can fail, after the attributes are stored.
    Ref text = composed_text(status_code, message);
    if (!text) {
        return Ref();
    }
    // super().__init__(text), resolved from the class that defines this initialiser.
    if (!frame::call_super_init(args.defining_class(), self, text.get())) {
        return Ref();
    }
    return Ref::borrow(Py_None);
}

// copyreg.__newobj__, as the interpreter's own object.__reduce_ex__ finds it.
Ref new_object_function() {
    Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) {
        return Ref();
    }
    return frame::get_attr(copyreg.get(), kNewObject.get());
}

// Rebuilds the error without calling its __init__, so that it survives
// pickling (process pools) and copying whatever the signature of a
// subclass's initialiser: copyreg.__newobj__(type(self)) makes a bare
// instance, and the state restores the rest through
// BaseException.__setstate__: every entry of the instance dict (notes
// included) and `args`, so that the text stays the one composed at
// construction even if the attributes changed since.
Ref api_error_reduce(const Arguments& args) {
    PyObject* self = args[0];
    Ref instance_dict = frame::get_attr(self, kDict.get());
    if (!instance_dict) {
        return Ref();
    }
    // dict(...) rather than a raw copy: a subclass may give __dict__ as anything.
    Ref state = frame::call(reinterpret_cast<PyObject*>(&PyDict_Type), {instance_dict.get()});
    if (!state) {
        return Ref();
    }
    Ref text_args = frame::get_attr(self, kArgs.get());
    if (!text_args || !frame::set_item(state.get(), kArgs.get(), text_args.get())) {
        return Ref();
    }
    Ref rebuild = new_object_function();
    if (!rebuild) {
        return Ref();
    }
    Ref rebuild_args = frame::make_tuple({reinterpret_cast<PyObject*>(Py_TYPE(self))});
    if (!rebuild_args) {
        return Ref();
    }
    return frame::make_tuple({rebuild.get(), rebuild_args.get(), state.get()});
}

// The texts and signatures of the classes and their methods, with the checks
// they ask for, are the stub's (_errors.pyi): the build makes them into the
// tables of declarations.h. The body of the method `m` of VeltraneAPIError
// is api_error_m (CMakeLists.txt gives the prefix).
#include "_errors_declarations.h"

// Creates the class `name` with the single base `base` and the namespace
// `ns`, and binds it in the module.
Ref define_error_class(frame::Module& module, const char* name, PyObject* base, PyObject* ns) {
    Ref bases = frame::make_tuple({base});
    if (!bases) {
        return Ref();
    }
    Ref cls = frame::make_class(name, bases.get(), ns);
    if (!cls || !module.bind(name, cls.get())) {
        return Ref();
    }
    return cls;
}

// A class of the family whose namespace holds only its module, qualified
// name and docstring.
bool define_plain_error(frame::Module& module, const char* name, const char* doc, PyObject* base) {
    Ref ns = frame::make_class_namespace(name, doc);
    return ns && define_error_class(module, name, base, ns.get());
}

// The base of a class of the family, looked up in the module namespace at
// the moment the class is made.
Ref base_named(const char* name) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) {
        return Ref();
    }
    return frame::lookup_global(text.get());
}

bool define_api_error(frame::Module& module) {
    Ref base = base_named("VeltraneError");
    if (!base) {
        return false;
    }
    Ref ns = frame::make_class_namespace(kApiErrorName.text, declared::kVeltraneAPIErrorDoc);
    if (!ns) {
        return false;
    }
    Ref init = frame::make_function(declared::kVeltraneAPIErrorInit, frame::make_tuple({Py_None}));
    if (!init) {
        return false;
    }
    Ref reduce = frame::make_function(declared::kVeltraneAPIErrorReduce);
    if (!reduce || !frame::set_item(ns.get(), kInit.get(), init.get()) ||
        !frame::set_item(ns.get(), kReduce.get(), reduce.get())) {
        return false;
    }
    Ref cls = define_error_class(module, kApiErrorName.text, base.get(), ns.get());
    if (!cls) {
        return false;
    }
    // super() in the initialiser starts from the class that defines it, for
    // the instances of subclasses too.
    frame::set_defining_class(init.get(), cls.get());
    return true;
}

bool define_leaf(frame::Module& module, const char* name, const char* doc) {
    Ref base = base_named(kApiErrorName.text);
    return base && define_plain_error(module, name, doc, base.get());
}

bool errors_body(frame::Module& module) {
    return define_plain_error(module, "VeltraneError", declared::kVeltraneErrorDoc, PyExc_Exception) &&
           define_api_error(module) && define_leaf(module, "VeltraneAuthError", declared::kVeltraneAuthErrorDoc) &&
           define_leaf(module, "VeltraneRateLimitError", declared::kVeltraneRateLimitErrorDoc) &&
           define_leaf(module, "VeltraneNotComputedError", declared::kVeltraneNotComputedErrorDoc);
}

const frame::ModuleIdentity kIdentity{
    .short_name = "_errors",
    .dotted_name = "veltrane._errors",
    .file_name = "src/veltrane/_errors",
    .doc = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__errors() { return frame::define_module(kIdentity, errors_body); }
