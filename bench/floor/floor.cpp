// _bench_floor: the least work that gives the package's results, done in C,
// so that the benchmark's floors are real lower bounds.
//
// Each function reads the same dict members and creates the same instances
// (of veltrane's own classes) as the package does, with none of its argument
// checks, generic fall-backs or traceback entries. Records whose dict holds
// exactly their keys in field order are read in one walk of the entries. The records are created
// with object.__new__ and filled either by PyObject_SetAttr or by calling the
// class's generated __init__ positionally; the benchmark times both ways and
// keeps the faster as the floor. Built for the benchmark only, never shipped.
//
// repeat_calls() and repeat_method_calls() are the loops that the
// instruction-count profile (callgrind --toggle-collect) counts: only the
// calls made inside them are measured.
#include "../../src/frame/ref.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

using frame::Constant;
using frame::Ref;

namespace {

// make_record reads this choice each time it creates a record, so a switch through set_fill()
// applies to the records made from then on. floor_api_error does not consult it and sets its
// attributes directly.
enum class Fill { setattr, init };

// The class, its initialiser and its field names have to agree: the values handed to make_record
// are matched to `fields` by index, and in init mode to the parameters of `init` by position.
// `cls` and `init` stay empty until setup() runs.
struct Record {
    Constant cls;
    Constant init;                         // the class's own __init__ function
    std::span<PyObject* const> fields;     // interned names, in field order
};

// The pointers are raw and hold the references that interning returned; nothing here gives them
// back. Because these are interned strings, same_key can often settle a comparison by pointer
// alone.
struct Names {
    PyObject* growth;
    PyObject* inflation;
    PyObject* liquidity;
    PyObject* labor;
    PyObject* risk;
    PyObject* external;
    PyObject* quadrant;
    PyObject* top_regime;
    PyObject* description;
    PyObject* scores;
    PyObject* period_id;
    PyObject* vector;
    PyObject* regime;
    PyObject* periods;
    PyObject* not_computed;
    PyObject* deltas;
    PyObject* stability;
    PyObject* alerts;
    PyObject* raw;
    PyObject* vectors;
    PyObject* regimes;
    PyObject* status_code;
    PyObject* message;
    PyObject* payload;
    PyObject* base_url;
    PyObject* session;
    PyObject* timeout;
    PyObject* api_key;
    PyObject* request;
    PyObject* json;
    PyObject* upper;
    PyObject* status;
    PyObject* healthy;
    PyObject* get;
    PyObject* post;
    PyObject* content_type;
    PyObject* application_json;
    PyObject* x_api_key;
    PyObject* health_path;
    PyObject* vector_path;
    PyObject* analytics_path;
    PyObject* country;
    PyObject* year;
    PyObject* quarter;
    PyObject* dash;
    PyObject* empty;
};

// Interned once at import and kept for the life of the process.
Names names;
// The order inside these arrays is part of the contract: read_in_order expects dict entries in
// this order, and make_record passes values by the same index. They hold null pointers until
// intern_all fills them.
std::array<PyObject*, 6> vector_fields;
std::array<PyObject*, 3> regime_fields;
std::array<PyObject*, 3> period_fields;
std::array<PyObject*, 6> result_fields;
std::array<PyObject*, 3> error_fields;
// Each keyword tuple must name its values in the order in which send() lays them out after the
// positional arguments: headers, timeout, then the optional extra.
Constant request_keywords;         // ("headers", "timeout")
Constant request_params_keywords;  // ("headers", "timeout", "params")
Constant request_json_keywords;    // ("headers", "timeout", "json")
Constant empty_tuple;

// The spans are bound to the arrays before those are filled. That works because intern_all assigns
// into the same array storage, so the spans see the names afterwards without being rebuilt.
Record macro_vector{.cls = {}, .init = {}, .fields = vector_fields};
Record regime_analysis{.cls = {}, .init = {}, .fields = regime_fields};
Record period_analysis{.cls = {}, .init = {}, .fields = period_fields};
Record analytics_result{.cls = {}, .init = {}, .fields = result_fields};
// Set by setup(), like the classes in the records above. The functions that create instances use
// these classes without testing for null, so setup() has to come first.
Constant api_error;
Fill fill = Fill::setattr;

// Fills the names, then the field arrays and keyword tuples built from them. Returns false with
// the Python error set when an allocation fails, which makes the import fail.
bool intern_all() {
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry entries[] = {
        {&names.growth, "growth"}, {&names.inflation, "inflation"}, {&names.liquidity, "liquidity"},
        {&names.labor, "labor"}, {&names.risk, "risk"}, {&names.external, "external"},
        {&names.quadrant, "quadrant"}, {&names.top_regime, "top_regime"}, {&names.description, "description"},
        {&names.scores, "scores"}, {&names.period_id, "period_id"}, {&names.vector, "vector"},
        {&names.regime, "regime"}, {&names.periods, "periods"}, {&names.not_computed, "not_computed"},
        {&names.deltas, "deltas"}, {&names.stability, "stability"}, {&names.alerts, "alerts"},
        {&names.raw, "raw"}, {&names.vectors, "vectors"}, {&names.regimes, "regimes"},
        {&names.status_code, "status_code"}, {&names.message, "message"}, {&names.payload, "payload"},
        {&names.base_url, "base_url"}, {&names.session, "_session"}, {&names.timeout, "timeout"},
        {&names.api_key, "api_key"}, {&names.request, "request"}, {&names.json, "json"},
        {&names.upper, "upper"}, {&names.status, "status"}, {&names.healthy, "healthy"}, {&names.get, "GET"},
        {&names.post, "POST"}, {&names.content_type, "Content-Type"},
        {&names.application_json, "application/json"}, {&names.x_api_key, "X-API-Key"},
        {&names.health_path, "/api/health"}, {&names.vector_path, "/api/vector"},
        {&names.analytics_path, "/api/analytics"}, {&names.country, "country"}, {&names.year, "year"},
        {&names.quarter, "quarter"}, {&names.dash, "-"}, {&names.empty, ""},
    };
    for (const Entry& entry : entries) {
        *entry.slot = PyUnicode_InternFromString(entry.text);
        if (*entry.slot == nullptr) {
            return false;
        }
    }
    // These are copies of the pointers, so they have to come after the loop has filled `names`;
    // taken earlier they would all be null.
    vector_fields = {names.growth, names.inflation, names.liquidity, names.labor, names.risk, names.external};
    regime_fields = {names.quadrant, names.description, names.scores};
    period_fields = {names.period_id, names.vector, names.regime};
    result_fields = {names.periods, names.not_computed, names.deltas, names.stability, names.alerts, names.raw};
    error_fields = {names.status_code, names.message, names.payload};
    PyObject* headers = PyUnicode_InternFromString("headers");
    PyObject* params = PyUnicode_InternFromString("params");
    if (headers == nullptr || params == nullptr) {
        return false;
    }
    request_keywords.set(Ref::steal(PyTuple_Pack(2, headers, names.timeout)));
    request_params_keywords.set(Ref::steal(PyTuple_Pack(3, headers, names.timeout, params)));
    request_json_keywords.set(Ref::steal(PyTuple_Pack(3, headers, names.timeout, names.json)));
    empty_tuple.set(Ref::steal(PyTuple_New(0)));
    // The four tuples were stored without a check, so a failed creation shows up here as an empty
    // constant.
    return request_keywords && request_params_keywords && request_json_keywords && empty_tuple;
}

// --- records ---------------------------------------------------------------------

// d[key], or `fallback` when absent (nullptr with an error set on failure).
PyObject* member(PyObject* d, PyObject* key, PyObject* fallback) {
    // A null result means either a missing key or a failed lookup, and only the pending error
    // tells them apart. The value returned is borrowed from the dict. A key present with the value
    // None is returned as None, not replaced by the fallback.
    PyObject* value = PyDict_GetItemWithError(d, key);
    if (value == nullptr && !PyErr_Occurred()) {
        return fallback;
    }
    return value;
}

// An instance of the record's class holding `values` (borrowed), in field order.
Ref make_record(const Record& record, std::span<PyObject* const> values) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(record.cls.get());
    // Calling tp_new directly skips type.__call__, so no __init__ runs at this point. The empty
    // tuple stands for the constructor's arguments, since the fields are filled in below.
    Ref instance = Ref::steal(type->tp_new(type, empty_tuple.get(), nullptr));
    if (!instance) {
        return instance;
    }
    if (fill == Fill::init) {
        // Slot 0 is the instance passed as self, which leaves room for seven values; the largest
        // record here has six. A record with more than seven fields would need a larger array.
        std::array<PyObject*, 8> stack{};
        stack[0] = instance.get();
        std::copy(values.begin(), values.end(), stack.begin() + 1);
        // `init` is the function as found on the class, not a bound method, so self counts as an
        // argument: a vector record passes 6 + 1 = 7. The returned None is dropped, and a null
        // result discards the half-made instance.
        Ref none = Ref::steal(PyObject_Vectorcall(record.init.get(), stack.data(), values.size() + 1, nullptr));
        return none ? instance : Ref();
    }
    // A failing assignment drops the instance together with the fields already set, so callers get
    // a complete record or an empty Ref.
    for (size_t i = 0; i < values.size(); ++i) {
        if (PyObject_SetAttr(instance.get(), record.fields[i], values[i]) < 0) {
            return Ref();
        }
    }
    return instance;
}

