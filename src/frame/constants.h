// Texts of a module: interned strings that it makes once, at its
// initialisation, and keeps for the life of the process; and names fixed at
// compile time, from which qualified names are joined.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace frame {

// A name known at compile time, usable as a template argument:
//     constexpr frame::Name kClient = "VeltraneClient";
template <size_t N>
struct Name {
    char text[N];
    consteval Name(const char (&from)[N]) {
        for (size_t i = 0; i < N; ++i) {
            text[i] = from[i];
        }
    }
};

// The parts one after the other, as one NUL-terminated text made at compile
// time: kJoined<kClient, ".", "health">.data() is "VeltraneClient.health".
template <Name... Parts>
inline constexpr auto kJoined = [] {
    std::array<char, (sizeof(Parts.text) + ... + 1) - sizeof...(Parts)> joined{};
    size_t at = 0;
    auto append = [&](const auto& part) {
        for (size_t i = 0; i + 1 < sizeof(part.text); ++i) {
            joined[at++] = part.text[i];
        }
    };
    (append(Parts), ...);
    return joined;
}();

// Declared at namespace scope in a module's source file:
//     const InternedString kGrowth("growth");
// Each instance enlists itself when the shared library is loaded;
// make_interned_strings() creates the objects during the exec step.
class InternedString {
public:
    explicit InternedString(const char* text) noexcept;
    InternedString(const InternedString&) = delete;
    InternedString& operator=(const InternedString&) = delete;

    PyObject* get() const noexcept { return object_; }
    const char* text() const noexcept { return text_; }

private:
    friend bool make_interned_strings();
    friend void forget_interned_strings() noexcept;
    friend void drop_interned_strings() noexcept;
    const char* text_;
    // Made after construction, at the exec step, of objects that the modules
    // declare const: mutable, so that writing it is defined.
    mutable PyObject* object_ = nullptr;
    const InternedString* next_;
};

// Creates every enlisted string not made yet; false with an exception set on failure.
bool make_interned_strings();

// Releases every enlisted string, to be made again by make_interned_strings.
void forget_interned_strings() noexcept;
// The same without releasing them (see drop_constants).
void drop_interned_strings() noexcept;

}  // namespace frame
