#include "module.h"

#include "constants.h"
#include "function.h"
#include "objects.h"
#include "remembered_globals.h"
#include "traceback.h"
#include "type_versions.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace frame {

namespace {

FrameState& state = the_frame_state;

bool copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
    Ref value;
    const int found = get_optional_attr(spec, from, &value);
    if (found <= 0) {
        return found == 0;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyObject_SetAttrString(module, to, value.get()) == 0;
}

// The claims. The first interpreter to import a module of the package holds
// the whole package: a module asked for by any other interpreter is refused
// with ImportError, before it claims anything, even when it is the first of
// the package there. Each of the three shared libraries keeps its own state,
// so the package's holder is recorded where all three see it: under
// "<package>.__holder__" in the main interpreter's dict, as the holder's id.
// Only interpreters that share the main interpreter's lock get this far (the
// import machinery refuses the modules in one with a lock of its own), so
// that dict is read and written under the lock it belongs to.
//
// Each module's own claim is a mark in the holder's dict: a capsule whose
// destructor runs when that interpreter ends (Py_EndInterpreter) and gives
// the claim up, so that another interpreter may then import the package
// anew. A refused or failed import gives up what it claimed at once.
constexpr const char kClaimName[] = "veltrane frame claim";
// Set as a mark's context when the claim is given up before the mark goes.
char given_up_context;

void give_up_claim();

bool is_claim_mark(PyObject* value) { return PyCapsule_IsValid(value, kClaimName) != 0; }

// "veltrane.__holder__" for "veltrane._client".
Ref holder_key() { return package_key("__holder__"); }

// The main interpreter's dict, where the package's holder is recorded.
PyObject* main_interpreter_dict() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (dict == nullptr && !PyErr_Occurred()) {
        PyErr_NoMemory();
    }
    return dict;
}

