// veltrane._client: the client of the analytics service. Construction and
// headers, the request pipeline (retries, back-off, status mapping, error
// detail) and one method per endpoint of the service.
#include "../frame/arguments.h"
#include "../frame/classes.h"
#include "../frame/constants.h"
#include "../frame/declarations.h"
#include "../frame/exceptions.h"
#include "../frame/function.h"
#include "../frame/module.h"
#include "../frame/objects.h"
#include "../frame/text.h"
#include "../frame/type_versions.h"

#include <initializer_list>
#include <iterator>
#include <utility>

using frame::Arguments;
using frame::Constant;
using frame::InternedString;
using frame::Ref;

namespace {

// Written without a trailing slash because the endpoint paths begin with one and request_url puts
// nothing between the two.
constexpr const char kDefaultBaseUrl[] = "https://api.veltrane.com";
// Reaches requests unchanged as its timeout, which counts seconds and limits the connection and
// each wait for data, not the call as a whole.
constexpr long kDefaultTimeout = 30;
// Counts retries, not attempts: 2 allows three requests, with pauses of 1.5 and 3.0 seconds
// between them, so up to 4.5 seconds of sleep on top of the requests themselves.
constexpr long kDefaultMaxRetries = 2;

// Module-level names, looked up at each use.
const InternedString kTime("time");
const InternedString kRequests("requests");
const InternedString kDict("Dict");
const InternedString kApiError("VeltraneAPIError");
const InternedString kAuthError("VeltraneAuthError");
const InternedString kNotComputedError("VeltraneNotComputedError");
const InternedString kRateLimitError("VeltraneRateLimitError");
const InternedString kAnalyticsResult("AnalyticsResult");
const InternedString kMacroVector("MacroVector");
const InternedString kPeriodAnalysis("PeriodAnalysis");
const InternedString kRegimeAnalysis("RegimeAnalysis");
const InternedString kSafeDetail("_safe_detail");
const InternedString kNetworkError("_network_error");
const InternedString kDefaultBaseUrlName("DEFAULT_BASE_URL");
const InternedString kDefaultTimeoutName("DEFAULT_TIMEOUT");

// Attributes and methods.
const InternedString kApiKey("api_key");
const InternedString kBaseUrl("base_url");
const InternedString kTimeout("timeout");  // also the session's keyword
const InternedString kMaxRetries("max_retries");
const InternedString kSessionAttribute("_session");
const InternedString kHeadersMethod("_headers");
const InternedString kRequestMethod("_request");
// Used by compare, which calls analytics through the instance, so that an override in a subclass
// takes effect there too.
const InternedString kAnalytics("analytics");
const InternedString kSession("Session");
const InternedString kExceptions("exceptions");
const InternedString kRequestException("RequestException");
const InternedString kSleep("sleep");
const InternedString kRequest("request");
const InternedString kStatusCode("status_code");
const InternedString kJson("json");  // the response's method and the body keyword
const InternedString kText("text");
const InternedString kUpper("upper");
const InternedString kFromDict("from_dict");

// Keywords, keys and texts on the wire.
const InternedString kHeaders("headers");
const InternedString kParams("params");
const InternedString kContentType("Content-Type");
const InternedString kApplicationJson("application/json");
const InternedString kApiKeyHeader("X-API-Key");
const InternedString kDetail("detail");
const InternedString kStatus("status");
const InternedString kHealthy("healthy");
const InternedString kItems("items");
const InternedString kPeriods("periods");
const InternedString kCountry("country");
const InternedString kYear("year");
const InternedString kQuarter("quarter");
const InternedString kLabelA("A");
const InternedString kLabelB("B");
const InternedString kPeriodId("period_id");
const InternedString kVector("vector");
const InternedString kRegime("regime");
const InternedString kNetworkErrorPrefix("Network error: ");
// What stands for the API key in the messages the client builds.
const InternedString kKeyMask("***");
const InternedString kMessageAttribute("message");
const InternedString kArgsAttribute("args");
const InternedString kStrip("strip");
const InternedString kEmpty("");

// The endpoints: method and path of each.
const InternedString kGetMethod("GET");
const InternedString kPostMethod("POST");
// Each path below starts with a slash, which request_url relies on: it joins base and path with
// nothing in between.
const InternedString kHealthPath("/api/health");
const InternedString kVectorPath("/api/vector");
const InternedString kVectorsPath("/api/vectors");
const InternedString kBriefingPath("/api/briefing");
const InternedString kUsagePath("/api/account/usage");
const InternedString kAnalyticsPath("/api/analytics");
const InternedString kMarketPath("/api/market");

// What the request phase depends on in the client's class.
struct ClientClassFacts {
    // Attribute reads are object's, `_headers` along the method resolution
    // order is the module's own, and no class along it holds `api_key` or
    // `timeout`: reading those and calling `_headers` then runs no code of
    // the caller's while the instance holds a str or None as its key.
    bool plain = false;
};

// Whether the session's class holds `request` as a plain Python function
// (with object's attribute reads): looking it up then runs no code and
// cannot fail, whether the instance shadows it or not.
struct SessionClassFacts {
    bool plain = false;
};

// The module's state: objects made once, at its initialisation.
struct ClientState {
    // Keyword-name tuples of the calls made on every request.
    Constant session_keywords;         // ("headers", "timeout")
    Constant session_params_keywords;  // ("headers", "timeout", "params")
    Constant session_json_keywords;    // ("headers", "timeout", "json")
    Constant params_keyword;           // ("params",)
    Constant json_keyword;             // ("json",)
    Constant period_keywords;          // ("period_id", "vector", "regime")

    // Statuses as objects, for a status_code that is not an exact int.
    Constant status_300;
    Constant status_401;
    Constant status_403;
    Constant status_404;
    Constant status_429;
    Constant status_500;

    // The class's own _headers function, as defined.
    Constant headers_function;
    // What the short road of the request phase found out about the client's
    // and the session's classes, per type version.
    frame::PerTypeVersion<ClientClassFacts> client_classes;
    frame::PerTypeVersion<SessionClassFacts> session_classes;

