// The interpreter layer's errors: raising, the shelters that let frames a
// forced unwind cannot pass run interpreter code (the exit rule), and the
// pending error kept aside for a scope. See interop.h for the contracts.
#include "interop/interop.h"

#include <atomic>
#include <cstdarg>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "interop/internal.h"

namespace interop {

// ===========================================================================
// Errors

void throw_error() {
    assert(PyErr_Occurred());
    throw Error{};
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Error{};
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw Error{};
}

// ===========================================================================
// Shelters

namespace {

// Shelters open in all threads, and in this one. Each module links its own
// copy of this layer, hence its own count and its own exit hook.
std::atomic<long> open_shelters{0};
thread_local long own_shelters = 0;
// Set by the exit hook: from then on only the exiting thread opens shelters.
std::atomic<bool> exit_begun{false};
std::atomic<unsigned long> exiting_thread{0};

// atexit: the exit is about to finalize the interpreter. Closes the gate to
// every thread but this one and waits (time.sleep, the GIL released) for the
// shelters open in other threads to close.
PyObject* close_shelters(PyObject*, PyObject*) {
    return guard([] {
        exiting_thread = PyThread_get_thread_ident();
        exit_begun = true;
        double until = wall_clock() + kShelterWaitSeconds;
        while (open_shelters.load() > own_shelters && wall_clock() < until) sleep(0.001);
        return none();
    });
}

PyMethodDef close_shelters_def = {"close_shelters", close_shelters, METH_NOARGS, nullptr};

#if !defined(_WIN32)
// A forked child has only the forking thread: the other threads' shelters
// are gone with them.
void forget_other_shelters() { open_shelters = own_shelters; }
#endif

}  // namespace

void register_exit_hook() {
    static bool registered = false;
    if (registered) return;
    Ref hook = Ref::check(PyCFunction_New(&close_shelters_def, nullptr));
    call(getattr(stdlib("atexit"), "register").get(), {hook.get()});
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, forget_other_shelters);
#endif
    registered = true;
}

Shelter::Shelter() noexcept {
    if (finalizing()) return;
    // counted first, the gate read after: the hook either sees this one or
    // this one sees the gate closed
    open_shelters.fetch_add(1);
    if (exit_begun.load() && PyThread_get_thread_ident() != exiting_thread.load()) {
        open_shelters.fetch_sub(1);
        return;
    }
    ++own_shelters;
    open_ = true;
}

Shelter::~Shelter() {
    if (!open_) return;
    --own_shelters;
    open_shelters.fetch_sub(1);
}

void drop_last(PyObject* p) noexcept {
    Shelter shelter;
    if (shelter) Py_DECREF(p);
}

// ===========================================================================
// Pending errors

PendingError::PendingError() {
    PyErr_Fetch(&type_, &value_, &traceback_);
    if (type_) PyErr_NormalizeException(&type_, &value_, &traceback_);
}

PendingError::~PendingError() {
    if (!type_) return;
    if (finalizing()) return;  // leaked: the thread may be unwound without the GIL
    Shelter shelter;
    if (PyErr_Occurred()) {
        if (shelter) {
            PyErr_WriteUnraisable(nullptr);
        } else {
            // leaked unreported: dropping it may run code
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
        }
    }
    restore();  // no error is pending: nothing is dropped
}

void PendingError::restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void PendingError::discard() noexcept {
    Ref::steal(type_), Ref::steal(value_), Ref::steal(traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void write_unraisable() {
    assert(PyErr_Occurred());
    PyErr_WriteUnraisable(nullptr);
}

void PendingError::raise() {
    assert(type_);
    restore();
    throw Error{};
}

}  // namespace interop
