// veltrane._models: typed records that mirror the service's JSON objects
// field for field. They validate, convert and copy nothing; an absent key
// gets a fixed default and a JSON null stays None.
#include "../common/classes.h"
#include "../common/constants.h"
#include "../common/function.h"
#include "../common/module.h"
#include "../common/objects.h"

#include <span>

using frame::Arguments;
using frame::Check;
using frame::Constant;
using frame::InternedString;
using frame::Parameter;
using frame::Ref;

namespace {

constexpr const char kModuleDoc[] =
    "\nTyped response wrappers. Deliberately thin \u2014 these mirror the API's JSON\n"
    "shape closely rather than inventing new structure, so a change on the\n"
    "server is easy to trace back to a change here.\n";

constexpr const char kMacroVectorDoc[] =
    "The 6-axis normalized vector for one (country, year, quarter).\n"
    "    Each axis is in [-1, +1]; None means that axis had no data coverage\n"
    "    for this period from any configured source (not a zero/neutral value \u2014\n"
    "    genuinely missing, and callers should treat it as such).";
constexpr const char kRegimeAnalysisDoc[] =
    "Growth \u00d7 Inflation quadrant classification of one period (the\n"
    "    \"Investment Clock\" framework): one of \"Recovery\", \"Overheat\",\n"
    "    \"Stagflation\", \"Reflation\". It is a deterministic classification by\n"
    "    the signs of the growth and inflation axes only, not a distance to an\n"
    "    invented template; the service's own documentation gives the exact\n"
    "    definition.";
constexpr const char kPeriodAnalysisDoc[] = "One requested period's full result: its vector and regime.";
constexpr const char kAnalyticsResultDoc[] =
    "Full response from analytics(). `not_computed` lists any requested\n"
    "    period keys that had no ingested data yet (see\n"
    "    VeltraneNotComputedError for the all-periods-missing case, which\n"
    "    raises instead of returning an empty result).";

const InternedString kGrowth("growth");
const InternedString kInflation("inflation");
const InternedString kLiquidity("liquidity");
const InternedString kLabor("labor");
const InternedString kRisk("risk");
const InternedString kExternal("external");
const InternedString kQuadrant("quadrant");
const InternedString kTopRegime("top_regime");
const InternedString kDescription("description");
const InternedString kScores("scores");
const InternedString kPeriodId("period_id");
const InternedString kVector("vector");
const InternedString kRegime("regime");
const InternedString kPeriods("periods");
const InternedString kNotComputed("not_computed");
const InternedString kDeltas("deltas");
const InternedString kStability("stability");
const InternedString kAlerts("alerts");
const InternedString kRaw("raw");
const InternedString kVectors("vectors");
const InternedString kRegimes("regimes");
const InternedString kItems("items");
const InternedString kGet("get");
const InternedString kFromDict("from_dict");
const InternedString kEmpty("");
const InternedString kMacroVectorName("MacroVector");
const InternedString kRegimeAnalysisName("RegimeAnalysis");
const InternedString kPeriodAnalysisName("PeriodAnalysis");
const InternedString kDataclass("dataclass");
const InternedString kField("field");
const InternedString kDefaultFactory("default_factory");
const InternedString kAnnotations("__annotations__");

// Keyword names of the record constructors, in field order.
Constant vector_keywords;
Constant regime_keywords;
Constant period_keywords;
Constant result_keywords;

// The classes, their from_dict class methods and the functions inside, as
// this module made them: while a class still carries its own from_dict,
// the analytics walk calls the function directly.
Constant vector_class;
Constant vector_from_dict_method;
Constant vector_from_dict_function;
Constant regime_class;
Constant regime_from_dict_method;
Constant regime_from_dict_function;

Ref value_or(PyObject* d, PyObject* key, Ref fallback) {
    PyObject* value = PyDict_GetItemWithError(d, key);
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    return PyErr_Occurred() ? Ref() : fallback;
}

Ref value_or_new(PyObject* d, PyObject* key, Ref (*make)()) {
    PyObject* value = PyDict_GetItemWithError(d, key);
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    return PyErr_Occurred() ? Ref() : make();
}

// MacroVector.from_dict(cls, d)
Ref build_vector(PyObject* cls, PyObject* d) {
    PyObject* const axes[] = {kGrowth.get(), kInflation.get(), kLiquidity.get(),
                              kLabor.get(),  kRisk.get(),      kExternal.get()};
    // Held, not borrowed: a key of d with an axis name's hash runs its own
    // __eq__ during a lookup, which may change d.
    Ref held[6];
    PyObject* values[6];
    for (size_t i = 0; i < 6; ++i) {
        held[i] = value_or(d, axes[i], Ref::borrow(Py_None));
        if (!held[i]) {
            return Ref();
        }
        values[i] = held[i].get();
    }
    return frame::instantiate(cls, values, 0, vector_keywords.get());
}

Ref macro_vector_from_dict(const Arguments& args) { return build_vector(args[0], args[1]); }

// RegimeAnalysis.from_dict(cls, d)
Ref build_regime(PyObject* cls, PyObject* d) {
    Ref quadrant = value_or(d, kQuadrant.get(), Ref::borrow(Py_None));
    if (!quadrant) {
        return quadrant;
    }
    const int truthy = PyObject_IsTrue(quadrant.get());
    if (truthy < 0) {
        return Ref();
    }
    if (!truthy) {
        quadrant = value_or(d, kTopRegime.get(), Ref::borrow(kEmpty.get()));
        if (!quadrant) {
            return quadrant;
        }
    }
    Ref description = value_or(d, kDescription.get(), Ref::borrow(kEmpty.get()));
    if (!description) {
        return description;
    }
    Ref scores = value_or(d, kScores.get(), Ref());
    if (!scores) {
        if (PyErr_Occurred()) {
            return scores;
        }
        scores = frame::new_dict();
        if (!scores) {
            return scores;
        }
    }
    return frame::instantiate(cls, {quadrant.get(), description.get(), scores.get()}, regime_keywords.get());
}

Ref regime_analysis_from_dict(const Arguments& args) { return build_regime(args[0], args[1]); }

// Calls `record.from_dict(d)` for a record class found in the namespace.
// While the class is still ours and carries its own from_dict, the function
// is called directly, without making a bound method first.
Ref call_from_dict(PyObject* record, PyObject* d, const Constant& own_class, const Constant& own_method,
                   const Constant& own_function) {
    if (record == own_class.get()) {
        PyObject* method = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(record)->tp_dict, kFromDict.get());
        if (method == own_method.get()) {
            return frame::call(own_function.get(), {record, d});
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    return frame::call_method(record, kFromDict.get(), {d});
}

// Unpacks one element of a vectors object's items() into (key, value).
bool unpack_pair(PyObject* element, Ref* key, Ref* value) {
    if (PyTuple_CheckExact(element) && PyTuple_GET_SIZE(element) == 2) {
        *key = Ref::borrow(PyTuple_GET_ITEM(element, 0));
        *value = Ref::borrow(PyTuple_GET_ITEM(element, 1));
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(element));
    if (!iterator) {
        return false;
    }
    Ref items[2];
    Py_ssize_t found = 0;
    for (; found < 2; ++found) {
        items[found] = Ref::steal(PyIter_Next(iterator.get()));
        if (!items[found]) {
            if (PyErr_Occurred()) {
                return false;
            }
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        return false;
    }
    if (PyErr_Occurred()) {
        return false;
    }
    *key = items[0];
    *value = items[1];
    return true;
}

// One entry of the analytics walk: the PeriodAnalysis for (key, vector object).
Ref build_period(PyObject* d, PyObject* key, PyObject* vector_object) {
    Ref regimes = value_or(d, kRegimes.get(), Ref());
    if (!regimes) {
        if (PyErr_Occurred()) {
            return regimes;
        }
        regimes = frame::new_dict();
        if (!regimes) {
            return regimes;
        }
    }
    // regimes.get(key, {}): the new empty default is made only when needed.
    Ref regime_object;
    if (PyDict_CheckExact(regimes.get())) {
        regime_object = value_or_new(regimes.get(), key, frame::new_dict);
    } else {
        Ref fallback = frame::new_dict();
        regime_object = fallback ? frame::call_method(regimes.get(), kGet.get(), {key, fallback.get()}) : Ref();
    }
    if (!regime_object) {
        return regime_object;
    }
    Ref period_class = frame::lookup_global(kPeriodAnalysisName.get());
    Ref vector_record_class = period_class ? frame::lookup_global(kMacroVectorName.get()) : Ref();
    if (!vector_record_class) {
        return Ref();
    }
    Ref vector = call_from_dict(vector_record_class.get(), vector_object, vector_class, vector_from_dict_method,
                                vector_from_dict_function);
    Ref regime_record_class = vector ? frame::lookup_global(kRegimeAnalysisName.get()) : Ref();
    if (!regime_record_class) {
        return Ref();
    }
    Ref regime = call_from_dict(regime_record_class.get(), regime_object.get(), regime_class,
                                regime_from_dict_method, regime_from_dict_function);
    if (!regime) {
        return regime;
    }
    return frame::instantiate(period_class.get(), {key, vector.get(), regime.get()}, period_keywords.get());
}

bool add_period(PyObject* periods, PyObject* d, PyObject* key, PyObject* vector_object) {
    Ref period = build_period(d, key, vector_object);
    return period && frame::set_item(periods, key, period.get());
}

// Walks an exact dict in insertion order, failing as a dict iterator does
// when its size changes meanwhile.
bool walk_vector_dict(PyObject* periods, PyObject* d, PyObject* vectors) {
    const Py_ssize_t size = PyDict_GET_SIZE(vectors);
    Py_ssize_t position = 0;
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    while (PyDict_Next(vectors, &position, &borrowed_key, &borrowed_value)) {
        // The record constructors may run arbitrary code: hold the entry.
        Ref key = Ref::borrow(borrowed_key);
        Ref value = Ref::borrow(borrowed_value);
        if (!add_period(periods, d, key.get(), value.get())) {
            return false;
        }
        if (PyDict_GET_SIZE(vectors) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
    }
    if (PyDict_GET_SIZE(vectors) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return false;
    }
    return true;
}

bool walk_vector_items(PyObject* periods, PyObject* d, PyObject* vectors) {
    if (vectors == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return false;
    }
    Ref items = frame::call_method(vectors, kItems.get(), {});
    Ref iterator = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    if (!iterator) {
        return false;
    }
    while (Ref element = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref key;
        Ref value;
        if (!unpack_pair(element.get(), &key, &value) || !add_period(periods, d, key.get(), value.get())) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

// AnalyticsResult.from_dict(cls, d)
Ref analytics_result_from_dict(const Arguments& args) {
    PyObject* cls = args[0];
    PyObject* d = args[1];
    Ref periods = frame::new_dict();
    Ref vectors = periods ? value_or_new(d, kVectors.get(), frame::new_dict) : Ref();
    if (!vectors) {
        return Ref();
    }
    const bool walked = PyDict_CheckExact(vectors.get()) ? walk_vector_dict(periods.get(), d, vectors.get())
                                                        : walk_vector_items(periods.get(), d, vectors.get());
    if (!walked) {
        return Ref();
    }
    Ref not_computed = value_or_new(d, kNotComputed.get(), frame::new_list);
    Ref deltas = not_computed ? value_or_new(d, kDeltas.get(), frame::new_dict) : Ref();
    Ref stability = deltas ? value_or(d, kStability.get(), Ref::borrow(Py_None)) : Ref();
    Ref alerts = stability ? value_or_new(d, kAlerts.get(), frame::new_list) : Ref();
    if (!alerts) {
        return Ref();
    }
    return frame::instantiate(cls, {periods.get(), not_computed.get(), deltas.get(), stability.get(), alerts.get(), d},
                              result_keywords.get());
}

constexpr const char kDictAnnotation[] = "Dict[str, Any]";

constexpr Parameter kFromDictParameters[] = {
    {.name = "cls"},
    {.name = "d", .annotation = kDictAnnotation, .check = Check::dict},
};

const frame::FunctionSpec kVectorFromDict{
    .name = "from_dict",
    .qualname = "MacroVector.from_dict",
    .parameters = kFromDictParameters,
    .return_annotation = "'MacroVector'",
    .body = macro_vector_from_dict,
};

const frame::FunctionSpec kRegimeFromDict{
    .name = "from_dict",
    .qualname = "RegimeAnalysis.from_dict",
    .parameters = kFromDictParameters,
    .return_annotation = "'RegimeAnalysis'",
    .body = regime_analysis_from_dict,
};

const frame::FunctionSpec kResultFromDict{
    .name = "from_dict",
    .qualname = "AnalyticsResult.from_dict",
    .parameters = kFromDictParameters,
    .return_annotation = "'AnalyticsResult'",
    .body = analytics_result_from_dict,
};

struct Field {
    const InternedString& name;
    const char* annotation;
};

const Field kVectorFields[] = {
    {kGrowth, "Optional[float]"}, {kInflation, "Optional[float]"}, {kLiquidity, "Optional[float]"},
    {kLabor, "Optional[float]"},  {kRisk, "Optional[float]"},      {kExternal, "Optional[float]"},
};
const Field kRegimeFields[] = {
    {kQuadrant, "str"},
    {kDescription, "str"},
    {kScores, "Dict[str, float]"},
};
const Field kPeriodFields[] = {
    {kPeriodId, "str"},
    {kVector, "MacroVector"},
    {kRegime, "RegimeAnalysis"},
};
const Field kResultFields[] = {
    {kPeriods, "Dict[str, PeriodAnalysis]"},
    {kNotComputed, "List[str]"},
    {kDeltas, "Dict[str, Dict[str, Optional[float]]]"},
    {kStability, "Optional[float]"},
    {kAlerts, "List[Dict[str, str]]"},
    {kRaw, "Dict[str, Any]"},
};

struct Record {
    const char* name;
    const char* doc;
    std::span<const Field> fields;
    const frame::FunctionSpec* from_dict;  // nullptr: the record has none
    Constant* keywords;                    // constructor keyword names
    Constant* made_class;                  // where to remember the class, if anywhere
    Constant* made_from_dict;
    Constant* made_function;
    const InternedString* dict_default = nullptr;  // a field defaulting to a new empty dict
};

Ref keyword_names(std::span<const Field> fields) {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!names) {
        return names;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(fields[i].name.get()));
    }
    return names;
}

Ref annotation_texts(std::span<const Field> fields) {
    Ref annotations = frame::new_dict();
    if (!annotations) {
        return annotations;
    }
    for (const Field& field : fields) {
        Ref text = Ref::steal(PyUnicode_FromString(field.annotation));
        if (!text || !frame::set_item(annotations.get(), field.name.get(), text.get())) {
            return Ref();
        }
    }
    return annotations;
}

// field(default_factory=dict): a new empty mapping for each instance.
Ref new_dict_default() {
    Ref field = frame::lookup_global(kField.get());
    Ref names = field ? frame::make_tuple({kDefaultFactory.get()}) : Ref();
    if (!names) {
        return Ref();
    }
    return frame::call_with_keywords(field.get(), {reinterpret_cast<PyObject*>(&PyDict_Type)}, names.get());
}

bool define_record(frame::Module& module, const Record& record) {
    Ref ns = frame::make_class_namespace(record.name, record.doc);
    Ref annotations = ns ? annotation_texts(record.fields) : Ref();
    if (!annotations || !frame::set_item(ns.get(), kAnnotations.get(), annotations.get())) {
        return false;
    }
    if (record.dict_default != nullptr) {
        Ref default_value = new_dict_default();
        if (!default_value || !frame::set_item(ns.get(), record.dict_default->get(), default_value.get())) {
            return false;
        }
    }
    Ref function;
    Ref from_dict;
    if (record.from_dict != nullptr) {
        function = frame::make_function(*record.from_dict);
        from_dict = function ? Ref::steal(PyClassMethod_New(function.get())) : Ref();
        if (!from_dict || !frame::set_item(ns.get(), kFromDict.get(), from_dict.get())) {
            return false;
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref plain = bases ? frame::make_class(record.name, bases.get(), ns.get()) : Ref();
    Ref dataclass = plain ? frame::lookup_global(kDataclass.get()) : Ref();
    Ref cls = dataclass ? frame::call(dataclass.get(), {plain.get()}) : Ref();
    if (!cls || !module.bind(record.name, cls.get())) {
        return false;
    }
    record.keywords->set(keyword_names(record.fields));
    if (!*record.keywords) {
        return false;
    }
    if (record.made_class != nullptr) {
        record.made_class->reset(cls);
        record.made_from_dict->reset(from_dict);
        record.made_function->reset(function);
    }
    return true;
}

const Record kRecords[] = {
    {"MacroVector", kMacroVectorDoc, kVectorFields, &kVectorFromDict, &vector_keywords, &vector_class,
     &vector_from_dict_method, &vector_from_dict_function},
    {"RegimeAnalysis", kRegimeAnalysisDoc, kRegimeFields, &kRegimeFromDict, &regime_keywords, &regime_class,
     &regime_from_dict_method, &regime_from_dict_function, &kScores},
    {"PeriodAnalysis", kPeriodAnalysisDoc, kPeriodFields, nullptr, &period_keywords, nullptr, nullptr, nullptr},
    {"AnalyticsResult", kAnalyticsResultDoc, kResultFields, &kResultFromDict, &result_keywords, nullptr, nullptr, nullptr},
};

bool models_body(frame::Module& module) {
    if (!module.import_names("dataclasses", {"dataclass", "field"}) ||
        !module.import_names("typing", {"Dict", "List", "Optional", "Any"})) {
        return false;
    }
    for (const Record& record : kRecords) {
        if (!define_record(module, record)) {
            return false;
        }
    }
    return true;
}

const frame::ModuleIdentity kIdentity{
    .short_name = "_models",
    .dotted_name = "veltrane._models",
    .file_name = "src/veltrane/_models",
    .doc = kModuleDoc,
};

}  // namespace

PyMODINIT_FUNC PyInit__models() { return frame::define_module(kIdentity, models_body); }
