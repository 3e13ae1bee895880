// veltrane._errors: the exception family through which the client reports
// every failure of the service or of the transport.
#include "../common/classes.h"
#include "../common/constants.h"
#include "../common/function.h"
#include "../common/module.h"
#include "../common/objects.h"

#include <cstdio>

using frame::Arguments;
using frame::Check;
using frame::InternedString;
using frame::Parameter;
using frame::Ref;

namespace {

const InternedString kStatusCode("status_code");
const InternedString kMessage("message");
const InternedString kPayload("payload");
const InternedString kInit("__init__");
const InternedString kDict("__dict__");
const InternedString kArgs("args");

constexpr const char kErrorDoc[] = "Base exception for all Veltrane SDK errors.";
constexpr const char kApiErrorDoc[] = "Raised when the API returns a non-success status code.";
constexpr const char kAuthErrorDoc[] =
    "Raised on 401/403 -- the API key is missing (for an endpoint that\n"
    "    requires one), invalid, or has been revoked.";
constexpr const char kRateLimitErrorDoc[] =
    "Raised on 429 -- this key has exceeded its rate limit (currently\n"
    "    200 requests/24h on the free tier, a sliding window). Wait and retry,\n"
    "    or create a separate key for a different workload.";
constexpr const char kNotComputedErrorDoc[] =
    "Raised on 404 \u2014 the requested (country, year, quarter) hasn't been\n"
    "    ingested/computed yet. Data is refreshed on a monthly/quarterly batch\n"
    "    cadence, not on demand; this is expected for very recent or\n"
    "    not-yet-supported periods, not a bug.";

// "[" + str(status_code) + "] " + message, written out directly for the
// status codes that fit a C long.
Ref composed_text(PyObject* status_code, PyObject* message) {
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(status_code, &overflow);
    if (code == -1 && PyErr_Occurred()) {
        return Ref();
    }
    if (overflow != 0) {
        return Ref::steal(PyUnicode_FromFormat("[%S] %U", status_code, message));
    }
    char prefix[32];
    const int prefix_length = std::snprintf(prefix, sizeof prefix, "[%ld] ", code);
    const Py_ssize_t message_length = PyUnicode_GET_LENGTH(message);
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(message);
    Ref text = Ref::steal(PyUnicode_New(prefix_length + message_length, widest < 0x7f ? 0x7f : widest));
    if (!text) {
        return text;
    }
    const int kind = PyUnicode_KIND(text.get());
    void* data = PyUnicode_DATA(text.get());
    for (int i = 0; i < prefix_length; ++i) {
        PyUnicode_WRITE(kind, data, i, static_cast<Py_UCS4>(prefix[i]));
    }
    if (PyUnicode_CopyCharacters(text.get(), prefix_length, message, 0, message_length) < 0) {
        return Ref();
    }
    return text;
}

// VeltraneAPIError.__init__(self, status_code, message, payload=None)
Ref api_error_init(const Arguments& args) {
    PyObject* self = args[0];
    PyObject* status_code = args[1];
    PyObject* message = args[2];
    PyObject* payload = args[3];

    Ref stored_payload = payload != Py_None && PyDict_GET_SIZE(payload) > 0 ? Ref::borrow(payload) : frame::new_dict();
    if (!stored_payload || PyObject_SetAttr(self, kStatusCode.get(), status_code) != 0 ||
        PyObject_SetAttr(self, kMessage.get(), message) != 0 ||
        PyObject_SetAttr(self, kPayload.get(), stored_payload.get()) != 0) {
        return Ref();
    }
    // "[404] message"; str() of a huge status code can fail, after the attributes are stored.
    Ref text = composed_text(status_code, message);
    // super().__init__(text), resolved from the class that defines this initialiser.
    if (!text || !frame::call_super_init(args.defining_class(), self, text.get())) {
        return Ref();
    }
    return Ref::borrow(Py_None);
}

// Rebuilds the error from its constructor arguments, so that it survives
// pickling (process pools) and copying. The state carries the rest: the
// instance dict (notes included) and `args`, so that the text stays the
// one composed at construction even if the attributes changed since.
Ref api_error_reduce(const Arguments& args) {
    PyObject* self = args[0];
    Ref status_code = frame::get_attr(self, kStatusCode.get());
    Ref message = status_code ? frame::get_attr(self, kMessage.get()) : Ref();
    Ref payload = message ? frame::get_attr(self, kPayload.get()) : Ref();
    Ref instance_dict = payload ? frame::get_attr(self, kDict.get()) : Ref();
    // dict(...) rather than a raw copy: a subclass may give __dict__ as anything.
    Ref state = instance_dict ? frame::call(reinterpret_cast<PyObject*>(&PyDict_Type), {instance_dict.get()}) : Ref();
    Ref text_args = state ? frame::get_attr(self, kArgs.get()) : Ref();
    if (!text_args || !frame::set_item(state.get(), kArgs.get(), text_args.get())) {
        return Ref();
    }
    Ref constructor_args = frame::make_tuple({status_code.get(), message.get(), payload.get()});
    if (!constructor_args) {
        return Ref();
    }
    return frame::make_tuple({reinterpret_cast<PyObject*>(Py_TYPE(self)), constructor_args.get(), state.get()});
}

constexpr Parameter kInitParameters[] = {
    {.name = "self"},
    {.name = "status_code", .annotation = "int", .check = Check::integer},
    {.name = "message", .annotation = "str", .check = Check::str},
    {.name = "payload", .annotation = "dict", .check = Check::dict, .accepts_none = true},
};

const frame::FunctionSpec kInitSpec{
    .name = "__init__",
    .qualname = "VeltraneAPIError.__init__",
    .parameters = kInitParameters,
    .body = api_error_init,
};

constexpr Parameter kReduceParameters[] = {{.name = "self"}};

const frame::FunctionSpec kReduceSpec{
    .name = "__reduce__",
    .qualname = "VeltraneAPIError.__reduce__",
    .parameters = kReduceParameters,
    .body = api_error_reduce,
};

// Creates the class `name` whose single base is found under `base_name` in
// the module namespace (or is Exception), and binds it.
bool define_error_class(frame::Module& module, const char* name, const char* doc, PyObject* base,
                        Ref namespace_dict = Ref()) {
    if (!namespace_dict) {
        namespace_dict = frame::make_class_namespace(name, doc);
    }
    Ref bases = base ? frame::make_tuple({base}) : Ref();
    if (!namespace_dict || !bases) {
        return false;
    }
    Ref cls = frame::make_class(name, bases.get(), namespace_dict.get());
    return cls && module.bind(name, cls.get());
}

Ref base_named(const char* name) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    return text ? frame::lookup_global(text.get()) : text;
}