// The id recorded as the package's holder under `key` of `main_dict`: 1
// with `*id` set, 0 when none is recorded, -1 on error.
int recorded_holder(PyObject* main_dict, PyObject* key, long long* id) {
    PyObject* holder = PyDict_GetItemWithError(main_dict, key);
    if (holder == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    *id = PyLong_AsLongLong(holder);
    return *id == -1 && PyErr_Occurred() ? -1 : 1;
}

// Removes the record of the package's holder when it names interpreter `id`.
bool forget_holder(int64_t id) {
    PyObject* main_dict = main_interpreter_dict();
    Ref key = holder_key();
    if (main_dict == nullptr || !key) {
        return false;
    }
    long long recorded = 0;
    const int found = recorded_holder(main_dict, key.get(), &recorded);
    if (found <= 0) {
        return found == 0;
    }
    return recorded != id || PyDict_DelItem(main_dict, key.get()) == 0;
}

// The running interpreter ends and its dict goes, with the module's mark.
// What the module made belongs to that interpreter and goes with it: it is
// dropped, never released, as the interpreter's objects are being freed.
void give_up_claim_at_end(PyObject* mark) {
    // The main interpreter ending is the runtime ending: one started again
    // keeps being refused, as a module of the old one cannot be made anew.
    if (PyCapsule_GetContext(mark) == &given_up_context ||
        state.holder == PyInterpreterState_GetID(PyInterpreterState_Main())) {
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    state.module = nullptr;
    state.state_block = nullptr;
    drop_constants();
    drop_interned_strings();
    forget_type_facts();
    forget_remembered_globals();
    state.claimed = false;
    if (!forget_holder(state.holder)) {
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_SetRaisedException(error);
}

void refuse_interpreter() {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
}

// True when the running interpreter holds the package, or may now take it;
// false with ImportError for any other.
bool in_own_interpreter() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    PyObject* interpreter_dict = PyInterpreterState_GetDict(interpreter);
    if (interpreter_dict == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    Ref name = Ref::steal(PyUnicode_FromString(state.identity->dotted_name));
    if (!name) {
        return false;
    }
    PyObject* found = PyDict_GetItemWithError(interpreter_dict, name.get());
    if (found != nullptr) {
        return true;
    }
    if (PyErr_Occurred()) {
        return false;
    }
    const int64_t id = PyInterpreterState_GetID(interpreter);
    PyObject* main_dict = main_interpreter_dict();
    Ref key = holder_key();
    if (id < 0 || main_dict == nullptr || !key) {
        return false;
    }
    long long recorded = 0;
    const int held = recorded_holder(main_dict, key.get(), &recorded);
    if (held < 0) {
        return false;
    }
    if (held && recorded != id) {
        refuse_interpreter();
        return false;
    }
    if (state.claimed) {
        refuse_interpreter();
        return false;
    }
    Ref mark = Ref::steal(PyCapsule_New(&state, kClaimName, give_up_claim_at_end));
    if (!mark || PyDict_SetItem(interpreter_dict, name.get(), mark.get()) != 0) {
        return false;
    }
    state.claimed = true;
    state.holder = id;
    if (held) {
        return true;
    }
    Ref record = Ref::steal(PyLong_FromLongLong(id));
    if (record && PyDict_SetItem(main_dict, key.get(), record.get()) == 0) {
        return true;
    }
    give_up_claim();
    return false;
}

// True when the running interpreter still holds another module of the
// package: its dict has another claim mark.
bool holds_another_module(PyObject* interpreter_dict, PyObject* own_name) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(interpreter_dict, &position, &key, &value)) {
        if (is_claim_mark(value) && PyUnicode_Check(key) && PyUnicode_Compare(key, own_name) != 0) {
            return true;
        }
    }
    return false;
}

// Undoes in_own_interpreter when the module was not made: an import that
// fails leaves no claim, so that another interpreter may import the module
// later. What the failed initialisation made belongs to the running
// interpreter and goes with the claim. The error in flight is kept.
void give_up_claim() {
    if (state.module != nullptr || !state.claimed) {
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    Ref name = Ref::steal(PyUnicode_FromString(state.identity->dotted_name));
    PyObject* mark =
        interpreter_dict != nullptr && name ? PyDict_GetItemWithError(interpreter_dict, name.get()) : nullptr;
    if (mark != nullptr && is_claim_mark(mark) && PyCapsule_SetContext(mark, &given_up_context) == 0 &&
        PyDict_DelItem(interpreter_dict, name.get()) == 0) {
        forget_constants();
        forget_interned_strings();
        forget_type_facts();
        forget_remembered_globals();
        state.claimed = false;
        if (!holds_another_module(interpreter_dict, name.get()) && !forget_holder(state.holder)) {
            PyErr_Clear();
        }
    } else {
        // With its mark left, the interpreter still holds the module: the
        // claim stays too, so that no second interpreter gets it.
        PyErr_Clear();
    }
    PyErr_SetRaisedException(error);
}

Ref new_module(PyObject* spec) {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return Ref();
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return Ref();
    }
    if (!copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attribute(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true)) {
        return Ref();
    }
    return module;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (!in_own_interpreter()) {
        return nullptr;
    }
    if (state.module != nullptr) {
        return Py_NewRef(state.module);
    }
    Ref module = new_module(spec);
    if (!module) {
        give_up_claim();
    }
    return module.release();
}

// The interpreter gives a module a state block when it creates the module
// from the definition (one of size zero here, m_size being 0) and frees it
// with the module, which lives on. An import that gets the recorded module
// back from the create step may give it a new block; the block it held
// before then belongs to no one, and is freed here.
void adopt_state_block(PyObject* module) {
    void* block = PyModule_GetState(module);
    if (block != state.state_block) {
        PyMem_Free(state.state_block);
        state.state_block = block;
    }
}

bool warn_on_version_mismatch() {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return true;
    }
    char text[200];
    std::snprintf(text, sizeof text, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, state.identity->dotted_name, "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

bool register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref name = Ref::steal(PyUnicode_FromString(state.identity->dotted_name));
    if (!name) {
        return false;
    }
    const int present = PyDict_Contains(modules, name.get());
    if (present < 0) {
        return false;
    }
    return present == 1 || PyDict_SetItem(modules, name.get(), module) == 0;
}

// Steps after the module reference is recorded; false with an exception set.
bool initialise(PyObject* module, bool* constants_made) {
    PyObject* globals = PyModule_GetDict(module);
    if (globals == nullptr) {
        return false;
    }
    state.globals.reset(Ref::borrow(globals));
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) {
        return false;
    }
    state.builtins.reset(builtins);
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins.get()) != 0) {
        return false;
    }
    if (!warn_on_version_mismatch()) {
        return false;
    }
    if (!make_interned_strings()) {
        return false;
    }
    *constants_made = true;
    if (!register_in_sys_modules(module)) {
        return false;
    }
    Module body_module(module, globals);
    if (!state.body(body_module)) {
        return false;
    }
    Ref test = new_dict();
    if (!test || PyObject_SetAttrString(module, "__test__", test.get()) != 0) {
        return false;
    }
    watch_module_globals();
    return true;
}

int exec_module(PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) {
            adopt_state_block(module);
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     state.identity->short_name);
        return -1;
    }
    state.module = Py_NewRef(module);
    bool constants_made = false;
    if (initialise(module, &constants_made)) {
        state.state_block = PyModule_GetState(module);
        return 0;
    }
    Py_CLEAR(state.module);
    if (constants_made) {
        char name[128];
        std::snprintf(name, sizeof name, "init %s", state.identity->dotted_name);
        add_traceback_entry(name);
    }
    give_up_claim();
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, from the identity
    nullptr,  // m_doc
    0,        // no per-module state: the module is one per process
    nullptr,  // no module-level function table
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* define_module(const ModuleIdentity& identity, ModuleBody body) {
    state.identity = &identity;
    state.body = body;
    definition.m_name = identity.short_name;
    definition.m_doc = identity.doc;
    return PyModuleDef_Init(&definition);
}