// The same text as an interned name, compared without running any code.
bool same_key(PyObject* key, PyObject* name) {
    // Keys that are themselves interned usually end here, without their characters being looked
    // at.
    if (key == name) {
        return true;
    }
    // Subclasses of str are refused because they may define their own equality. Differing kinds
    // settle the matter too: Python stores a string in the narrowest kind that fits, so equal
    // texts have equal kinds.
    if (!PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name) ||
        PyUnicode_KIND(key) != PyUnicode_KIND(name)) {
        return false;
    }
    // The size is in bytes, length times bytes per character: "labor" at one byte per character
    // compares 5 bytes.
    return std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                       PyUnicode_GET_LENGTH(name) * PyUnicode_KIND(name)) == 0;
}

// The values of `fields` when the exact dict holds exactly those keys in
// that order, as a decoded body does: one walk of the entries instead of a
// hash lookup per field. False (nothing set) otherwise.
bool read_in_order(PyObject* d, std::span<PyObject* const> fields, std::span<PyObject*> values) {
    // The size test also bounds the loop below: with as many entries as fields, `i` cannot run
    // past either span. Since same_key runs no Python code, the dict cannot change during the
    // walk.
    if (!PyDict_CheckExact(d) || PyDict_GET_SIZE(d) != static_cast<Py_ssize_t>(fields.size())) {
        return false;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (size_t i = 0; PyDict_Next(d, &position, &key, &value); ++i) {
        // A mismatch can come after some values are written. With "external" before "risk", the
        // first four fields match, index 4 fails, and values[0] to values[3] are already set, so
        // callers must not rely on `values` after false.
        if (!same_key(key, fields[i])) {
            return false;
        }
        values[i] = value;
    }
    return true;
}

// Tries the single walk first and falls back to one lookup per field when keys are missing, extra
// or in another order. Missing fields become None. The values are borrowed from `d`, which has to
// outlive the call.
Ref build_vector(PyObject* d) {
    std::array<PyObject*, 6> values{};
    if (!read_in_order(d, vector_fields, values)) {
        // Starts again from index 0, overwriting whatever an abandoned walk left in `values`.
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = member(d, vector_fields[i], Py_None);
            if (values[i] == nullptr) {
                return Ref();
            }
        }
    }
    return make_record(macro_vector, values);
}

