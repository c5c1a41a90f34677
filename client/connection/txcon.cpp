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
using interop::setattr;

// ===========================================================================
// Helpers

namespace {

const char kTxConDoc[] =
    "A long-lived connection to a server centre. The connection may break at any time;\n"
    "a heartbeat thread watches it and reconnects, and every operation goes to the\n"
    "connection that is current when it is called.";

const char kStartTxFailed[] = "异常!start_tx r!=0 ";
const char kStartTxgFailed[] = "异常!start_txg r!=0 ";
const char kProbeFailed[] = "检测到heartbeat异常";
const char kReconnecting[] = "异常!进入重连";
const char kQGetDuringSwap[] = "异常!,Q_get发生了重连";

// "no connection" is the integer -1 in tx_con and old_tx_con
bool is_none_yet(PyObject* o) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    return PyLong_AsLongAndOverflow(o, &overflow) == -1 && !overflow;
}

bool is_zero(PyObject* r) {
    static PyObject* zero = PyLong_FromLong(0);
    return interop::equal(r, zero);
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

Ref queue_empty() { return getattr(interop::stdlib("queue"), "Empty"); }

// The current connection's library operation, called under the forwarding
// rule: the lock is taken only when a swap is under way.
Ref forward(PyObject* self, PyObject* op, std::initializer_list<PyObject*> args) {
    Ref flag = getattr(self, QOR_STR("reconnecting_flag"));
    if (interop::truthy(flag.get())) {
        Ref lock = getattr(self, QOR_STR("lock"));
        interop::Held held(lock.get());
        Ref con = getattr(self, QOR_STR("tx_con"));
        return call_method(con.get(), op, args);
    }
    Ref con = getattr(self, QOR_STR("tx_con"));
    return call_method(con.get(), op, args);
}

// Closes a library connection that is no longer used; a failure is logged,
// never raised, since the caller's own work has already succeeded.
void close_quietly(PyObject* con) {
    PyObject* r = PyObject_CallMethodObjArgs(con, QOR_STR("tx_close"), nullptr);
    if (r) {
        Py_DECREF(r);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) interop::throw_error();
    PyErr_Clear();
    interop::log_critical(interop::str("异常!关闭旧连接失败").get());
}

bool stopping(PyObject* self) {
    // heart_beat_exit does not exist yet while the constructor connects: the
    // first connect retries without end
    PyObject* v = PyObject_GetAttr(self, QOR_STR("heart_beat_exit"));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) interop::throw_error();
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal(v);
    return interop::truthy(flag.get());
}

// A fresh centre has no "is_connected" variable; without it every probe
// fails and the heartbeat would reconnect every two seconds.
void seed_probe_variable(PyObject* con) {
    PyObject* key = QOR_STR("is_connected");
    PyObject* r = PyObject_CallMethodObjArgs(con, QOR_STR("get"), key, nullptr);
    if (!r) {
        interop::log_and_clear("异常!is_connected");
        return;
    }
    Ref value = Ref::steal(r);
    if (value.get() != Py_None && !(PyUnicode_Check(value.get()) && PyUnicode_GET_LENGTH(value.get()) == 0)) return;
    r = PyObject_CallMethodObjArgs(con, QOR_STR("put"), key, key, nullptr);
    if (!r) {
        interop::log_and_clear("异常!is_connected");
        return;
    }
    Py_DECREF(r);
}

