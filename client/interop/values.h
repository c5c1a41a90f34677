// Built-in values read in place: conversions that throw, ASCII texts, typed
// views of tuples, lists and dicts, iteration, values kept for the life of
// the process, and the tests of a pending error that go with them. The part
// of the interpreter layer that reads what the C API hands back, so that no
// file outside client/interop tests for a pending error or indexes a
// container by hand. All of it needs the GIL; failures throw interop::Error
// with the interpreter's own exception set, as in interop.h.
#pragma once

#include <cassert>
#include <optional>
#include <string_view>
#include <utility>

#include "interop/interop.h"

namespace interop {

// ---------------------------------------------------------------------------
// Errors met on the way

// Whether the pending error is of `type` (an exception type or a tuple of
// them, as `except` takes): for a handler that passes on what it does not
// handle. Precondition: an error is pending.
bool error_is(PyObject* type);

// Runs f() for a loop that must outlive failures: an Exception it raises is
// logged as log_and_clear(where) logs it, and the caller goes on. Returns
// whether f() completed. What is no Exception (SystemExit, KeyboardInterrupt)
// keeps unwinding, and a forced unwind passes untouched (only Error is
// caught).
template <class F>
bool log_and_go_on(const char* where, F&& f) {
    try {
        f();
        return true;
    } catch (Error&) {
        log_and_clear(where);
        return false;
    }
}

// ---------------------------------------------------------------------------
// Conversions

// float(o) as a C double, as PyFloat_AsDouble reads it (__float__, then
// __index__); raises what it raises.
double as_double(PyObject* o);
// An int as a Py_ssize_t; TypeError for no int, OverflowError beyond the range.
Py_ssize_t as_ssize(PyObject* o);
// An int as a C long long; TypeError for no int, OverflowError beyond the range.
long long as_long_long(PyObject* o);
// operator.index(o) as a Py_ssize_t, clipped to the range instead of
// overflowing; TypeError for what has no __index__.
Py_ssize_t as_ssize_clipped(PyObject* o);
// An int as a C long; nothing when it lies beyond a long's range. TypeError
// for no int.
std::optional<long> as_long_if_fits(PyObject* o);
// The contents of a bytes object, borrowed for as long as it lives;
// TypeError for anything else.
std::string_view as_bytes(PyObject* o);

// ---------------------------------------------------------------------------
// ASCII texts

// A new str of the ASCII bytes `text` (asserted).
Ref ascii(std::string_view text);
// A new str of `n` characters, all ASCII, that the caller writes through
// `data` (n bytes) before the text is used anywhere; the text is its only
// reference until then.
Ref ascii(Py_ssize_t n, char*& data);

// ---------------------------------------------------------------------------
// Typed views

// Views of a borrowed tuple, list or dict of exactly that type, read in
// place: the type is checked once, when the view is made (TypeError
// "expected <type>, got <type>"), and no access after that goes through the
// abstract protocol. A view owns nothing: the container outlives it, and an
// item it hands out is borrowed from the container, so code that may change
// the container (any call into the interpreter) holds a Ref to the item
// first. fits(o) tells whether o is of exactly the view's type, for code
// that reads other objects another way.
//   interop::TupleView entry(o);     entry.size(), entry[0]
//   for (PyObject* item : interop::ListView(list)) ...
//   for (auto [key, value] : interop::DictView(dict)) ...

// Raises TypeError "expected <type>, got <type>" unless `fits`.
void check_view(PyObject* o, bool fits, PyTypeObject* type);

// The two sequences a view reads: the exact type, and an item in place.
struct TupleKind {
    static PyTypeObject* type() { return &PyTuple_Type; }
    static PyObject* item(PyObject* o, Py_ssize_t i) { return PyTuple_GET_ITEM(o, i); }
};
struct ListKind {
    static PyTypeObject* type() { return &PyList_Type; }
    static PyObject* item(PyObject* o, Py_ssize_t i) { return PyList_GET_ITEM(o, i); }
};

// A tuple or list view. Its walk reads the size at each step, so a list
// that shrinks meanwhile ends the walk, never overruns it.
template <class Kind>
class SequenceView {
public:
    explicit SequenceView(PyObject* o) : o_(o) { check_view(o, fits(o), Kind::type()); }
    static bool fits(PyObject* o) { return Py_IS_TYPE(o, Kind::type()); }
    Py_ssize_t size() const { return Py_SIZE(o_); }
    // precondition: 0 <= i < size()
    PyObject* operator[](Py_ssize_t i) const {
        assert(i >= 0 && i < size());
        return Kind::item(o_, i);
    }