// Takes the short way for a complete, ordered dict whose quadrant is a non-empty exact str.
// Otherwise it looks the members up one by one, with a default for each that is absent.
Ref build_regime(PyObject* d) {
    std::array<PyObject*, 3> values{};
    // A non-empty quadrant needs no fall-back to "top_regime".
    if (read_in_order(d, regime_fields, values) && PyUnicode_CheckExact(values[0]) &&
        PyUnicode_GET_LENGTH(values[0]) > 0) {
        return make_record(regime_analysis, values);
    }
    PyObject* quadrant = member(d, names.quadrant, Py_None);
    if (quadrant == nullptr) {
        return Ref();
    }
    // None covers both an absent quadrant and an explicit null. The other test is by identity with
    // the interned object, so no comparison code runs. If "top_regime" is absent as well, the
    // quadrant becomes names.empty.
    if (quadrant == Py_None || quadrant == names.empty) {
        quadrant = member(d, names.top_regime, names.empty);
    }
    // A failed lookup turns the following steps into nullptr without running them, and the error
    // stays pending for the check below.
    PyObject* description = quadrant ? member(d, names.description, names.empty) : nullptr;
    PyObject* scores = description ? PyDict_GetItemWithError(d, names.scores) : nullptr;
    Ref fresh_scores;
    // Three cases arrive here: an earlier lookup failed, the lookup of scores failed, or scores is
    // absent. Only the last has no pending error, and it gets a new dict of its own, so records
    // never share a default. A present None is kept as it is.
    if (scores == nullptr) {
        if (PyErr_Occurred()) {
            return Ref();
        }
        fresh_scores = Ref::steal(PyDict_New());
        scores = fresh_scores.get();
        if (scores == nullptr) {
            return Ref();
        }
    }
    // `fresh_scores` still owns the new dict here, so the borrowed pointer in the array stays
    // valid until the record has taken its own reference.
    return make_record(regime_analysis, std::array{quadrant, description, scores});
}

