// The interpreter layer's errors (errors.cpp): the C++ exception that
// carries a pending Python error and the helpers that raise one, the work
// destructors hand on to ordinary frames (the exit rule), and the pending
// error kept aside for a scope. interop.h includes it: callers include
// interop.h.
#pragma once

#include "interop/compat.h"

namespace interop {

// ---------------------------------------------------------------------------
// Errors

// Thrown when a Python exception is set and the call must unwind.
struct Error {};

[[noreturn]] void throw_error();  // precondition: an exception is set

// Raise helpers: set the exception, then throw Error.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// ---------------------------------------------------------------------------
// Interpreter code where a forced unwind cannot pass

// A daemon thread that retakes the GIL once the interpreter finalizes is
// ended by a forced unwind, and one that meets a destructor or a noexcept
// function aborts the process. Any interpreter code may give up the GIL (a
// decrement that frees a value with a finalizer, a call, a report written
// to a stream), and a cleanup may last longer than any wait at exit; so no
// destructor and no noexcept function runs such code. What a destructor
// would run (dropping a last reference, releasing a lock, reporting an
// error, ending a turn) it hands on to the next ordinary frame of its
// thread, one that a forced unwind may cross:
//   Thing::~Thing() {
//       if (held_) interop::defer(finish_thing, held_.release());
//   }
// Each thread keeps what it was handed in a bin of its own, which
// run_deferred() empties: at the boundary of every entry point (guard, so
// also when a pool task or a callback's thread returns), at each turn of the
// client's thread loops, and where a loop logs a failure and goes on
// (log_and_clear). A thread ended at exit leaves its bin as it stands, as a
// pure-Python daemon thread leaves what it holds.
//
// The interpreter's exit (a hook each module registers with atexit) waits,
// before the interpreter begins to finalize, for the cleanups under way in
// other threads (a bin being emptied, an application's lock being released,
// an error being reported) to end, for at most kCleanupWaitSeconds; a
// cleanup that outlasts the wait ends with its thread, where it stands.

// How long the exit waits for the cleanups under way in other threads.
constexpr double kCleanupWaitSeconds = 5.0;

// Work handed on by a destructor: runs in an ordinary frame, with the GIL
// and with no error pending, and consumes the references it is given (any
// of them may be NULL). An error it raises is reported through
// sys.unraisablehook.
using Deferred = void (*)(PyObject* a, PyObject* b, PyObject* c);

// Hands work(a, b, c) on to this thread's next run_deferred(), stealing a, b
// and c; a null work only drops them. Touches no interpreter object, so any
// destructor may call it. Should the bin fail to grow, the references are
// leaked instead.
void defer(Deferred work, PyObject* a, PyObject* b = nullptr, PyObject* c = nullptr) noexcept;

// Runs what this thread's destructors handed on, until its bin is empty
// (work handed on meanwhile included); a pending error is kept aside
// meanwhile. Raises nothing: what fails is reported. Only in an ordinary
// frame, never in a destructor or a noexcept function.
void run_deferred();

// ---------------------------------------------------------------------------
// Pending errors

// Keeps the pending Python error, if any, aside for a scope, so that the
// scope may call into the interpreter (a cleanup while an Error unwinds, a
// second attempt whose failure must not hide the first):
//   catch (interop::Error&) {
//       interop::PendingError kept;
//       try { cleanup(); } catch (interop::Error&) {}   // may raise
//       kept.raise();   // reports the cleanup's error, raises the kept one
//   }
// Fetched (and normalized) on construction. raise() reports an error raised
// meanwhile and still pending through sys.unraisablehook, restores the kept
// one and throws Error: the kept one is the one the caller sees.
// discard() drops the kept error instead. When the scope ends otherwise (by
// an exception of any kind, or with neither called) the destructor restores
// the kept error, and hands an error raised meanwhile on to be reported by
// run_deferred() (the destructor runs no code). While the interpreter
// finalizes the destructor touches nothing (the references are leaked), as
// Ref's does. Normalizing may run code, so the constructor is no noexcept
// frame. Needs the GIL; neither copied nor moved (wrap it in std::optional
// to keep an error that arrives later).
class Ref;

class PendingError {
public:
    PendingError();
    ~PendingError();
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    // whether an error is kept
    explicit operator bool() const noexcept { return type_ != nullptr; }
    // the kept error's type and value, borrowed (NULL when none is kept)
    PyObject* type() const noexcept { return type_; }
    PyObject* value() const noexcept { return value_; }
    void discard() noexcept;
    [[noreturn]] void raise();  // precondition: an error is kept
    // Whether the kept error is an instance of `type` (an exception type or
    // a tuple of them, as `except` takes). Precondition: an error is kept.
    bool matches(PyObject* type) const;
    // "<type>: <text>" of the kept error, or its type's name alone when its
    // text cannot be made. Precondition: an error is kept.
    Ref describe() const;

private:
    void restore();
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Drops the pending error, if any; its references go as Ref's do.
inline void drop_error() { PendingError().discard(); }

// Runs f() and returns its result; when it raises, runs cleanup() with the
// error kept aside, and the error goes on unwinding:
//   interop::on_error([&] { work(); }, [&] { undo(); });
// An error that cleanup() raises in turn is reported through
// sys.unraisablehook, and the first one stands (see PendingError). Only a
// Python error runs the cleanup; a forced unwind passes untouched.
template <class F, class C>
decltype(auto) on_error(F&& f, C&& cleanup) {
    try {
        return f();
    } catch (Error&) {
        PendingError kept;
        try {
            cleanup();
        } catch (Error&) {
            // reported by raise(): the first error stands
        }
        kept.raise();
    }
}

}  // namespace interop
