// The class QorSystemClient of the system module, and res_method_to_method.
#pragma once

#include "interop/interop.h"

namespace system_client {

// Builds the class for the module whose namespace is `globals`;
// QorSystemOper must already be bound there (the constructor's default
// channel is read from it once, now).
interop::Ref make_system_client_class(PyObject* globals);
// res_method_to_method: reply tag -> operation name, or None.
interop::Ref make_res_method_to_method(PyObject* globals);

}  // namespace system_client