bool define_api_error(frame::Module& module) {
    Ref base = base_named("VeltraneError");
    Ref ns = base ? frame::make_class_namespace("VeltraneAPIError", kApiErrorDoc) : Ref();
    Ref init = ns ? frame::make_function(kInitSpec, frame::make_tuple({Py_None})) : Ref();
    Ref reduce = init ? frame::make_function(kReduceSpec) : Ref();
    if (!reduce || !frame::set_item(ns.get(), kInit.get(), init.get()) ||
        PyDict_SetItemString(ns.get(), "__reduce__", reduce.get()) != 0 ||
        !define_error_class(module, "VeltraneAPIError", kApiErrorDoc, base.get(), ns)) {
        return false;
    }
    Ref cls = base_named("VeltraneAPIError");
    if (!cls) {
        return false;
    }
    frame::set_defining_class(init.get(), cls.get());
    return true;
}

bool define_leaf(frame::Module& module, const char* name, const char* doc) {
    Ref base = base_named("VeltraneAPIError");
    return base && define_error_class(module, name, doc, base.get());
}

bool errors_body(frame::Module& module) {
    return define_error_class(module, "VeltraneError", kErrorDoc, PyExc_Exception) && define_api_error(module) &&
           define_leaf(module, "VeltraneAuthError", kAuthErrorDoc) &&
           define_leaf(module, "VeltraneRateLimitError", kRateLimitErrorDoc) &&
           define_leaf(module, "VeltraneNotComputedError", kNotComputedErrorDoc);
}

const frame::ModuleIdentity kIdentity{
    .short_name = "_errors",
    .dotted_name = "veltrane._errors",
    .file_name = "src/veltrane/_errors",
    .doc = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__errors() { return frame::define_module(kIdentity, errors_body); }
