// The interpreter layer's errors: raising, the cleanups the exit waits for
// and the work destructors hand on to ordinary frames (the exit rule), and
// the pending error kept aside for a scope. See errors.h for the contracts.
#include "interop/interop.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "interop/interop_private.h"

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
// Cleanups the exit waits for

namespace {

// Cleanups under way in all threads, and in this one. Each module links its
// own copy of this layer, hence its own count and its own exit hook.
std::atomic<long> open_cleanups{0};
thread_local long own_cleanups = 0;

// atexit: the exit is about to finalize the interpreter. Waits (time.sleep,
// the GIL released) for the cleanups under way in other threads to end.
PyObject* wait_for_cleanups(PyObject*, PyObject*) {
    return guard([] {
        double until = wall_clock() + kCleanupWaitSeconds;
        while (open_cleanups.load() > own_cleanups && wall_clock() < until) sleep(0.001);
        return none();
    });
}

PyMethodDef wait_for_cleanups_def = {"wait_for_cleanups", wait_for_cleanups, METH_NOARGS, nullptr};

#if !defined(_WIN32)
// A forked child has only the forking thread: the other threads' cleanups
// are gone with them.
void forget_other_cleanups() { open_cleanups = own_cleanups; }
#endif

}  // namespace

void register_exit_hook() {
    static bool registered = false;
    if (registered) return;
    Ref hook = Ref::check(PyCFunction_New(&wait_for_cleanups_def, nullptr));
    call(getattr(stdlib("atexit"), "register").get(), {hook.get()});
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, forget_other_cleanups);
    pthread_atfork(nullptr, nullptr, note_fork_in_child);
#endif
    registered = true;
}

Cleanup::Cleanup() noexcept {
    open_cleanups.fetch_add(1);
    ++own_cleanups;
}

Cleanup::~Cleanup() {
    --own_cleanups;
    open_cleanups.fetch_sub(1);
}

void report_unraisable(PyObject* about) {
    assert(PyErr_Occurred());
    Cleanup cleanup;
    PyErr_WriteUnraisable(about);
}

// ===========================================================================
// Work handed on by destructors

namespace {

struct Handed {
    Deferred work;
    PyObject* a;
    PyObject* b;
    PyObject* c;
};

// The thread's bin: a plain block, grown with realloc (nothing here throws
// or touches the interpreter), freed with the thread. What a thread ended
// at exit still holds in it is leaked.
struct Bin {
    Handed* items = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    ~Bin() { std::free(items); }
};
thread_local Bin bin;

constexpr size_t kFirstBinCapacity = 64;

}  // namespace

void defer(Deferred work, PyObject* a, PyObject* b, PyObject* c) noexcept {
    Bin& to = bin;
    if (to.size == to.capacity) {
        size_t capacity = to.capacity ? 2 * to.capacity : kFirstBinCapacity;
        void* grown = std::realloc(to.items, capacity * sizeof(Handed));
        if (!grown) return;  // leaked: nothing may run here
        to.items = static_cast<Handed*>(grown);
        to.capacity = capacity;
    }
    to.items[to.size++] = Handed{work, a, b, c};
}

void run_deferred() {
    Bin& from = bin;
    if (from.size == 0) return;
    Cleanup cleanup;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // the latest first; work handed on meanwhile lands on top and is run in turn
    while (from.size > 0) {
        Handed h = from.items[--from.size];
        if (!h.work) {
            Py_XDECREF(h.a);
            Py_XDECREF(h.b);
            Py_XDECREF(h.c);
            continue;
        }
        try {
            h.work(h.a, h.b, h.c);
        }
        catch (Error&) {
            PyErr_WriteUnraisable(nullptr);
        }
        catch (std::bad_alloc&) {
            PyErr_NoMemory();
            PyErr_WriteUnraisable(nullptr);
        }
    }
    PyErr_Restore(type, value, traceback);
}

// ===========================================================================
// Pending errors

void report_later(PyObject* type, PyObject* value, PyObject* traceback) {
    PyErr_Restore(type, value, traceback);
    PyErr_WriteUnraisable(nullptr);
}

PendingError::PendingError() {
    PyErr_Fetch(&type_, &value_, &traceback_);
    if (type_) PyErr_NormalizeException(&type_, &value_, &traceback_);
}

PendingError::~PendingError() {
    if (!type_) return;
    if (finalizing()) return;  // leaked: the thread may be unwound without the GIL
    if (PyErr_Occurred()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        defer(report_later, type, value, traceback);
    }
    restore();
}

void PendingError::restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void PendingError::discard() noexcept {
    Ref::steal(type_), Ref::steal(value_), Ref::steal(traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void PendingError::raise() {
    assert(type_);
    if (PyErr_Occurred()) report_unraisable();
    restore();
    throw Error{};
}

bool PendingError::matches(PyObject* type) const {
    assert(type_);
    return PyErr_GivenExceptionMatches(type_, type) != 0;
}

Ref PendingError::describe() const {
    assert(type_);
    const char* name = reinterpret_cast<PyTypeObject*>(type_)->tp_name;
    Ref text = unless_raises(PyExc_Exception, [&] {
        return Ref::check(PyUnicode_FromFormat("%s: %S", name, value_ ? value_ : Py_None));
    });
    return text ? text : str(name);
}

}  // namespace interop