// Retries op(args) on `con` once a second until it answers 0. Returns false
// when the object was closed meanwhile (only after a failed try, so that an
// explicit reconnect of a closed object still connects).
bool start_with_retry(PyObject* self, PyObject* con, PyObject* op, const char* message,
                      std::initializer_list<PyObject*> args) {
    for (;;) {
        Ref r = call_method(con, op, args);
        if (is_zero(r.get())) return true;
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
    setattr(self, QOR_STR("ztc"), ztc);
    Ref at = interop::str("@");
    Ref flag = concat(interop::getitem(ztc, "ip").get(), at.get());
    Ref port = Ref::check(PyObject_Str(interop::getitem(ztc, "port").get()));
    flag = concat(flag.get(), port.get());
    flag = concat(flag.get(), at.get());
    flag = concat(flag.get(), interop::getitem(ztc, "token").get());
    setattr(self, QOR_STR("ztc_str_flag"), flag.get());
    setattr(self, QOR_STR("channel"), a[2]);
    Ref threading = interop::import("threading");
    setattr(self, QOR_STR("lock"), call(getattr(threading.get(), "RLock").get()).get());
    setattr(self, QOR_STR("tx_con"), minus_one().get());
    setattr(self, QOR_STR("old_tx_con"), minus_one().get());
    setattr(self, QOR_STR("reconnecting_flag"), Py_False);
    call_method(self, QOR_STR("connect_ztc"));
    setattr(self, QOR_STR("heart_beat_exit"), Py_False);
    setattr(self, QOR_STR("heart_beat_th"), call_method(self, QOR_STR("start_heart_beat")).get());
    return interop::none();
}

Ref get_ztc_flag(const Args& a) { return getattr(a[0], QOR_STR("ztc_str_flag")); }

Ref set_ztc_flag(const Args& a) {
    setattr(a[0], QOR_STR("ztc_str_flag"), a[1]);
    return interop::none();
}

Ref connect_ztc(const Args& a) {
    PyObject* self = a[0];
    Ref ztc = getattr(self, QOR_STR("ztc"));
    Ref ip = interop::getitem(ztc.get(), "ip");
    Ref port = interop::getitem(ztc.get(), "port");
    Ref token = interop::getitem(ztc.get(), "token");
    Ref tx = a.global("tx");
    Ref con = call(getattr(tx.get(), "txl").get(), {ip.get(), port.get(), token.get()});
    if (!start_with_retry(self, con.get(), QOR_STR("start_tx"), kStartTxFailed, {})) {
        close_quietly(con.get());
        return interop::none();
    }
    Ref channel = getattr(self, QOR_STR("channel"));
    if (channel.get() != Py_None &&
        !start_with_retry(self, con.get(), QOR_STR("start_txg"), kStartTxgFailed, {channel.get()})) {
        close_quietly(con.get());
        return interop::none();
    }
    seed_probe_variable(con.get());

    // the swap: forwarded operations that see the flag wait for the lock
    Ref replaced;
    setattr(self, QOR_STR("reconnecting_flag"), Py_True);
    try {
        Ref lock = getattr(self, QOR_STR("lock"));
        interop::Held held(lock.get());
        Ref current = getattr(self, QOR_STR("tx_con"));
        if (!is_none_yet(current.get())) {
            Ref old = getattr(self, QOR_STR("old_tx_con"));
            if (!is_none_yet(old.get()) && old.get() != current.get() && old.get() != con.get()) replaced = old;
            setattr(self, QOR_STR("old_tx_con"), current.get());
        }
        setattr(self, QOR_STR("tx_con"), con.get());
        setattr(self, QOR_STR("reconnecting_flag"), Py_False);
    }
    catch (interop::Error&) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject_SetAttr(self, QOR_STR("reconnecting_flag"), Py_False);
        PyErr_Restore(type, value, tb);
        throw;
    }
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
    while (!interop::truthy(getattr(self, QOR_STR("heart_beat_exit")).get())) {
        try {
            interop::sleep(1.0);
            if (stopping(self)) break;
            PyObject* r = PyObject_CallMethodObjArgs(self, QOR_STR("get"), QOR_STR("is_connected"), nullptr);
            if (!r) interop::log_and_clear("异常!heartbeat get");  // a probe that raises is a failed probe
            Ref tc_s = Ref::steal(r);
            if (!tc_s || !PyUnicode_Check(tc_s.get())) {
                report(probe_failed.get());
                tnum += 1;
            }
            if (tnum > 1) {
                report(reconnecting.get());
                tnum = 0;
                try {
                    call_method(self, QOR_STR("connect_ztc"));
                }
                catch (interop::Error&) {
                    tnum = 2;  // reconnect again after the next sleep
                    throw;
                }
            }
        }
        catch (interop::Error&) {
            // the heartbeat outlives any failure while the object is open
            interop::log_and_clear("异常!heartbeat");
        }
    }
    return interop::none();
}

