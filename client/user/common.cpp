// Helpers shared by the user client's sources; see common.h.
#include "user/common.h"

namespace user {

using interop::Ref;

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

}  // namespace user
