// The system module's own definitions that the time-key functions need: the
// operation table QorSystemOper, the narrower convert_update_data and
// convert_data_to_time, and is_valid_res over QorSystemOper's reply tags.
#pragma once

#include "interop/interop.h"

namespace system_client {

interop::Ref make_oper_class(PyObject* globals);
interop::Ref make_convert_update_data(PyObject* globals);
interop::Ref make_convert_data_to_time(PyObject* globals);
interop::Ref make_is_valid_res(PyObject* globals);

}  // namespace system_client
