// What the interpreter layer's own files share (interop.cpp, errors.cpp,
// function.cpp); nothing outside client/interop includes it.
#pragma once

#include "interop/interop.h"

namespace interop {

// the most arguments call() and call_method() pass (on the stack); the
// function type binds more through a heap block
constexpr size_t kMaxArgs = 16;

// Registers the exit hook that waits for the shelters open in other threads
// (and forgets them in a forked child), once per module copy; called by each
// module's load step.
void register_exit_hook();

}  // namespace interop
