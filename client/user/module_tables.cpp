// The user module's tables and constants. Nothing in the client changes them
// after loading; the operations read them from the module at each use.
#include "user/module_tables.h"

#include <vector>

#include "protocol/protocol.h"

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
    using protocol::Op;
    // the first three reply tags come before their operation names, the last
    // pair the other way round
    return protocol::make_oper_class(protocol::Table::QorOper, globals,
                                     {{Op::check_connected, true},
                                      {Op::check_connected, false},
                                      {Op::qry_dimension_available_data_tree_id, true},
                                      {Op::qry_dimension_available_data_tree_id, false},
                                      {Op::qry_tree_id, true},
                                      {Op::qry_tree_id, false},
                                      {Op::update, false},
                                      {Op::update, true}},
                                     {Op::qry_dimension_available_data_tree_id, Op::qry_tree_id,
                                      Op::check_connected, Op::update});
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