// The vector is built first, and if that fails the regime is not attempted. Both local Refs keep
// their records alive until the period holds them.
Ref build_period(PyObject* key, PyObject* vector_dict, PyObject* regime_dict) {
    Ref vector = build_vector(vector_dict);
    Ref regime = vector ? build_regime(regime_dict) : Ref();
    return regime ? make_record(period_analysis, std::array{key, vector.get(), regime.get()}) : Ref();
}

// Joins the two mappings of a response by period key, then adds the remaining members. `d` itself
// ends up in the result, so the caller's dict is shared with the record and not copied.
Ref build_result(PyObject* d) {
    PyObject* vectors = PyDict_GetItemWithError(d, names.vectors);
    PyObject* regimes = vectors ? PyDict_GetItemWithError(d, names.regimes) : nullptr;
    if (regimes == nullptr || !PyDict_Check(vectors) || !PyDict_Check(regimes)) {
        // A failed lookup has already set its own error, which must not be replaced by this one.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "the floor handles complete responses only");
        }
        return Ref();
    }
    // Sizing the dict for the known number of periods up front spares it from growing while it is
    // filled.
    Ref periods = Ref::steal(_PyDict_NewPresized(PyDict_GET_SIZE(vectors)));
    if (!periods) {
        return periods;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* vector_dict = nullptr;
    // The order of `periods` follows `vectors`; keys found only in `regimes` are left out.
    // PyDict_Next requires that `vectors` is not modified during the walk, and new entries go into
    // a different dict.
    while (PyDict_Next(vectors, &position, &key, &vector_dict)) {
        PyObject* regime_dict = PyDict_GetItemWithError(regimes, key);
        if (regime_dict == nullptr) {
            return Ref();
        }
        Ref period = build_period(key, vector_dict, regime_dict);
        if (!period || PyDict_SetItem(periods.get(), key, period.get()) < 0) {
            return Ref();
        }
    }
    // Index 0 is the dict just built, which is why the loop below starts at 1. Indexes 1 to 4 are
    // not_computed, deltas, stability and alerts, each None when absent.
    std::array<PyObject*, 6> values{periods.get()};
    for (size_t i = 1; i < 5; ++i) {
        values[i] = member(d, result_fields[i], Py_None);
        if (values[i] == nullptr) {
            return Ref();
        }
    }
    // The last field, raw, is the response dict itself; no "raw" key is looked up in it.
    values[5] = d;
    return make_record(analytics_result, values);
}

