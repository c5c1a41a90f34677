// The system module's own time-key variants: the narrower
// convert_update_data and convert_data_to_time (timekey_variants.cpp).
#pragma once

#include "interop/interop.h"

namespace system_client {

interop::Ref make_convert_update_data(PyObject* globals);
interop::Ref make_convert_data_to_time(PyObject* globals);

}  // namespace system_client