    // The URLs last composed, each with the base and the path it was
    // composed of (held, so that neither object's identity can be reused).
    struct ComposedUrl {
        Constant base;
        Constant path;
        Constant url;
    };
    ComposedUrl urls[4];
    size_t next_url = 0;
};

ClientState state;

// ---------------------------------------------------------------------------
// Construction and headers

// `text` (a str) without its trailing "/" characters: the same object when
// it has none.
Ref without_trailing_slashes(PyObject* text) {
    // The length and data macros need a real str. The only caller passes base_url, which
    // kInitParameters declares with Check::str.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t end = length;
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '/') {
        --end;
    }
    return end == length ? Ref::borrow(text) : Ref::steal(PyUnicode_Substring(text, 0, end));
}

Ref new_session() {
    Ref requests = frame::lookup_global(kRequests.get());
    if (!requests) {
        return Ref();
    }
    return frame::call_method(requests.get(), kSession.get(), {});
}

// VeltraneClient.__init__(self, api_key=None, base_url=DEFAULT_BASE_URL,
//                         timeout=DEFAULT_TIMEOUT, max_retries=2, session=None)
Ref client_init(const Arguments& args) {
    // The indexes follow kInitParameters: 0 is self, 1 api_key, 2 base_url, 3 timeout, 4
    // max_retries and 5 session. Reordering that table means changing the indexes here and the
    // tuple in init_defaults.
    PyObject* self = args[0];
    PyObject* session = args[5];
    Ref base_url = without_trailing_slashes(args[2]);
    if (!base_url) {
        return Ref();
    }
    // Stops at the first store that fails, leaving the earlier attributes set. Only base_url is
    // changed on the way in; the others are stored as the caller gave them and interpreted when a
    // request is made.
    if (!frame::set_attr(self, kApiKey.get(), args[1]) || !frame::set_attr(self, kBaseUrl.get(), base_url.get()) ||
        !frame::set_attr(self, kTimeout.get(), args[3]) || !frame::set_attr(self, kMaxRetries.get(), args[4])) {
        return Ref();
    }
    // A session given by the caller is used as it is; a false one is replaced.
    const int given = PyObject_IsTrue(session);
    // The truth test may run the session's own __bool__ or __len__, which can raise; -1 reports
    // that and must not be taken for true.
    if (given < 0) {
        return Ref();
    }
    Ref used = given ? Ref::borrow(session) : new_session();
    if (!used || !frame::set_attr(self, kSessionAttribute.get(), used.get())) {
        return Ref();
    }
    // Python requires __init__ to return None; any other object would make the construction raise
    // TypeError.
    return Ref::borrow(Py_None);
}

// VeltraneClient._headers(self): a new dict for every attempt.
Ref client_headers(const Arguments& args) {
    PyObject* self = args[0];
    // Built afresh so that whatever the session or an override does to the dict cannot leak into
    // the next attempt.
    Ref headers = frame::dict_of({{kContentType.get(), kApplicationJson.get()}});
    if (!headers) {
        return Ref();
    }
    Ref key = frame::get_attr(self, kApiKey.get());
    if (!key) {
        return Ref();
    }
    // None and an empty key both count as false, so either one makes an anonymous request with no
    // X-API-Key header at all.
    const int has_key = PyObject_IsTrue(key.get());
    if (has_key < 0) {
        return Ref();
    }
    if (!has_key) {
        return headers;
    }
    // The value is read again at the moment it is stored.
    key = frame::get_attr(self, kApiKey.get());
    // Because of the second read, a property behind api_key runs twice, and the value from the
    // later read is the one sent.
    if (!key || !frame::set_item(headers.get(), kApiKeyHeader.get(), key.get())) {
        return Ref();
    }
    return headers;
}

// ---------------------------------------------------------------------------
// Request pipeline

// `base` (an exact str) followed by `path`: the URL composed of the same two
// objects before when it is one of the last few, as both texts are fixed.
Ref composed_url(PyObject* base, PyObject* path) {
    for (const ClientState::ComposedUrl& known : state.urls) {
        if (known.path.get() == path && known.base.get() == base) {
            return Ref::borrow(known.url.get());
        }
    }
    Ref url = Ref::steal(PyUnicode_Concat(base, path));
    if (!url) {
        return url;
    }
    ClientState::ComposedUrl& slot = state.urls[state.next_url];
    state.next_url = (state.next_url + 1) % std::size(state.urls);
    slot.base.reset(Ref::borrow(base));
    slot.path.reset(Ref::borrow(path));
    slot.url.reset(url);
    return url;
}

// base_url followed by path, with no separator.
Ref request_url(PyObject* self, PyObject* path) {
    Ref base = frame::get_attr(self, kBaseUrl.get());
    if (!base) {
        return Ref();
    }
    if (PyUnicode_CheckExact(base.get())) {
        return composed_url(base.get(), path);
    }
    Ref text = Ref::steal(PyObject_Format(base.get(), kEmpty.get()));
    if (!text) {
        return Ref();
    }
    return Ref::steal(PyUnicode_Concat(text.get(), path));
}

// max_retries + 1, fixed for the call; negative means no attempt at all.
bool attempt_count(PyObject* self, Py_ssize_t* count) {
    // An exact int in range is converted directly. Anything else takes the slower road below,
    // which adds 1 with Python's own arithmetic and so respects whatever __add__ the object has.
    Ref budget = frame::get_attr(self, kMaxRetries.get());
    if (!budget) {
        return false;
    }
    if (PyLong_CheckExact(budget.get())) {
        int overflow = 0;
        const long long retries = PyLong_AsLongLongAndOverflow(budget.get(), &overflow);
        // The upper bound keeps retries + 1 within Py_ssize_t, and the lower one keeps the cast
        // exact where long long is wider. A budget of 2 gives 3 attempts, 0 gives 1, and -1 gives
        // 0, so the loop in client_request is not entered.
        if (overflow == 0 && retries > -PY_SSIZE_T_MAX && retries < PY_SSIZE_T_MAX) {
            *count = static_cast<Py_ssize_t>(retries + 1);
            return true;
        }
    }
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) {
        return false;
    }
    // A bool lands here, not being an exact int: True + 1 makes 2 attempts. A float such as 2.5
    // gives 3.5, which the conversion below rejects with TypeError because it has no __index__.
    Ref attempts = Ref::steal(PyNumber_Add(budget.get(), one.get()));
    if (!attempts) {
        return false;
    }
    // With nullptr as the error class, a number too large is clipped to the Py_ssize_t range
    // instead of raising OverflowError, so a huge budget means practically endless attempts.
    const Py_ssize_t value = PyNumber_AsSsize_t(attempts.get(), nullptr);
    // -1 is also a legitimate result (an int subclass holding -2, plus 1), so only a pending
    // exception tells a failure apart.
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    *count = value;
    return true;
}