// release() hands the new instance's reference over to the interpreter, which then owns the
// result.
PyObject* floor_macro_vector(PyObject*, PyObject* d) { return build_vector(d).release(); }
PyObject* floor_regime_analysis(PyObject*, PyObject* d) { return build_regime(d).release(); }
PyObject* floor_analytics_result(PyObject*, PyObject* d) { return build_result(d).release(); }

// --- errors ------------------------------------------------------------------------

// "[<status>] <message>" in one allocation, the digits written directly.
Ref composed_text(long status, PyObject* message) {
    // Large enough for a 64-bit magnitude, which has at most 20 decimal digits. The sign is
    // written separately and takes no room here.
    char digits[24];
    int count = 0;
    // The negation is done in unsigned arithmetic because the most negative long has no positive
    // counterpart in long.
    unsigned long rest = status < 0 ? 0UL - static_cast<unsigned long>(status) : static_cast<unsigned long>(status);
    // Digits come out lowest first, so 503 is stored as 3, 0, 5. Testing at the end makes status 0
    // produce one digit.
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    // The 3 stands for the two brackets and the space. Status 404 gives 3 + 0 + 3 = 6, as in
    // "[404] ", and -5 gives 1 + 1 + 3 = 5, as in "[-5] ".
    const Py_ssize_t prefix = count + (status < 0 ? 1 : 0) + 3;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(message);
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(message);
    // The new string has to be wide enough for the message's characters and at least ASCII for the
    // prefix. Its contents start uninitialised, so the writes below must cover exactly prefix +
    // length characters.
    Ref text = Ref::steal(PyUnicode_New(prefix + length, widest < 0x7f ? 0x7f : widest));
    if (!text) {
        return text;
    }
    const int kind = PyUnicode_KIND(text.get());
    void* data = PyUnicode_DATA(text.get());
    Py_ssize_t at = 0;
    PyUnicode_WRITE(kind, data, at++, '[');
    if (status < 0) {
        PyUnicode_WRITE(kind, data, at++, '-');
    }
    // Reading from the end restores the usual digit order: 3, 0, 5 is written as 503.
    while (count > 0) {
        PyUnicode_WRITE(kind, data, at++, static_cast<Py_UCS4>(digits[--count]));
    }
    PyUnicode_WRITE(kind, data, at++, ']');
    PyUnicode_WRITE(kind, data, at++, ' ');
    // `at` has reached `prefix` by now, so the message fills the remainder exactly.
    if (PyUnicode_CopyCharacters(text.get(), at, message, 0, length) < 0) {
        return Ref();
    }
    return text;
}

// What VeltraneAPIError(status, message) leaves behind: an instance whose
// args hold the composed text, with the three attributes set.
PyObject* floor_api_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "api_error(status_code, message)");
        return nullptr;
    }
    // -1 is also a valid status, so only a pending error marks a failure, such as a value that is
    // not an integer or does not fit a long.
    const long status = PyLong_AsLong(args[0]);
    if (status == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    Ref text = composed_text(status, args[1]);
    Ref init_args = text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(api_error.get());
    // BaseException's __new__ stores the tuple it receives as `args`, which is how the text gets
    // there without running the class's __init__.
    Ref error = init_args ? Ref::steal(type->tp_new(type, init_args.get(), nullptr)) : Ref();
    Ref payload = error ? Ref::steal(PyDict_New()) : Ref();
    // This one test covers the whole chain above, since a failure at any step leaves the later
    // Refs empty.
    if (!payload) {
        return nullptr;
    }
    // status_code receives the caller's original object, not the converted long, and payload is a
    // new empty dict for each error.
    const std::array<PyObject*, 3> values{args[0], args[1], payload.get()};
    for (size_t i = 0; i < values.size(); ++i) {
        if (PyObject_SetAttr(error.get(), error_fields[i], values[i]) < 0) {
            return nullptr;
        }
    }
    return error.release();
}

// --- calls through a session -----------------------------------------------------------

