// veltrane._models: typed records that mirror the service's JSON objects
// field for field. They validate, convert and copy nothing; an absent key
// gets a fixed default and a JSON null stays None.
#include "../frame/classes.h"
#include "../frame/constants.h"
#include "../frame/declarations.h"
#include "../frame/function.h"
#include "../frame/module.h"
#include "../frame/objects.h"
#include "../frame/remembered_globals.h"
#include "../frame/type_versions.h"

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>

using frame::Arguments;
using frame::Constant;
using frame::InternedString;
using frame::Ref;

namespace {

constexpr frame::Name kMacroVector = "MacroVector";
constexpr frame::Name kRegimeAnalysis = "RegimeAnalysis";
constexpr frame::Name kPeriodAnalysis = "PeriodAnalysis";
constexpr frame::Name kAnalyticsResult = "AnalyticsResult";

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
const InternedString kFromDict("from_dict");
const InternedString kEmpty("");
const InternedString kMacroVectorName(kMacroVector.text);
const InternedString kRegimeAnalysisName(kRegimeAnalysis.text);
const InternedString kPeriodAnalysisName(kPeriodAnalysis.text);
const InternedString kDataclass("dataclass");
const InternedString kField("field");
const InternedString kDefaultFactory("default_factory");
const InternedString kAnnotations("__annotations__");

// What a record class holds, learnt once per version of the class: its
// plain __init__ (frame::plain_init_of) and the from_dict in its own
// namespace. Borrowed, and only compared with what a RecordCache holds.
struct ClassFacts {
    PyObject* init = nullptr;
    PyObject* from_dict = nullptr;
};

bool learn_class_facts(PyTypeObject* type, PyObject*, ClassFacts* facts) {
    facts->init = frame::plain_init_of(reinterpret_cast<PyObject*>(type));
    if (facts->init == nullptr && PyErr_Occurred()) {
        return false;
    }
    facts->from_dict = PyDict_GetItemWithError(type->tp_dict, kFromDict.get());
    return facts->from_dict != nullptr || !PyErr_Occurred();
}

// What the module remembers of each record class it made, so that while a
// class is still the one made here, with its own generated __init__ and
// from_dict, the records are built the short way: the keyword names of its
// constructor in field order, and the class, its __init__, its from_dict
// class method and the function inside.
struct RecordCache {
    Constant keywords;
    Constant cls;
    Constant init;
    Constant init_code;
    Constant from_dict;
    Constant function;
    // One class to know: the record class as made here.
    frame::PerTypeVersion<ClassFacts, 1> facts;
    // The class's version when it was last found holding the __init__ and
    // from_dict above; 0 while it was not. Versions are never reused.
    unsigned int own_version = 0;
};

// The module's state: one cache per record class.
struct ModelsState {
    RecordCache vector;
    RecordCache regime;
    RecordCache period;
    RecordCache result;
};

ModelsState state;

// Whether `cls` is the record class of `record` (of metaclass `type`) and
// still holds the __init__ and from_dict made with it, into `*own`; false
// with an exception set when learning that failed.
bool learn_holds_own(PyObject* cls, RecordCache& record, bool* own) {
    *own = false;
    if (cls != record.cls.get() || Py_TYPE(cls) != &PyType_Type) {
        return true;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    const unsigned int before = frame::type_version(type);
    ClassFacts facts;
    if (!record.facts.get(type, nullptr, learn_class_facts, &facts)) {
        return false;
    }
    *own = facts.init == record.init.get() && facts.from_dict == record.from_dict.get();
    // Learning may run code that changes the class: then nothing is remembered.
    if (*own && before != 0 && type->tp_version_tag == before) {
        record.own_version = before;
    }
    return true;
}

// The same, asked at every record made: a compare while the class keeps
// the version at which it was last found holding them.
bool holds_own(PyObject* cls, RecordCache& record, bool* own) {
    if (cls == record.cls.get() && record.own_version != 0 &&
        reinterpret_cast<PyTypeObject*>(cls)->tp_version_tag == record.own_version) [[likely]] {
        *own = true;
        return true;
    }
    return learn_holds_own(cls, record, own);
}

// The generated __init__ of `cls` when `cls` is the record class of
// `record` and still holds it; nullptr otherwise (with an exception set
// when the lookup failed).
PyObject* generated_init(PyObject* cls, RecordCache& record) {
    PyObject* init = record.init.get();
    // Its code too: another code object may take the fields in another order.
    if (init == nullptr || PyFunction_GET_CODE(init) != record.init_code.get()) {
        return nullptr;
    }
    bool own = false;
    if (!holds_own(cls, record, &own)) {
        return nullptr;
    }
    return own ? init : nullptr;
}

// cls(**dict(zip(field names, values))). For the record class as made
// here, its generated __init__ takes the fields positionally in the same
// order, which spares the keyword matching.
Ref make_record(PyObject* cls, RecordCache& record, std::span<PyObject* const> values) {
    PyObject* init = generated_init(cls, record);
    if (init != nullptr) {
        return frame::construct(cls, init, values.data(), values.size(), nullptr);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    return frame::instantiate(cls, values.data(), 0, record.keywords.get());
}

Ref make_record(PyObject* cls, RecordCache& record, std::initializer_list<PyObject*> values) {
    return make_record(cls, record, std::span<PyObject* const>(values.begin(), values.size()));
}

// `key` is an exact str with the text of `name` (interned, ASCII). Runs no
// Python code.
bool is_exact_name(PyObject* key, PyObject* name) {
    if (key == name) {
        return true;
    }
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key)) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    if (length != PyUnicode_GET_LENGTH(name)) {
        return false;
    }
    return std::memcmp(PyUnicode_1BYTE_DATA(key), PyUnicode_1BYTE_DATA(name), static_cast<size_t>(length)) == 0;
}

// The values of the exact dict `d` when its keys are exactly `names`, exact
// strs in that order, as decoded JSON objects of the service have them:
// then d.get(name) of each name is the entry at its place, and no lookup
// can run a key's __eq__. False otherwise, with `held` to be ignored.
bool read_in_order(PyObject* d, std::span<PyObject* const> names, Ref* held) {
    if (PyDict_GET_SIZE(d) != static_cast<Py_ssize_t>(names.size())) {
        return false;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!PyDict_Next(d, &position, &key, &value) || !is_exact_name(key, names[i])) {
            return false;
        }
        held[i] = Ref::borrow(value);
    }
    return true;
}

