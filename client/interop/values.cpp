// Built-in values read in place; see values.h for the contracts.
#include "interop/values.h"

#include <algorithm>
#include <cstring>

namespace interop {

// ===========================================================================
// Errors met on the way

bool error_is(PyObject* type) {
    assert(PyErr_Occurred());
    return PyErr_ExceptionMatches(type) != 0;
}

// ===========================================================================
// Conversions

double as_double(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is both a real result and the failure signal, so only a pending error tells them apart:
    // float("-1") gives -1.0 with none set.
    if (v == -1.0 && PyErr_Occurred()) throw_error();
    return v;
}

Py_ssize_t as_ssize(PyObject* o) {
    Py_ssize_t v = PyLong_AsSsize_t(o);
    if (v == -1 && PyErr_Occurred()) throw_error();
    return v;
}

long long as_long_long(PyObject* o) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw_error();
    return v;
}

Py_ssize_t as_ssize_clipped(PyObject* o) {
    // With a NULL exception type, PyNumber_AsSsize_t clips instead of raising: 2**100 gives
    // PY_SSIZE_T_MAX and -2**100 gives PY_SSIZE_T_MIN.
    Py_ssize_t v = PyNumber_AsSsize_t(o, nullptr);
    if (v == -1 && PyErr_Occurred()) throw_error();
    return v;
}

std::optional<long> as_long_if_fits(PyObject* o) {
    int overflow = 0;
    // On overflow this returns -1 with no error set and overflow at +1 or -1, so the error test
    // comes first and the flag second.
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (overflow) return std::nullopt;
    return v;
}

std::string_view as_bytes(PyObject* o) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    // The view points into the bytes object's own buffer; nothing is copied.
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw_error();
    return std::string_view(p, static_cast<size_t>(n));
}

// ===========================================================================
// ASCII texts

Ref ascii(Py_ssize_t n, char*& data) {
    // A maximum character of 127 makes a one-byte-per-character text, so data can be written as
    // plain chars.
    Ref s = Ref::check(PyUnicode_New(n, 127));
    data = static_cast<char*>(PyUnicode_DATA(s.get()));
    return s;
}

Ref ascii(std::string_view text) {
    assert(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    char* data = nullptr;
    Ref s = ascii(static_cast<Py_ssize_t>(text.size()), data);
    std::memcpy(data, text.data(), text.size());
    return s;
}

// ===========================================================================
// Typed views

void check_view(PyObject* o, bool fits, PyTypeObject* type) {
    // %.200s caps the reported type name at 200 characters.
    if (!fits) raise_format(PyExc_TypeError, "expected %s, got %.200s", type->tp_name, Py_TYPE(o)->tp_name);
}

DictView::DictView(PyObject* o) : o_(o) { check_view(o, fits(o), &PyDict_Type); }

void raise_key_error(PyObject* key) {
    Ref args = tuple({key});
    // The key is wrapped in a one-item tuple so a tuple key is not spread into several exception
    // arguments: key (1, 2) gives KeyError((1, 2)).
    PyErr_SetObject(PyExc_KeyError, args.get());
    throw_error();
}

PyObject* DictView::get(PyObject* key) const {
    // NULL with no error means the key is missing; NULL with an error means hashing or comparing
    // failed.
    PyObject* v = PyDict_GetItemWithError(o_, key);
    if (!v && PyErr_Occurred()) throw_error();
    return v;
}

// The first step runs here, so begin() already holds the first member, or has ended on an empty
// dict.
DictView::Walk::Walk(PyObject* d) : d_(d), size_(PyDict_GET_SIZE(d)) { step(); }

void DictView::Walk::step() {
    // Compared with the size at the walk's start; a change that keeps the size passes.
    if (PyDict_GET_SIZE(d_) != size_) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    // A null key_ is the end that operator!= tests.
    if (!PyDict_Next(d_, &pos_, &key_, &value_)) key_ = value_ = nullptr;
}

// ===========================================================================
// Iteration

Iter::Iter(PyObject* iterable) : it_(Ref::check(PyObject_GetIter(iterable))) {}

Ref Iter::next() {
    // NULL with no error set means exhaustion; with an error set, failure.
    Ref item = Ref::steal(PyIter_Next(it_.get()));
    if (!item && PyErr_Occurred()) throw_error();
    return item;
}

}  // namespace interop
