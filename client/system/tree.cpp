// QorSystemClient's tag-tree operations: the table of them (operation
// name, own parameters, what the request carries, how a synchronous call
// waits, help text), the parameter tail they share, the one body that sends
// any of them, tag_delete_all, and their registration as methods in class
// order.
#include <array>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "system/client_private.h"

namespace system_client {

using engine::Attr;
using engine::attr;
using engine::kDefaultTimeout;
using interop::Args;
using interop::Ref;
using interop::call;
using interop::call_method;

// ===========================================================================
// Tables

namespace {

// The operation names the tag-tree operations send, members of QorSystemOper.
#define QOR_SYSTEM_OPER_MEMBERS(X)                                                                                 \
    X(METHOD_TAG_CREATE) X(METHOD_TAG_DELETE_ALL) X(METHOD_DELETE_TREE_ID_LIST) X(METHOD_TIME_POINT)          \
        X(METHOD_QRY_TREE_NUM) X(METHOD_QRY_TREE_MAX) X(METHOD_QRY_FATHER_ROUTE) X(METHOD_QRY_TREE_ID)        \
            X(METHOD_QRY_TREE_ID_LIST) X(METHOD_QRY_TREE_DATA_TAG) X(METHOD_CHANGE_NAME)                      \
                X(METHOD_CHANGE_STRUCTURE) X(METHOD_QRY_DIMENSION_AVAILABLE)                                  \
                    X(METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID) X(METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID_INFO)
enum class Oper { QOR_SYSTEM_OPER_MEMBERS(QOR_NAME_ENUM) };
const char* const kOperTexts[] = {QOR_SYSTEM_OPER_MEMBERS(QOR_NAME_TEXT)};
const interop::Names<Oper> kOperMembers(kOperTexts);

constexpr long kBadArgument = -98;
// the code of a send whose push result is no int
constexpr long kSendFailed = -1;

// What a tag-tree request carries besides "operate" and "request_id".
enum class Body {
    none,        // nothing
    value,       // "value": the first parameter
    tag_create,  // "name", "tree_father_id", "extend"
    rename,      // "value": {"old_name", "new_name"}
    move,        // "value": {"tree_id", "new_father_tree_id"}
    dimension,   // "value", "type", "limit"
    time_point,  // "value": the time point in whole epoch seconds
};

// How a synchronous call waits: for the answer up to its deadline, or with
// the progress bar.
enum class Wait { answer, progress };

struct Param {
    const char* name;
    PyTypeObject* type;  // exact type required; NULL: any value
};

struct Operation {
    const char* name;
    Oper method;
    Param own[3];
    int n_own;
    Body body;
    Wait wait;
    const char* doc;
};

const char kDocTagCreate[] =
    "Creates the tag `name` under the node `father_tree_id`.\n\n"
    "extend: a dictionary of further attributes kept with the new node.\n"
    "is_sync: True waits for the answer and returns it; False returns the acceptance\n"
    "record at once and hands the answer to `callback` (one argument).\n"
    "reuqest_header: a header sent in place of the client's own (None: the client's).\n"
    "timeout: seconds after which the request is given up (-99 record).\n\n"
    "Answer \"value\": the new node's record, carrying \"extend\" as given; may be empty.";
const char kDocTagDeleteAll[] =
    "Deletes every tag of the tree; waits for the answer while a progress bar\n"
    "follows the service's work.\n\n"
    "Answer \"value\": always empty.";
const char kDocDeleteList[] =
    "Deletes the nodes of `tree_id_list` (a list of tree_ids).\n\n"
    "Answer \"value\": tree_id -> that node's attributes, possibly empty; code 3 when\n"
    "part of the list had no record.";
const char kDocTimePoint[] =
    "Rolls the data back to the time point `timePoint`: epoch seconds in digits, or a\n"
    "calendar text (\"2022-06-01\", \"2022-06-01 08:00:00\", ...) in local time.\n"
    "A time point that cannot be read as whole epoch seconds is refused at once with\n"
    "the -98 record.\n\n"
    "Answer \"value\": tree_id -> attributes, possibly empty.";
const char kDocTreeNum[] = "Asks for the number of tree_ids.\n\nAnswer \"value\": always empty.";
const char kDocTreeMax[] = "Asks for the largest tree_id.\n\nAnswer \"value\": always empty.";
const char kDocTreeId[] = "Queries the node `tree_id`.\n\nAnswer \"value\": that node's record; may be empty.";
const char kDocTreeIdList[] =
    "Queries the nodes of `tree_id_list` (a list of tree_ids).\n\n"
    "Answer \"value\": tree_id -> node record, possibly empty; code 3 when some\n"
    "tree_ids got no record.";
const char kDocDataTag[] =
    "Queries the nodes that carry data.\n\n"
    "Answer \"value\": tree_id -> tag name of every node whose \"ifdata\" is true; may be\n"
    "empty.";
const char kDocRename[] =
    "Renames the tag `old_name` to `new_name`. A synchronous call waits for the answer\n"
    "while a progress bar follows the service's work; it gives up (-99 record) after\n"
    "`timeout` seconds without progress or answer.\n\n"
    "Answer \"value\": a list, empty.";
const char kDocMove[] =
    "Moves the node `tree_id` under the node `new_father_tree_id`.\n\n"
    "Answer \"value\": a list, empty.";
const char kDocDimension[] =
    "Queries the tags where the tags of `tag_list` meet.\n\n"
    "type: 0 answers with tag names (slower), 1 with tree_ids (faster).\n"
    "limit: how many tags the service considers at most.\n\n"
    "Answer \"value\": a list of every tag on the route or routes where the given tags\n"
    "meet, possibly empty.";
const char kDocDimensionData[] =
    "Queries the nodes that carry data where the tags of `tag_list` meet.\n\n"
    "Answer \"value\": a list of their tree_ids; may be empty.";
const char kDocDimensionInfo[] =
    "Queries the records of the nodes that carry data where the tags of `tag_list` meet.\n\n"
    "Answer \"value\": tree_id -> node record; may be empty.";

PyTypeObject* const kStr = &PyUnicode_Type;
PyTypeObject* const kList = &PyList_Type;

// The tag-tree operations sent by the common request pattern, in the order
// of the class (tag_delete_all, between the first two, stands apart).
const Operation kOperations[] = {
    {"tag_create", Oper::METHOD_TAG_CREATE, {{"name", kStr}, {"father_tree_id", kStr}, {"extend", nullptr}}, 3,
     Body::tag_create, Wait::answer, kDocTagCreate},
    {"delete_tree_id_list", Oper::METHOD_DELETE_TREE_ID_LIST, {{"tree_id_list", kList}}, 1, Body::value, Wait::answer,
     kDocDeleteList},
    {"recovery_timePoint", Oper::METHOD_TIME_POINT, {{"timePoint", kStr}}, 1, Body::time_point, Wait::answer,
     kDocTimePoint},
    {"qry_tree_num", Oper::METHOD_QRY_TREE_NUM, {}, 0, Body::none, Wait::answer, kDocTreeNum},
    {"qry_tree_max", Oper::METHOD_QRY_TREE_MAX, {}, 0, Body::none, Wait::answer, kDocTreeMax},
    {"qry_father_route", Oper::METHOD_QRY_FATHER_ROUTE, {{"tree_id", kStr}}, 1, Body::value, Wait::answer, nullptr},
    {"qry_tree_id", Oper::METHOD_QRY_TREE_ID, {{"tree_id", kStr}}, 1, Body::value, Wait::answer, kDocTreeId},
    {"qry_tree_id_list", Oper::METHOD_QRY_TREE_ID_LIST, {{"tree_id_list", kList}}, 1, Body::value, Wait::answer,
     kDocTreeIdList},
    {"qry_tree_data_tag", Oper::METHOD_QRY_TREE_DATA_TAG, {}, 0, Body::none, Wait::answer, kDocDataTag},
    {"change_tag_name", Oper::METHOD_CHANGE_NAME, {{"old_name", kStr}, {"new_name", kStr}}, 2, Body::rename,
     Wait::progress, kDocRename},
    {"change_tree_structure", Oper::METHOD_CHANGE_STRUCTURE, {{"tree_id", kStr}, {"new_father_tree_id", kStr}}, 2,
     Body::move, Wait::answer, kDocMove},
    {"qry_dimension_available", Oper::METHOD_QRY_DIMENSION_AVAILABLE, {{"tag_list", kList}}, 1, Body::dimension,
     Wait::answer, kDocDimension},
    {"qry_dimension_available_data_tree_id", Oper::METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID, {{"tag_list", kList}},
     1, Body::value, Wait::answer, kDocDimensionData},
    {"qry_dimension_available_data_tree_id_info", Oper::METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID_INFO,
     {{"tag_list", nullptr}}, 1, Body::value, Wait::answer, kDocDimensionInfo},
};

constexpr size_t kOperationCount = std::size(kOperations);
// the first row, which tag_delete_all follows in the class
constexpr size_t kTagCreate = 0;

// ===========================================================================
// Helpers

Ref record(PyObject* self, long code, PyObject* request_id) {
    Ref c = interop::int_(code);
    return call_method(self, Method::gen_operate_result, {c.get(), request_id});
}

Ref record(PyObject* self, PyObject* code, PyObject* request_id) {
    return call_method(self, Method::gen_operate_result, {code, request_id});
}

// The engine's request body for the operation that QorSystemOper names
// under `method`.
Ref request_body(const Args& a, Oper method, PyObject* request_id) {
    Ref table = oper_class(a);
    return engine::request_body(table.get(), kOperMembers.get(table.get(), method).get(), request_id);
}

// The result of a send as a record's code: the push result, or kSendFailed
// for one that is no int (the connection did not say it sent).
Ref sent_code(Ref sent) {
    if (PyLong_Check(sent.get())) return sent;
    return interop::int_(kSendFailed);
}

Ref pair(const char* k1, PyObject* v1, const char* k2, PyObject* v2) {
    Ref d = interop::dict();
    interop::setitem(d.get(), k1, v1);
    interop::setitem(d.get(), k2, v2);
    return d;
}

// ===========================================================================
// Time point

// Whole epoch seconds of a caller's time point, through the module's own
// time-key functions; empty when it cannot be read, or when its digits do
// not pass exactly through the conversion (they would be sent rounded).
Ref time_point_seconds(const Args& a, PyObject* time_point) {
    Ref normal = call(global(a, Global::strtime_to_us).get(), {time_point});
    Ref ts = call(global(a, Global::convert_ts).get(), {normal.get()});
    if (!PyFloat_Check(ts.get()) && !PyLong_Check(ts.get())) return Ref();
    // a time point past the float range reads as infinity: no whole seconds
    Ref seconds = interop::unless_raises(PyExc_OverflowError, [&] { return Ref::check(PyNumber_Long(ts.get())); });
    if (!seconds || interop::equals_int(seconds.get(), -1)) return Ref();
    Ref digits = interop::unless_raises(PyExc_ValueError,
                                        [&] { return Ref::check(PyLong_FromUnicodeObject(normal.get(), 10)); });
    if (!digits || !interop::equal(digits.get(), seconds.get())) return Ref();
    return seconds;
}

// ===========================================================================
// Tag-tree operations

// The trailing parameters the tag-tree operations share, after their own, in
// order; "type" and "limit" belong to the dimension query only.
// "reuqest_header" is the published spelling, passed by keyword: not to be corrected
#define QOR_SYSTEM_TAIL_PARAMS(X) X(is_sync) X(type) X(limit) X(reuqest_header) X(callback) X(timeout)
QOR_PARAMS(TailParams, QOR_SYSTEM_TAIL_PARAMS);

bool takes(const Operation& op, Py_ssize_t t) {
    return op.body == Body::dimension || (t != TailParams::type && t != TailParams::limit);
}

// The position of tail parameter t among an operation's arguments (self
// first), as the registration lays them out.
Py_ssize_t position(const Operation& op, Py_ssize_t t) {
    Py_ssize_t i = 1 + op.n_own;
    for (Py_ssize_t j = 0; j < t; ++j)
        if (takes(op, j)) ++i;
    return i;
}

// The default of tail parameter t.
Ref tail_default(Py_ssize_t t) {
    switch (t) {
        case TailParams::is_sync: return interop::bool_(true);
        case TailParams::type: return interop::int_(0);
        case TailParams::limit: return interop::int_(10);
        case TailParams::timeout: return interop::int_(kDefaultTimeout);
        default: return interop::none();
    }
}

struct Tail {
    PyObject *is_sync, *header, *callback, *timeout;
};

Tail tail_of(const Operation& op, const Args& a) {
    using T = TailParams;
    return {a[position(op, T::is_sync)], a[position(op, T::reuqest_header)], a[position(op, T::callback)],
            a[position(op, T::timeout)]};
}

void add_members(const Operation& op, const Args& a, PyObject* body, PyObject* seconds) {
    switch (op.body) {
        case Body::none:
            return;
        case Body::value:
            interop::setitem(body, "value", a[1]);
            return;
        case Body::time_point:
            interop::setitem(body, "value", seconds);
            return;
        case Body::tag_create:
            interop::setitem(body, "name", a[1]);
            interop::setitem(body, "tree_father_id", a[2]);
            interop::setitem(body, "extend", a[3]);
            return;
        case Body::rename:
            interop::setitem(body, "value", pair("old_name", a[1], "new_name", a[2]).get());
            return;
        case Body::move:
            interop::setitem(body, "value", pair("tree_id", a[1], "new_father_tree_id", a[2]).get());
            return;
        case Body::dimension:
            interop::setitem(body, "value", a[1]);
            interop::setitem(body, "type", a[position(op, TailParams::type)]);
            interop::setitem(body, "limit", a[position(op, TailParams::limit)]);
            return;
    }
}

// One tag-tree request: checks, request id, body; the callback (asynchronous
// calls) and the deadline registered before the send; then the wait, or the
// record of the send. A synchronous call whose send failed returns that
// record at once, its deadline removed.
Ref run(const Operation& op, const Args& a) {
    PyObject* self = a[0];
    for (int i = 0; i < op.n_own; ++i)
        if (op.own[i].type) interop::check_exact(a[1 + i], op.own[i].type, op.own[i].name);
    Tail tail = tail_of(op, a);
    Ref request_id = engine::new_request_id(self);
    Ref seconds;
    if (op.body == Body::time_point) {
        seconds = time_point_seconds(a, a[1]);
        if (!seconds) return record(self, kBadArgument, request_id.get());
    }
    Ref body = request_body(a, op.method, request_id.get());
    add_members(op, a, body.get(), seconds.get());
    if (op.wait == Wait::progress) call_method(self, Method::start_async_thread);
    if (interop::equal(tail.is_sync, Py_False))
        call_method(self, Method::push_callback, {request_id.get(), tail.callback});
    call_method(self, Method::push_timeout, {request_id.get(), tail.timeout});
    Ref sent = sent_code(call_method(self, Method::_send_request,
                                     {body.get(), tail.header, attr(self, Attr::private_channel).get(), request_id.get()}));
    if (!interop::truthy(tail.is_sync)) return record(self, sent.get(), request_id.get());
    if (!interop::equals_int(sent.get(), 0)) {
        engine::discard(attr(self, Attr::timeout).get(), request_id.get());  // nothing will answer it
        return record(self, sent.get(), request_id.get());
    }
    Method wait = op.wait == Wait::progress ? Method::_progress_response : Method::_pick_response;
    return call_method(self, wait, {request_id.get()});
}

// The method body of each row of kOperations, by index.
template <size_t I>
Ref operation(const Args& a) {
    return run(kOperations[I], a);
}
template <size_t... I>
constexpr std::array<interop::Impl, sizeof...(I)> bodies(std::index_sequence<I...>) {
    return {operation<I>...};
}
constexpr auto kBodies = bodies(std::make_index_sequence<kOperationCount>());

Ref tag_delete_all(const Args& a) {
    PyObject* self = a[0];
    Ref request_id = engine::new_request_id(self);
    Ref body = request_body(a, Oper::METHOD_TAG_DELETE_ALL, request_id.get());
    call_method(self, Method::start_async_thread);
    Ref sent = sent_code(call_method(self, Method::_send_request,
                                     {body.get(), Py_None, attr(self, Attr::private_channel).get(), request_id.get()}));
    if (!interop::equals_int(sent.get(), 0)) return record(self, sent.get(), request_id.get());
    return call_method(self, Method::_progress_response, {request_id.get()});
}
}  // namespace

// ===========================================================================
// Registration

std::vector<interop::Member> tree_operation_members(const char* cls, PyObject* globals) {
    // a tag-tree operation: self, its own parameters, then the common tail
    auto op = [&](size_t index, std::vector<Ref> own_defaults = {}) {
        const Operation& o = kOperations[index];
        std::vector<const char*> params{"self"};
        for (int i = 0; i < o.n_own; ++i) params.push_back(o.own[i].name);
        std::vector<Ref> defaults = std::move(own_defaults);
        for (Py_ssize_t t = 0; t < TailParams::kCount; ++t) {
            if (!takes(o, t)) continue;
            params.push_back(TailParams::kNames[t]);
            defaults.push_back(tail_default(t));
        }
        return interop::method(cls, globals, {{o.name, std::move(params), kBodies[index], o.doc}, std::move(defaults)});
    };

    std::vector<interop::Member> members;
    // extend's default: one empty dictionary, shared by every call that omits it
    members.push_back(op(kTagCreate, {interop::dict()}));
    members.push_back(
        interop::method(cls, globals, {{"tag_delete_all", {"self"}, tag_delete_all, kDocTagDeleteAll}, {}}));
    for (size_t i = kTagCreate + 1; i < kOperationCount; ++i) members.push_back(op(i));
    return members;
}

}  // namespace system_client