// 1 if attempt < max_retries (read again now), 0 if not, -1 on error.
int retries_left(PyObject* self, Py_ssize_t attempt) {
    // The loop's count is fixed at the start but this test is not: lowering max_retries during a
    // pause ends the retries early. With a budget of 2, attempts 0 and 1 have retries left and
    // attempt 2 has none.
    Ref budget = frame::get_attr(self, kMaxRetries.get());
    if (!budget) {
        return -1;
    }
    Ref index = Ref::steal(PyLong_FromSsize_t(attempt));
    if (!index) {
        return -1;
    }
    // A comparison through Python objects, so any budget that compares with ints works; its 1, 0
    // or -1 is passed straight to the caller.
    return PyObject_RichCompareBool(index.get(), budget.get(), Py_LT);
}

// time.sleep(1.5 * (attempt + 1)), through the module's `time` of the moment.
bool back_off(Py_ssize_t attempt) {
    Ref time = frame::lookup_global(kTime.get());
    if (!time) {
        return false;
    }
    // The pause grows linearly with the zero-based attempt: 1.5 seconds after attempt 0, 3.0 after
    // attempt 1, 4.5 after attempt 2.
    Ref seconds = Ref::steal(PyFloat_FromDouble(1.5 * static_cast<double>(attempt + 1)));
    // What sleep returns is dropped and only its failure counts. A KeyboardInterrupt during the
    // pause therefore gives false, and the callers end the request with that exception pending.
    return seconds && frame::call_method(time.get(), kSleep.get(), {seconds.get()});
}

// The keyword names of the session call: headers, timeout, then the
// forwarded ones. The common shapes reuse a constant tuple.
Ref session_keyword_names(Py_ssize_t count, PyObject* const* names) {
    if (count == 0) {
        return Ref::borrow(state.session_keywords.get());
    }
    if (count == 1 && names[0] == kParams.get()) {
        return Ref::borrow(state.session_params_keywords.get());
    }
    if (count == 1 && names[0] == kJson.get()) {
        return Ref::borrow(state.session_json_keywords.get());
    }
    Ref tuple = Ref::steal(PyTuple_New(count + 2));
    if (!tuple) {
        return Ref();
    }
    PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(kHeaders.get()));
    PyTuple_SET_ITEM(tuple.get(), 1, Py_NewRef(kTimeout.get()));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), i + 2, Py_NewRef(names[i]));
    }
    return tuple;
}

// `keyword` is interned: an interned name that is not the same object differs.
bool names_same_keyword(PyObject* name, PyObject* keyword) {
    if (name == keyword) {
        return true;
    }
    // Equal interned strs are one object, so an interned name that failed the identity test
    // differs and needs no comparison. A name built at run time may be equal without being
    // interned, and a str subclass gives no such guarantee; both go on to the comparison of
    // characters.
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        return false;
    }
    return PyUnicode_Compare(name, keyword) == 0;
}

bool learn_client_class(PyTypeObject* type, PyObject*, ClientClassFacts* facts) {
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return true;
    }
    PyObject* headers = nullptr;
    PyObject* key = nullptr;
    PyObject* timeout = nullptr;
    if (!frame::class_attribute(type, kHeadersMethod.get(), &headers) ||
        !frame::class_attribute(type, kApiKey.get(), &key) || !frame::class_attribute(type, kTimeout.get(), &timeout)) {
        return false;
    }
    facts->plain = headers == state.headers_function.get() && key == nullptr && timeout == nullptr;
    return true;
}

bool learn_session_class(PyTypeObject* type, PyObject*, SessionClassFacts* facts) {
    PyObject* send = nullptr;
    if (type->tp_getattro != PyObject_GenericGetAttr || !frame::class_attribute(type, kRequest.get(), &send)) {
        return !PyErr_Occurred();
    }
    facts->plain = send != nullptr && PyFunction_Check(send);
    return true;
}

// True when nothing between Python's lookup of session.request and its
// call (self._headers() and self.timeout) can run code of the caller's, and
// the lookup cannot fail, so that it may be made at the call, without a
// bound method: both classes are plain, the instance does not shadow
// `_headers`, and its key is a str or None. False takes the ordinary road,
// which looks up first.
bool request_phase_is_plain(PyObject* self, PyObject* session) {
    ClientClassFacts client_facts;
    SessionClassFacts session_facts;
    if (!state.client_classes.get(Py_TYPE(self), nullptr, learn_client_class, &client_facts) ||
        !state.session_classes.get(Py_TYPE(session), nullptr, learn_session_class, &session_facts)) {
        PyErr_Clear();
        return false;
    }
    if (!client_facts.plain || !session_facts.plain) {
        return false;
    }
    Ref key = frame::get_attr(self, kApiKey.get());
    if (!key || (key.get() != Py_None && !PyUnicode_CheckExact(key.get()))) {
        PyErr_Clear();
        return false;
    }
    // Not shadowed by the instance (whose dict stays unmade, as for Python's
    // own method lookup).
    const int ours = frame::is_bound_method_of(self, kHeadersMethod.get(), state.headers_function.get());
    if (ours < 0) {
        PyErr_Clear();
    }
    return ours > 0;
}

