// Module entry of qor_user_client: binds the module's names in the order
// of its definitions.
#include "connection/txcon.h"
#include "interop/interop.h"
#include "timekeys/timekeys.h"
#include "user/client.h"
#include "user/definitions.h"

namespace {

using interop::Ref;

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "qor_user_client", nullptr, -1, nullptr,
                          nullptr,               nullptr,             nullptr,   nullptr};

Ref define(PyObject* module) {
    if (!interop::init(module)) interop::throw_error();
    PyObject* globals = PyModule_GetDict(module);
    // the messaging library; a failing import reaches the importer unchanged
    interop::bind(module, "tx", interop::import("vun.tx").get());
    interop::bind(module, "TxCon_test", connection::make_txcon_test(globals).get());
    interop::bind(module, "TxCon", connection::make_txcon_class(globals).get());
    timekeys::bind_patterns(module);
    for (const char* name : {"convert_ts", "strtime_to_ts", "strtime_to_us", "is_valid_ts", "convert_update_data",
                             "convert_data_to_time", "convert_data_to_timestamp", "convert_data_timefmt"})
        interop::bind(module, name, timekeys::make_function(name, globals).get());
    interop::bind(module, "g_result_msg", user::make_result_messages().get());
    interop::bind(module, "check_tree_id", timekeys::make_function("check_tree_id", globals).get());
    interop::bind(module, "QorOper", user::make_oper_class(globals).get());
    interop::bind(module, "is_valid_res", timekeys::make_function("is_valid_res", globals).get());
    interop::bind(module, "QorFileQueryType", user::make_file_query_type_class(globals).get());
    interop::bind(module, "MIN_TIME_STAMP", interop::str(user::kMinTimeStamp).get());
    interop::bind(module, "MAX_TIME_STAMP", interop::str(user::kMaxTimeStamp).get());
    interop::bind(module, "QorUserClient", user::make_user_client_class(globals).get());
    return Ref::borrow(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_qor_user_client(void) {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    return interop::guard([&] { return define(module.get()); });
}
