// TxCon: one long-lived messaging connection to a server centre, opened with
// endless retry, watched by a heartbeat thread that reconnects, swapped under
// the object's re-entrant lock, with a blocking receive and the forwarded
// variable, list, lock and push operations.
//
// All state lives in the instance __dict__ and is read afresh at each use.
#include "connection/txcon.h"

namespace connection {

using interop::Args;
using interop::Ref;
using interop::call;
using interop::call_method;
using interop::check_exact;
using interop::getattr;

// ===========================================================================
// Helpers

namespace {
const char* const kMethodTexts[] = {QOR_TXCON_METHODS(QOR_NAME_TEXT)};
}  // namespace

const interop::Names<Method> kMethods(kMethodTexts);

namespace {

const char kTxConDoc[] =
    "A long-lived connection to a server centre. The connection may break at any time;\n"
    "a heartbeat thread watches it and reconnects, and every operation goes to the\n"
    "connection that is current when it is called.";

// TxCon's instance attributes, in the order the constructor sets them.
#define QOR_TXCON_ATTRS(X) \
    X(ztc) X(ztc_str_flag) X(channel) X(lock) X(tx_con) X(old_tx_con) X(reconnecting_flag) X(heart_beat_exit) X(heart_beat_th)
enum class Attr { QOR_TXCON_ATTRS(QOR_NAME_ENUM) };
const char* const kAttrTexts[] = {QOR_TXCON_ATTRS(QOR_NAME_TEXT)};
const interop::Names<Attr> kAttrs(kAttrTexts);

// Named again here, not only at the top: the overload below would hide
// interop's call_method from the rest of this unnamed namespace.
using interop::call_method;
// self.<method>(*args)
Ref call_method(PyObject* self, Method m, std::initializer_list<PyObject*> args = {}) {
    return kMethods.call(self, m, args);
}

// the centre variable that probes the connection
const char kProbeVariable[] = "is_connected";

// a receive waits in slices, so that a replaced connection's queue is looked at again
constexpr long kReceiveSliceSeconds = 5;

const char kStartTxFailed[] = "异常!start_tx r!=0 ";
const char kStartTxgFailed[] = "异常!start_txg r!=0 ";
const char kProbeFailed[] = "检测到heartbeat异常";
const char kReconnecting[] = "异常!进入重连";
const char kQGetDuringSwap[] = "异常!,Q_get发生了重连";
const char kWhereCloseOld[] = "异常!关闭旧连接失败";
const char kWhereProbe[] = "异常!is_connected";
const char kWhereHeartbeatGet[] = "异常!heartbeat get";
const char kWhereHeartbeat[] = "异常!heartbeat";

// "no connection" is the integer -1 in tx_con and old_tx_con
bool is_none_yet(PyObject* o) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    return PyLong_AsLongAndOverflow(o, &overflow) == -1 && !overflow;
}

Ref minus_one() { return interop::int_(-1); }

// Print a line on standard output, then log it at critical level.
void report(PyObject* text) {
    interop::print_line(text);
    interop::log_critical(text);
}

Ref concat(PyObject* a, PyObject* b) { return Ref::check(PyNumber_Add(a, b)); }

Ref with_value(const char* prefix, PyObject* value) {
    Ref text = Ref::check(PyObject_Str(value));
    return concat(interop::str(prefix).get(), text.get());
}

Ref queue_empty() { return getattr(interop::stdlib("queue"), QOR_STR("Empty")); }

// Runs f() under the forwarding rule: the lock is held only while a swap is
// under way (then `swap_note`, when given, is logged first).
template <class F>
auto forwarding(PyObject* self, F&& f, const char* swap_note = nullptr) {
    if (!interop::truthy(kAttrs.get(self, Attr::reconnecting_flag).get())) return f();
    if (swap_note) interop::log_critical(interop::str(swap_note).get());
    Ref lock = kAttrs.get(self, Attr::lock);
    return interop::holding(lock.get(), f);
}

// The current connection's library operation, under the forwarding rule.
Ref forward(PyObject* self, PyObject* op, std::initializer_list<PyObject*> args) {
    return forwarding(self, [&] { return call_method(kAttrs.get(self, Attr::tx_con).get(), op, args); });
}

// A new library connection to the centre of the address record `ztc`:
// tx.txl(ip, port, token), the module's `tx` and the record's members read
// as they stand now.
Ref new_link(const Args& a, PyObject* ztc) {
    Ref ip = interop::getitem(ztc, "ip");
    Ref port = interop::getitem(ztc, "port");
    Ref token = interop::getitem(ztc, "token");
    Ref tx = a.global(QOR_STR("tx"));
    return call(getattr(tx.get(), QOR_STR("txl")).get(), {ip.get(), port.get(), token.get()});
}

// Closes a library connection that is no longer used; a failure is logged,
// never raised, since the caller's own work has already succeeded.
void close_quietly(PyObject* con) {
    if (!interop::unless_raises(PyExc_Exception, [&] { return call_method(con, QOR_STR("tx_close")); }))
        interop::log_critical(interop::str(kWhereCloseOld).get());
}

bool stopping(PyObject* self) {
    // heart_beat_exit does not exist yet while the constructor connects: the
    // first connect retries without end
    Ref flag = interop::unless_raises(PyExc_AttributeError, [&] { return kAttrs.get(self, Attr::heart_beat_exit); });
    return flag && interop::truthy(flag.get());
}

// A fresh centre has no "is_connected" variable; without it every probe
// fails and the heartbeat would reconnect every two seconds.
void seed_probe_variable(PyObject* con) {
    PyObject* key = QOR_STR(kProbeVariable);
    Ref value = interop::unless_logged(kWhereProbe, [&] { return call_method(con, QOR_STR("get"), {key}); });
    if (!value) return;
    if (value.get() != Py_None && !(PyUnicode_Check(value.get()) && PyUnicode_GET_LENGTH(value.get()) == 0)) return;
    interop::unless_logged(kWhereProbe, [&] { return call_method(con, QOR_STR("put"), {key, key}); });
}

// Retries op(args) on `con` once a second until it answers 0. Returns false
// when the object was closed meanwhile (only after a failed try, so that an
// explicit reconnect of a closed object still connects).
bool start_with_retry(PyObject* self, PyObject* con, PyObject* op, const char* message,
                      std::initializer_list<PyObject*> args) {
    for (;;) {
        Ref r = call_method(con, op, args);
        if (interop::equals_int(r.get(), 0)) return true;
        report(with_value(message, r.get()).get());
        interop::sleep(1.0);
        if (stopping(self)) return false;
    }
}

// ===========================================================================
// Construction, connecting and the heartbeat

Ref txcon_init(const Args& a) {
    PyObject* self = a[0];
    PyObject* ztc = a[1];
    check_exact(ztc, &PyDict_Type, "ztc");
    kAttrs.set(self, Attr::ztc, ztc);
    Ref at = interop::str("@");
    Ref flag = concat(interop::getitem(ztc, "ip").get(), at.get());
    Ref port = Ref::check(PyObject_Str(interop::getitem(ztc, "port").get()));
    flag = concat(flag.get(), port.get());
    flag = concat(flag.get(), at.get());
    flag = concat(flag.get(), interop::getitem(ztc, "token").get());
    kAttrs.set(self, Attr::ztc_str_flag, flag.get());
    kAttrs.set(self, Attr::channel, a[2]);
    kAttrs.set(self, Attr::lock, call(getattr(interop::stdlib("threading"), QOR_STR("RLock")).get()).get());
    kAttrs.set(self, Attr::tx_con, minus_one().get());
    kAttrs.set(self, Attr::old_tx_con, minus_one().get());
    kAttrs.set(self, Attr::reconnecting_flag, Py_False);
    call_method(self, Method::connect_ztc);
    kAttrs.set(self, Attr::heart_beat_exit, Py_False);
    kAttrs.set(self, Attr::heart_beat_th, call_method(self, Method::start_heart_beat).get());
    return interop::none();
}

Ref get_ztc_flag(const Args& a) { return kAttrs.get(a[0], Attr::ztc_str_flag); }

Ref set_ztc_flag(const Args& a) {
    kAttrs.set(a[0], Attr::ztc_str_flag, a[1]);
    return interop::none();
}

Ref connect_ztc(const Args& a) {
    PyObject* self = a[0];
    Ref con = new_link(a, kAttrs.get(self, Attr::ztc).get());
    if (!start_with_retry(self, con.get(), QOR_STR("start_tx"), kStartTxFailed, {})) {
        close_quietly(con.get());
        return interop::none();
    }
    Ref channel = kAttrs.get(self, Attr::channel);
    if (channel.get() != Py_None &&
        !start_with_retry(self, con.get(), QOR_STR("start_txg"), kStartTxgFailed, {channel.get()})) {
        close_quietly(con.get());
        return interop::none();
    }
    seed_probe_variable(con.get());

    // the swap: forwarded operations that see the flag wait for the lock
    Ref replaced;
    kAttrs.set(self, Attr::reconnecting_flag, Py_True);
    interop::on_error(
        [&] {
            Ref lock = kAttrs.get(self, Attr::lock);
            interop::holding(lock.get(), [&] {
                Ref current = kAttrs.get(self, Attr::tx_con);
                if (!is_none_yet(current.get())) {
                    Ref old = kAttrs.get(self, Attr::old_tx_con);
                    if (!is_none_yet(old.get()) && old.get() != current.get() && old.get() != con.get())
                        replaced = old;
                    kAttrs.set(self, Attr::old_tx_con, current.get());
                }
                kAttrs.set(self, Attr::tx_con, con.get());
                kAttrs.set(self, Attr::reconnecting_flag, Py_False);
            });
        },
        [&] { kAttrs.set(self, Attr::reconnecting_flag, Py_False); });
    // a connection replaced twice without a receive in between is closed
    // here, so that replaced connections do not pile up
    if (replaced) close_quietly(replaced.get());
    return interop::none();
}

// heartbeat: the thread body, without arguments; it carries its TxCon.
Ref heartbeat(const Args& a) {
    PyObject* self = a.closure();
    int tnum = 0;
    interop::print_line("heartbeat thread start");
    Ref probe_failed = interop::str(kProbeFailed);
    Ref reconnecting = interop::str(kReconnecting);
    while (!interop::truthy(kAttrs.get(self, Attr::heart_beat_exit).get())) {
        interop::run_deferred();  // what the last turn dropped
        try {
            interop::sleep(1.0);
            if (stopping(self)) break;
            // a probe that raises is a failed probe
            Ref tc_s = interop::unless_logged(
                kWhereHeartbeatGet, [&] { return call_method(self, Method::get, {QOR_STR(kProbeVariable)}); });
            if (!tc_s || !PyUnicode_Check(tc_s.get())) {
                report(probe_failed.get());
                tnum += 1;
            }
            if (tnum > 1) {
                report(reconnecting.get());
                tnum = 2;  // a reconnect that fails is tried again after the next sleep
                call_method(self, Method::connect_ztc);
                tnum = 0;
            }
        } catch (interop::Error&) {
            // the heartbeat outlives any failure while the object is open
            interop::log_and_clear(kWhereHeartbeat);
        }
    }
    return interop::none();
}

Ref start_heart_beat(const Args& a) {
    PyObject* self = a[0];
    if (is_none_yet(kAttrs.get(self, Attr::tx_con).get())) return interop::bool_(false);
    // the thread body is made afresh for each heartbeat thread
    Ref body = interop::make_function({"heartbeat", {}, heartbeat}, a.globals(), "TxCon.start_heart_beat.<locals>",
                                      nullptr, self);
    return interop::start_daemon_thread(body.get());
}

Ref is_connected(const Args& a) {
    PyObject* self = a[0];
    if (is_none_yet(kAttrs.get(self, Attr::tx_con).get())) return interop::bool_(false);
    Ref r = call_method(self, Method::put, {QOR_STR(kProbeVariable), QOR_STR(kProbeVariable)});
    return interop::bool_(interop::equals_int(r.get(), 0));
}

Ref tx_close(const Args& a) {
    PyObject* self = a[0];
    if (interop::truthy(kAttrs.get(self, Attr::heart_beat_exit).get())) return interop::int_(0);
    kAttrs.set(self, Attr::heart_beat_exit, Py_True);
    Ref th = kAttrs.get(self, Attr::heart_beat_th);
    if (th.get() != Py_False) call_method(th.get(), QOR_STR("join"));
    Ref r = forward(self, QOR_STR("tx_close"), {});
    Ref current = kAttrs.get(self, Attr::tx_con);
    Ref old = kAttrs.get(self, Attr::old_tx_con);
    if (!is_none_yet(old.get()) && old.get() != current.get()) {
        close_quietly(old.get());
        kAttrs.set(self, Attr::old_tx_con, minus_one().get());
    }
    return r;
}

// ===========================================================================
// Receive

// The next text of a connection's receive queue, by the queue's own get:
// waiting at most one slice, or not at all; an empty Ref when there is none.
Ref take_text(PyObject* con, bool wait, PyObject* empty) {
    Ref get = getattr(getattr(con, "Q").get(), "get");
    Ref no_args = interop::tuple({});
    Ref kwargs = interop::dict();
    interop::setitem(kwargs.get(), QOR_STR("block"), interop::bool_(wait).get());
    if (wait) interop::setitem(kwargs.get(), QOR_STR("timeout"), interop::int_(kReceiveSliceSeconds).get());
    return interop::unless_raises(empty,
                                  [&] { return Ref::check(PyObject_Call(get.get(), no_args.get(), kwargs.get())); });
}

// What one wait slice received: no text when the slice ended without one.
struct Slice {
    Ref text;
    bool from_current = false;  // the text came from the current connection
    Ref drained;                // the replaced connection whose queue was found empty
};

// One wait slice on the current connection's queue; the replaced
// connection's queue is emptied first, so that no text received there is
// lost.
Slice receive_slice(PyObject* self) {
    Slice slice;
    Ref empty = queue_empty();
    Ref current = kAttrs.get(self, Attr::tx_con);
    Ref old = kAttrs.get(self, Attr::old_tx_con);
    if (!is_none_yet(old.get()) && old.get() != current.get()) {
        slice.text = take_text(old.get(), false, empty.get());
        if (slice.text) return slice;
        slice.drained = old;
    }
    slice.text = take_text(current.get(), true, empty.get());
    slice.from_current = bool(slice.text);
    return slice;
}

Ref q_get(const Args& a) {
    PyObject* self = a[0];
    for (;;) {
        Slice slice = forwarding(self, [&] { return receive_slice(self); }, kQGetDuringSwap);
        if (!slice.text) continue;
        if (!slice.from_current) return slice.text;
        Ref current = kAttrs.get(self, Attr::tx_con);
        Ref old = kAttrs.get(self, Attr::old_tx_con);
        // closed only once its queue was found empty at the start of this
        // slice: a connection replaced during the wait may still hold texts
        if (!is_none_yet(old.get()) && old.get() != current.get() && old.get() == slice.drained.get()) {
            call_method(old.get(), QOR_STR("tx_close"));
            kAttrs.set(self, Attr::old_tx_con, minus_one().get());
        }
        return slice.text;
    }
}

// ===========================================================================
// Variables and locks

Ref put(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    check_exact(a[2], &PyUnicode_Type, "value");
    return forward(a[0], QOR_STR("put"), {a[1], a[2]});
}

Ref put_lock(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    check_exact(a[2], &PyUnicode_Type, "value");
    check_exact(a[3], &PyLong_Type, "tick");
    return forward(a[0], QOR_STR("put_lock"), {a[1], a[2], a[3]});
}

Ref get(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    Ref r = forward(a[0], QOR_STR("get"), {a[1]});
    if (PyUnicode_Check(r.get()) && PyUnicode_GET_LENGTH(r.get()) == 0) return interop::none();
    return r;
}

Ref get_dict(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    Ref r = call_method(a[0], Method::get, {a[1]});
    if (r.get() == Py_None) return interop::none();
    if (PyLong_Check(r.get()) && interop::compare_int(r.get(), 0, Py_LT)) return interop::none();
    if (interop::len(r.get()) < 1) return interop::none();
    return call(getattr(interop::stdlib("json"), QOR_STR("loads")).get(), {r.get()});
}

Ref put_dict(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    check_exact(a[2], &PyDict_Type, "adict");
    Ref text = call(getattr(interop::stdlib("json"), QOR_STR("dumps")).get(), {a[2]});
    return call_method(a[0], Method::put, {a[1], text.get()});
}

Ref del_d(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    return forward(a[0], QOR_STR("del_d"), {a[1]});
}

Ref putx(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    check_exact(a[2], &PyUnicode_Type, "value");
    return forward(a[0], QOR_STR("putx"), {a[1], a[2]});
}

Ref get_lock(const Args& a) { return forward(a[0], QOR_STR("get_lock"), {a[1]}); }
Ref release_lock(const Args& a) { return forward(a[0], QOR_STR("release_lock"), {a[1]}); }

// ===========================================================================
// Lists and push

Ref push(const Args& a) { return forward(a[0], QOR_STR("push"), {a[1], a[2], a[3]}); }
Ref append_data(const Args& a) { return forward(a[0], QOR_STR("append_log_data"), {a[1], a[2]}); }

// How many AnswerAsIs live in this thread.
thread_local int answers_as_is = 0;

Ref get_data(const Args& a) {
    Ref r = forward(a[0], QOR_STR("get_log_data"), {a[1], a[2], a[3]});
    if (answers_as_is == 0) interop::check_result(r.get(), &PyUnicode_Type);
    return r;
}

// The entries of list `name` joined by "|": its size, then the range from 0
// up to that size, also for an empty or missing list (0 to 0), so that
// whatever the library answers that read is judged by get_all_data's rules.
Ref read_whole_list(PyObject* self, PyObject* name) {
    Ref size = call_method(self, Method::get_size, {name});
    Ref con = kAttrs.get(self, Attr::tx_con);
    Ref zero = interop::int_(0);
    return call_method(con.get(), QOR_STR("get_log_data"), {name, zero.get(), size.get()});
}

Ref get_all_data(const Args& a) {
    PyObject* self = a[0];
    Ref r = forwarding(self, [&] { return read_whole_list(self, a[1]); });
    if (interop::len(r.get()) < 1) return interop::none();
    interop::check_result(r.get(), &PyUnicode_Type);
    return r;
}

Ref get_size(const Args& a) { return forward(a[0], QOR_STR("get_log_size"), {a[1]}); }
Ref del_data(const Args& a) { return forward(a[0], QOR_STR("del_log_data"), {a[1]}); }
Ref change_data(const Args& a) { return forward(a[0], QOR_STR("change_log_data"), {a[1], a[2], a[3]}); }

// ===========================================================================
// Probe

Ref txcon_test(const Args& a) {
    PyObject* ztc = a[0];
    check_exact(ztc, &PyDict_Type, "ztc");
    Ref con = new_link(a, ztc);
    // the test connection is closed before the error reaches the caller
    Ref result = interop::on_error([&] { return call_method(con.get(), QOR_STR("start_tx")); }, [&] {
        interop::unless_raises(PyExc_BaseException, [&] { return call_method(con.get(), QOR_STR("tx_close")); });
    });
    call_method(con.get(), QOR_STR("tx_close"));
    return interop::bool_(interop::equals_int(result.get(), 0));
}

}  // namespace

