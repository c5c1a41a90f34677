// Helpers shared by the user client's sources; see common.h.
#include "user/common.h"

namespace user {

namespace {
const char* const kAttrTexts[] = {QOR_USER_CLIENT_ATTRS(QOR_NAME_TEXT)};
const char* const kGlobalTexts[] = {QOR_USER_GLOBALS(QOR_NAME_TEXT)};
const char* const kOperTexts[] = {QOR_USER_OPER_MEMBERS(QOR_NAME_TEXT)};
}  // namespace
const interop::Names<Attr> kAttrs(kAttrTexts);
const interop::Names<Global> kGlobals(kGlobalTexts);
const interop::Names<Oper> kOperMembers(kOperTexts);

// An exact dict is read with one call, whose borrowed result, or NULL without a pending error,
// tells a hit from a miss; any other table goes through getitem, where a KeyError counts as a
// miss.
bool lookup(PyObject* table, PyObject* key, Ref& out) {
    if (PyDict_CheckExact(table)) {
        PyObject* v = PyDict_GetItemWithError(table, key);
        if (v) {
            out = Ref::borrow(v);
            return true;
        }
        // NULL with an error set is a failed lookup, such as an unhashable key, not a missing
        // entry.
        if (PyErr_Occurred()) interop::throw_error();
        return false;
    }
    Ref v = interop::unless_raises(PyExc_KeyError, [&] { return interop::getitem(table, key); });
    if (!v) return false;
    out = v;
    return true;
}

void discard(PyObject* table, PyObject* key) {
    interop::call_method(table, QOR_STR("pop"), {key, Py_None});
}

bool contains(PyObject* table, PyObject* key) {
    // -1 means the check raised; 1 and 0 mean found and not found.
    int r = PySequence_Contains(table, key);
    if (r < 0) interop::throw_error();
    return r != 0;
}

}  // namespace user
