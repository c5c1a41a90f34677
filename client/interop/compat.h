// Shims for the older interpreters we support (3.9 to 3.11) and version gates
// named by meaning. Every file reaches Python.h through this header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY310_PLUS (PY_VERSION_HEX >= 0x030A0000)
#define PY312_PLUS (PY_VERSION_HEX >= 0x030C0000)
#define PY313_PLUS (PY_VERSION_HEX >= 0x030D0000)

#if !PY310_PLUS
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
    Py_XINCREF(o);
    return o;
}
static inline int PyModule_AddObjectRef(PyObject* module, const char* name, PyObject* value) {
    Py_XINCREF(value);
    int r = PyModule_AddObject(module, name, value);
    if (r < 0) Py_XDECREF(value);
    return r;
}
#endif

namespace interop {

// True once the interpreter has begun to finalize: from then on a daemon
// thread that wakes up is unwound and must not touch any object.
inline bool finalizing() {
#if PY313_PLUS
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Makes a text's characters readable through PyUnicode_DATA / PyUnicode_READ
// (texts are always ready from 3.12 on). Returns -1 with an exception set on
// failure.
inline int unicode_ready(PyObject* text) {
#if PY312_PLUS
    (void)text;
    return 0;
#else
    return PyUnicode_READY(text);
#endif
}

}  // namespace interop

// A daemon thread that wakes during finalization is ended by a forced unwind
// (pthread_exit) through our frames; a catch-all must let it pass. A typed
// handler never matches it, so only a catch-all is preceded by this.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define QOR_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define QOR_PASS_FORCED_UNWIND
#endif