    class Walk {
    public:
        struct End {};
        Walk(const SequenceView& v, Py_ssize_t i) : v_(&v), i_(i) {}
        PyObject* operator*() const { return (*v_)[i_]; }
        Walk& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(End) const { return i_ < v_->size(); }

    private:
        const SequenceView* v_;
        Py_ssize_t i_;
    };
    Walk begin() const { return {*this, 0}; }
    typename Walk::End end() const { return {}; }

private:
    PyObject* o_;
};
using TupleView = SequenceView<TupleKind>;
using ListView = SequenceView<ListKind>;

// Raises KeyError(key) as a dict does for a missing key (a tuple key stays
// one argument).
[[noreturn]] void raise_key_error(PyObject* key);

class DictView {
public:
    explicit DictView(PyObject* o);
    static bool fits(PyObject* o) { return PyDict_CheckExact(o); }
    Py_ssize_t size() const { return PyDict_GET_SIZE(o_); }
    // d.get(key): the value, borrowed, or null when the key is missing;
    // raises what hashing or comparing the key raises.
    PyObject* get(PyObject* key) const;
    // d[key]: the value, borrowed; KeyError when the key is missing.
    PyObject* operator[](PyObject* key) const {
        PyObject* v = get(key);
        if (!v) raise_key_error(key);
        return v;
    }

    // The members in order, each (key, value) borrowed; RuntimeError when
    // the dict changes size meanwhile, as its own iterator raises.
    class Walk {
    public:
        struct End {};
        using Member = std::pair<PyObject*, PyObject*>;
        explicit Walk(PyObject* d);
        Member operator*() const { return {key_, value_}; }
        Walk& operator++() {
            step();
            return *this;
        }
        bool operator!=(End) const { return key_ != nullptr; }

    private:
        void step();
        PyObject* d_;
        Py_ssize_t size_, pos_ = 0;
        PyObject* key_ = nullptr;
        PyObject* value_ = nullptr;
    };
    Walk begin() const { return Walk(o_); }
    Walk::End end() const { return {}; }

private:
    PyObject* o_;
};

// ---------------------------------------------------------------------------
// Iteration

// iter(o), read an item at a time; each item comes owned:
//   interop::Iter items(o);
//   while (interop::Ref item = items.next()) ...
// next() gives an empty Ref once the iterator is exhausted, and raises what
// the iterator raises.
class Iter {
public:
    explicit Iter(PyObject* iterable);
    Ref next();

private:
    Ref it_;
};

// ---------------------------------------------------------------------------
// Values kept for the life of the process

// The value in `slot`, borrowed; made by make() (which returns a Ref) on
// first use and kept for the life of the process (leaked on purpose):
//   PyObject* table() { return interop::made_once(table_slot, interop::dict); }
// `slot` is read and written only under the GIL, but make() may run Python
// code (an import, a call, even an allocation that starts a collection) and
// so let another thread in, which finds the slot still empty and makes a
// value too. So the slot is tested again after making: the first value
// stored stands, a later one is dropped, and every caller gets the same
// value. Never a C++ static initialiser (see stdlib()).
template <class Make>
PyObject* made_once(PyObject*& slot, Make&& make) {
    if (slot) return slot;
    Ref made = make();
    if (!slot) slot = made.release();
    return slot;
}

}  // namespace interop
