// QorUserClient: its state, request ids and private channel, the message
// template, sending, the records the client builds, construction, the
// connection check and close; and the assembly of the class from the
// operations of the engine, the store and the data operations.
//
// Every attribute lives in the instance __dict__ and is read afresh at each
// use; the module's tables (QorOper, g_result_msg) are read at each call.
#include "user/client.h"

#include <optional>
#include <string>

#include "user/common.h"
#include "user/definitions.h"
#include "user/engine.h"
#include "user/store.h"

namespace user {

// ===========================================================================
// Helpers

namespace {

// length of request ids and of the private channel
constexpr long kIdLength = 16;
// the connection check waits this long for the service's echo
constexpr int kCheckSeconds = 5;
// the check names one of this many made-up tree ids (tree_id_0 to tree_id_100)
constexpr unsigned kCheckTreeIds = 101;
// upper bound of the worker pool
constexpr long kMaxWorkers = 1024;
const char kUnknownCode[] = "未知错误";
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `n` independent draws below `bound` (at most 256), each with equal chances,
// from the operating system's random source (os.urandom): safe across
// threads and after fork, and untouched by an application's random.seed.
std::string draw(Py_ssize_t n, unsigned bound) {
    const unsigned accept = 256 / bound * bound;  // bytes beyond it would favour low values
    std::string out;
    out.reserve(static_cast<size_t>(n));
    Ref urandom = interop::getattr(stdlib("os"), QOR_STR("urandom"));
    while (static_cast<Py_ssize_t>(out.size()) < n) {
        Py_ssize_t missing = n - static_cast<Py_ssize_t>(out.size());
        Ref count = interop::int_(missing + missing / 4 + 4);
        Ref bytes = call(urandom.get(), {count.get()});
        char* p = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(bytes.get(), &p, &len) < 0) interop::throw_error();
        for (Py_ssize_t i = 0; i < len && static_cast<Py_ssize_t>(out.size()) < n; ++i) {
            unsigned b = static_cast<unsigned char>(p[i]);
            if (b < accept) out.push_back(static_cast<char>(b % bound));
        }
    }
    return out;
}

// d[key] of a dict, without raising for a missing key or a record that is no
// dict.
bool member(PyObject* record, const char* key, Ref& out) {
    if (!PyDict_Check(record)) return false;
    Ref name = Ref::steal(interop::intern(key));
    return lookup(record, name.get(), out);
}

bool equals_int(PyObject* value, long v) {
    Ref n = interop::int_(v);
    return interop::equal(value, n.get());
}

Ref new_rlock() { return call(interop::getattr(stdlib("threading"), QOR_STR("RLock")).get()); }

// mb: {"A": header naming the private channel, "B": {}}
Ref message_template(PyObject* private_channel) {
    Ref header = interop::dict();
    interop::setitem(header.get(), "SystemID", interop::str("SystemID01").get());
    interop::setitem(header.get(), "UserID", interop::str("UserID01").get());
    interop::setitem(header.get(), "OrderRef", interop::str("OrderRef01").get());
    interop::setitem(header.get(), "ZtUser", private_channel);
    Ref mb = interop::dict();
    interop::setitem(mb.get(), "A", header.get());
    interop::setitem(mb.get(), "B", interop::dict().get());
    return mb;
}

// A copy of the template's header: a caller that edits a record it got
// cannot change the channel of later requests.
Ref header_copy(PyObject* self) {
    Ref mb = attr(self, Attr::mb);
    Ref header = interop::getitem(mb.get(), "A");
    if (PyDict_CheckExact(header.get())) return Ref::check(PyDict_Copy(header.get()));
    return call(interop::getattr(stdlib("copy"), QOR_STR("deepcopy")).get(), {header.get()});
}

// ===========================================================================
// Records and requests

Ref random_string_generator(const Args& a) {
    Ref count = Ref::check(PyNumber_Index(a[1]));
    Py_ssize_t n = PyLong_AsSsize_t(count.get());
    if (n == -1 && PyErr_Occurred()) interop::throw_error();
    if (n <= 0) return interop::str("");
    std::string text = draw(n, sizeof kLetters - 1);
    for (char& c : text) c = kLetters[static_cast<unsigned char>(c)];
    return interop::str(text);
}

Ref gen_operate_result(const Args& a) {
    PyObject* self = a[0];
    PyObject* code = a[1];
    Ref messages = global(a, Global::g_result_msg);
    Ref unknown = interop::str(kUnknownCode);
    // a code that cannot be a key (unhashable) is one the table does not hold
    Ref msg = interop::unless_raises(PyExc_TypeError,
                                     [&] { return call_method(messages.get(), QOR_STR("get"), {code, unknown.get()}); });
    if (!msg) msg = unknown;
    Ref body = interop::dict();
    interop::setitem(body.get(), "code", code);
    interop::setitem(body.get(), "msg", msg.get());
    interop::setitem(body.get(), "request_id", a[2]);
    // members in record order, which is not the parameter order
    if (a[4] != Py_None) interop::setitem(body.get(), "tree_id", a[4]);
    if (a[3] != Py_None) interop::setitem(body.get(), "count", a[3]);
    if (a[6] != Py_None) interop::setitem(body.get(), "operate", a[6]);
    if (a[5] != Py_None) interop::setitem(body.get(), "result", a[5]);
    Ref record = interop::dict();
    interop::setitem(record.get(), "A", header_copy(self).get());
    interop::setitem(record.get(), "B", body.get());
    return record;
}

Ref send_request(const Args& a) {
    PyObject* self = a[0];
    PyObject* request = a[1];
    PyObject* res_channel = a[2];
    Ref deepcopy = interop::getattr(stdlib("copy"), QOR_STR("deepcopy"));
    Ref message = call(deepcopy.get(), {attr(self, Attr::mb).get()});
    if (res_channel != Py_None) interop::setitem(interop::getitem(message.get(), "A").get(), "ZtUser", res_channel);
    interop::setitem(message.get(), "B", call(deepcopy.get(), {request}).get());
    Ref op_key = oper(a, Oper::REQEUST_OP);
    Ref method = interop::getitem(request, op_key.get());
    Ref text = call(interop::getattr(stdlib("json"), QOR_STR("dumps")).get(), {message.get()});
    Ref con = attr(self, Attr::tx_con);
    return call_method(con.get(), QOR_STR("push"), {method.get(), text.get(), attr(self, Attr::server_channel).get()});
}

// ===========================================================================
// Construction and close

// Logs a pending Exception; anything else pending is dropped.
void log_or_drop(const char* where) {
    if (PyErr_ExceptionMatches(PyExc_Exception))
        log_and_clear(where);
    else
        PyErr_Clear();
}

// close, also used to undo a construction that failed after the main
// connection was opened (then the engine may not have been started yet).
// Each step runs in turn: an Exception while waking a thread is logged and
// close goes on; the first interruption (no Exception: KeyboardInterrupt) is
// kept meanwhile and is what the caller sees, whatever fails after it.
void close_client(PyObject* self) {
    std::optional<interop::PendingError> interrupted;
    auto step = [&](const char* where, auto&& f) {
        try {
            f();
        } catch (interop::Error&) {
            if (interrupted || PyErr_ExceptionMatches(PyExc_Exception))
                log_or_drop(where);
            else
                interrupted.emplace();
        }
    };
    Ref thread = interop::unless_raises(PyExc_AttributeError, [&] { return attr(self, Attr::async_thread); });
    if (thread && thread.get() != Py_None) {
        set_attr(self, Attr::async_thread_exit, Py_True);
        step("异常!关闭时唤醒接收线程失败", [&] {
            // wakes the receiver, which drops the text and sees the flag
            Ref mb = attr(self, Attr::mb);
            Ref text = call(interop::getattr(stdlib("json"), QOR_STR("dumps")).get(), {mb.get()});
            Ref con = attr(self, Attr::tx_con);
            call_method(con.get(), QOR_STR("push"),
                        {QOR_STR("exit_me"), text.get(), attr(self, Attr::private_channel).get()});
        });
        step("异常!关闭时唤醒分发线程失败", [&] {
            // wakes the dispatcher, which finds no callback for it and sees the flag
            Ref queue = attr(self, Attr::res_queue);
            call_method(queue.get(), QOR_STR("put"), {Py_None});
        });
    }
    Ref con = attr(self, Attr::tx_con);
    if (!interrupted) {
        call_method(con.get(), QOR_STR("tx_close"));
        return;
    }
    step("异常!关闭连接失败", [&] { call_method(con.get(), QOR_STR("tx_close")); });
    interrupted->raise();
}

// Steps after the main connection is open: the store's connection pair,
// the engine, the worker pool.
void finish_construction(PyObject* self) {
    Ref paired = call_method(self, QOR_STR("get_file_con"));
    if (!interop::truthy(paired.get())) {
        Ref code = interop::int_(kNoStore);
        Ref empty = interop::str("");
        interop::print_line(call_method(self, QOR_STR("gen_operate_result"), {code.get(), empty.get()}).get());
    }
    set_attr(self, Attr::async_thread_exit, Py_False);
    set_attr(self, Attr::async_thread, Py_None);
    set_attr(self, Attr::res_queue, call(interop::getattr(stdlib("queue"), QOR_STR("Queue")).get()).get());
    call_method(self, QOR_STR("start_async_thread"));
    Ref pool_type = interop::getattr(stdlib("concurrent.futures"), QOR_STR("ThreadPoolExecutor"));
    Ref workers = interop::int_(kMaxWorkers);
    set_attr(self, Attr::threadpool, interop::call_kw(pool_type.get(), {}, {{"max_workers", workers.get()}}).get());
    // events of the synchronous waits under way, set when their answer is stored
    register_waiters(self);
}

Ref init(const Args& a) {
    PyObject* self = a[0];
    PyObject* ztc = a[1];
    interop::check_exact(ztc, &PyDict_Type, "ztc");
    set_attr(self, Attr::ztc, ztc);
    set_attr(self, Attr::server_channel, a[2]);
    Ref length = interop::int_(kIdLength);
    Ref channel = call_method(self, QOR_STR("random_string_generator"), {length.get()});
    set_attr(self, Attr::private_channel, channel.get());
    set_attr(self, Attr::response, interop::dict().get());
    set_attr(self, Attr::callback, interop::dict().get());
    set_attr(self, Attr::timeout, interop::dict().get());
    set_attr(self, Attr::request_id_trash, interop::dict().get());
    set_attr(self, Attr::file_put_con_list, interop::list().get());
    set_attr(self, Attr::file_get_con_list, interop::list().get());
    set_attr(self, Attr::file_list_lock, new_rlock().get());
    set_attr(self, Attr::dimension_data_dict, interop::dict().get());
    set_attr(self, Attr::mb, message_template(channel.get()).get());
    set_attr(self, Attr::lock, new_rlock().get());
    Ref txcon = global(a, Global::TxCon);
    set_attr(self, Attr::tx_con, call(txcon.get(), {ztc, channel.get()}).get());
    try {
        finish_construction(self);
    }
    catch (interop::Error&) {
        // the caller never gets the object: nothing else could close its connection
        interop::PendingError kept;
        close_client(self);
        throw;
    }
    return interop::none();
}

Ref close(const Args& a) {
    close_client(a[0]);
    return interop::none();
}

// ===========================================================================
// Connection check

Ref is_ztc_connected(const Args& a) {
    PyObject* self = a[0];
    Ref con = attr(self, Attr::tx_con);
    if (interop::equal(call_method(con.get(), QOR_STR("is_connected")).get(), Py_False)) return interop::bool_(false);
    Ref length = interop::int_(kIdLength);
    Ref request_id = call_method(self, QOR_STR("random_string_generator"), {length.get()});
    Ref tree_id = interop::str("tree_id_" + std::to_string(static_cast<unsigned char>(draw(1, kCheckTreeIds)[0])));
    Ref body = interop::dict();
    interop::setitem(body.get(), oper(a, Oper::REQEUST_OP).get(), oper(a, Oper::METHOD_CHECK_CONNECTED).get());
    interop::setitem(body.get(), oper(a, Oper::REQEUST_ID).get(), request_id.get());
    interop::setitem(body.get(), "tree_id", tree_id.get());
    Ref seconds = interop::int_(kCheckSeconds);
    call_method(self, QOR_STR("push_timeout"), {request_id.get(), seconds.get()});
    Ref sent = call_method(self, QOR_STR("_send_request"), {body.get()});
    if (!equals_int(sent.get(), 0)) {
        discard(attr(self, Attr::timeout).get(), request_id.get());  // nothing will answer it
        return interop::bool_(false);
    }
    Ref answer = call_method(self, QOR_STR("_pick_response"), {request_id.get()});
    Ref reply, code, echoed;
    if (!member(answer.get(), "B", reply) || reply.get() == Py_None) return interop::bool_(false);
    if (!member(reply.get(), "code", code) || !equals_int(code.get(), 0)) return interop::bool_(false);
    if (!member(reply.get(), "tree_id", echoed)) return interop::bool_(false);
    return interop::bool_(interop::equal(echoed.get(), tree_id.get()));
}

// ===========================================================================
// Documentation texts

const char kDocIsZtcConnected[] =
    "Checks the connection to the server centre and that the service answers.\n\n"
    "Returns True when the main connection is up and the service echoes a check\n"
    "request within 5 seconds, else False.";
const char kDocClose[] =
    "Ends the client's internal threads and closes its connection to the server centre.";
const char kDocInternal[] = "Used by the client itself; callers need not use it.";

}  // namespace