Ref start_heart_beat(const Args& a) {
    PyObject* self = a[0];
    if (is_none_yet(getattr(self, QOR_STR("tx_con")).get())) return interop::bool_(false);
    // the thread body is made afresh for each heartbeat thread
    Ref body = interop::make_function({"heartbeat", {}, heartbeat}, a.globals(), "TxCon.start_heart_beat.<locals>",
                                      nullptr, self);
    return interop::start_daemon_thread(body.get());
}

Ref is_connected(const Args& a) {
    PyObject* self = a[0];
    if (is_none_yet(getattr(self, QOR_STR("tx_con")).get())) return interop::bool_(false);
    Ref r = call_method(self, QOR_STR("put"), {QOR_STR("is_connected"), QOR_STR("is_connected")});
    return interop::bool_(is_zero(r.get()));
}

Ref tx_close(const Args& a) {
    PyObject* self = a[0];
    if (interop::truthy(getattr(self, QOR_STR("heart_beat_exit")).get())) return interop::int_(0);
    setattr(self, QOR_STR("heart_beat_exit"), Py_True);
    Ref th = getattr(self, QOR_STR("heart_beat_th"));
    if (th.get() != Py_False) call_method(th.get(), QOR_STR("join"));
    Ref r = forward(self, QOR_STR("tx_close"), {});
    Ref current = getattr(self, QOR_STR("tx_con"));
    Ref old = getattr(self, QOR_STR("old_tx_con"));
    if (!is_none_yet(old.get()) && old.get() != current.get()) {
        close_quietly(old.get());
        setattr(self, QOR_STR("old_tx_con"), minus_one().get());
    }
    return r;
}

// ===========================================================================
// Receive

// One wait slice on the current connection's queue; the replaced
// connection's queue is emptied first, so that no text received there is
// lost. Returns an empty Ref when the slice ended without a text;
// `from_current` tells whether the text came from the current connection,
// `drained` is the replaced connection whose queue was found empty.
Ref receive_slice(PyObject* self, bool& from_current, Ref& drained) {
    from_current = false;
    Ref empty_signal = queue_empty();  // looked up before any error is pending
    PyObject* empty = empty_signal.get();
    Ref current = getattr(self, QOR_STR("tx_con"));
    Ref old = getattr(self, QOR_STR("old_tx_con"));
    if (!is_none_yet(old.get()) && old.get() != current.get()) {
        // the receive queue's own get, without waiting
        Ref q = getattr(old.get(), "Q");
        Ref get = getattr(q.get(), "get");
        Ref no_args = interop::tuple({});
        Ref no_wait = interop::dict();
        interop::setitem(no_wait.get(), QOR_STR("block"), Py_False);
        PyObject* text = PyObject_Call(get.get(), no_args.get(), no_wait.get());
        if (text) return Ref::steal(text);
        if (!PyErr_ExceptionMatches(empty)) interop::throw_error();
        PyErr_Clear();
        drained = old;
    }
    Ref q = getattr(current.get(), "Q");
    Ref get = getattr(q.get(), "get");
    static PyObject* five = PyLong_FromLong(5);
    PyObject* text = nullptr;
    {
        Ref args = interop::tuple({});
        Ref kwargs = interop::dict();
        interop::setitem(kwargs.get(), QOR_STR("block"), Py_True);
        interop::setitem(kwargs.get(), QOR_STR("timeout"), five);
        text = PyObject_Call(get.get(), args.get(), kwargs.get());
    }
    if (!text) {
        if (!PyErr_ExceptionMatches(empty)) interop::throw_error();
        PyErr_Clear();
        return Ref();
    }
    from_current = true;
    return Ref::steal(text);
}