// The request phase of one attempt: session.request(method, url,
// headers=self._headers(), timeout=self.timeout, **forwarded); `forwarded`
// is nullptr when the call forwards nothing. `*sent_headers` keeps the
// headers, to keep the key out of a failure's message.
Ref send_request(PyObject* self, PyObject* method, PyObject* url, PyObject* forwarded, Ref* sent_headers) {
    Ref session = frame::get_attr(self, kSessionAttribute.get());
    if (!session) {
        return Ref();
    }
    // Empty on the plain road: session.request is looked up at the call.
    Ref send;
    Ref headers;
    const bool plain = request_phase_is_plain(self, session.get());
    if (plain) {
        headers = frame::call_nested(state.headers_function.get(), {self});
    } else {
        send = frame::get_attr(session.get(), kRequest.get());
        if (!send) {
            return Ref();
        }
        headers = frame::call_method(self, kHeadersMethod.get(), {});
    }
    if (!headers) {
        return Ref();
    }
    *sent_headers = headers;
    Ref timeout = frame::get_attr(self, kTimeout.get());
    if (!timeout) {
        return Ref();
    }
    const Py_ssize_t count = forwarded == nullptr ? 0 : PyDict_GET_SIZE(forwarded);
    // The session (the receiver on the plain road; else a free slot, for a
    // bound method to put its instance in), method, url, headers, timeout,
    // then the forwarded values; names holds the forwarded keyword names
    // after the values.
    constexpr Py_ssize_t kFixed = 5;
    frame::ArgumentBuffer<kFixed + 2 * frame::kMaxStackArguments> buffer;
    if (!buffer.reserve(static_cast<size_t>(kFixed + 2 * count))) {
        return Ref();
    }
    PyObject** stack = buffer.data();
    PyObject** names = stack + kFixed + count;
    stack[0] = session.get();
    stack[1] = method;
    stack[2] = url;
    stack[3] = headers.get();
    stack[4] = timeout.get();
    // The forwarded dict is this call's own, so its entries stay alive.
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    for (Py_ssize_t i = 0; count > 0 && PyDict_Next(forwarded, &position, &name, &value); ++i) {
        if (names_same_keyword(name, kHeaders.get()) || names_same_keyword(name, kTimeout.get())) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function", name);
            return Ref();
        }
        stack[kFixed + i] = value;
        names[i] = name;
    }
    Ref keyword_names = session_keyword_names(count, names);
    if (!keyword_names) {
        return Ref();
    }
    if (plain) {
        return Ref::steal(PyObject_VectorcallMethod(kRequest.get(), stack, 3, keyword_names.get()));
    }
    stack[0] = nullptr;
    return Ref::steal(
        PyObject_Vectorcall(send.get(), stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names.get()));
}

// 1 if `exception` is a requests.exceptions.RequestException (the class of
// the module's `requests` at this moment), 0 if not, -1 on error.
int is_transport_failure(PyObject* exception) {
    // A failure in any of these three lookups sets a new exception and returns -1;
    // on_request_failure then lets that one propagate instead of the one being classified.
    Ref requests = frame::lookup_global(kRequests.get());
    if (!requests) {
        return -1;
    }
    Ref exceptions = frame::get_attr(requests.get(), kExceptions.get());
    if (!exceptions) {
        return -1;
    }
    Ref base = frame::get_attr(exceptions.get(), kRequestException.get());
    if (!base) {
        return -1;
    }
    // Subclasses match as they do in an except clause, so the ConnectionError and Timeout of
    // requests both count as transport failures.
    return PyErr_GivenExceptionMatches(exception, base.get());
}

// The API key that `headers` sent: 1 with `*key` set when they are a dict
// with a non-empty str under "X-API-Key", 0 when there is none, -1 on error.
int sent_key(PyObject* headers, Ref* key) {
    if (headers == nullptr || !PyDict_Check(headers)) {
        return 0;
    }
    PyObject* found = PyDict_GetItemWithError(headers, kApiKeyHeader.get());
    if (found == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (!PyUnicode_Check(found) || PyUnicode_GET_LENGTH(found) == 0) {
        return 0;
    }
    // As an exact str: a subclass may change what repr() and strip() give.
    *key = Ref::steal(PyUnicode_FromObject(found));
    return *key ? 1 : -1;
}

// `text` with the mask in place of each way a message may quote `key`: as
// it is, as repr() writes it between quotes, and without the white space
// round it (a key read from a file keeps its newline, which requests then
// rejects, quoting the value).
Ref masked(PyObject* text, PyObject* key) {
    Ref quoted = Ref::steal(PyObject_Repr(key));
    if (!quoted) {
        return Ref();
    }
    Ref escaped = Ref::steal(PyUnicode_Substring(quoted.get(), 1, PyUnicode_GET_LENGTH(quoted.get()) - 1));
    Ref stripped = frame::call_method(key, kStrip.get(), {});
    if (!escaped || !stripped) {
        return Ref();
    }
    Ref result = Ref::borrow(text);
    for (PyObject* form : {key, escaped.get(), stripped.get()}) {
        if (PyUnicode_GET_LENGTH(form) == 0) {
            continue;
        }
        result = Ref::steal(PyUnicode_Replace(result.get(), form, kKeyMask.get(), -1));
        if (!result) {
            return Ref();
        }
    }
    return result;
}

// Keeps `key` out of the error's message and args (its str()): a message
// gets logged, and the transport failure may quote the header it sent.
bool mask_key_in(PyObject* error, PyObject* key) {
    Ref message;
    const int has_message = frame::get_optional_attr(error, kMessageAttribute.get(), &message);
    if (has_message < 0) {
        return false;
    }
    if (has_message && PyUnicode_Check(message.get())) {
        Ref clean = masked(message.get(), key);
        if (!clean || (PyUnicode_Compare(clean.get(), message.get()) != 0 &&
                       !frame::set_attr(error, kMessageAttribute.get(), clean.get()))) {
            return false;
        }
    }
    Ref args = frame::get_attr(error, kArgsAttribute.get());
    if (!args) {
        return false;
    }
    if (!PyTuple_Check(args.get())) {
        return true;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(args.get());
    Ref clean_args = Ref::steal(PyTuple_New(count));
    if (!clean_args) {
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args.get(), i);
        Ref clean = PyUnicode_Check(item) ? masked(item, key) : Ref::borrow(item);
        if (!clean) {
            return false;
        }
        PyTuple_SET_ITEM(clean_args.get(), i, clean.release());
    }
    const int same = PyObject_RichCompareBool(clean_args.get(), args.get(), Py_EQ);
    return same > 0 || (same == 0 && frame::set_attr(error, kArgsAttribute.get(), clean_args.get()));
}

// Raises _network_error(exception), the function found in the module
// namespace now, with the key of `headers` masked in what it says.
void raise_network_error(PyObject* exception, PyObject* headers) {
    Ref factory = frame::lookup_global(kNetworkError.get());
    if (!factory) {
        return;
    }
    Ref error = frame::call(factory.get(), {exception});
    if (!error) {
        return;
    }
    Ref key;
    const int has_key = sent_key(headers, &key);
    if (has_key < 0 || (has_key && PyExceptionInstance_Check(error.get()) && !mask_key_in(error.get(), key.get()))) {
        return;
    }
    frame::raise_value(error.get());
}

// What one phase of an attempt tells the loop in client_request. With done the result holds the
// body, with retry the pause is already over and no exception is pending, and with fail an
// exception is pending.
enum class Outcome { done, retry, fail };

// The request phase raised. A transport failure pauses and retries while
// attempts remain, and becomes the network error on the last one; anything
// else propagates unchanged.
Outcome on_request_failure(PyObject* self, Py_ssize_t attempt, PyObject* sent_headers, Ref* last_exception) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    frame::HandledException handling(exception.get());
    const int transport = is_transport_failure(exception.get());
    if (transport <= 0) {
        if (transport == 0) {
            PyErr_SetRaisedException(exception.release());
        }
        return Outcome::fail;
    }
    *last_exception = exception;
    const int more = retries_left(self, attempt);
    if (more < 0) {
        return Outcome::fail;
    }
    if (more) {
        return back_off(attempt) ? Outcome::retry : Outcome::fail;
    }
    raise_network_error(exception.get(), sent_headers);
    return Outcome::fail;
}