// ===========================================================================
// Registration

Ref make_user_client_class(PyObject* globals) {
    using interop::Method;
    const char* cls = "QorUserClient";
    auto m = [&](const char* name, std::vector<const char*> params, interop::Impl impl, const char* doc = nullptr,
                 std::vector<Ref> defaults = {}) {
        return interop::method(cls, globals, Method{{name, std::move(params), impl, doc}, std::move(defaults)});
    };
    auto nones = [](size_t n) { return std::vector<Ref>(n, interop::none()); };
    // the default channel is the one QorOper names when the class is made
    PyObject* oper = PyDict_GetItemWithError(globals, kGlobals[Global::QorOper]);
    if (!oper) {
        if (PyErr_Occurred()) interop::throw_error();
        interop::raise(PyExc_SystemError, "QorOper must be defined before QorUserClient");
    }
    Ref default_channel = kOperMembers.get(oper, Oper::CHNANNEL_NAME);

    std::vector<interop::Member> members;
    members.push_back(m("__init__", {"self", "ztc", "server_channel"}, init, nullptr, {default_channel}));
    // data operations: update_data, query_by_ts, delete_data, query_dimension_data,
    // get_tree_id_lock, release_tree_id_lock
    members.push_back(m("get_file_con", {"self"}, get_file_con));
    // store: pick_qor_file_ztc
    members.push_back(m("gen_operate_result",
                        {"self", "code", "request_id", "count", "tree_id", "data_dict", "operate"},
                        gen_operate_result, nullptr, nones(4)));
    // data operations and store: get_lock, release_lock, write_data_to_file, update_toZTC,
    // _query_data, _sync_data, _delete_file
    members.push_back(m("close", {"self"}, close, kDocClose));
    members.push_back(m("push_callback", {"self", "request_id", "callback"}, push_callback, kDocInternal));
    members.push_back(m("push_timeout", {"self", "request_id", "timeout"}, push_timeout, kDocInternal));
    members.push_back(m("push_request_id_trash", {"self", "request_id"}, push_request_id_trash, kDocInternal));
    members.push_back(m("random_string_generator", {"self", "str_size"}, random_string_generator));
    members.push_back(m("is_ztc_connected", {"self"}, is_ztc_connected, kDocIsZtcConnected));
    // data operations: _qry_tree_id, tree_id_update, get_tree_id_data
    members.push_back(m("_pick_response", {"self", "request_id"}, pick_response, kDocInternal));
    members.push_back(m("_send_request", {"self", "request", "res_channel", "request_id"}, send_request,
                        kDocInternal, nones(2)));
    members.push_back(m("start_async_thread", {"self"}, start_async_thread, kDocInternal));
    return interop::make_class(cls, globals, nullptr, std::move(members));
}

}  // namespace user
