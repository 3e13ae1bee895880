// Module-level names looked up at each use, without a dict lookup while the
// module namespace stays as it was.
//
// A dict watcher tells of every change to a watched dict (a store, a
// deletion, a clear, its end) before the change is made. The package uses
// one watcher for its three modules, as an interpreter has only a few: the
// first module to ask registers it in the interpreter that holds the
// package, and every module's namespace is watched through it. Each change
// to any of them forgets what every module remembered. Where no watcher can
// be had, nothing is remembered and every lookup reads the namespace.
#pragma once

#include "ref.h"

#include <Python.h>

#include <cstdint>

namespace frame {

// Watches this module's namespace from now on (called once the module body
// has run). Never fails: a watcher that cannot be had leaves the lookups
// unremembered.
void watch_module_globals();

// The value found under `name` (interned) in the module namespace since its
// last change, borrowed; nullptr when none is remembered.
PyObject* remembered_global(PyObject* name);

// Remembers `value` as the namespace's entry under `name`, found just now.
void remember_global(PyObject* name, PyObject* value);

// Stops remembering (the interpreter holding the module ends, or the
// import that would have kept it failed).
void forget_remembered_globals() noexcept;

// Looks `name` up in the module namespace, then in builtins, at the moment
// of use: replacing a module attribute affects later calls. NameError when
// neither has it. While the namespace is watched, an interned name found
// in it is remembered until the namespace changes.
Ref lookup_global(PyObject* name);

// Moves on with every change to a watched module namespace; 0 while this
// module's namespace is not watched, when nothing may be remembered.
std::uint64_t globals_generation();

// A module-level name that one call uses many times (the analytics walk
// uses three once per period): looked up as lookup_global does, and held
// for the call while the module namespace stays as it was, so that a use
// costs a compare. A rebinding is seen at the next use, as with
// lookup_global.
class HeldGlobal {
public:
    explicit HeldGlobal(PyObject* name) noexcept : name_(name) {}

    // The value under the name now, borrowed until the next get(); nullptr
    // with an exception set (NameError) when there is none.
    PyObject* get() {
        const std::uint64_t now = globals_generation();
        if (now == 0 || now != generation_ || !value_) {
            value_ = lookup_global(name_);
            generation_ = now;
        }
        return value_.get();
    }

private:
    PyObject* name_;  // interned, one of the module's names
    Ref value_;
    std::uint64_t generation_ = 0;
};

}  // namespace frame