// Raises error_class(response.status_code, _safe_detail(response)), the
// class and the function found in the module namespace now.
void raise_status_error(PyObject* class_name, PyObject* response) {
    // Each step can fail, and then its exception becomes the pending one in place of the mapped
    // error. A 404, for instance, ends as VeltraneNotComputedError(404, detail).
    Ref error_class = frame::lookup_global(class_name);
    if (!error_class) {
        return;
    }
    Ref status = frame::get_attr(response, kStatusCode.get());
    if (!status) {
        return;
    }
    Ref safe_detail = frame::lookup_global(kSafeDetail.get());
    if (!safe_detail) {
        return;
    }
    // Run before the error is built: _safe_detail falls back to the body text if the body is not
    // JSON, so an HTML error page still gives a usable message.
    Ref detail = frame::call(safe_detail.get(), {response});
    if (!detail) {
        return;
    }
    Ref error = frame::call(error_class.get(), {status.get(), detail.get()});
    if (error) {
        frame::raise_value(error.get());
    }
}

// The groups of statuses that on_response treats differently. `error` is no status group: it says
// that comparing the status raised, with that exception pending.
enum class Family { success, auth, not_computed, rate_limited, server, other, error };

// Everything below 300 is a success, so 200 and 204 are alike here. 302, 400 and 422 fall to
// `other`, and 500 and 503 to `server`, the one family that is retried.
Family family_of_code(long code) {
    if (code < 300) {
        return Family::success;
    }
    switch (code) {
        case 401:
        case 403: return Family::auth;
        case 404: return Family::not_computed;
        case 429: return Family::rate_limited;
        default: return code >= 500 ? Family::server : Family::other;
    }
}

// The same for any object that compares with ints.
Family family_of_object(PyObject* status) {
    struct Test {
        const Constant& bound;
        int op;
        Family family;
    };
    const Test tests[] = {
        {state.status_300, Py_LT, Family::success},      {state.status_401, Py_EQ, Family::auth},
        {state.status_403, Py_EQ, Family::auth},         {state.status_404, Py_EQ, Family::not_computed},
        {state.status_429, Py_EQ, Family::rate_limited}, {state.status_500, Py_GE, Family::server},
    };
    for (const Test& test : tests) {
        const int hit = PyObject_RichCompareBool(status, test.bound.get(), test.op);
        if (hit < 0) {
            return Family::error;
        }
        if (hit) {
            return test.family;
        }
    }
    return Family::other;
}

// The usual exact int is classified in C without creating or comparing objects. An int too large
// for a long falls through to the object comparison, where 10**30 is at least 500 and counts as a
// server error.
Family family_of(PyObject* status) {
    if (PyLong_CheckExact(status)) {
        int overflow = 0;
        const long code = PyLong_AsLongAndOverflow(status, &overflow);
        if (overflow == 0) {
            return family_of_code(code);
        }
    }
    return family_of_object(status);
}

// The status phase: the decoded body of a success, a pause before the next
// attempt after a server error with attempts left, or the mapped error.
Outcome on_response(PyObject* self, PyObject* response, Py_ssize_t attempt, Ref* result) {
    Ref status = frame::get_attr(response, kStatusCode.get());
    if (!status) {
        return Outcome::fail;
    }
    // The families that return Outcome::fail right away are never retried; server errors alone can
    // lead to another attempt.
    switch (family_of(status.get())) {
        case Family::success:
            *result = frame::call_method(response, kJson.get(), {});
            // A success whose body cannot be decoded fails with the decoder's own exception. It is
            // not retried, although requests derives that exception from RequestException too,
            // because on_request_failure sees only errors of send_request.
            return *result ? Outcome::done : Outcome::fail;
        case Family::auth: raise_status_error(kAuthError.get(), response); return Outcome::fail;
        case Family::not_computed: raise_status_error(kNotComputedError.get(), response); return Outcome::fail;
        case Family::rate_limited: raise_status_error(kRateLimitError.get(), response); return Outcome::fail;
        case Family::server: {
            // With a budget of 2, a 503 on attempts 0 and 1 pauses and asks for another try; on
            // attempt 2 it breaks out to the general error below.
            const int more = retries_left(self, attempt);
            if (more < 0) {
                return Outcome::fail;
            }
            if (more) {
                return back_off(attempt) ? Outcome::retry : Outcome::fail;
            }
            break;
        }
        case Family::other: break;
        // The failed comparison has left its exception pending, so nothing more may be raised
        // here.
        case Family::error: return Outcome::fail;
    }
    // Reached by server errors with no retries left and by statuses without a class of their own,
    // such as 400 or 422.
    raise_status_error(kApiError.get(), response);
    return Outcome::fail;
}

