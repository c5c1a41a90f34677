// Module entry of qor_system_client: binds the module's names in the order
// of its definitions.
#include "connection/txcon.h"
#include "interop/interop.h"
#include "system/timekeys.h"
#include "timekeys/timekeys.h"

namespace {

void define(PyObject* module, PyObject* globals) {
    connection::bind(module, globals);
    timekeys::bind_patterns(module);
    timekeys::bind(module, globals, {"convert_ts", "strtime_to_ts", "strtime_to_us", "is_valid_ts"});
    interop::bind(module, "convert_update_data", system_client::make_convert_update_data(globals).get());
    interop::bind(module, "convert_data_to_time", system_client::make_convert_data_to_time(globals).get());
    timekeys::bind(module, globals, {"convert_data_to_timestamp", "convert_data_timefmt"});
    interop::bind(module, "QorSystemOper", system_client::make_oper_class(globals).get());
    interop::bind(module, "is_valid_res", system_client::make_is_valid_res(globals).get());
}

}  // namespace

PyMODINIT_FUNC PyInit_qor_system_client(void) { return interop::create_module("qor_system_client", define); }
