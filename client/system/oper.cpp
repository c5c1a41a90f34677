// QorSystemOper: the system module's operation names and reply tags, and
// method_res_map joining them (operation name -> reply tag).
#include "system/timekeys.h"

namespace system_client {

using interop::Ref;

namespace {

struct Pair {
    const char* method_name;
    const char* method;
    const char* response_name;
    const char* response;
};

// In the order of method_res_map.
const Pair kPairs[] = {
    {"METHOD_TAG_CREATE", "tag_create", "RESPONSE_TAG_CREATE", "res_tag_create"},
    {"METHOD_TAG_QUERY", "tag_query", "RESPONSE_TAG_QUERY", "res_tag_query"},
    {"METHOD_TAG_DELETE_ALL", "tag_delete_all", "RESPONSE_TAG_DELETE_ALL", "res_tag_delete_all"},
    {"METHOD_DELETE_TREE_ID_LIST", "delete_tree_id_list", "RESPONSE_DELETE_TREE_ID_LIST", "res_delete_tree_id_list"},
    {"METHOD_TIME_POINT", "recovery_timePoint", "RESPONSE_TIME_POINT", "res_recovery_timePoint"},
    {"METHOD_QRY_TREE_NUM", "qry_tree_num", "RESPONSE_QRY_TREE_NUM", "res_tree_num"},
    {"METHOD_QRY_TREE_MAX", "qry_tree_max", "RESPONSE_QRY_TREE_MAX", "res_tree_max"},
    {"METHOD_QRY_FATHER_ROUTE", "qry_father_route", "RESPONSE_QRY_FATHER_ROUTE", "res_father_route"},
    {"METHOD_QRY_TREE_ID", "qry_tree_id", "RESPONSE_QRY_TREE_ID", "res_qry_tree_id"},
    {"METHOD_QRY_TREE_ID_LIST", "qry_tree_id_list", "RESPONSE_QRY_TREE_ID_LIST", "res_qry_tree_id_list"},
    {"METHOD_QRY_TREE_DATA_TAG", "qry_tree_data_tag", "RESPONSE_QRY_TREE_DATA_TAG", "res_qry_tree_data_tag"},
    {"METHOD_QRY_DIMENSION_AVAILABLE", "qry_dimension_available", "RESPONSE_QRY_DIMENSION_AVAILABLE",
     "res_qry_dimension_available"},
    {"METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "qry_dimension_available_data_tree_id",
     "RESPONSE_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "res_qry_dimension_available_data_tree_id"},
    {"METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID_INFO", "qry_dimension_available_data_tree_id_info",
     "RESPONSE_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID_INFO", "res_qry_dimension_available_data_tree_id_info"},
    {"METHOD_CHECK_CONNECTED", "check_connected", "RESPONSE_CHECK_CONNECTED", "res_check_connected"},
    {"METHOD_CHANGE_NAME", "change_tag_name", "RESPONSE_METHOD_CHANGE_NAME", "res_change_tag_name"},
    {"METHOD_CHANGE_STRUCTURE", "change_tree_structure", "RESPONSE_METHOD_CHANGE_STRUCTURE",
     "res_change_tree_structure"},
};

const char kCheckConnected[] = "RESPONSE_CHECK_CONNECTED";

}  // namespace

Ref make_oper_class(PyObject* globals) {
    std::vector<interop::Member> members;
    members.push_back({"CHNANNEL_NAME", interop::str("system_management")});
    members.push_back({"REQEUST_ID", interop::str("request_id")});
    members.push_back({"REQEUST_OP", interop::str("operate")});
    // the reply tags, check_connected's last
    for (const Pair& p : kPairs)
        if (std::string(p.response_name) != kCheckConnected)
            members.push_back({p.response_name, interop::str(p.response)});
    for (const Pair& p : kPairs)
        if (std::string(p.response_name) == kCheckConnected)
            members.push_back({p.response_name, interop::str(p.response)});
    for (const Pair& p : kPairs) members.push_back({p.method_name, interop::str(p.method)});
    Ref table = interop::dict();
    for (const Pair& p : kPairs) interop::setitem(table.get(), p.method, interop::str(p.response).get());
    members.push_back({"method_res_map", table});
    return interop::make_class("QorSystemOper", globals, nullptr, std::move(members));
}

}  // namespace system_client
