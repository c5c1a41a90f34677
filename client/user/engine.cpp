// The request engine of QorUserClient.
//
// Three daemon threads per client, started once by start_async_thread: the
// receiver stores the service's answers in the reply table and hands them to
// their callbacks; the dispatcher hands the results that the client's own
// workers store to their callbacks; the sweeper times out asynchronous
// requests and forgets old abandoned ids. Every callback runs on a new daemon
// thread of its own. _pick_response is the synchronous wait.
//
// All tables, the engine lock and the local-result queue are attributes of
// the client, read afresh at each use. Waits happen only in the interpreter's
// own primitives (time.sleep, RLock.acquire, Queue.get, Event.wait), which
// release the GIL; nothing here catches a forced unwind.
#include "user/engine.h"

#include "user/common.h"
#include "user/definitions.h"

namespace user {

// ===========================================================================
// Helpers

namespace {

constexpr double kPollSeconds = 0.05;
constexpr double kSweepSeconds = 1.0;
constexpr double kTrashSeconds = 3600.0;

const char kWhereReceive[] = "异常!接收回包失败";
const char kWhereAnswer[] = "异常!回包无法处理,已丢弃";
const char kWhereDispatch[] = "异常!本地结果分发失败";
const char kWhereSweep[] = "异常!超时检查失败";

bool stopping(PyObject* self) { return interop::truthy(attr(self, Attr::async_thread_exit).get()); }

// now > deadline (strictly later), by the interpreter's own comparison
bool later_than(double now, PyObject* deadline) {
    Ref n = interop::float_(now);
    int r = PyObject_RichCompareBool(n.get(), deadline, Py_GT);
    if (r < 0) interop::throw_error();
    return r != 0;
}

// now - since > seconds
bool older_than(double now, PyObject* since, double seconds) {
    Ref n = interop::float_(now);
    Ref age = Ref::check(PyNumber_Subtract(n.get(), since));
    Ref limit = interop::float_(seconds);
    int r = PyObject_RichCompareBool(age.get(), limit.get(), Py_GT);
    if (r < 0) interop::throw_error();
    return r != 0;
}

void start_callback(PyObject* callback, PyObject* record) {
    Ref args = interop::tuple({record});
    interop::start_daemon_thread(callback, args.get());
}

// The events of the synchronous waits under way, per client: a weak table
// client -> {request id -> Event}. It lives beside the client, not in it, so
// that a client's attributes stay exactly the documented ones; a client that
// is dropped takes its events along. Set under the GIL on first use (making
// the table may switch threads, so the slot is tested again after it).
PyObject* waiter_registry = nullptr;

PyObject* registry() {
    if (!waiter_registry) {
        Ref table = call(interop::getattr(stdlib("weakref"), QOR_STR("WeakKeyDictionary")).get());
        if (!waiter_registry) waiter_registry = table.release();
    }
    return waiter_registry;
}

// The client's table of waits; an empty Ref when it has none (still
// constructing).
Ref waiter_table(PyObject* self) {
    Ref table = call_method(registry(), QOR_STR("get"), {self});
    if (table.get() == Py_None) return Ref();
    return table;
}

Ref time_out_record(PyObject* self, PyObject* request_id, bool with_count) {
    Ref code = interop::int_(kTimedOut);
    if (!with_count) return call_method(self, QOR_STR("gen_operate_result"), {code.get(), request_id});
    Ref zero = interop::int_(0);
    return call_method(self, QOR_STR("gen_operate_result"), {code.get(), request_id, zero.get()});
}

// ===========================================================================
// Receiver

// The answer in a bus text "<tag>|<payload>". The payload is field 1; when
// that alone is no valid JSON and the text has further fields, the answer
// itself holds "|" and the payload is everything after the first "|".
Ref parse_payload(PyObject* text, PyObject* fields) {
    Ref loads = interop::getattr(stdlib("json"), QOR_STR("loads"));
    Ref first = Ref::check(PySequence_GetItem(fields, 1));
    Py_ssize_t n = PyObject_Length(fields);
    if (n < 0) interop::throw_error();
    if (n < 3) return call(loads.get(), {first.get()});
    if (Ref r = interop::unless_raises(PyExc_ValueError, [&] { return call(loads.get(), {first.get()}); })) return r;
    Ref one = interop::int_(1);
    Ref halves = call_method(text, QOR_STR("split"), {QOR_STR("|"), one.get()});
    Ref rest = Ref::check(PySequence_GetItem(halves.get(), 1));
    return call(loads.get(), {rest.get()});
}

void handle_text(const Args& a, PyObject* self, PyObject* text) {
    Ref fields = call_method(text, QOR_STR("split"), {QOR_STR("|")});
    Ref tag = Ref::check(PySequence_GetItem(fields.get(), 0));
    Ref is_valid_res = global(a, Global::is_valid_res);
    if (!interop::truthy(call(is_valid_res.get(), {tag.get()}).get())) return;  // not an answer: dropped
    if (PyObject_Length(fields.get()) < 2) interop::raise(PyExc_ValueError, "reply without payload");
    Ref answer = parse_payload(text, fields.get());
    Ref id_key = oper(a, Oper::REQEUST_ID);
    Ref body = interop::getitem(answer.get(), "B");
    Ref request_id = interop::getitem(body.get(), id_key.get());
    if (contains(attr(self, Attr::request_id_trash).get(), request_id.get())) return;  // abandoned: dropped

    {
        Ref lock = attr(self, Attr::lock);
        interop::Held held(lock.get());
        Ref response = attr(self, Attr::response);
        interop::setitem(response.get(), request_id.get(), answer.get());
        Ref callbacks = attr(self, Attr::callback);
        Ref callback;
        if (lookup(callbacks.get(), request_id.get(), callback) && callback.get() != Py_None) {
            discard(attr(self, Attr::timeout).get(), request_id.get());
            discard(callbacks.get(), request_id.get());
            start_callback(callback.get(), answer.get());
        }
    }
    notify_waiter(self, request_id.get());
}

// async_thread: the receiver.
Ref receiver(const Args& a) {
    PyObject* self = a.closure();
    while (!stopping(self)) {
        Ref text;
        try {
            Ref con = attr(self, Attr::tx_con);
            text = call_method(con.get(), QOR_STR("Q_get"));
        }
        QOR_PASS_FORCED_UNWIND
        catch (interop::Error&) {
            log_and_clear(kWhereReceive);
            interop::sleep(kPollSeconds);  // a receive that keeps failing must not spin
            continue;
        }
        try {
            handle_text(a, self, text.get());
        }
        QOR_PASS_FORCED_UNWIND
        catch (interop::Error&) {
            // a text we cannot use never ends the receiver
            log_and_clear(kWhereAnswer);
        }
    }
    return interop::none();
}

// ===========================================================================
// Dispatcher of locally produced results

// async_get_res_thread: takes request ids from res_queue; for one whose
// callback is registered, removes the callback under the engine lock, waits
// for the result outside it (so answers, time-outs and other waits go on
// meanwhile) and hands the result or time-out record to the callback.
Ref dispatcher(const Args& a) {
    PyObject* self = a.closure();
    while (!stopping(self)) {
        try {
            Ref queue = attr(self, Attr::res_queue);
            Ref request_id = call_method(queue.get(), QOR_STR("get"));
            Ref callback;
            {
                Ref lock = attr(self, Attr::lock);
                interop::Held held(lock.get());
                Ref callbacks = attr(self, Attr::callback);
                if (!lookup(callbacks.get(), request_id.get(), callback) || callback.get() == Py_None) continue;
                discard(callbacks.get(), request_id.get());
            }
            Ref record = call_method(self, QOR_STR("_pick_response"), {request_id.get()});
            start_callback(callback.get(), record.get());
        }
        QOR_PASS_FORCED_UNWIND
        catch (interop::Error&) {
            log_and_clear(kWhereDispatch);
        }
    }
    return interop::none();
}

// ===========================================================================
// Time-out sweeper

void sweep_one(PyObject* self, PyObject* callbacks, PyObject* deadlines, PyObject* request_id, double now) {
    Ref callback, deadline;
    if (!lookup(callbacks, request_id, callback) || callback.get() == Py_None) return;
    if (!lookup(deadlines, request_id, deadline) || deadline.get() == Py_None) return;
    if (!later_than(now, deadline.get())) return;
    Ref record = time_out_record(self, request_id, false);
    discard(callbacks, request_id);
    discard(deadlines, request_id);
    call_method(self, QOR_STR("push_request_id_trash"), {request_id});
    start_callback(callback.get(), record.get());
}

void forget_one(PyObject* trash, PyObject* request_id, double now) {
    Ref since;
    if (!lookup(trash, request_id, since) || since.get() == Py_None) return;
    if (older_than(now, since.get(), kTrashSeconds)) discard(trash, request_id);
}

// Runs step(id) for every id in a snapshot of `table`; a failing entry is
// logged and skipped, so that it cannot keep the others from being swept.
template <class F>
void for_each_id(PyObject* table, F&& step) {
    Ref ids = Ref::check(PySequence_List(table));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
        try {
            step(PyList_GET_ITEM(ids.get(), i));
        }
        QOR_PASS_FORCED_UNWIND
        catch (interop::Error&) {
            log_and_clear(kWhereSweep);
        }
    }
}

void sweep(PyObject* self) {
    Ref lock = attr(self, Attr::lock);
    interop::Held held(lock.get());
    Ref callbacks = attr(self, Attr::callback);
    Ref deadlines = attr(self, Attr::timeout);
    double now = interop::wall_clock();
    for_each_id(callbacks.get(),
                [&](PyObject* id) { sweep_one(self, callbacks.get(), deadlines.get(), id, now); });
    Ref trash = attr(self, Attr::request_id_trash);
    double now2 = interop::wall_clock();
    for_each_id(trash.get(), [&](PyObject* id) { forget_one(trash.get(), id, now2); });
}

// check_timeout: the sweeper.
Ref sweeper(const Args& a) {
    PyObject* self = a.closure();
    while (!stopping(self)) {
        interop::sleep(kSweepSeconds);
        if (stopping(self)) break;  // nothing is swept once the client is closed
        try {
            sweep(self);
        }
        QOR_PASS_FORCED_UNWIND
        catch (interop::Error&) {
            log_and_clear(kWhereSweep);
        }
    }
    return interop::none();
}

// ===========================================================================
// Synchronous wait

// One look per round: the answer under the engine lock, then the deadline
// outside it; between rounds the wait sleeps on its event, which the
// receiver sets when it stores the answer, for at most 0.05 s.
Ref wait_for(PyObject* self, PyObject* request_id, PyObject* event) {
    Ref poll = interop::float_(kPollSeconds);
    for (;;) {
        // cleared before the look, so that a store after the look wakes the sleep
        if (event) call_method(event, QOR_STR("clear"));
        {
            Ref lock = attr(self, Attr::lock);
            interop::Held held(lock.get());
            Ref response = attr(self, Attr::response);
            Ref answer;
            if (lookup(response.get(), request_id, answer)) {
                discard(response.get(), request_id);
                discard(attr(self, Attr::timeout).get(), request_id);
                return answer;
            }
        }
        Ref deadlines = attr(self, Attr::timeout);
        Ref deadline;
        if (lookup(deadlines.get(), request_id, deadline) && deadline.get() != Py_None &&
            later_than(interop::wall_clock(), deadline.get())) {
            Ref record = time_out_record(self, request_id, true);
            discard(deadlines.get(), request_id);
            call_method(self, QOR_STR("push_request_id_trash"), {request_id});
            return record;
        }
        if (event)
            call_method(event, QOR_STR("wait"), {poll.get()});
        else
            interop::sleep(kPollSeconds);
    }
}

void forget_waiter(PyObject* waiters, PyObject* request_id, PyObject* event) {
    if (!waiters) return;
    Ref current;
    if (lookup(waiters, request_id, current) && current.get() == event) discard(waiters, request_id);
}

}  // namespace

