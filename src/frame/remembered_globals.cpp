#include "remembered_globals.h"

#include "frame_state.h"
#include "ref.h"

#include <cstdint>
#include <iterator>

namespace frame {

namespace {

// This module's share of the package's watcher: every change to a watched
// namespace moves `generation` on, which forgets all that was remembered.
struct ModuleShare {
    std::uint64_t generation = 1;
    bool watched = false;
};

// One remembered entry: valid while the share's generation is the one it was
// remembered in. Both borrowed: the name is one of the module's interned
// names, and the namespace holds the value until it changes.
struct Remembered {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    std::uint64_t generation = 0;
};

// The package's watcher, kept in a capsule in the dict of the interpreter
// that holds the package, where each of its modules finds it, and freed
// when that interpreter ends. Room for more modules than the package has.
struct PackageWatcher {
    int id;
    int count;
    ModuleShare* shares[8];
};

constexpr const char kCapsuleName[] = "veltrane globals watcher";

// What this module remembers, in one place: its share of the watcher, the
// entries (a handful of names per module, two places for each), and the
// watcher that it registered itself, for the callback, which is given no
// context.
struct RememberedState {
    ModuleShare share;
    Remembered entries[64];
    PackageWatcher* registered = nullptr;
};

RememberedState remembered;

// The two places of `name`, found by a hash of its address (names made one
// after the other lie at regular distances).
Remembered* places_of(PyObject* name) {
    const std::uint64_t mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) * 0x9E3779B97F4A7C15u;
    return &remembered.entries[(mixed >> 58) & ~std::uint64_t{1}];
}

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    if (remembered.registered != nullptr) {
        for (int i = 0; i < remembered.registered->count; ++i) {
            ++remembered.registered->shares[i]->generation;
        }
    }
    return 0;
}

void end_watcher(PyObject* capsule) {
    auto* watcher = static_cast<PackageWatcher*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    PyObject* error = PyErr_GetRaisedException();
    if (watcher != nullptr) {
        if (PyDict_ClearWatcher(watcher->id) != 0) {
            PyErr_Clear();  // the interpreter dropped its watchers already
        }
        for (int i = 0; i < watcher->count; ++i) {
            watcher->shares[i]->watched = false;
            ++watcher->shares[i]->generation;
        }
        if (remembered.registered == watcher) {
            remembered.registered = nullptr;
        }
        PyMem_RawFree(watcher);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

// A new watcher, stored under `key` of the interpreter's dict `dict`; nullptr with an exception set.
PackageWatcher* new_watcher(PyObject* dict, PyObject* key) {
    auto* watcher = static_cast<PackageWatcher*>(PyMem_RawCalloc(1, sizeof(PackageWatcher)));
    if (watcher == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    watcher->id = PyDict_AddWatcher(on_change);
    if (watcher->id < 0) {
        PyMem_RawFree(watcher);
        return nullptr;
    }
    remembered.registered = watcher;
    Ref capsule = Ref::steal(PyCapsule_New(watcher, kCapsuleName, end_watcher));
    if (!capsule) {
        PyObject* error = PyErr_GetRaisedException();
        PyDict_ClearWatcher(watcher->id);
        remembered.registered = nullptr;
        PyMem_RawFree(watcher);
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    // Not stored, the capsule goes at once, and the watcher with it.
    return PyDict_SetItem(dict, key, capsule.get()) == 0 ? watcher : nullptr;
}

// The package's watcher in the running interpreter, made if it has none;
// nullptr with an exception set when none can be had.
PackageWatcher* package_watcher() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    Ref key = package_key("__globals_watcher__");
    if (dict == nullptr || !key) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return nullptr;
    }
    PyObject* found = PyDict_GetItemWithError(dict, key.get());
    if (found != nullptr) {
        return static_cast<PackageWatcher*>(PyCapsule_GetPointer(found, kCapsuleName));
    }
    return PyErr_Occurred() ? nullptr : new_watcher(dict, key.get());
}

}  // namespace

void watch_module_globals() {
    PackageWatcher* watcher = package_watcher();
    if (watcher == nullptr) {
        PyErr_Clear();
        return;
    }
    bool enlisted = false;
    for (int i = 0; i < watcher->count; ++i) {
        enlisted = enlisted || watcher->shares[i] == &remembered.share;
    }
    if (!enlisted) {
        if (watcher->count == static_cast<int>(std::size(watcher->shares))) {
            return;
        }
        watcher->shares[watcher->count++] = &remembered.share;
    }
    if (PyDict_Watch(watcher->id, module_globals()) != 0) {
        PyErr_Clear();
        return;
    }
    ++remembered.share.generation;
    remembered.share.watched = true;
}

PyObject* remembered_global(PyObject* name) {
    const Remembered* places = places_of(name);
    for (int i = 0; i < 2; ++i) {
        if (places[i].name == name && places[i].generation == remembered.share.generation && remembered.share.watched) {
            return places[i].value;
        }
    }
    return nullptr;
}

std::uint64_t globals_generation() { return remembered.share.watched ? remembered.share.generation : 0; }

void remember_global(PyObject* name, PyObject* value) {
    // Only the module's own interned names, which live as long as it does:
    // the address of a name made for one lookup could be another's next.
    if (!remembered.share.watched || !PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name)) {
        return;
    }
    Remembered* places = places_of(name);
    Remembered& place =
        places[0].generation == remembered.share.generation && places[0].name != name ? places[1] : places[0];
    place = Remembered{name, value, remembered.share.generation};
}

void forget_remembered_globals() noexcept {
    remembered.share.watched = false;
    ++remembered.share.generation;
}

Ref lookup_global(PyObject* name) {
    if (PyObject* known = remembered_global(name)) {
        return Ref::borrow(known);
    }
    PyObject* value = PyDict_GetItemWithError(module_globals(), name);
    if (value != nullptr) {
        remember_global(name, value);
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    Ref builtin = Ref::steal(PyObject_GetAttr(frame_state().builtins.get(), name));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

}  // namespace frame