bool Module::bind(const char* name, PyObject* value) { return PyDict_SetItemString(globals_, name, value) == 0; }

bool Module::bind(PyObject* name, PyObject* value) { return PyDict_SetItem(globals_, name, value) == 0; }

bool Module::import_module(const char* name) { return import_from(name, 0, {}); }

bool Module::import_names(const char* name, std::initializer_list<const char*> names) {
    return import_from(name, 0, names);
}

bool Module::import_sibling(const char* short_name, std::initializer_list<const char*> names) {
    return import_from(short_name, 1, names);
}

namespace {

Ref full_module_name(const char* name, int level) {
    if (level == 0) {
        return Ref::steal(PyUnicode_FromString(name));
    }
    // Siblings live in the package of the module being defined.
    const char* dotted = state.identity->dotted_name;
    const char* last_dot = std::strrchr(dotted, '.');
    const Py_ssize_t package_length = last_dot == nullptr ? 0 : last_dot - dotted;
    return Ref::steal(PyUnicode_FromFormat("%.*s.%s", static_cast<int>(package_length), dotted, name));
}

// The loaded module `full_name` if it is in sys.modules and has every name:
// 1 with `*module` set, 0 when it is not loaded or lacks a name, -1 with an
// exception set. A None entry blocks the module: left to the import, which
// raises.
int loaded_with_names(PyObject* full_name, std::initializer_list<const char*> names, Ref* module) {
    Ref found = Ref::steal(PyImport_GetModule(full_name));
    if (!found) {
        return PyErr_Occurred() ? -1 : 0;
    }
    if (found.get() == Py_None) {
        return 0;
    }
    for (const char* attribute : names) {
        Ref value;
        const int has = get_optional_attr(found.get(), attribute, &value);
        if (has <= 0) {
            return has;
        }
    }
    *module = std::move(found);
    return 1;
}

// The submodule `attribute` of `module`, from sys.modules: 1 with `*value`
// set, 0 when there is none, -1 with an exception set.
int submodule(PyObject* module, const char* attribute, Ref* value) {
    Ref module_name;
    const int named = get_optional_attr(module, "__name__", &module_name);
    if (named <= 0) {
        return named;
    }
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%S.%s", module_name.get(), attribute));
    if (!full_name) {
        return -1;
    }
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get());
    if (found == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    *value = Ref::borrow(found);
    return 1;
}

// `attribute` of an imported module, or the submodule of that name; fails
// with ImportError when there is neither.
Ref name_from(PyObject* module, const char* attribute) {
    Ref value;
    int found = get_optional_attr(module, attribute, &value);
    if (found == 0) {
        // As an import statement falls back on it: any failure here is the
        // name's ImportError.
        found = submodule(module, attribute, &value);
        if (found < 0) {
            PyErr_Clear();
            found = 0;
        }
    }
    if (found != 0) {
        return value;
    }
    Ref text = Ref::steal(PyUnicode_FromString(attribute));
    if (text) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", text.get());
    }
    return Ref();
}

}  // namespace

bool Module::import_from(const char* name, int level, std::initializer_list<const char*> names) {
    Ref full_name = full_module_name(name, level);
    if (!full_name) {
        return false;
    }
    Ref module;
    const int loaded = loaded_with_names(full_name.get(), names, &module);
    if (loaded < 0) {
        return false;
    }
    if (loaded == 0) {
        Ref short_name = Ref::steal(PyUnicode_FromString(name));
        Ref from_list = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        Ref locals = new_dict();
        if (!short_name || !from_list || !locals) {
            return false;
        }
        Py_ssize_t i = 0;
        for (const char* attribute : names) {
            PyObject* text = PyUnicode_InternFromString(attribute);
            if (text == nullptr) {
                return false;
            }
            PyTuple_SET_ITEM(from_list.get(), i++, text);
        }
        module = Ref::steal(
            PyImport_ImportModuleLevelObject(short_name.get(), globals_, locals.get(), from_list.get(), level));
        if (!module) {
            return false;
        }
    }
    if (names.size() == 0) {
        return bind(name, module.get());
    }
    for (const char* attribute : names) {
        Ref value = name_from(module.get(), attribute);
        if (!value || !bind(attribute, value.get())) {
            return false;
        }
    }
    return true;
}

bool Module::define_function(const FunctionSpec& spec) {
    Ref function = make_function(spec);
    return function && bind(spec.name, function.get());
}

}  // namespace frame
