// Texts written in place, for the few that the modules compose on hot
// paths, where the general formatting calls (PyUnicode_FromFormat, Join)
// cost more than the work itself: the error text "[404] ..." and the period
// identifier "TR-2024-Q2".
//
// A str made by PyUnicode_New holds whatever memory held before until each
// character is written; debug builds check that the writer wrote every
// character exactly once, in order, before the text is handed out.
#pragma once

#include "ref.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace frame {

class TextWriter {
public:
    // Makes room for `length` characters, none above `widest`; false with
    // MemoryError set.
    bool start(Py_ssize_t length, Py_UCS4 widest) {
        text_ = Ref::steal(PyUnicode_New(length, widest));
        if (!text_) {
            return false;
        }
        kind_ = PyUnicode_KIND(text_.get());
        data_ = PyUnicode_DATA(text_.get());
        length_ = length;
        position_ = 0;
        return true;
    }

    // ASCII characters, as they are.
    void put_ascii(const char* characters, Py_ssize_t count) {
        assert(count >= 0 && position_ + count <= length_);
        if (kind_ == PyUnicode_1BYTE_KIND) {
            std::memcpy(static_cast<Py_UCS1*>(data_) + position_, characters, static_cast<size_t>(count));
        } else {
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyUnicode_WRITE(kind_, data_, position_ + i, static_cast<Py_UCS1>(characters[i]));
            }
        }
        position_ += count;
    }

    void put_ascii(char character) { put_ascii(&character, 1); }

    // An ASCII str, with the letters a to z upper-cased (which is what the
    // full Unicode upper-casing does to ASCII text).
    void put_ascii_upper(PyObject* ascii) {
        assert(PyUnicode_IS_ASCII(ascii) && kind_ == PyUnicode_1BYTE_KIND);
        const Py_ssize_t count = PyUnicode_GET_LENGTH(ascii);
        assert(position_ + count <= length_);
        const Py_UCS1* letters = PyUnicode_1BYTE_DATA(ascii);
        Py_UCS1* out = static_cast<Py_UCS1*>(data_) + position_;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const Py_UCS1 letter = letters[i];
            out[i] = letter >= 'a' && letter <= 'z' ? static_cast<Py_UCS1>(letter - 'a' + 'A') : letter;
        }
        position_ += count;
    }

    // A whole str; false with an exception set.
    bool put_text(PyObject* text) {
        const Py_ssize_t count = PyUnicode_GET_LENGTH(text);
        assert(position_ + count <= length_);
        if (kind_ == PyUnicode_1BYTE_KIND && PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
            std::memcpy(static_cast<Py_UCS1*>(data_) + position_, PyUnicode_1BYTE_DATA(text),
                        static_cast<size_t>(count));
        } else if (PyUnicode_CopyCharacters(text_.get(), position_, text, 0, count) < 0) {
            return false;
        }
        position_ += count;
        return true;
    }

    // The text, every character of it written.
    Ref finish() {
        assert(position_ == length_);
        return std::move(text_);
    }

private:
    Ref text_;
    int kind_ = 0;
    void* data_ = nullptr;
    Py_ssize_t length_ = 0;
    Py_ssize_t position_ = 0;
};

}  // namespace frame