// VeltraneClient._request(self, method, path, **kwargs)
Ref client_request(const Arguments& args) {
    PyObject* self = args[0];
    PyObject* method = args[1];
    PyObject* forwarded = args.extra_keywords();
    Ref url = request_url(self, args[2]);
    if (!url) {
        return Ref();
    }
    Py_ssize_t attempts = 0;
    if (!attempt_count(self, &attempts)) {
        return Ref();
    }
    Ref last_exception;
    for (Py_ssize_t attempt = 0; attempt < attempts; ++attempt) {
        Ref sent_headers;
        Ref response = send_request(self, method, url.get(), forwarded, &sent_headers);
        if (!response) {
            if (on_request_failure(self, attempt, sent_headers.get(), &last_exception) == Outcome::retry) {
                continue;
            }
            return Ref();
        }
        Ref result;
        switch (on_response(self, response.get(), attempt, &result)) {
            case Outcome::done: return result;
            case Outcome::retry: continue;
            case Outcome::fail: return Ref();
        }
    }
    // Reached only with a negative budget, or one that grew during the call.
    frame::raise_value(last_exception ? last_exception.get() : Py_None);
    return Ref();
}

// The detail of an error body: the "detail" member of a JSON object (a
// dict, or a dict subclass from a custom decoder) when it is a str, else the
// body text. Raises ValueError when the body is not JSON.
Ref detail_of_body(PyObject* response) {
    // Decoding comes first, since its ValueError is what sends safe_detail to the plain text. The
    // JSON decoding errors of requests are ValueErrors.
    Ref decoded = frame::call_method(response, kJson.get(), {});
    if (!decoded) {
        return Ref();
    }
    Ref text = frame::get_attr(response, kText.get());
    if (!text) {
        return Ref();
    }
    // JSON may also be a list, a number or a string, none of which has members to look up; the raw
    // text stands in for them.
    if (!PyDict_Check(decoded.get())) {
        return text;
    }
    // A body of {"detail": "unknown quarter"} gives the text unknown quarter, while {"detail": [1,
    // 2]} gives the whole body as received.
    Ref detail = frame::mapping_get(decoded.get(), kDetail.get());
    if (!detail) {
        return Ref();
    }
    // A list, an object or null as "detail" (a validation error, say) would
    // make a message that is no text: the raw body says it all.
    return PyUnicode_CheckExact(detail.get()) ? detail : text;
}

// _safe_detail(response)
Ref safe_detail(const Arguments& args) {
    PyObject* response = args[0];
    Ref detail = detail_of_body(response);
    // The order of the test matters: PyErr_ExceptionMatches may be called only with an exception
    // pending, which an empty `detail` guarantees. Errors other than ValueError go on to the
    // caller with the empty Ref.
    if (detail || !PyErr_ExceptionMatches(PyExc_ValueError)) {
        return detail;
    }
    // As in `except ValueError: return response.text`: a failure to read the
    // text has the decoding error as its context.
    Ref decoding_error = Ref::steal(PyErr_GetRaisedException());
    // Declared after decoding_error, so that the handled state ends before the exception it refers
    // to is released.
    frame::HandledException handling(decoding_error.get());
    return frame::get_attr(response, kText.get());
}

// _network_error(exc): VeltraneAPIError(0, "Network error: <exc>").
Ref network_error(const Arguments& args) {
    Ref error_class = frame::lookup_global(kApiError.get());
    if (!error_class) {
        return Ref();
    }
    // The exception's own __format__ supplies the text and may raise, in which case that error
    // replaces the network error.
    Ref text = Ref::steal(PyObject_Format(args[0], kEmpty.get()));
    if (!text) {
        return Ref();
    }
    Ref message = Ref::steal(PyUnicode_Concat(kNetworkErrorPrefix.get(), text.get()));
    if (!message) {
        return Ref();
    }
    // There was no response and so no HTTP status; 0 fills the status argument and lets callers
    // tell network errors from real statuses.
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) {
        return Ref();
    }
    return frame::call(error_class.get(), {zero.get(), message.get()});
}

// ---------------------------------------------------------------------------
// Endpoints

// self._request(method, path), the method found on the instance now.
Ref request(PyObject* self, PyObject* method, PyObject* path) {
    // Looked up on the instance, so that replacing or overriding _request redirects every endpoint
    // built on this helper.
    return frame::call_method(self, kRequestMethod.get(), {method, path});
}

// self._request(method, path, <keyword>=value); `keyword` is a one-name tuple.
Ref request_with(PyObject* self, PyObject* method, PyObject* path, PyObject* keyword, PyObject* value) {
    // Three values but one keyword name: the name belongs to the last value, and method and path
    // remain positional.
    return frame::call_method_with_keywords(self, kRequestMethod.get(), {method, path, value}, keyword);
}

// The values go in unconverted: vector passes the year as an int, compare as a str. As query
// parameters requests writes them as country=TR&year=2024&quarter=Q2.
Ref period_query(PyObject* country, PyObject* year, PyObject* quarter) {
    return frame::dict_of({{kCountry.get(), country}, {kYear.get(), year}, {kQuarter.get(), quarter}});
}

// record_class.from_dict(data[key]), the class found in the module namespace now.
Ref record_from_member(PyObject* class_name, PyObject* data, PyObject* key) {
    // The class is looked up before the member, as Python would evaluate the expression. If the
    // reply is a plain dict without the key, the KeyError reaches the caller unchanged.
    Ref record_class = frame::lookup_global(class_name);
    if (!record_class) {
        return Ref();
    }
    Ref value = Ref::steal(PyObject_GetItem(data, key));
    if (!value) {
        return Ref();
    }
    return frame::call_method(record_class.get(), kFromDict.get(), {value.get()});
}

// The identifier of an ASCII country and quarter, written out directly:
// str.upper and PyUnicode_FromFormat take vector() from 0.88x to 1.05x of
// its floor in bench/run.py (row "vector('TR', 2024, 'Q2')").
Ref ascii_period_identifier(PyObject* country, PyObject* year_text, PyObject* quarter) {
    frame::TextWriter joined;
    if (!joined.start(
            PyUnicode_GET_LENGTH(country) + 1 + PyUnicode_GET_LENGTH(year_text) + 1 + PyUnicode_GET_LENGTH(quarter),
            0x7f)) {
        return Ref();
    }
    joined.put_ascii_upper(country);
    joined.put_ascii('-');
    if (!joined.put_text(year_text)) {
        return Ref();
    }
    joined.put_ascii('-');
    if (!joined.put_text(quarter)) {
        return Ref();
    }
    return joined.finish();
}

