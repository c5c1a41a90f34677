// Helpers shared by the user client's sources; see common.h.
#include "user/common.h"

#include <cstring>

namespace user {

using interop::Ref;

namespace {
// The standard modules kept so far; constant-initialised, filled under the GIL.
struct KeptModule {
    const char* name;
    PyObject* module;
};
KeptModule kept_modules[16];

PyObject* find_kept(const char* name) {
    for (const KeptModule& k : kept_modules) {
        if (!k.name) break;
        if (std::strcmp(k.name, name) == 0) return k.module;
    }
    return nullptr;
}
}  // namespace

PyObject* stdlib(const char* name) {
    if (PyObject* m = find_kept(name)) return m;
    Ref module = interop::import(name);  // may switch threads: look again afterwards
    if (PyObject* m = find_kept(name)) return m;
    for (KeptModule& k : kept_modules) {
        if (k.name) continue;
        k.module = module.release();
        k.name = name;
        return k.module;
    }
    return module.release();  // more modules than slots: this reference is leaked
}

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
