// QorSystemOper: the system module's operation names and reply tags, and
// method_res_map joining them (operation name -> reply tag).
#include "system/oper.h"

#include <vector>

#include "protocol/protocol.h"

namespace system_client {

interop::Ref make_oper_class(PyObject* globals) {
    using protocol::Op;
    // the operations of the table, in the order of method_res_map
    const std::vector<Op> ops = {
        Op::tag_create, Op::tag_query, Op::tag_delete_all, Op::delete_tree_id_list, Op::time_point,
        Op::qry_tree_num, Op::qry_tree_max, Op::qry_father_route, Op::qry_tree_id, Op::qry_tree_id_list,
        Op::qry_tree_data_tag, Op::qry_dimension_available, Op::qry_dimension_available_data_tree_id,
        Op::qry_dimension_available_data_tree_id_info, Op::check_connected, Op::change_name, Op::change_structure,
    };
    // the reply tags (check_connected's last), then the operation names
    std::vector<protocol::Constant> constants;
    for (Op op : ops)
        if (op != Op::check_connected) constants.push_back({op, true});
    constants.push_back({Op::check_connected, true});
    for (Op op : ops) constants.push_back({op, false});
    return protocol::make_oper_class(protocol::Table::QorSystemOper, globals, constants, ops);
}

}  // namespace system_client