struct Pipeline {
    // These own their objects because send() passes bare pointers to them on its argument stack,
    // so the Pipeline has to live until that call returns.
    Ref url;
    Ref session;
    Ref timeout;
    Ref headers;
};

// What every request reads from the client before it asks the session.
bool prepare(PyObject* client, PyObject* path, Pipeline& out) {
    // Attributes are read in a fixed order, and the first failure leaves the rest empty with its
    // error pending. The path is appended to base_url as it is, with no separator added.
    Ref base_url = Ref::steal(PyObject_GetAttr(client, names.base_url));
    out.url = base_url ? Ref::steal(PyUnicode_Concat(base_url.get(), path)) : Ref();
    out.session = out.url ? Ref::steal(PyObject_GetAttr(client, names.session)) : Ref();
    out.timeout = out.session ? Ref::steal(PyObject_GetAttr(client, names.timeout)) : Ref();
    Ref api_key = out.timeout ? Ref::steal(PyObject_GetAttr(client, names.api_key)) : Ref();
    out.headers = api_key ? Ref::steal(PyDict_New()) : Ref();
    if (!out.headers || PyDict_SetItem(out.headers.get(), names.content_type, names.application_json) < 0) {
        return false;
    }
    // The truth test has three outcomes: 0 leaves the key header out and still succeeds, 1 adds
    // it, and -1 means the test raised, so the result is false.
    const int has_key = PyObject_IsTrue(api_key.get());
    return has_key == 0 || (has_key == 1 && PyDict_SetItem(out.headers.get(), names.x_api_key, api_key.get()) == 0);
}

// session.request(method, url, headers=..., timeout=..., [extra=...]).json(),
// for a success status; any other status is the package's business.
Ref send(Pipeline& call, PyObject* method, PyObject* extra, PyObject* keywords) {
    // The receiver comes first, then two positional arguments, then the keyword values. The length
    // of `keywords` decides how many of those are read, so a null `extra` is never touched when
    // request_keywords is used.
    std::array<PyObject*, 6> stack{call.session.get(), method, call.url.get(), call.headers.get(),
                                   call.timeout.get(), extra};
    // The count 3 is the session, the method and the url; keyword values are not counted. The
    // offset flag lets the callee borrow the receiver's slot for the duration of the call.
    Ref response = Ref::steal(PyObject_VectorcallMethod(names.request, stack.data(), 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                        keywords));
    Ref status = response ? Ref::steal(PyObject_GetAttr(response.get(), names.status_code)) : Ref();
    if (!status) {
        return status;
    }
    const long code = PyLong_AsLong(status.get());
    if (code == -1 && PyErr_Occurred()) {
        return Ref();
    }
    // Only the upper bound is tested: 204 passes and 304 raises.
    if (code >= 300) {
        PyErr_Format(PyExc_RuntimeError, "the floor handles successes only, got %ld", code);
        return Ref();
    }
    PyObject* receiver = response.get();
    Ref data = Ref::steal(PyObject_VectorcallMethod(names.json, &receiver, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // The callers read the body with the dict C API directly, so other types stop here. An error
    // raised by json() leaves `data` empty and is passed on unchanged.
    if (data && !PyDict_CheckExact(data.get())) {
        PyErr_SetString(PyExc_TypeError, "the floor handles dict bodies only");
        return Ref();
    }
    return data;
}

PyObject* floor_health(PyObject*, PyObject* client) {
    Pipeline call;
    if (!prepare(client, names.health_path, call)) {
        return nullptr;
    }
    Ref data = send(call, names.get, nullptr, request_keywords.get());
    if (!data) {
        return nullptr;
    }
    PyObject* status = PyDict_GetItemWithError(data.get(), names.status);
    // A body without a status counts as not healthy and gives False; only a failed lookup is an
    // error.
    if (status == nullptr) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_False);
    }
    return PyObject_RichCompare(status, names.healthy, Py_EQ);
}

