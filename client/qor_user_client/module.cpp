// Module entry of qor_user_client: binds the module's names in the order
// of its definitions.
#include "connection/txcon.h"
#include "interop/interop.h"
#include "protocol/protocol.h"
#include "timekeys/timekeys.h"
#include "user/client.h"
#include "user/module_tables.h"

namespace {

// Names are bound in the module's definition order. `is_valid_res` looks up `QorOper` by name at
// each call, so it finds the class bound two lines below.
void define(PyObject* module, PyObject* globals) {
    connection::bind(module, globals);
    timekeys::bind_patterns(module);
    timekeys::bind(module, globals,
                   {"convert_ts", "strtime_to_ts", "strtime_to_us", "is_valid_ts", "convert_update_data",
                    "convert_data_to_time", "convert_data_to_timestamp", "convert_data_timefmt"});
    interop::bind(module, "g_result_msg", user::make_result_messages().get());
    interop::bind(module, "check_tree_id", protocol::make_check_tree_id(globals).get());
    interop::bind(module, "QorOper", user::make_oper_class(globals).get());
    interop::bind(module, "is_valid_res", protocol::make_is_valid_res(protocol::Table::QorOper, globals).get());
    interop::bind(module, "QorFileQueryType", user::make_file_query_type_class(globals).get());
    // Both limits are bound as str, not as numbers.
    interop::bind(module, "MIN_TIME_STAMP", interop::str(user::kMinTimeStamp).get());
    interop::bind(module, "MAX_TIME_STAMP", interop::str(user::kMaxTimeStamp).get());
    // The client class is made last, after every name bound before it.
    interop::bind(module, "QorUserClient", user::make_user_client_class(globals).get());
}

}  // namespace

PyMODINIT_FUNC PyInit_qor_user_client(void) { return interop::create_module("qor_user_client", define); }
