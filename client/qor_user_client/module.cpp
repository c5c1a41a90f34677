// Module entry of qor_user_client: binds the module's names in the order
// of its definitions.
#include "connection/txcon.h"
#include "interop/interop.h"
#include "timekeys/timekeys.h"

namespace {

using interop::Ref;

// QorOper as far as the reply-tag check needs it: its constants and
// method_res_map (operation name -> reply tag).
Ref make_oper_class(PyObject* globals) {
    const char* const constants[][2] = {
        {"CHNANNEL_NAME", "system_management"},
        {"REQEUST_ID", "request_id"},
        {"REQEUST_OP", "operate"},
        {"RESPONSE_CHECK_CONNECTED", "res_check_connected"},
        {"METHOD_CHECK_CONNECTED", "check_connected"},
        {"RESPONSE_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "res_qry_dimension_available_data_tree_id"},
        {"METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "qry_dimension_available_data_tree_id"},
        {"RESPONSE_QRY_TREE_ID", "res_qry_tree_id"},
        {"METHOD_QRY_TREE_ID", "qry_tree_id"},
        {"METHOD_UPDATE", "tree_id_update"},
        {"RESPONSE_UPDATE", "res_tree_id_update"},
    };
    std::vector<interop::Member> members;
    Ref table = interop::dict();
    for (auto& c : constants) members.push_back({c[0], interop::str(c[1])});
    auto value = [&](const char* name) -> PyObject* {
        for (auto& m : members)
            if (std::string(m.name) == name) return m.value.get();
        return nullptr;
    };
    const char* const pairs[][2] = {
        {"METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "RESPONSE_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID"},
        {"METHOD_QRY_TREE_ID", "RESPONSE_QRY_TREE_ID"},
        {"METHOD_CHECK_CONNECTED", "RESPONSE_CHECK_CONNECTED"},
        {"METHOD_UPDATE", "RESPONSE_UPDATE"},
    };
    for (auto& p : pairs) interop::setitem(table.get(), value(p[0]), value(p[1]));
    members.push_back({"method_res_map", table});
    return interop::make_class("QorOper", globals, nullptr, std::move(members));
}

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
    interop::bind(module, "check_tree_id", timekeys::make_function("check_tree_id", globals).get());
    interop::bind(module, "QorOper", make_oper_class(globals).get());
    interop::bind(module, "is_valid_res", timekeys::make_function("is_valid_res", globals).get());
    return Ref::borrow(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_qor_user_client(void) {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    return interop::guard([&] { return define(module.get()); });
}
