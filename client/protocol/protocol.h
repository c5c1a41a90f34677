// What both clients share of the service protocol: every operation's name
// and reply tag, written once, from which each module builds its operation
// table class; the reply-tag check over that table; and the tree-id check.
#pragma once

#include <vector>

#include "interop/interop.h"

namespace protocol {

// The operations of the service protocol.
enum class Op {
    tag_create,
    tag_query,
    tag_delete_all,
    delete_tree_id_list,
    time_point,
    qry_tree_num,
    qry_tree_max,
    qry_father_route,
    qry_tree_id,
    qry_tree_id_list,
    qry_tree_data_tag,
    qry_dimension_available,
    qry_dimension_available_data_tree_id,
    qry_dimension_available_data_tree_id_info,
    check_connected,
    change_name,
    change_structure,
    update,
};

// One member of an operation table class: the operation's name (its METHOD_
// constant) or its reply tag (its RESPONSE_ constant).
struct Constant {
    Op op;
    bool reply;
};

// The module's operation table classes, which is_valid_res reads.
enum class Table { QorOper, QorSystemOper };

// The class `table`, as `class QorOper: ...` would be: CHNANNEL_NAME,
// REQEUST_ID and REQEUST_OP, then `constants` in order, then
// method_res_map (operation name -> reply tag) over `map` in order.
interop::Ref make_oper_class(Table table, PyObject* globals, const std::vector<Constant>& constants,
                             const std::vector<Op>& map);
// is_valid_res(res_str): whether res_str equals a reply tag of the module's
// `table` (looked up at each call, walked in its order).
interop::Ref make_is_valid_res(Table table, PyObject* globals);
// check_tree_id(s): whether "tree_id_" and a decimal digit begin s.
interop::Ref make_check_tree_id(PyObject* globals);

}  // namespace protocol
