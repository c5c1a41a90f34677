// Helpers shared by the user client's sources: the standard modules it uses,
// single atomic operations on the engine's tables, and logging of a failure
// that a loop skips. All of it needs the GIL.
#pragma once

#include "interop/interop.h"

namespace user {

using interop::stdlib;

// An attribute of the client, read afresh at each use.
// Call as attr(self, QOR_STR("name")): the name is interned once.
inline interop::Ref attr(PyObject* self, PyObject* name) { return interop::getattr(self, name); }

// table.get(key) without a default: true and `out` set when the table holds
// the key (a stored None included). One lookup, atomic for a dict.
bool lookup(PyObject* table, PyObject* key, interop::Ref& out);
// table.pop(key, None): removes the entry when there is one, never raises
// for a missing key. Atomic for a dict.
void discard(PyObject* table, PyObject* key);
// key in table
bool contains(PyObject* table, PyObject* key);

using interop::log_and_clear;

// Runs `cleanup` while an Error unwinds: the pending exception is kept, an
// error raised by the cleanup itself is reported as unraisable.
template <class F>
void keep_error_while(F&& cleanup) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        cleanup();
    }
    catch (interop::Error&) {
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace user
