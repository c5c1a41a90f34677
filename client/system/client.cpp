// QorSystemClient: construction and sending, its own records, the progress
// wait, the centre's variables; and the assembly of the class from them, from
// the tag-tree operations (tree.cpp) and from the request engine both
// clients share.
//
// Every attribute lives in the instance __dict__ and is read afresh at each
// use; QorSystemOper and tqdm are read from the module at each call.
#include "system/client.h"

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "interop/values.h"
#include "system/client_private.h"

namespace system_client {

using engine::Attr;
using engine::attr;
using engine::kDefaultTimeout;
using engine::kTimedOut;
using engine::set_attr;
using interop::Args;
using interop::Ref;
using interop::call;
using interop::call_method;
using interop::stdlib;

// ===========================================================================
// Tables

const engine::Profile kEngineProfile{"QorSystemClient", engine::Global::QorSystemOper, false, true};

namespace {
const char* const kGlobalTexts[] = {QOR_SYSTEM_GLOBALS(QOR_NAME_TEXT)};
const char* const kMethodTexts[] = {QOR_SYSTEM_CLIENT_METHODS(QOR_NAME_TEXT)};
}  // namespace
const interop::Names<Global> kGlobals(kGlobalTexts);
const interop::Names<Method> kMethods(kMethodTexts);

namespace {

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
    if (engine::closed(self)) return true;
    Ref thread = attr(self, Attr::async_thread);
    if (thread.get() == Py_None) return false;
    return !interop::truthy(call_method(thread.get(), QOR_STR("is_alive")).get());
}

// Seconds of silence after which the wait gives up: what remains of the
// request's deadline when the wait begins, else the default time-out.
double idle_limit(PyObject* self, PyObject* request_id) {
    Ref deadline;
    if (engine::lookup(attr(self, Attr::timeout).get(), request_id, deadline) && deadline.get() != Py_None) {
        return interop::as_double(deadline.get()) - interop::wall_clock();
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
            // events of the waits under way, set when their answer or a
            // progress text arrives; there before the threads that set them
            engine::register_side_tables(self);
            call_method(self, Method::start_async_thread);
            set_attr(self, Attr::mb, engine::message_template(channel.get()).get());
        },
        [&] { engine::close_client(kEngineProfile, self); });
    return interop::none();
}

Ref send_request(const Args& a) { return engine::send_message(kEngineProfile, a, a[1], a[2], a[3]); }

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
// res_method_to_method

Ref res_method_to_method(const Args& a) {
    Ref table = interop::getattr(oper_class(a).get(), QOR_STR("method_res_map"));
    Ref items = Ref::check(PySequence_List(call_method(table.get(), QOR_STR("items")).get()));
    for (PyObject* item : interop::ListView(items.get())) {
        Ref method = Ref::check(PySequence_GetItem(item, 0));
        Ref tag = Ref::check(PySequence_GetItem(item, 1));
        // as is_valid_res: Python's ==, a tag from the table handed back in included
        if (interop::equal_strictly(tag.get(), a[0])) return method;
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
    // the default channel is the one QorSystemOper names when the class is made
    PyObject* oper = interop::DictView(globals).get(engine::kGlobals[engine::Global::QorSystemOper]);
    if (!oper) interop::raise(PyExc_SystemError, "QorSystemOper must be defined before QorSystemClient");
    Ref default_channel = engine::kOperMembers.get(oper, engine::Oper::CHNANNEL_NAME);
    std::vector<interop::Member> members;
    members.push_back(m("__init__", {"self", "ztc", "server_channel"}, init, nullptr, {default_channel}));
    members.push_back(m("close", {"self"}, engine::close<kEngineProfile>, kDocClose));
    members.push_back(m("push_callback", {"self", "request_id", "callback"}, engine::push_callback, kDocInternal));
    members.push_back(m("push_timeout", {"self", "request_id", "timeout"}, engine::push_timeout, kDocInternal));
    members.push_back(
        m("push_request_id_trash", {"self", "request_id"}, engine::push_request_id_trash, kDocInternal));
    members.push_back(m("zt_get", {"self", "val_name"}, zt_get, kDocZtGet));
    members.push_back(m("zt_put", {"self", "name", "value"}, zt_put, kDocZtPut));
    members.push_back(m("random_string_generator", {"self", "str_size"}, engine::random_string_generator));
    members.push_back(m("is_ztc_connected", {"self"}, engine::is_ztc_connected<kEngineProfile>, kDocIsZtcConnected));
    members.push_back(m("gen_operate_result", {"self", "code", "request_id", "count"}, gen_operate_result,
                        kDocRecord, {interop::int_(0)}));
    std::vector<interop::Member> tree = tree_operation_members(cls, globals);
    members.insert(members.end(), std::make_move_iterator(tree.begin()), std::make_move_iterator(tree.end()));
    members.push_back(m("_pick_response", {"self", "request_id"}, engine::pick_response, kDocInternal));
    members.push_back(m("_progress_response", {"self", "request_id"}, progress_response, kDocInternal));
    // "reqeust_id" is the published spelling of the parameter: not to be corrected
    members.push_back(m("_send_request", {"self", "request", "mb_A", "res_channel", "reqeust_id"}, send_request,
                        kDocInternal, {interop::none(), interop::none(), interop::none()}));
    members.push_back(m("start_async_thread", {"self"}, engine::start_async_thread<kEngineProfile>, kDocInternal));
    Ref made = interop::make_class(cls, globals, kDocClass, std::move(members));
    interop::check_methods(made.get(), engine::refuse_if_made_elsewhere, {"__init__", "close"});
    kMethods.require(made.get());
    engine::kMethods.require(made.get());
    return made;
}

}  // namespace system_client
