// The user module's tables and constants. Nothing in the client changes them
// after loading; the operations read them from the module at each use.
#include "user/definitions.h"

#include <string>
#include <utility>

namespace user {

using interop::Member;
using interop::Ref;

// ===========================================================================
// Tables

namespace {

struct CodeText {
    ResultCode code;
    const char* text;
};

// In the table's own order: the time-out stands between a bad argument and
// an end before the start.
const CodeText kResultMessages[] = {
    {kSent, "请求发送成功"},
    {kDone, "操作成功"},
    {kBadArgument, "客户端参数不正确"},
    {kTimedOut, "请求超时"},
    {kEndBeforeStart, "结束时间不能小于开始时间"},
    {kCountBelowOne, "查询数量不能小于1"},
    {kNoTags, "查询标签不能为空"},
    {kMixedFrequency, "写入频率不一致"},
    {kNoStore, "没有可用的内部数据库"},
    {kFileBusy, "文件被占用"},
    {kWriteFailed, "数据写入失败"},
    {kBadFormat, "数据格式错误"},
    {kNoData, "没有目标数据"},
    {kNoNode, "对应树状标签不存在"},
    {kNoMetadata, "元数据为空"},
};

struct NameText {
    const char* name;
    const char* text;
};

// In the order the class defines them: the first three reply tags come
// before their operation names, the last pair the other way round.
const NameText kOperConstants[] = {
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

// method_res_map, operation -> reply tag, by constant name.
const std::pair<const char*, const char*> kMethodReplies[] = {
    {"METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "RESPONSE_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID"},
    {"METHOD_QRY_TREE_ID", "RESPONSE_QRY_TREE_ID"},
    {"METHOD_CHECK_CONNECTED", "RESPONSE_CHECK_CONNECTED"},
    {"METHOD_UPDATE", "RESPONSE_UPDATE"},
};

const char* constant(const char* name) {
    for (const NameText& c : kOperConstants)
        if (std::string(c.name) == name) return c.text;
    return nullptr;
}

}  // namespace

const char kMinTimeStamp[] = "0000000000";
const char kMaxTimeStamp[] = "9999999999";

// ===========================================================================
// Entry points

Ref make_result_messages() {
    Ref table = interop::dict();
    for (const CodeText& c : kResultMessages)
        interop::setitem(table.get(), interop::int_(c.code).get(), interop::str(c.text).get());
    return table;
}

Ref make_oper_class(PyObject* globals) {
    std::vector<Member> members;
    for (const NameText& c : kOperConstants) members.push_back(Member{c.name, interop::str(c.text)});
    Ref map = interop::dict();
    for (auto& mr : kMethodReplies)
        interop::setitem(map.get(), interop::str(constant(mr.first)).get(), interop::str(constant(mr.second)).get());
    members.push_back(Member{"method_res_map", map});
    return interop::make_class("QorOper", globals, nullptr, std::move(members));
}

Ref make_file_query_type_class(PyObject* globals) {
    std::vector<Member> members;
    members.push_back(Member{"BY_TS", interop::int_(1)});
    members.push_back(Member{"BY_START", interop::int_(2)});
    members.push_back(Member{"BY_END", interop::int_(3)});
    members.push_back(Member{"BY_COUNT", interop::int_(4)});
    return interop::make_class("QorFileQueryType", globals, nullptr, std::move(members));
}

}  // namespace user