// ===========================================================================
// Entry points

void register_waiters(PyObject* self) {
    Ref table = interop::dict();
    interop::setitem(registry(), self, table.get());
}

void notify_waiter(PyObject* self, PyObject* request_id) {
    Ref waiters = waiter_table(self);
    if (!waiters) return;
    Ref event;
    if (lookup(waiters.get(), request_id, event)) call_method(event.get(), QOR_STR("set"));
}

Ref push_callback(const Args& a) {
    PyObject* self = a[0];
    interop::setitem(attr(self, Attr::callback).get(), a[1], a[2]);
    call_method(self, QOR_STR("start_async_thread"));
    return interop::none();
}

Ref push_timeout(const Args& a) {
    PyObject* self = a[0];
    Ref now = interop::float_(interop::wall_clock());
    Ref deadline = Ref::check(PyNumber_Add(now.get(), a[2]));
    interop::setitem(attr(self, Attr::timeout).get(), a[1], deadline.get());
    call_method(self, QOR_STR("start_async_thread"));
    return interop::none();
}

Ref push_request_id_trash(const Args& a) {
    Ref now = interop::float_(interop::wall_clock());
    interop::setitem(attr(a[0], Attr::request_id_trash).get(), a[1], now.get());
    return interop::none();
}

Ref pick_response(const Args& a) {
    PyObject* self = a[0];
    PyObject* request_id = a[1];
    // the constructor starts the engine; a wait that begins before it yields
    while (attr(self, Attr::async_thread).get() == Py_None) interop::sleep(kPollSeconds);
    Ref waiters = waiter_table(self);
    Ref event;
    if (waiters) {
        event = call(interop::getattr(stdlib("threading"), QOR_STR("Event")).get());
        interop::setitem(waiters.get(), request_id, event.get());
    }
    try {
        Ref result = wait_for(self, request_id, event.get());
        forget_waiter(waiters.get(), request_id, event.get());
        return result;
    }
    catch (interop::Error&) {
        interop::PendingError kept;
        forget_waiter(waiters.get(), request_id, event.get());
        throw;
    }
}

Ref start_async_thread(const Args& a) {
    PyObject* self = a[0];
    if (attr(self, Attr::async_thread).get() != Py_None) return interop::none();
    PyObject* globals = a.globals();
    const char* where = "QorUserClient.start_async_thread.<locals>";
    // the bodies are made afresh for each client and carry it
    Ref receive_body = interop::make_function({"async_thread", {}, receiver}, globals, where, nullptr, self);
    Ref thread_type = interop::getattr(stdlib("threading"), QOR_STR("Thread"));
    Ref thread = interop::call_kw(thread_type.get(), {}, {{"target", receive_body.get()}});
    set_attr(self, Attr::async_thread, thread.get());
    interop::setattr(thread.get(), QOR_STR("daemon"), Py_True);
    call_method(thread.get(), QOR_STR("start"));

    Ref dispatch_body =
        interop::make_function({"async_get_res_thread", {}, dispatcher}, globals, where, nullptr, self);
    interop::start_daemon_thread(dispatch_body.get());
    Ref sweep_body = interop::make_function({"check_timeout", {}, sweeper}, globals, where, nullptr, self);
    interop::start_daemon_thread(sweep_body.get());
    return interop::none();
}

}  // namespace user
