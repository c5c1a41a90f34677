// The class QorUserClient of the user module.
#pragma once

#include "interop/interop.h"

namespace user {

// Builds the class for the module whose namespace is `globals`; QorOper must
// already be bound there (the constructor's default channel is read from it
// once, now).
interop::Ref make_user_client_class(PyObject* globals);

}  // namespace user
