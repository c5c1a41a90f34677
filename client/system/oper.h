// QorSystemOper, the system module's operation table (oper.cpp).
#pragma once

#include "interop/interop.h"

namespace system_client {

// class QorSystemOper: operation names, reply tags and method_res_map.
interop::Ref make_oper_class(PyObject* globals);

}  // namespace system_client