PyObject* floor_vector(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "vector(client, country, year, quarter)");
        return nullptr;
    }
    PyObject *client = args[0], *country = args[1], *year = args[2], *quarter = args[3];
    Pipeline call;
    // The parameter dict is created only if prepare() succeeded, so the single test below covers
    // both.
    Ref params = prepare(client, names.vector_path, call) ? Ref::steal(_PyDict_NewPresized(3)) : Ref();
    if (!params || PyDict_SetItem(params.get(), names.country, country) < 0 ||
        PyDict_SetItem(params.get(), names.year, year) < 0 || PyDict_SetItem(params.get(), names.quarter, quarter) < 0) {
        return nullptr;
    }
    // The country is sent as the caller gave it. The upper-case form is made only after the
    // response has arrived, for the period id.
    Ref data = send(call, names.get, params.get(), request_params_keywords.get());
    PyObject* receiver = country;
    Ref upper = data ? Ref::steal(PyObject_VectorcallMethod(names.upper, &receiver, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                            nullptr))
                     : Ref();
    // "us", 2024 and "Q1" give "US-2024-Q1". The year is converted as by str(), so it may be an
    // int, while the country and quarter must be str objects.
    Ref period_id = upper ? Ref::steal(PyUnicode_FromFormat("%U-%S-%U", upper.get(), year, quarter)) : Ref();
    PyObject* vector_dict = period_id ? PyDict_GetItemWithError(data.get(), names.vector) : nullptr;
    PyObject* regime_dict = vector_dict ? PyDict_GetItemWithError(data.get(), names.regime) : nullptr;
    // Reached both when an earlier step failed and when a member is absent; the KeyError is set
    // only in the second case. Both dicts are borrowed from `data`, which stays alive until the
    // return.
    if (regime_dict == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_KeyError, "the floor handles complete responses only");
        }
        return nullptr;
    }
    return build_period(period_id.get(), vector_dict, regime_dict).release();
}

PyObject* floor_analytics(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "analytics(client, periods)");
        return nullptr;
    }
    Pipeline call;
    Ref body = prepare(args[0], names.analytics_path, call) ? Ref::steal(PyDict_New()) : Ref();
    if (!body || PyDict_SetItem(body.get(), names.periods, args[1]) < 0) {
        return nullptr;
    }
    // The periods object goes out unchanged as the "periods" member of the JSON body. The reply's
    // dict then becomes the raw field of the result.
    Ref data = send(call, names.post, body.get(), request_json_keywords.get());
    return data ? build_result(data.get()).release() : nullptr;
}

// --- set-up and the profile loop -----------------------------------------------------------

bool adopt(Record& record, PyObject* cls) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "setup() takes classes");
        return false;
    }
    // Looked up on the class, so a Python __init__ comes back as a plain function and make_record
    // has to pass the instance itself. An inherited one is found too.
    Ref init = Ref::steal(PyObject_GetAttrString(cls, "__init__"));
    if (!init) {
        return false;
    }
    // Both members are replaced only after the lookup has succeeded, so a failure leaves the
    // record's previous pair together.
    record.cls.reset(Ref::borrow(cls));
    record.init.reset(std::move(init));
    return true;
}

// setup(MacroVector, RegimeAnalysis, PeriodAnalysis, AnalyticsResult, VeltraneAPIError)
PyObject* floor_setup(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "setup() takes the four record classes and VeltraneAPIError");
        return nullptr;
    }
    // The order of the arguments decides which record a class serves. Evaluation stops at the
    // first failure, with the records before it already updated.
    if (!adopt(macro_vector, args[0]) || !adopt(regime_analysis, args[1]) || !adopt(period_analysis, args[2]) ||
        !adopt(analytics_result, args[3])) {
        return nullptr;
    }
    api_error.reset(Ref::borrow(args[4]));
    Py_RETURN_NONE;
}