Ref q_get(const Args& a) {
    PyObject* self = a[0];
    for (;;) {
        Ref text, drained;
        bool from_current = false;
        if (interop::truthy(getattr(self, QOR_STR("reconnecting_flag")).get())) {
            interop::log_critical(interop::str(kQGetDuringSwap).get());
            Ref lock = getattr(self, QOR_STR("lock"));
            interop::Held held(lock.get());
            text = receive_slice(self, from_current, drained);
        } else {
            text = receive_slice(self, from_current, drained);
        }
        if (!text) continue;
        if (!from_current) return text;
        Ref current = getattr(self, QOR_STR("tx_con"));
        Ref old = getattr(self, QOR_STR("old_tx_con"));
        // closed only once its queue was found empty at the start of this
        // slice: a connection replaced during the wait may still hold texts
        if (!is_none_yet(old.get()) && old.get() != current.get() && old.get() == drained.get()) {
            call_method(old.get(), QOR_STR("tx_close"));
            setattr(self, QOR_STR("old_tx_con"), minus_one().get());
        }
        return text;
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
    Ref r = call_method(a[0], QOR_STR("get"), {a[1]});
    if (r.get() == Py_None) return interop::none();
    if (PyLong_Check(r.get())) {
        static PyObject* zero = PyLong_FromLong(0);
        int below = PyObject_RichCompareBool(r.get(), zero, Py_LT);
        if (below < 0) interop::throw_error();
        if (below) return interop::none();
    }
    Py_ssize_t n = PyObject_Length(r.get());
    if (n < 0) interop::throw_error();
    if (n < 1) return interop::none();
    Ref json = interop::import("json");
    return call(getattr(json.get(), "loads").get(), {r.get()});
}

Ref put_dict(const Args& a) {
    check_exact(a[1], &PyUnicode_Type, "val_name");
    check_exact(a[2], &PyDict_Type, "adict");
    Ref json = interop::import("json");
    Ref text = call(getattr(json.get(), "dumps").get(), {a[2]});
    return call_method(a[0], QOR_STR("put"), {a[1], text.get()});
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

Ref get_data(const Args& a) {
    Ref r = forward(a[0], QOR_STR("get_log_data"), {a[1], a[2], a[3]});
    interop::check_result(r.get(), &PyUnicode_Type);
    return r;
}

Ref read_whole_list(PyObject* self, PyObject* name) {
    Ref size = call_method(self, QOR_STR("get_size"), {name});
    Ref con = getattr(self, QOR_STR("tx_con"));
    static PyObject* zero = PyLong_FromLong(0);
    return call_method(con.get(), QOR_STR("get_log_data"), {name, zero, size.get()});
}

Ref get_all_data(const Args& a) {
    PyObject* self = a[0];
    Ref r;
    if (interop::truthy(getattr(self, QOR_STR("reconnecting_flag")).get())) {
        Ref lock = getattr(self, QOR_STR("lock"));
        interop::Held held(lock.get());
        r = read_whole_list(self, a[1]);
    } else {
        r = read_whole_list(self, a[1]);
    }
    Py_ssize_t n = PyObject_Length(r.get());
    if (n < 0) interop::throw_error();
    if (n < 1) return interop::none();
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
    Ref ip = interop::getitem(ztc, "ip");
    Ref port = interop::getitem(ztc, "port");
    Ref token = interop::getitem(ztc, "token");
    Ref tx = a.global("tx");
    Ref con = call(getattr(tx.get(), "txl").get(), {ip.get(), port.get(), token.get()});
    PyObject* r = PyObject_CallMethodObjArgs(con.get(), QOR_STR("start_tx"), nullptr);
    if (!r) {
        // the test connection is closed before the error reaches the caller
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* c = PyObject_CallMethodObjArgs(con.get(), QOR_STR("tx_close"), nullptr);
        if (c)
            Py_DECREF(c);
        else
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
        interop::throw_error();
    }
    Ref result = Ref::steal(r);
    call_method(con.get(), QOR_STR("tx_close"));
    return interop::bool_(is_zero(result.get()));
}

}  // namespace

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
    return interop::make_class("TxCon", globals, kTxConDoc, std::move(members));
}

Ref make_txcon_test(PyObject* globals) {
    return interop::make_function({"TxCon_test", {"ztc"}, txcon_test}, globals);
}

}  // namespace connection