AnswerAsIs::AnswerAsIs() { ++answers_as_is; }
AnswerAsIs::~AnswerAsIs() { --answers_as_is; }

// ===========================================================================
// Registration

Ref make_txcon_class(PyObject* globals) {
    using interop::Method;
    auto m = [&](const char* name, std::vector<const char*> params, interop::Impl impl) {
        return interop::method("TxCon", globals, Method{{name, std::move(params), impl}, {}});
    };
    std::vector<interop::Member> members;
    members.push_back(m("__init__", {"self", "ztc", "channel"}, txcon_init));
    members.push_back(m("get_ztc_flag", {"self"}, get_ztc_flag));
    members.push_back(m("set_ztc_flag", {"self", "ztc_str"}, set_ztc_flag));
    members.push_back(m("connect_ztc", {"self"}, connect_ztc));
    members.push_back(m("is_connected", {"self"}, is_connected));
    members.push_back(m("start_heart_beat", {"self"}, start_heart_beat));
    members.push_back(m("tx_close", {"self"}, tx_close));
    members.push_back(m("put", {"self", "val_name", "value"}, put));
    members.push_back(m("put_lock", {"self", "val_name", "value", "tick"}, put_lock));
    members.push_back(m("get", {"self", "val_name"}, get));
    members.push_back(m("get_dict", {"self", "val_name"}, get_dict));
    members.push_back(m("put_dict", {"self", "val_name", "adict"}, put_dict));
    members.push_back(m("del_d", {"self", "val_name"}, del_d));
    members.push_back(m("putx", {"self", "val_name", "value"}, putx));
    members.push_back(m("push", {"self", "method", "packet", "channel"}, push));
    members.push_back(m("append_data", {"self", "name", "data"}, append_data));
    members.push_back(m("get_data", {"self", "name", "start_index", "end_index"}, get_data));
    members.push_back(m("get_all_data", {"self", "name"}, get_all_data));
    members.push_back(m("get_size", {"self", "name"}, get_size));
    members.push_back(m("del_data", {"self", "name"}, del_data));
    members.push_back(m("change_data", {"self", "name", "index", "var"}, change_data));
    members.push_back(m("get_lock", {"self", "name"}, get_lock));
    members.push_back(m("release_lock", {"self", "name"}, release_lock));
    members.push_back(m("Q_get", {"self"}, q_get));
    Ref cls = interop::make_class("TxCon", globals, kTxConDoc, std::move(members));
    kMethods.require(cls.get());
    return cls;
}

Ref make_txcon_test(PyObject* globals) {
    return interop::make_function({"TxCon_test", {"ztc"}, txcon_test}, globals);
}

void bind(PyObject* module, PyObject* globals) {
    interop::bind(module, "tx", interop::import("vun.tx").get());
    interop::bind(module, "TxCon_test", make_txcon_test(globals).get());
    interop::bind(module, "TxCon", make_txcon_class(globals).get());
}

}  // namespace connection
