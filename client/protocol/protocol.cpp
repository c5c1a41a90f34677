// The operations of the service protocol, the operation table classes of
// both modules, and the reply-tag and tree-id checks.
#include "protocol/protocol.h"

#include <vector>

#include "pattern/expr.h"

namespace protocol {

using interop::Args;
using interop::Ref;

// ===========================================================================
// Tables

namespace {

// One row per `Op`: the names of its METHOD_ and RESPONSE_ class constants and the texts those
// constants hold.
struct Operation {
    const char* method_constant;
    const char* method;
    const char* reply_constant;
    const char* reply;
};

// By Op.
const Operation kOperations[] = {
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
    {"METHOD_UPDATE", "tree_id_update", "RESPONSE_UPDATE", "res_tree_id_update"},
};
// `row` indexes this table by `Op`'s value, with `update` last. Only the row count is checked
// here, so an `Op` added without a row fails to compile, but a row out of order does not.
static_assert(sizeof kOperations / sizeof kOperations[0] == static_cast<size_t>(Op::update) + 1,
              "one row per operation");

// There is no bounds check, so `op` must be one of `Op`'s enumerators.
const Operation& row(Op op) { return kOperations[static_cast<size_t>(op)]; }

// The members every table begins with, in order. CHNANNEL_NAME and REQEUST_*
// are the published spellings that applications use: not to be corrected.
const std::pair<const char*, const char*> kCommon[] = {
    {"CHNANNEL_NAME", "system_management"},
    {"REQEUST_ID", "request_id"},
    {"REQEUST_OP", "operate"},
};

// Indexed by `Table` in its declared order (QorOper, then QorSystemOper); `kTables` maps each
// `Table` to the class name it is bound under.
const char* const kTableTexts[] = {"QorOper", "QorSystemOper"};
const interop::Names<Table> kTables(kTableTexts);

// Passed as the docstring of each `is_valid_res` function.
const char kIsValidResDoc[] = "\n    判断回包是否合法\n    ";

// ===========================================================================
// Checks

pattern::Expr tree_id_expr{R"re(tree_id_\d+)re", nullptr, true, 0, nullptr};

// re.match(r"tree_id_\d+", s): "tree_id_" and a decimal digit at the start
Ref check_tree_id(const Args& a) {
    // `a[0]` is the `s` argument.
    PyObject* s = a[0];
    // Only an exact str takes the native path below.
    if (!PyUnicode_CheckExact(s)) {
        // the engine reads subclasses of str and refuses anything else
        pattern::Key k(s);
        // Declared only because `find` takes a `Match`; the result reads just the bool.
        pattern::Match m;
        // With `at_start` true and pos 0, this is `re.match(r"tree_id_\d+", s)`. `tree_id_expr`
        // has no native scan, so the engine always decides here.
        return interop::bool_(find(tree_id_expr, k, m));
    }
    // Readies the canonical form before its kind and data are read.
    if (interop::unicode_ready(s) < 0) interop::throw_error();
    static const char prefix[] = "tree_id_";
    const Py_ssize_t len = sizeof prefix - 1;
    // At least one character must follow the eight-character prefix. "tree_id_" (length 8) is
    // false at once; "tree_id_7" (length 9) goes on to read index 8.
    if (PyUnicode_GET_LENGTH(s) <= len) return interop::bool_(false);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    // Compares code points, so the prefix matches in strings of any kind width.
    for (Py_ssize_t i = 0; i < len; ++i)
        if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(prefix[i])) return interop::bool_(false);
    // Only the character after the prefix is checked. `\d+` needs one digit and `re.match` needs
    // nothing after the match, so "tree_id_5x" is true. `Py_UNICODE_ISDECIMAL` accepts other
    // scripts' decimal digits, as `\d` does for str.
    return interop::bool_(Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, len)));
}

// Reads the class named for `table` from the module globals, calls `method_res_map.values()`, and
// returns True at the first value equal to `a[0]`. An empty map or no equal value gives False.
Ref is_valid_res_of(const Args& a, Table table) {
    // looked up at each call: an application may change the table
    Ref cls = a.global(kTables[table]);
    Ref map = interop::getattr(cls.get(), QOR_STR("method_res_map"));
    Ref tags = interop::call_method(map.get(), QOR_STR("values"));
    interop::Iter each(tags.get());
    // Walks the values in the dict's order and stops when the iterator is exhausted.
    while (Ref tag = each.next()) {
        // the application fills the table and may hand in one of its values:
        // a tag unequal to itself (a NaN) stays unequal, as with Python's ==
        if (interop::equal_strictly(tag.get(), a[0])) return interop::bool_(true);
    }
    return interop::bool_(false);
}

// One instantiation per `Table` gives a plain function pointer with the table fixed, which
// `make_is_valid_res` stores as the implementation.
template <Table T>
Ref is_valid_res(const Args& a) {
    return is_valid_res_of(a, T);
}

}  // namespace

// ===========================================================================
// Entry points

Ref make_oper_class(Table table, PyObject* globals, const std::vector<Constant>& constants,
                    const std::vector<Op>& map) {
    // Class members go in order: the three common ones, then `constants` in order, then
    // `method_res_map`.
    std::vector<interop::Member> members;
    for (auto& c : kCommon) members.push_back({c.first, interop::str(c.second)});
    for (const Constant& c : constants) {
        const Operation& r = row(c.op);
        // `c.reply` picks the RESPONSE_ constant name and reply tag; otherwise it picks the
        // METHOD_ constant name and method text.
        members.push_back({c.reply ? r.reply_constant : r.method_constant, interop::str(c.reply ? r.reply : r.method)});
    }
    Ref replies = interop::dict();
    // Maps method text to reply tag. An `Op` listed twice sets the same key again, which keeps the
    // key's first position in the dict.
    for (Op op : map) interop::setitem(replies.get(), row(op).method, interop::str(row(op).reply).get());
    members.push_back({"method_res_map", replies});
    return interop::make_class(kTables.text(table), globals, nullptr, std::move(members));
}

Ref make_is_valid_res(Table table, PyObject* globals) {
    // Picks the instantiation that reads `table`'s class.
    interop::Impl impl = table == Table::QorOper ? is_valid_res<Table::QorOper> : is_valid_res<Table::QorSystemOper>;
    return interop::make_function({"is_valid_res", {"res_str"}, impl, kIsValidResDoc}, globals);
}

Ref make_check_tree_id(PyObject* globals) {
    return interop::make_function({"check_tree_id", {"s"}, check_tree_id}, globals);
}

}  // namespace protocol
