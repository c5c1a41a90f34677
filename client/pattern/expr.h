// The pattern engine: fixed regular expressions, read natively where that is
// exact and by the interpreter's regular-expression engine everywhere else.
//
// In ASCII text "\d" and "[0-9]" are the same ten characters, so each fixed
// expression can be read there by a short scan that returns the very match
// the engine finds (leftmost start, greedy counts, with the engine's
// backtracking worked out by hand per expression). Any other text (one with
// characters beyond ASCII, a subclass of str, or no text at all) goes to the
// compiled expression, so digits of other scripts, the engine's type errors
// and its messages stay the interpreter's own.
//
// Everything here needs the GIL.
#pragma once

#include "interop/interop.h"
#include "interop/values.h"

#include <cstring>
#include <string>

namespace pattern {

// ---------------------------------------------------------------------------
// Keys and matches

// Code-point offsets [b, e) into a key.
struct Span {
    Py_ssize_t b = 0;
    Py_ssize_t e = 0;
    Py_ssize_t size() const { return e - b; }
};

// A match: its own span and up to three groups.
struct Match {
    Span all;
    Span g[3];
};

// One key as the readers see it. `ascii` is set for an exact str of ASCII
// characters, which the native scans read through `s`.
struct Key {
    explicit Key(PyObject* o);
    PyObject* obj;
    bool ascii = false;
    const unsigned char* s = nullptr;
    Py_ssize_t n = 0;
    int kind = 0;
    const void* data = nullptr;
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    // int() of the digits of a span (any script's decimal digits)
    long number(Span sp) const {
        if (!ascii) return number_of_any_digits(sp);
        long v = 0;
        for (Py_ssize_t i = sp.b; i < sp.e; ++i) v = v * 10 + (s[i] - '0');
        return v;
    }
    long number_of_any_digits(Span sp) const;
};

inline bool digit(const unsigned char* s, Py_ssize_t n, Py_ssize_t i) {
    return i < n && s[i] >= '0' && s[i] <= '9';
}

// ---------------------------------------------------------------------------
// Expressions that are searched (or matched at the start)

// Reads an ASCII key from `pos` on: true with the match filled in when the
// expression is found.
using Scan = bool (*)(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m);

struct Expr {
    const char* pattern;  // the expression in the interpreter's syntax
    Scan scan;            // the same reading for ASCII keys
    bool at_start;        // re.match rather than re.search
    int groups;
    PyObject* compiled;   // compiled on first use, kept for the process
};

// Finds `e` in the key from `pos` on. Raises the engine's own errors (a key
// that is no text).
bool find(Expr& e, const Key& k, Match& m, Py_ssize_t pos = 0);

// ---------------------------------------------------------------------------
// Expressions that are substituted (re.sub of every occurrence)

// Collects an ASCII text: in place up to the length of any time text, on
// the heap beyond.
class AsciiOut {
public:
    void append(const unsigned char* s, Py_ssize_t n) {
        size_t len = static_cast<size_t>(n);
        if (!spilled_ && n_ + len <= sizeof small_) {
            std::memcpy(small_ + n_, s, len);
            n_ += len;
            return;
        }
        spill(s, len);
    }
    void put(char c) { append(reinterpret_cast<const unsigned char*>(&c), 1); }
    // Returns a new reference.
    interop::Ref finish() const;

private:
    void spill(const unsigned char* s, size_t n);
    char small_[48];
    size_t n_ = 0;
    bool spilled_ = false;
    std::string heap_;
};

// At position i of an ASCII key: the end of the occurrence, or -1.
using At = Py_ssize_t (*)(const unsigned char* s, Py_ssize_t n, Py_ssize_t i);
// Appends the replacement of the occurrence [i, e).
using Emit = void (*)(const unsigned char* s, Py_ssize_t i, Py_ssize_t e, AsciiOut& out);

struct Rewrite {
    const char* pattern;
    const char* repl;  // replacement in the interpreter's syntax
    At at;
    Emit emit;
    PyObject* compiled;
    PyObject* repl_text;
};

// The key with every occurrence replaced, as re.sub gives it. Returns a new
// reference.
interop::Ref substitute(Rewrite& r, PyObject* key);

}  // namespace pattern