// MacroVector.from_dict(cls, d)
Ref build_vector(PyObject* cls, PyObject* d) {
    PyObject* const axes[] = {kGrowth.get(), kInflation.get(), kLiquidity.get(),
                              kLabor.get(),  kRisk.get(),      kExternal.get()};
    // Held, not borrowed: a key of d with an axis name's hash runs its own
    // __eq__ during a lookup, which may change d.
    Ref held[std::size(axes)];
    PyObject* values[std::size(axes)];
    const bool in_order = read_in_order(d, axes, held);
    for (size_t i = 0; i < std::size(axes); ++i) {
        if (!in_order) {
            held[i] = frame::mapping_get(d, axes[i], Py_None);
            if (!held[i]) {
                return Ref();
            }
        }
        values[i] = held[i].get();
    }
    return make_record(cls, state.vector, values);
}

// RegimeAnalysis.from_dict(cls, d)
Ref build_regime(PyObject* cls, PyObject* d) {
    PyObject* const fields[] = {kQuadrant.get(), kDescription.get(), kScores.get()};
    Ref held[std::size(fields)];
    // Only for a str quadrant: testing another value may run code that
    // changes d before the other two are read.
    if (read_in_order(d, fields, held) && PyUnicode_CheckExact(held[0].get())) {
        // There is no top_regime key to fall back on: an empty quadrant stays "".
        return make_record(cls, state.regime, {held[0].get(), held[1].get(), held[2].get()});
    }
    Ref quadrant = frame::mapping_get(d, kQuadrant.get(), Py_None);
    if (!quadrant) {
        return Ref();
    }
    const int truthy = PyObject_IsTrue(quadrant.get());
    if (truthy < 0) {
        return Ref();
    }
    if (!truthy) {
        quadrant = frame::mapping_get(d, kTopRegime.get(), kEmpty.get());
        if (!quadrant) {
            return Ref();
        }
    }
    Ref description = frame::mapping_get(d, kDescription.get(), kEmpty.get());
    if (!description) {
        return Ref();
    }
    Ref scores = frame::mapping_get(d, kScores.get(), frame::new_dict);
    if (!scores) {
        return Ref();
    }
    return make_record(cls, state.regime, {quadrant.get(), description.get(), scores.get()});
}

