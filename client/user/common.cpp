// Helpers shared by the user client's sources; see common.h.
#include "user/common.h"

namespace user {

using interop::Ref;

PyObject* stdlib(const char* name) { return interop::import(name).release(); }

bool lookup(PyObject* table, PyObject* key, Ref& out) {
    if (PyDict_CheckExact(table)) {
        PyObject* v = PyDict_GetItemWithError(table, key);
        if (v) {
            out = Ref::borrow(v);
            return true;
        }
        if (PyErr_Occurred()) interop::throw_error();
        return false;
    }
    PyObject* v = PyObject_GetItem(table, key);
    if (v) {
        out = Ref::steal(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) interop::throw_error();
    PyErr_Clear();
    return false;
}

void discard(PyObject* table, PyObject* key) {
    interop::call_method(table, QOR_STR("pop"), {key, Py_None});
}

bool contains(PyObject* table, PyObject* key) {
    int r = PySequence_Contains(table, key);
    if (r < 0) interop::throw_error();
    return r != 0;
}

void log_and_clear(const char* where) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) interop::throw_error();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    Ref msg = Ref::steal(PyUnicode_FromFormat("%s: %s: %S", where, reinterpret_cast<PyTypeObject*>(type)->tp_name,
                                              value ? value : Py_None));
    if (!msg) {
        PyErr_Clear();
        return;
    }
    interop::log_critical(msg.get());
}

}  // namespace user
