// What the interpreter layer's own files share (interop.cpp, errors.cpp,
// function.cpp); nothing outside client/interop includes it.
#pragma once

#include "interop/interop.h"

namespace interop {

// the most arguments call() and call_method() pass (on the stack); the
// function type binds more through a heap block
constexpr size_t kMaxArgs = 16;

// Registers the exit hook that waits for the cleanups under way in other
// threads (and forgets them in a forked child), once per module copy; called
// by each module's load step.
void register_exit_hook();

// In a forked child (a pthread_atfork handler: sets a flag, nothing more):
// what forked_since_load() answers.
void note_fork_in_child();

// A cleanup under way in this thread, for a scope: the interpreter's exit
// waits for it (see errors.h). Takes no lock and needs no GIL; nests.
class Cleanup {
public:
    Cleanup() noexcept;
    ~Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
};

// Reports the pending error through sys.unraisablehook and clears it, as the
// interpreter does for a failing finalizer, as a cleanup the exit waits for.
// `about` (may be NULL) is the object the report names. Needs the GIL; only
// in an ordinary frame.
void report_unraisable(PyObject* about = nullptr);

// Deferred: reports the error (type, value, traceback), as fetched; for a
// destructor that finds an error it cannot pass on.
void report_later(PyObject* type, PyObject* value, PyObject* traceback);

}  // namespace interop