// set_fill("setattr" | "init"): how the records get their fields.
PyObject* floor_set_fill(PyObject*, PyObject* how) {
    // The type test has to come first, because the ASCII comparison expects a str object. An
    // unknown value leaves the current mode unchanged.
    if (PyUnicode_Check(how) && PyUnicode_CompareWithASCIIString(how, "setattr") == 0) {
        fill = Fill::setattr;
    } else if (PyUnicode_Check(how) && PyUnicode_CompareWithASCIIString(how, "init") == 0) {
        fill = Fill::init;
    } else {
        PyErr_SetString(PyExc_ValueError, "set_fill() takes 'setattr' or 'init'");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// repeat_calls(function, args, n): calls function(*args) n times.
PyObject* repeat_calls(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyTuple_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "repeat_calls(function, args_tuple, n)");
        return nullptr;
    }
    const Py_ssize_t count = PyLong_AsSsize_t(args[2]);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* call_args = args[1];
    const Py_ssize_t arity = PyTuple_GET_SIZE(call_args);
    // A zero or negative count makes no calls and still returns None. Each result is released
    // inside the loop, so its destruction is part of what is measured, and the first failure ends
    // the loop.
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The tuple's own item array serves as the argument vector, so nothing is copied per call.
        // The offset flag is left out because the slot before the first item belongs to the tuple
        // object and must not be written to.
        Ref result = Ref::steal(PyObject_Vectorcall(args[0], &PyTuple_GET_ITEM(call_args, 0), arity, nullptr));
        if (!result) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// repeat_method_calls(receiver, name, args, n): receiver.name(*args) n times,
// the method looked up at every call as the interpreter's method call does.
PyObject* repeat_method_calls(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The limit of seven follows from the eight-slot stack below, whose first slot holds the
    // receiver.
    if (nargs != 4 || !PyUnicode_Check(args[1]) || !PyTuple_CheckExact(args[2]) || PyTuple_GET_SIZE(args[2]) > 7) {
        PyErr_SetString(PyExc_TypeError, "repeat_method_calls(receiver, name, args_tuple, n), at most 7 arguments");
        return nullptr;
    }
    const Py_ssize_t count = PyLong_AsSsize_t(args[3]);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    // Filled once, outside the loop, so that copying the arguments does not count towards the
    // calls. The pointers are borrowed from the caller's arguments, which outlive this function.
    std::array<PyObject*, 8> stack{args[0]};
    const Py_ssize_t arity = PyTuple_GET_SIZE(args[2]);
    for (Py_ssize_t i = 0; i < arity; ++i) {
        stack[i + 1] = PyTuple_GET_ITEM(args[2], i);
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The count includes the receiver: two arguments give 3.
        Ref result = Ref::steal(PyObject_VectorcallMethod(args[1], stack.data(), arity + 1, nullptr));
        if (!result) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// The METH_FASTCALL functions take an array and a count, which does not match PyCFunction; the
// cast through void (*)() avoids the compiler's warning about it, and the flag tells the
// interpreter the real signature. A flag must therefore match its function. The null entry ends
// the table.
PyMethodDef methods[] = {
    {"setup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_setup)), METH_FASTCALL, nullptr},
    {"set_fill", floor_set_fill, METH_O, nullptr},
    {"macro_vector", floor_macro_vector, METH_O, nullptr},
    {"regime_analysis", floor_regime_analysis, METH_O, nullptr},
    {"analytics_result", floor_analytics_result, METH_O, nullptr},
    {"api_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_api_error)), METH_FASTCALL, nullptr},
    {"health", floor_health, METH_O, nullptr},
    {"vector", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_vector)), METH_FASTCALL, nullptr},
    {"analytics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_analytics)), METH_FASTCALL, nullptr},
    {"repeat_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(repeat_calls)), METH_FASTCALL, nullptr},
    {"repeat_method_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(repeat_method_calls)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 says that the module keeps its state in globals, as the names, classes and fill
// mode above do, so it does not support separate copies per sub-interpreter.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_bench_floor",
    .m_doc = "The benchmark's floors: the package's results with the least work, in C.",
    .m_size = -1,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

// The names are interned before the module exists, so its functions can never be called with null
// names. The classes still have to be supplied by setup() after the import.
PyMODINIT_FUNC PyInit__bench_floor() {
    if (!intern_all()) {
        return nullptr;
    }
    return PyModule_Create(&module_def);
}