// record.from_dict(d), for a record class found in the namespace. While the
// class is still the one made here, holding its own from_dict, the function
// is called with the class directly as a nested call, skipping the lookup
// through the class and the bound method (about 20% of the walk's time per
// period when it was measured), the binding and a second recursion guard.
Ref call_from_dict(PyObject* record, PyObject* d, RecordCache& cache) {
    bool own = false;
    if (!holds_own(record, cache, &own)) {
        return Ref();
    }
    if (own && cache.function) {
        return frame::call_nested(cache.function.get(), {record, d});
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
    for (Py_ssize_t found = 0; found < 2; ++found) {
        items[found] = Ref::steal(PyIter_Next(iterator.get()));
        if (!items[found]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
            }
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

// The analytics walk: the response, its own key object with the text
// "regimes" (or the name itself when it has none), the periods so far, and
// the record classes of the module namespace that each period uses.
// d["regimes"] is read afresh for every period; a lookup with the dict's own
// key finds it by identity, sparing a compare of the texts each time.
struct Walk {
    PyObject* d;
    Ref regimes_key;
    PyObject* periods;
    frame::HeldGlobal period_class{kPeriodAnalysisName.get()};
    frame::HeldGlobal vector_class{kMacroVectorName.get()};
    frame::HeldGlobal regime_class{kRegimeAnalysisName.get()};
};

// The key object of the exact dict `d` with the text of `name`, or `name`
// when it has none. Runs no Python code.
Ref own_key(PyObject* d, PyObject* name) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(d, &position, &key, &value)) {
        if (is_exact_name(key, name)) {
            return Ref::borrow(key);
        }
    }
    return Ref::borrow(name);
}

// One entry of the analytics walk: the PeriodAnalysis for (key, vector object).
Ref build_period(Walk& walk, PyObject* key, PyObject* vector_object) {
    Ref regimes = frame::mapping_get(walk.d, walk.regimes_key.get(), frame::new_dict);
    if (!regimes) {
        return Ref();
    }
    Ref regime_object = frame::mapping_get(regimes.get(), key, frame::new_dict);
    if (!regime_object) {
        return Ref();
    }
    // Each class is held by the walk until its next use, in the next period.
    PyObject* period_class = walk.period_class.get();
    if (period_class == nullptr) {
        return Ref();
    }
    PyObject* vector_class = walk.vector_class.get();
    if (vector_class == nullptr) {
        return Ref();
    }
    Ref vector = call_from_dict(vector_class, vector_object, state.vector);
    if (!vector) {
        return Ref();
    }
    PyObject* regime_class = walk.regime_class.get();
    if (regime_class == nullptr) {
        return Ref();
    }
    Ref regime = call_from_dict(regime_class, regime_object.get(), state.regime);
    if (!regime) {
        return Ref();
    }
    return make_record(period_class, state.period, {key, vector.get(), regime.get()});
}

bool add_period(Walk& walk, PyObject* key, PyObject* vector_object) {
    Ref period = build_period(walk, key, vector_object);
    return period && frame::set_item(walk.periods, key, period.get());
}

// Walks an exact dict in insertion order with the checks of a dict
// iterator, since the record constructors may run code that changes it:
// before each step, a size other than the one at the start fails; an
// entry found after as many steps as there were entries (the keys were
// replaced by as many others) fails too.
bool walk_vector_dict(Walk& walk, PyObject* vectors) {
    const Py_ssize_t size = PyDict_GET_SIZE(vectors);
    Py_ssize_t steps_left = size;
    Py_ssize_t position = 0;
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    for (;;) {
        if (PyDict_GET_SIZE(vectors) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
        if (!PyDict_Next(vectors, &position, &borrowed_key, &borrowed_value)) {
            return true;
        }
        if (steps_left == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return false;
        }
        --steps_left;
        // Held: the entry may leave the dict while its period is built.
        Ref key = Ref::borrow(borrowed_key);
        Ref value = Ref::borrow(borrowed_value);
        if (!add_period(walk, key.get(), value.get())) {
            return false;
        }
    }
}

bool walk_vector_items(Walk& walk, PyObject* vectors) {
    if (vectors == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return false;
    }
    Ref items = frame::call_method(vectors, kItems.get(), {});
    if (!items) {
        return false;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
    if (!iterator) {
        return false;
    }
    while (Ref element = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref key;
        Ref value;
        if (!unpack_pair(element.get(), &key, &value) || !add_period(walk, key.get(), value.get())) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

// AnalyticsResult.from_dict(cls, d)
Ref build_result(PyObject* cls, PyObject* d) {
    Ref periods = frame::new_dict();
    if (!periods) {
        return Ref();
    }
    Ref vectors = frame::mapping_get(d, kVectors.get(), frame::new_dict);
    if (!vectors) {
        return Ref();
    }
    Walk walk{d, own_key(d, kRegimes.get()), periods.get()};
    const bool walked = PyDict_CheckExact(vectors.get()) ? walk_vector_dict(walk, vectors.get())
                                                         : walk_vector_items(walk, vectors.get());
    if (!walked) {
        return Ref();
    }
    Ref not_computed = frame::mapping_get(d, kNotComputed.get(), frame::new_list);
    if (!not_computed) {
        return Ref();
    }
    Ref deltas = frame::mapping_get(d, kDeltas.get(), frame::new_dict);
    if (!deltas) {
        return Ref();
    }
    Ref stability = frame::mapping_get(d, kStability.get(), Py_None);
    if (!stability) {
        return Ref();
    }
    Ref alerts = frame::mapping_get(d, kAlerts.get(), frame::new_list);
    if (!alerts) {
        return Ref();
    }
    return make_record(cls, state.result,
                       {periods.get(), not_computed.get(), deltas.get(), stability.get(), alerts.get(), d});
}

// ---------------------------------------------------------------------------
// Declarations

// The body of a from_dict class method: build(cls, d).
template <Ref (*build)(PyObject*, PyObject*)>
Ref from_dict_body(const Arguments& args) {
    return build(args[0], args[1]);
}

// The from_dict of each record, by the prefix CMakeLists.txt gives its class.
constexpr frame::Body vector_from_dict = from_dict_body<build_vector>;
constexpr frame::Body regime_from_dict = from_dict_body<build_regime>;
constexpr frame::Body result_from_dict = from_dict_body<build_result>;

struct Field {
    const InternedString& name;
    const char* annotation;
};

// The docstrings of the records, the annotation texts of their fields and the
// signature of their from_dict are the stub's (_models.pyi): the build makes
// them into the tables included here, where the field `period_id` is the
// InternedString kPeriodId.
#include "_models_declarations.h"

struct Record {
    const char* name;
    const char* doc;
    std::span<const Field> fields;
    RecordCache* cache;
    const frame::FunctionSpec* from_dict = nullptr;  // nullptr: the record has none
    const InternedString* dict_default = nullptr;    // a field defaulting to a new empty dict
};

// The records in module order.
const Record kRecords[] = {
    {
        .name = kMacroVector.text,
        .doc = declared::kMacroVectorDoc,
        .fields = declared::kMacroVectorFields,
        .cache = &state.vector,
        .from_dict = &declared::kMacroVectorFromDict,
    },
    {
        .name = kRegimeAnalysis.text,
        .doc = declared::kRegimeAnalysisDoc,
        .fields = declared::kRegimeAnalysisFields,
        .cache = &state.regime,
        .from_dict = &declared::kRegimeAnalysisFromDict,
        .dict_default = &kScores,
    },
    {
        .name = kPeriodAnalysis.text,
        .doc = declared::kPeriodAnalysisDoc,
        .fields = declared::kPeriodAnalysisFields,
        .cache = &state.period,
    },
    {
        .name = kAnalyticsResult.text,
        .doc = declared::kAnalyticsResultDoc,
        .fields = declared::kAnalyticsResultFields,
        .cache = &state.result,
        .from_dict = &declared::kAnalyticsResultFromDict,
    },
};

// ---------------------------------------------------------------------------
// Module body

Ref keyword_names(std::span<const Field> fields) {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!names) {
        return Ref();
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(fields[i].name.get()));
    }
    return names;
}

Ref annotation_texts(std::span<const Field> fields) {
    Ref annotations = frame::new_dict();
    if (!annotations) {
        return Ref();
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
    if (!field) {
        return Ref();
    }
    Ref names = frame::make_tuple({kDefaultFactory.get()});
    if (!names) {
        return Ref();
    }
    return frame::call_with_keywords(field.get(), {reinterpret_cast<PyObject*>(&PyDict_Type)}, names.get());
}

// The class namespace of `record`: module, qualified name, docstring,
// annotation texts and the default of a field that has one.
Ref record_namespace(const Record& record) {
    Ref ns = frame::make_class_namespace(record.name, record.doc);
    if (!ns) {
        return Ref();
    }
    Ref annotations = annotation_texts(record.fields);
    if (!annotations || !frame::set_item(ns.get(), kAnnotations.get(), annotations.get())) {
        return Ref();
    }
    if (record.dict_default != nullptr) {
        Ref default_value = new_dict_default();
        if (!default_value || !frame::set_item(ns.get(), record.dict_default->get(), default_value.get())) {
            return Ref();
        }
    }
    return ns;
}

bool define_record(frame::Module& module, const Record& record) {
    Ref ns = record_namespace(record);
    if (!ns) {
        return false;
    }
    Ref function;
    Ref from_dict;
    if (record.from_dict != nullptr) {
        function = frame::make_function(*record.from_dict);
        if (!function) {
            return false;
        }
        from_dict = Ref::steal(PyClassMethod_New(function.get()));
        if (!from_dict || !frame::set_item(ns.get(), kFromDict.get(), from_dict.get())) {
            return false;
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return false;
    }
    Ref plain = frame::make_class(record.name, bases.get(), ns.get());
    if (!plain) {
        return false;
    }
    Ref dataclass = frame::lookup_global(kDataclass.get());
    if (!dataclass) {
        return false;
    }
    Ref cls = frame::call(dataclass.get(), {plain.get()});
    if (!cls || !module.bind(record.name, cls.get())) {
        return false;
    }
    RecordCache& cache = *record.cache;
    cache.keywords.set(keyword_names(record.fields));
    if (!cache.keywords) {
        return false;
    }
    // The generated __init__, if the dataclass decorator made a plain class
    // with a Python one. A replaced decorator may return anything: only a
    // class of metaclass `type` is remembered, for the fast paths read
    // its own dict.
    PyObject* init = frame::plain_init_of(cls.get());
    if (init == nullptr && PyErr_Occurred()) {
        return false;
    }
    const bool generated = init != nullptr;
    const bool a_type = Py_IS_TYPE(cls.get(), &PyType_Type);
    cache.cls.reset(a_type ? cls : Ref());
    cache.init.reset(generated ? Ref::borrow(init) : Ref());
    cache.init_code.reset(generated ? Ref::borrow(PyFunction_GET_CODE(init)) : Ref());
    cache.from_dict.reset(from_dict);
    cache.function.reset(function);
    return true;
}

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
    .doc = declared::kModuleDoc,
};

}  // namespace

PyMODINIT_FUNC PyInit__models() { return frame::define_module(kIdentity, models_body); }