// "TR-2024-Q2": the country upper-cased (full Unicode case mapping), the
// decimal year, the quarter as given. Every part may be empty.
Ref period_identifier(PyObject* country, PyObject* year, PyObject* quarter) {
    // Converted once, before the roads part, so both use the same text and a __str__ that raises
    // is met first.
    Ref year_text = Ref::steal(PyObject_Str(year));
    if (!year_text) {
        return Ref();
    }
    // All three parts must be ASCII, since the direct road writes into a str that can hold nothing
    // else. country and quarter are declared Check::str, which this macro relies on.
    if (PyUnicode_IS_ASCII(country) && PyUnicode_IS_ASCII(year_text.get()) && PyUnicode_IS_ASCII(quarter)) {
        return ascii_period_identifier(country, year_text.get(), quarter);
    }
    // Full case mapping may change the length ("ß" becomes "SS"), so this road leaves the sizing
    // to PyUnicode_FromFormat.
    Ref upper = frame::call_method(country, kUpper.get(), {});
    if (!upper) {
        return Ref();
    }
    return Ref::steal(PyUnicode_FromFormat("%U-%U-%U", upper.get(), year_text.get(), quarter));
}

// health(self)
Ref client_health(const Arguments& args) {
    // An unreachable service or an error status raises here and does not give False; False means
    // that a reply came whose status is not "healthy".
    Ref data = request(args[0], kGetMethod.get(), kHealthPath.get());
    if (!data) {
        return Ref();
    }
    Ref status = frame::mapping_get(data.get(), kStatus.get());
    if (!status) {
        return Ref();
    }
    return Ref::steal(PyObject_RichCompare(status.get(), kHealthy.get(), Py_EQ));
}

// vector(self, country, year, quarter)
Ref client_vector(const Arguments& args) {
    PyObject* self = args[0];
    PyObject* country = args[1];
    PyObject* year = args[2];
    PyObject* quarter = args[3];
    Ref params = period_query(country, year, quarter);
    if (!params) {
        return Ref();
    }
    Ref data = request_with(self, kGetMethod.get(), kVectorPath.get(), state.params_keyword.get(), params.get());
    if (!data) {
        return Ref();
    }
    Ref record_class = frame::lookup_global(kPeriodAnalysis.get());
    if (!record_class) {
        return Ref();
    }
    Ref period_id = period_identifier(country, year, quarter);
    if (!period_id) {
        return Ref();
    }
    Ref vector = record_from_member(kMacroVector.get(), data.get(), kVector.get());
    if (!vector) {
        return Ref();
    }
    Ref regime = record_from_member(kRegimeAnalysis.get(), data.get(), kRegime.get());
    if (!regime) {
        return Ref();
    }
    return frame::instantiate(record_class.get(), {period_id.get(), vector.get(), regime.get()},
                              state.period_keywords.get());
}

// vectors(self, periods)
Ref client_vectors(const Arguments& args) {
    Ref body = frame::dict_of({{kPeriods.get(), args[1]}});
    if (!body) {
        return Ref();
    }
    Ref data = request_with(args[0], kPostMethod.get(), kVectorsPath.get(), state.json_keyword.get(), body.get());
    if (!data) {
        return Ref();
    }
    Ref no_items = frame::new_list();
    if (!no_items) {
        return Ref();
    }
    return frame::mapping_get(data.get(), kItems.get(), no_items.get());
}

// briefing(self, country, year, quarter)
Ref client_briefing(const Arguments& args) {
    Ref params = period_query(args[1], args[2], args[3]);
    if (!params) {
        return Ref();
    }
    return request_with(args[0], kGetMethod.get(), kBriefingPath.get(), state.params_keyword.get(), params.get());
}

// usage(self)
Ref client_usage(const Arguments& args) { return request(args[0], kGetMethod.get(), kUsagePath.get()); }

// analytics(self, periods)
Ref client_analytics(const Arguments& args) {
    Ref body = frame::dict_of({{kPeriods.get(), args[1]}});
    if (!body) {
        return Ref();
    }
    Ref data = request_with(args[0], kPostMethod.get(), kAnalyticsPath.get(), state.json_keyword.get(), body.get());
    if (!data) {
        return Ref();
    }
    Ref record_class = frame::lookup_global(kAnalyticsResult.get());
    if (!record_class) {
        return Ref();
    }
    return frame::call_method(record_class.get(), kFromDict.get(), {data.get()});
}

// compare(self, country, year_a, quarter_a, year_b, quarter_b)
Ref client_compare(const Arguments& args) {
    PyObject* country = args[1];
    Ref first = period_query(country, args[2], args[3]);
    if (!first) {
        return Ref();
    }
    Ref second = period_query(country, args[4], args[5]);
    if (!second) {
        return Ref();
    }
    // "A" goes in first and dicts keep insertion order. That matters because analytics describes
    // its deltas as taken against the first period, here year_a and quarter_a.
    Ref periods = frame::dict_of({{kLabelA.get(), first.get()}, {kLabelB.get(), second.get()}});
    if (!periods) {
        return Ref();
    }
    // Calls the public method, so an overridden analytics serves compare as well, and the request
    // and decoding stay in one place.
    return frame::call_method(args[0], kAnalytics.get(), {periods.get()});
}

// market(self)
Ref client_market(const Arguments& args) { return request(args[0], kGetMethod.get(), kMarketPath.get()); }

// ---------------------------------------------------------------------------
// Declarations

constexpr frame::Name kClientName = "VeltraneClient";

// The texts and signatures of the module's functions, with the checks they
// ask for, are the stub's (_client.pyi): the build makes them into the
// tables of declarations.h. The body of the method `m` of VeltraneClient is
// client_m (CMakeLists.txt gives the prefix), `m` without its underscores;
// the body of a module function is its name without them.
#include "_client_declarations.h"

