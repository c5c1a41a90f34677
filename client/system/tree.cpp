// QorSystemClient: construction and sending, its own records, the progress
// wait, the centre's variables, the tag-tree operations; and the assembly of
// the class from them and from the request engine both clients share.
//
// Every attribute lives in the instance __dict__ and is read afresh at each
// use; QorSystemOper and tqdm are read from the module at each call.
#include "system/client.h"

#include <cmath>
#include <string>

#include "engine/engine.h"

namespace system_client {

using engine::Attr;
using engine::attr;
using engine::kTimedOut;
using engine::set_attr;
using interop::Args;
using interop::Ref;
using interop::call;
using interop::call_method;
using interop::stdlib;

// ===========================================================================
// Tables

namespace {

const engine::Profile kEngine{"QorSystemClient", engine::Global::QorSystemOper, false, true};

// The module names the client reads at each call, besides the engine's.
#define QOR_SYSTEM_GLOBALS(X) X(TxCon) X(strtime_to_us) X(convert_ts) X(tqdm)
enum class Global { QOR_SYSTEM_GLOBALS(QOR_NAME_ENUM) };
const char* const kGlobalTexts[] = {QOR_SYSTEM_GLOBALS(QOR_NAME_TEXT)};
const interop::Names<Global> kGlobals(kGlobalTexts);
Ref global(const Args& a, Global g) { return a.global(kGlobals[g]); }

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

// QorSystemClient's methods that the client calls by name, looked up on the
// instance at each call (an application may replace them).
#define QOR_SYSTEM_CLIENT_METHODS(X)                                                                   \
    X(gen_operate_result) X(push_callback) X(push_timeout) X(start_async_thread) X(_send_request)     \
        X(_pick_response) X(_progress_response)
enum class Method { QOR_SYSTEM_CLIENT_METHODS(QOR_NAME_ENUM) };
const char* const kMethodTexts[] = {QOR_SYSTEM_CLIENT_METHODS(QOR_NAME_TEXT)};
const interop::Names<Method> kMethods(kMethodTexts);

// self.<method>(*args)
using interop::call_method;
Ref call_method(PyObject* self, Method m, std::initializer_list<PyObject*> args = {}) {
    return kMethods.call(self, m, args);
}

Ref oper_class(const Args& a) { return a.global(engine::kGlobals[engine::Global::QorSystemOper]); }

constexpr long kBadArgument = -98;
using engine::kDefaultTimeout;
// the progress bar's total: the fraction 1 fills it
constexpr long kBarTotal = 100;

// The texts of the records the client builds, by code.
const char kMsgSent[] = "请求发送成功";
const char kMsgBadParameter[] = "参数不正确";
const char kMsgTimedOut[] = "请求超时";
const char kMsgSendFailed[] = "数据发送失败";
const char kMsgUnknown[] = "未知";
constexpr long kSent = 0;
constexpr long kBadParameter = -9;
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

enum OperationIndex {
    kTagCreate,
    kDeleteList,
    kTimePoint,
    kTreeNum,
    kTreeMax,
    kFatherRoute,
    kTreeId,
    kTreeIdList,
    kDataTag,
    kRename,
    kMove,
    kDimension,
    kDimensionData,
    kDimensionInfo,
    kOperationCount
};
static_assert(sizeof kOperations / sizeof kOperations[0] == kOperationCount, "one index per operation");

// ===========================================================================
// Helpers

Ref record(PyObject* self, long code, PyObject* request_id) {
    Ref c = interop::int_(code);
    return call_method(self, Method::gen_operate_result, {c.get(), request_id});
}

Ref record(PyObject* self, PyObject* code, PyObject* request_id) {
    return call_method(self, Method::gen_operate_result, {code, request_id});
}

// {REQEUST_OP: operation, REQEUST_ID: request id}
Ref request_body(const Args& a, Oper method, PyObject* request_id) {
    Ref body = interop::dict();
    interop::setitem(body.get(), engine::oper(kEngine, a, engine::Oper::REQEUST_OP).get(),
                     kOperMembers.get(oper_class(a).get(), method).get());
    interop::setitem(body.get(), engine::oper(kEngine, a, engine::Oper::REQEUST_ID).get(), request_id);
    return body;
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
// Progress wait

// The percentage of a progress text, cut toward zero; empty for a text that
// is no finite number.
Ref percentage(PyObject* text) {
    Ref unreadable = interop::tuple({PyExc_ValueError, PyExc_TypeError});
    Ref f = interop::unless_raises(unreadable.get(), [&] { return Ref::check(PyNumber_Float(text)); });
    if (!f) return Ref();
    double v = PyFloat_AS_DOUBLE(f.get()) * static_cast<double>(kBarTotal);
    if (!std::isfinite(v)) return Ref();
    return Ref::check(PyLong_FromDouble(std::trunc(v)));
}

// The next progress text, without blocking; empty when none is queued.
Ref next_progress(PyObject* self) {
    Ref queue = attr(self, Attr::progress_queue);
    Ref empty = interop::getattr(stdlib("queue"), QOR_STR("Empty"));
    return interop::unless_raises(empty.get(), [&] { return call_method(queue.get(), QOR_STR("get_nowait")); });
}

// Whether no answer can come any more: the client is closed or its receiver
// has ended.
bool receiver_gone(PyObject* self) {
    if (interop::truthy(attr(self, Attr::async_thread_exit).get())) return true;
    Ref thread = attr(self, Attr::async_thread);
    if (thread.get() == Py_None) return false;
    return !interop::truthy(call_method(thread.get(), QOR_STR("is_alive")).get());
}

// Seconds of silence after which the wait gives up: what remains of the
// request's deadline when the wait begins, else the default time-out.
double idle_limit(PyObject* self, PyObject* request_id) {
    Ref deadline;
    if (engine::lookup(attr(self, Attr::timeout).get(), request_id, deadline) && deadline.get() != Py_None) {
        double d = PyFloat_AsDouble(deadline.get());
        if (d == -1.0 && PyErr_Occurred()) interop::throw_error();
        return d - interop::wall_clock();
    }
    return static_cast<double>(kDefaultTimeout);
}

// Each round: one progress text (the bar advances by the change of the
// percentage, which may be negative), else the answer; with neither, a
// timed wait on the event that the receiver sets for an answer or a
// progress text. The service sends a request's progress before its answer,
// so the bar has taken all of it when the answer is returned, also when the
// answer came before the wait began.
Ref progress_wait(const Args& a, PyObject* self, PyObject* request_id, PyObject* event) {
    Ref bar = interop::call_kw(global(a, Global::tqdm).get(), {}, {{"total", interop::int_(kBarTotal).get()}});
    Ref last = interop::int_(0);
    double limit = idle_limit(self, request_id);
    double idle_until = interop::wall_clock() + limit;
    for (;;) {
        if (event) call_method(event, QOR_STR("clear"));
        if (Ref text = next_progress(self)) {
            idle_until = interop::wall_clock() + limit;
            if (Ref now = percentage(text.get())) {
                Ref step = Ref::check(PyNumber_Subtract(now.get(), last.get()));
                call_method(bar.get(), QOR_STR("update"), {step.get()});
                last = now;
            }
            continue;
        }
        Ref answer = call_method(attr(self, Attr::response).get(), QOR_STR("pop"), {request_id, Py_None});
        if (answer.get() != Py_None) {
            engine::discard(attr(self, Attr::timeout).get(), request_id);
            return answer;
        }
        if (receiver_gone(self) || interop::wall_clock() > idle_until) return engine::give_up(self, request_id);
        engine::pause(event);
    }
}

// ===========================================================================
// Construction and sending

Ref init(const Args& a) {
    PyObject* self = a[0];
    PyObject* ztc = a[1];
    interop::check_exact(ztc, &PyDict_Type, "ztc");
    set_attr(self, Attr::ztc, ztc);
    Ref channel = engine::new_request_id(self);
    set_attr(self, Attr::private_channel, channel.get());
    engine::create_tables(self);
    set_attr(self, Attr::progress_queue, call(interop::getattr(stdlib("queue"), QOR_STR("Queue")).get()).get());
    set_attr(self, Attr::lock, engine::new_rlock().get());
    set_attr(self, Attr::server_channel, a[2]);
    set_attr(self, Attr::tx_con, call(global(a, Global::TxCon).get(), {ztc, channel.get()}).get());
    // the caller never gets the object: nothing else could close its connection
    interop::on_error(
        [&] {
            set_attr(self, Attr::async_thread, Py_None);
            set_attr(self, Attr::async_thread_exit, Py_False);
            call_method(self, Method::start_async_thread);
            set_attr(self, Attr::mb, engine::message_template(channel.get()).get());
            // events of the waits under way, set when their answer or a progress text arrives
            engine::register_waiters(self);
        },
        [&] { engine::close_client(kEngine, self); });
    return interop::none();
}

Ref send_request(const Args& a) { return engine::send_message(kEngine, a, a[1], a[2], a[3]); }

// ===========================================================================
// Records, variables, progress

Ref gen_operate_result(const Args& a) {
    PyObject* code = a[1];
    const char* msg;
    if (interop::equals_int(code, kSent))
        msg = kMsgSent;
    else if (interop::equals_int(code, kBadParameter))
        msg = kMsgBadParameter;
    else if (interop::equals_int(code, kTimedOut))
        msg = kMsgTimedOut;
    else if (interop::compare_int(code, 0, Py_LT))
        msg = kMsgSendFailed;
    else if (interop::compare_int(code, 0, Py_GT))
        msg = kMsgUnknown;
    else
        interop::raise_format(PyExc_ValueError, "no message for the code %R", code);
    Ref body = interop::dict();
    interop::setitem(body.get(), "code", code);
    interop::setitem(body.get(), "msg", interop::str(msg).get());
    interop::setitem(body.get(), "request_id", a[2]);
    Ref packet = interop::dict();
    interop::setitem(packet.get(), "A", interop::dict().get());
    interop::setitem(packet.get(), "B", body.get());
    return packet;
}

Ref zt_get(const Args& a) {
    interop::check_exact(a[1], &PyUnicode_Type, "val_name");
    return call_method(attr(a[0], Attr::tx_con).get(), QOR_STR("get"), {a[1]});
}

Ref zt_put(const Args& a) {
    interop::check_exact(a[1], &PyUnicode_Type, "name");
    interop::check_exact(a[2], &PyUnicode_Type, "value");
    return call_method(attr(a[0], Attr::tx_con).get(), QOR_STR("put"), {a[1], a[2]});
}

Ref progress_response(const Args& a) {
    PyObject* self = a[0];
    PyObject* request_id = a[1];
    return engine::with_waiter(self, request_id,
                               [&](PyObject* event) { return progress_wait(a, self, request_id, event); });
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

template <int I>
Ref operation(const Args& a) {
    return run(kOperations[I], a);
}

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

// ===========================================================================
// res_method_to_method

Ref res_method_to_method(const Args& a) {
    Ref table = interop::getattr(oper_class(a).get(), QOR_STR("method_res_map"));
    Ref items = Ref::check(PySequence_List(call_method(table.get(), QOR_STR("items")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        Ref method = Ref::check(PySequence_GetItem(item, 0));
        Ref tag = Ref::check(PySequence_GetItem(item, 1));
        Ref eq = Ref::check(PyObject_RichCompare(tag.get(), a[0], Py_EQ));
        if (interop::truthy(eq.get())) return method;
    }
    return interop::none();
}

// ===========================================================================
// Documentation texts

const char kDocClass[] =
    "Client through which an administrator manages the tag tree of the time-series\n"
    "service.\n\n"
    "It is a class rather than one shared instance because several server centres\n"
    "must be reachable: create one client per centre.\n\n"
    "ztc: the server centre's address, a dictionary {\"ip\": text, \"port\": integer,\n"
    "\"token\": text}.\n"
    "server_channel: the channel on which the client talks to the service.";
const char kDocZtGet[] = "The text of the server centre's variable `val_name`, or None when it holds none.";
const char kDocZtPut[] = "Stores the text `value` in the server centre's variable `name`; 0 when stored.";
const char kDocRecord[] = "A record {\"A\": {}, \"B\": {\"code\", \"msg\", \"request_id\"}} for a code; `count` is ignored.";
using engine::kDocClose;
using engine::kDocInternal;
using engine::kDocIsZtcConnected;
const char kDocResMethod[] = "回包方法字符串-->请求方法字符串";

}  // namespace

// ===========================================================================
// Registration

Ref make_res_method_to_method(PyObject* globals) {
    return interop::make_function({"res_method_to_method", {"res_method"}, res_method_to_method, kDocResMethod},
                                  globals);
}

Ref make_system_client_class(PyObject* globals) {
    using interop::Method;
    const char* cls = "QorSystemClient";
    auto m = [&](const char* name, std::vector<const char*> params, interop::Impl impl, const char* doc = nullptr,
                 std::vector<Ref> defaults = {}) {
        return interop::method(cls, globals, Method{{name, std::move(params), impl, doc}, std::move(defaults)});
    };
    // a tag-tree operation: self, its own parameters, then the common tail
    auto op = [&](int index, interop::Impl impl, std::vector<Ref> own_defaults = {}) {
        const Operation& o = kOperations[index];
        std::vector<const char*> params{"self"};
        for (int i = 0; i < o.n_own; ++i) params.push_back(o.own[i].name);
        std::vector<Ref> defaults = std::move(own_defaults);
        for (Py_ssize_t t = 0; t < TailParams::kCount; ++t) {
            if (!takes(o, t)) continue;
            params.push_back(TailParams::kNames[t]);
            defaults.push_back(tail_default(t));
        }
        return m(o.name, std::move(params), impl, o.doc, std::move(defaults));
    };
    // the default channel is the one QorSystemOper names when the class is made
    PyObject* oper = PyDict_GetItemWithError(globals, engine::kGlobals[engine::Global::QorSystemOper]);
    if (!oper) {
        if (PyErr_Occurred()) interop::throw_error();
        interop::raise(PyExc_SystemError, "QorSystemOper must be defined before QorSystemClient");
    }
    Ref default_channel = engine::kOperMembers.get(oper, engine::Oper::CHNANNEL_NAME);
    // one empty dictionary, shared by every tag_create that omits extend
    Ref shared_extend = interop::dict();

    std::vector<interop::Member> members;
    members.push_back(m("__init__", {"self", "ztc", "server_channel"}, init, nullptr, {default_channel}));
    members.push_back(m("close", {"self"}, engine::close<kEngine>, kDocClose));
    members.push_back(m("push_callback", {"self", "request_id", "callback"}, engine::push_callback, kDocInternal));
    members.push_back(m("push_timeout", {"self", "request_id", "timeout"}, engine::push_timeout, kDocInternal));
    members.push_back(
        m("push_request_id_trash", {"self", "request_id"}, engine::push_request_id_trash, kDocInternal));
    members.push_back(m("zt_get", {"self", "val_name"}, zt_get, kDocZtGet));
    members.push_back(m("zt_put", {"self", "name", "value"}, zt_put, kDocZtPut));
    members.push_back(m("random_string_generator", {"self", "str_size"}, engine::random_string_generator));
    members.push_back(m("is_ztc_connected", {"self"}, engine::is_ztc_connected<kEngine>, kDocIsZtcConnected));
    members.push_back(m("gen_operate_result", {"self", "code", "request_id", "count"}, gen_operate_result,
                        kDocRecord, {interop::int_(0)}));
    members.push_back(op(kTagCreate, operation<kTagCreate>, {shared_extend}));
    members.push_back(m("tag_delete_all", {"self"}, tag_delete_all, kDocTagDeleteAll));
    members.push_back(op(kDeleteList, operation<kDeleteList>));
    members.push_back(op(kTimePoint, operation<kTimePoint>));
    members.push_back(op(kTreeNum, operation<kTreeNum>));
    members.push_back(op(kTreeMax, operation<kTreeMax>));
    members.push_back(op(kFatherRoute, operation<kFatherRoute>));
    members.push_back(op(kTreeId, operation<kTreeId>));
    members.push_back(op(kTreeIdList, operation<kTreeIdList>));
    members.push_back(op(kDataTag, operation<kDataTag>));
    members.push_back(op(kRename, operation<kRename>));
    members.push_back(op(kMove, operation<kMove>));
    members.push_back(op(kDimension, operation<kDimension>));
    members.push_back(op(kDimensionData, operation<kDimensionData>));
    members.push_back(op(kDimensionInfo, operation<kDimensionInfo>));
    members.push_back(m("_pick_response", {"self", "request_id"}, engine::pick_response, kDocInternal));
    members.push_back(m("_progress_response", {"self", "request_id"}, progress_response, kDocInternal));
    // "reqeust_id" is the published spelling of the parameter: not to be corrected
    members.push_back(m("_send_request", {"self", "request", "mb_A", "res_channel", "reqeust_id"}, send_request,
                        kDocInternal, {interop::none(), interop::none(), interop::none()}));
    members.push_back(m("start_async_thread", {"self"}, engine::start_async_thread<kEngine>, kDocInternal));
    Ref made = interop::make_class(cls, globals, kDocClass, std::move(members));
    kMethods.require(made.get());
    engine::kMethods.require(made.get());
    return made;
}

}  // namespace system_client
