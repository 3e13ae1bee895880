// Facts learnt about types, kept while the type's version stays the same.
//
// The fast paths of records and errors depend on what a class holds (its
// own __init__, where super().__init__ leads, whether an attribute store is
// a store into the instance dict). Looking that up on every call would cost
// what the fast paths save, so each fact is learnt once per version of the type.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace frame {

// The version tag of `type`, given one if it has none yet; 0 when none can
// be given. The interpreter replaces a type's tag whenever an attribute of
// the type or of one of its bases changes (and its bases with it), and never
// gives one tag to two types, so facts learnt about a type's attributes hold
// while its tag stays the same.
unsigned int type_version(PyTypeObject* type);

// What every PerTypeVersion shares: each one, declared at namespace scope,
// enlists itself, so that an initialisation that does not keep the module
// can drop what was learnt about its interpreter's types (forget_type_facts).
class LearntFacts {
public:
    LearntFacts() noexcept;
    LearntFacts(const LearntFacts&) = delete;
    LearntFacts& operator=(const LearntFacts&) = delete;

protected:
    ~LearntFacts() = default;

private:
    friend void forget_type_facts() noexcept;
    virtual void forget() noexcept = 0;
    LearntFacts* next_enlisted_;
};

// Forgets the facts of every PerTypeVersion of this module.
void forget_type_facts() noexcept;

// Facts learnt about types, remembered per type version for the last few
// (type version, context) pairs seen: `learn(type, context, &facts)` fills
// in the facts of a pair not remembered (false with an exception set on
// failure). `context` is any further key the facts depend on, or nullptr.
template <typename Facts, size_t Size = 8>
class PerTypeVersion final : public LearntFacts {
public:
    using Learn = bool (*)(PyTypeObject*, PyObject*, Facts*);

    // The facts of `type` as it is now, into `facts`; false with an
    // exception set when learning them failed. Learnt into a copy of their
    // own: learning may run code that asks for other facts meanwhile.
    bool get(PyTypeObject* type, PyObject* context, Learn learn, Facts* facts) {
        const unsigned int version = type->tp_version_tag;
        if (version != 0) {
            for (const Entry& entry : entries_) {
                if (entry.version == version && entry.type == type && entry.context == context) {
                    *facts = entry.facts;
                    return true;
                }
            }
        }
        const unsigned int before = type_version(type);
        *facts = Facts{};
        if (!learn(type, context, facts)) {
            return false;
        }
        // Learning may run code (a key's __eq__ in a class dict) that changes
        // the type: what it found is then not remembered.
        if (before != 0 && type->tp_version_tag == before) {
            entries_[next_] = Entry{before, type, context, *facts};
            next_ = (next_ + 1) % Size;
        }
        return true;
    }

private:
    void forget() noexcept override {
        entries_ = {};
        next_ = 0;
    }

    struct Entry {
        unsigned int version = 0;      // 0: nothing remembered
        PyTypeObject* type = nullptr;  // borrowed: only compared
        PyObject* context = nullptr;   // likewise
        Facts facts{};
    };
    std::array<Entry, Size> entries_{};
    size_t next_ = 0;
};

}  // namespace frame