// ---------------------------------------------------------------------------
// Module body

bool keep(Constant& constant, Ref value) {
    // An empty `value` on a first run leaves the constant empty, so the false returned below
    // passes on the failure of the call that made it.
    constant.set(std::move(value));
    return static_cast<bool>(constant);
}

bool keep_status(Constant& constant, long code) { return keep(constant, Ref::steal(PyLong_FromLong(code))); }

bool make_constants() {
    return keep(state.session_keywords, frame::make_tuple({kHeaders.get(), kTimeout.get()})) &&
           keep(state.session_params_keywords, frame::make_tuple({kHeaders.get(), kTimeout.get(), kParams.get()})) &&
           keep(state.session_json_keywords, frame::make_tuple({kHeaders.get(), kTimeout.get(), kJson.get()})) &&
           keep(state.params_keyword, frame::make_tuple({kParams.get()})) &&
           keep(state.json_keyword, frame::make_tuple({kJson.get()})) &&
           keep(state.period_keywords, frame::make_tuple({kPeriodId.get(), kVector.get(), kRegime.get()})) &&
           keep_status(state.status_300, 300) && keep_status(state.status_401, 401) &&
           keep_status(state.status_403, 403) && keep_status(state.status_404, 404) &&
           keep_status(state.status_429, 429) && keep_status(state.status_500, 500);
}

// DEFAULT_BASE_URL, DEFAULT_TIMEOUT and Period = Dict[str, str].
bool define_module_constants(frame::Module& module) {
    Ref base_url = Ref::steal(PyUnicode_FromString(kDefaultBaseUrl));
    // Bound in the module before the class is made, because init_defaults reads both constants
    // back from the namespace.
    if (!base_url || !module.bind(kDefaultBaseUrlName.get(), base_url.get())) {
        return false;
    }
    Ref timeout = Ref::steal(PyLong_FromLong(kDefaultTimeout));
    if (!timeout || !module.bind(kDefaultTimeoutName.get(), timeout.get())) {
        return false;
    }
    // Depends on the typing import that client_body performs earlier; without it the lookup of
    // Dict fails.
    Ref dict_alias = frame::lookup_global(kDict.get());
    if (!dict_alias) {
        return false;
    }
    PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    // Subscripting with two arguments passes a single tuple, so Dict[str, str] is a get-item with
    // the key (str, str).
    Ref key = frame::make_tuple({str_type, str_type});
    if (!key) {
        return false;
    }
    Ref period = Ref::steal(PyObject_GetItem(dict_alias.get(), key.get()));
    return period && module.bind("Period", period.get());
}

bool define_functions(frame::Module& module) {
    for (const frame::FunctionSpec& spec : declared::kFunctions) {
        if (!module.define_function(spec)) {
            return false;
        }
    }
    return true;
}

// The defaults of __init__, with the values the module constants have now.
Ref init_defaults() {
    // Evaluated once, while the class is being defined. Rebinding DEFAULT_TIMEOUT or
    // DEFAULT_BASE_URL later leaves this tuple as it is, just like the defaults of a Python def.
    Ref base_url = frame::lookup_global(kDefaultBaseUrlName.get());
    if (!base_url) {
        return Ref();
    }
    Ref timeout = frame::lookup_global(kDefaultTimeoutName.get());
    if (!timeout) {
        return Ref();
    }
    Ref max_retries = Ref::steal(PyLong_FromLong(kDefaultMaxRetries));
    if (!max_retries) {
        return Ref();
    }
    // Five values for the five parameters after self: api_key, base_url, timeout, max_retries,
    // session. The final None is false, which makes client_init create a session.
    return frame::make_tuple({Py_None, base_url.get(), timeout.get(), max_retries.get(), Py_None});
}

// Stores `function` in the class namespace `ns` under `name`; an empty
// `function` is the failure of the call that made it.
bool add_method(PyObject* ns, const char* name, Ref function) {
    // PyDict_SetItemString adds a reference of its own, so `function` releases its share on return
    // without harm to the entry.
    return function && PyDict_SetItemString(ns, name, function.get()) == 0;
}

bool define_client_class(frame::Module& module) {
    Ref ns = frame::make_class_namespace(kClientName.text, nullptr);
    if (!ns || !add_method(ns.get(), declared::kVeltraneClientInit.name,
                           frame::make_function(declared::kVeltraneClientInit, init_defaults()))) {
        return false;
    }
    for (const frame::FunctionSpec& spec : declared::kVeltraneClientMethods) {
        if (!add_method(ns.get(), spec.name, frame::make_function(spec))) {
            return false;
        }
    }
    PyObject* headers = PyDict_GetItemWithError(ns.get(), kHeadersMethod.get());
    if (headers == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "no _headers defined");
        }
        return false;
    }
    state.headers_function.set(Ref::borrow(headers));
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return false;
    }
    Ref cls = frame::make_class(kClientName.text, bases.get(), ns.get());
    return cls && module.bind(kClientName.text, cls.get());
}

bool client_body(frame::Module& module) {
    // The order is a dependency chain: typing has to come before the Period alias, and the
    // constants before the class whose defaults read them. && stops at the first step that fails,
    // with that step's exception pending.
    return module.import_module("time") && module.import_names("typing", {"Dict", "List", "Optional", "Any"}) &&
           module.import_module("requests") &&
           module.import_sibling("_errors", {"VeltraneAPIError", "VeltraneAuthError", "VeltraneNotComputedError",
                                             "VeltraneRateLimitError"}) &&
           module.import_sibling("_models", {"AnalyticsResult", "MacroVector", "PeriodAnalysis", "RegimeAnalysis"}) &&
           make_constants() && define_module_constants(module) && define_functions(module) &&
           define_client_class(module);
}

const frame::ModuleIdentity kIdentity{
    .short_name = "_client",
    .dotted_name = "veltrane._client",
    .file_name = "src/veltrane/_client",
    .doc = declared::kModuleDoc,
};

}  // namespace

// The import system finds this symbol by name: PyInit_ followed by the last part of the module's
// name, here _client, hence the two underscores. Renaming one without the other makes the import
// fail.
PyMODINIT_FUNC PyInit__client() { return frame::define_module(kIdentity, client_body); }
