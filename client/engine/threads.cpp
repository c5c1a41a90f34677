// The request engine of both clients.
//
// Daemon threads per client, started once by start_async_thread: the
// receiver stores the service's answers in the reply table and hands them to
// their callbacks (and, in the system client, queues progress texts); the
// sweeper times out asynchronous requests and forgets old abandoned ids; in
// the user client, the dispatcher hands the results that the client's own
// workers store to their callbacks. Every callback runs on a new daemon
// thread of its own. _pick_response is the synchronous wait.
//
// All tables, the engine lock and the queues are attributes of the client,
// read afresh at each use. Waits happen only in the interpreter's own
// primitives (time.sleep, RLock.acquire, Queue.get, Event.wait), which
// release the GIL; nothing here catches a forced unwind.
#include "engine/engine.h"

#include <optional>
#include <utility>
#include <vector>

namespace engine {

using interop::Args;
using interop::Ref;
using interop::call;
using interop::call_method;
using interop::log_and_clear;
using interop::stdlib;

namespace {
const char* const kAttrTexts[] = {QOR_ENGINE_ATTRS(QOR_NAME_TEXT)};
const char* const kGlobalTexts[] = {QOR_ENGINE_GLOBALS(QOR_NAME_TEXT)};
const char* const kOperTexts[] = {QOR_ENGINE_OPER_MEMBERS(QOR_NAME_TEXT)};
const char* const kMethodTexts[] = {QOR_ENGINE_METHODS(QOR_NAME_TEXT)};
}  // namespace
const interop::Names<Attr> kAttrs(kAttrTexts);
const interop::Names<Method> kMethods(kMethodTexts);
const interop::Names<Global> kGlobals(kGlobalTexts);
const interop::Names<Oper> kOperMembers(kOperTexts);

// ===========================================================================
// Helpers

namespace {

constexpr double kPollSeconds = 0.05;
constexpr double kSweepSeconds = 1.0;
constexpr double kTrashSeconds = 3600.0;
// a synchronous wait gives a client's engine this long to start (the
// constructor starts it before it returns)
constexpr double kEngineStartSeconds = 2.0;
// the connection check waits this long for the service's echo
constexpr int kCheckSeconds = 5;
// the check names one of this many made-up tree ids (tree_id_0 to tree_id_100)
constexpr unsigned kCheckTreeIds = 101;
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(kCheckTreeIds <= 256 && sizeof kLetters - 1 <= 256, "one random byte per draw");
// the tag of the service's progress texts
const char kProgressTag[] = "schedule";

const char kWhereReceive[] = "异常!接收回包失败";
const char kWhereAnswer[] = "异常!回包无法处理,已丢弃";
const char kWhereDispatch[] = "异常!本地结果分发失败";
const char kWhereSweep[] = "异常!超时检查失败";
const char kWhereWakeReceiver[] = "异常!关闭时唤醒接收线程失败";
const char kWhereWakeDispatcher[] = "异常!关闭时唤醒分发线程失败";
const char kWhereWakeWaits[] = "异常!关闭时唤醒等待失败";
const char kWhereCloseConnection[] = "异常!关闭连接失败";

bool stopping(PyObject* self) { return interop::truthy(attr(self, Attr::async_thread_exit).get()); }

// now - since > seconds
bool older_than(double now, PyObject* since, double seconds) {
    Ref n = interop::float_(now);
    Ref age = Ref::check(PyNumber_Subtract(n.get(), since));
    Ref limit = interop::float_(seconds);
    return interop::compare(age.get(), limit.get(), Py_GT);
}

void start_callback(PyObject* callback, PyObject* record) {
    Ref args = interop::tuple({record});
    interop::start_daemon_thread(callback, args.get());
}

// d[key] of a dict, without raising for a missing key or a record that is no
// dict.
bool member(PyObject* record, const char* key, Ref& out) {
    if (!PyDict_Check(record)) return false;
    Ref name = Ref::steal(interop::intern(key));
    return lookup(record, name.get(), out);
}

// The events of the waits under way, per client: {id(client) -> {request id
// -> Event}}. It lives beside the client, not in it, so that a client's
// attributes stay exactly the documented ones. Keyed by identity, not by the
// client's own hash (a subclass may define __eq__ and no __hash__); a
// finalizer takes the client's entry away when the client is dropped, before
// its id can be used again. Set under the GIL on first use (making the table
// may switch threads, so the slot is tested again after it).
PyObject* waiter_registry = nullptr;

PyObject* registry() {
    if (!waiter_registry) {
        Ref table = interop::dict();
        if (!waiter_registry) waiter_registry = table.release();
    }
    return waiter_registry;
}

Ref identity(PyObject* self) { return Ref::check(PyLong_FromVoidPtr(self)); }

// The client's table of waits; an empty Ref when it has none (still
// constructing).
Ref waiter_table(PyObject* self) {
    Ref key = identity(self);
    Ref table;
    if (!lookup(registry(), key.get(), table)) return Ref();
    return table;
}

// The key under which the dispatcher's event stands in its client's table
// of waits, beside the request ids: a plain object, leaked on purpose.
PyObject* dispatcher_key = nullptr;

PyObject* dispatcher_slot() {
    if (!dispatcher_key) {
        Ref key = call(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (!dispatcher_key) dispatcher_key = key.release();
    }
    return dispatcher_key;
}

// Wakes every wait of the client: a progress text names no request, and a
// closed client answers none.
void notify_all(PyObject* self) {
    Ref waiters = waiter_table(self);
    if (!waiters) return;
    Ref events = Ref::check(PyDict_Values(waiters.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(events.get()); ++i)
        call_method(PyList_GET_ITEM(events.get(), i), QOR_STR("set"));
}

// ===========================================================================
// One-way requests

// request id -> (registered at, the client's table of abandoned ids), for
// every client of the process (ids are drawn at random, so one table serves
// them all); leaked on purpose. Answered ids leave it at once.
PyObject* one_way_table = nullptr;

PyObject* one_way() {
    if (!one_way_table) one_way_table = interop::dict().release();
    return one_way_table;
}

// Abandons the ids, oldest first, registered more than a node request's
// deadline before `now`: their answers, should they still come, are dropped as late
// answers are.
void abandon_unanswered(double now) {
    PyObject* table = one_way();
    std::vector<std::pair<Ref, Ref>> stale;
    Py_ssize_t pos = 0;
    PyObject *id, *entry;
    while (PyDict_Next(table, &pos, &id, &entry)) {
        double at = PyFloat_AsDouble(PyTuple_GET_ITEM(entry, 0));
        if (at == -1.0 && PyErr_Occurred()) interop::throw_error();
        if (now - at <= static_cast<double>(kNodeRequestSeconds)) break;  // registered in order
        stale.emplace_back(Ref::borrow(id), Ref::borrow(PyTuple_GET_ITEM(entry, 1)));
    }
    Ref since = interop::float_(now);
    for (auto& [request_id, trash] : stale) {
        interop::setitem(trash.get(), request_id.get(), since.get());
        discard(table, request_id.get());
    }
}

// Whether `request_id` is one of a one-way request: then its answer is
// dropped, as the answer of a request nobody looks at.
bool drop_one_way(PyObject* request_id) {
    if (!contains(one_way(), request_id)) return false;
    discard(one_way(), request_id);
    return true;
}

// ===========================================================================
// Receiver

// The answer in a bus text "<tag>|<payload>". The payload is field 1; when
// that alone is no valid JSON and the text has further fields, the answer
// itself holds "|" and the payload is everything after the first "|".
Ref parse_payload(PyObject* text, PyObject* fields) {
    Ref loads = interop::getattr(stdlib("json"), QOR_STR("loads"));
    Ref first = Ref::check(PySequence_GetItem(fields, 1));
    Py_ssize_t n = interop::len(fields);
    if (n < 3) return call(loads.get(), {first.get()});
    if (Ref r = interop::unless_raises(PyExc_ValueError, [&] { return call(loads.get(), {first.get()}); })) return r;
    Ref one = interop::int_(1);
    Ref halves = call_method(text, QOR_STR("split"), {QOR_STR("|"), one.get()});
    Ref rest = Ref::check(PySequence_GetItem(halves.get(), 1));
    return call(loads.get(), {rest.get()});
}

// A text that is no answer: a progress text goes to the progress queue (its
// payload unconverted) and wakes the waits; anything else is dropped.
void handle_other(const Profile& profile, PyObject* self, PyObject* tag, PyObject* fields) {
    if (!profile.progress || interop::len(fields) < 2 || !interop::equal(tag, QOR_STR(kProgressTag))) return;
    Ref progress = Ref::check(PySequence_GetItem(fields, 1));
    call_method(attr(self, Attr::progress_queue).get(), QOR_STR("put"), {progress.get()});
    notify_all(self);
}

void handle_text(const Profile& profile, const Args& a, PyObject* self, PyObject* text) {
    Ref fields = call_method(text, QOR_STR("split"), {QOR_STR("|")});
    Ref tag = Ref::check(PySequence_GetItem(fields.get(), 0));
    Ref is_valid_res = a.global(kGlobals[Global::is_valid_res]);
    if (!interop::truthy(call(is_valid_res.get(), {tag.get()}).get())) {
        handle_other(profile, self, tag.get(), fields.get());
        return;
    }
    if (interop::len(fields.get()) < 2) interop::raise(PyExc_ValueError, "reply without payload");
    Ref answer = parse_payload(text, fields.get());
    Ref id_key = oper(profile, a, Oper::REQEUST_ID);
    Ref body = interop::getitem(answer.get(), "B");
    Ref request_id = interop::getitem(body.get(), id_key.get());
    if (drop_one_way(request_id.get())) return;  // nobody waits for it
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

// ===========================================================================
// Time-out sweeper

// A request whose deadline has passed ends with the time-out record, unless
// its result is stored: that one is delivered, never timed out.
void sweep_one(PyObject* self, PyObject* callbacks, PyObject* deadlines, PyObject* request_id, double now) {
    Ref callback, deadline;
    if (!lookup(callbacks, request_id, callback) || callback.get() == Py_None) return;
    if (!lookup(deadlines, request_id, deadline) || deadline.get() == Py_None) return;
    if (!later_than(now, deadline.get())) return;
    Ref response = attr(self, Attr::response);
    Ref stored;
    if (lookup(response.get(), request_id, stored) && stored.get() != Py_None) {
        discard(response.get(), request_id);
        discard(callbacks, request_id);
        discard(deadlines, request_id);
        start_callback(callback.get(), stored.get());
        return;
    }
    Ref record = time_out_record(self, request_id, false);
    discard(callbacks, request_id);
    discard(deadlines, request_id);
    call_method(self, Method::push_request_id_trash, {request_id});
    start_callback(callback.get(), record.get());
}

// At close: a request still registered ends at once with its stored result,
// else with the time-out record of the synchronous wait, as the waits and the
// dispatcher end theirs; nobody will answer it any more.
void end_one(PyObject* self, PyObject* callbacks, PyObject* request_id) {
    Ref callback;
    if (!lookup(callbacks, request_id, callback) || callback.get() == Py_None) return;
    Ref response = attr(self, Attr::response);
    Ref result;
    if (lookup(response.get(), request_id, result) && result.get() != Py_None) {
        discard(response.get(), request_id);
        discard(attr(self, Attr::timeout).get(), request_id);
    } else {
        result = give_up(self, request_id);
    }
    discard(callbacks, request_id);
    start_callback(callback.get(), result.get());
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

// The last sweep, made by close once the client is closed: every callback
// still registered is called once.
void end_registered(PyObject* self) {
    Ref lock = attr(self, Attr::lock);
    interop::Held held(lock.get());
    Ref callbacks = attr(self, Attr::callback);
    for_each_id(callbacks.get(), [&](PyObject* id) { end_one(self, callbacks.get(), id); });
}

// ===========================================================================
// Synchronous wait

// One look for the result of `request_id`, all of it under the engine lock:
// a stored result (a value that is not None) is taken with its deadline;
// else, once the client is closed or the deadline has passed, the request is
// given up with the time-out record. Empty while it is still under way.
// Under the lock, a worker that finds its request abandoned knows that
// nobody took its result, and nobody will.
Ref look(PyObject* self, PyObject* request_id) {
    Ref lock = attr(self, Attr::lock);
    interop::Held held(lock.get());
    Ref response = attr(self, Attr::response);
    Ref answer;
    if (lookup(response.get(), request_id, answer) && answer.get() != Py_None) {
        discard(response.get(), request_id);
        discard(attr(self, Attr::timeout).get(), request_id);
        return answer;
    }
    if (stopping(self)) return give_up(self, request_id);
    Ref deadline;
    if (lookup(attr(self, Attr::timeout).get(), request_id, deadline) && deadline.get() != Py_None &&
        later_than(interop::wall_clock(), deadline.get()))
        return give_up(self, request_id);
    return Ref();
}

// The synchronous wait: a look per round; between rounds it sleeps on its
// event, which is set when the result is stored or the client closes, for
// at most 0.05 s.
Ref wait_for(PyObject* self, PyObject* request_id, PyObject* event) {
    for (;;) {
        // cleared before the look, so that a store after the look wakes the sleep
        if (event) call_method(event, QOR_STR("clear"));
        if (Ref result = look(self, request_id)) return result;
        pause(event);
    }
}

// ===========================================================================
// Dispatcher of local results

// The requests the dispatcher has taken from res_queue: request id ->
// callback, and the one event it sleeps on, registered in the client's table
// of waits under each of those ids (a store of any of them wakes it) and
// under the dispatcher's own key (a request queued by the client wakes it).
struct Taken {
    Ref callbacks = interop::dict();
    Ref wake;
};

// Takes one request id off the queue: its callback is removed under the
// engine lock (the sweeper then leaves it alone) and kept in `taken`. An id
// without a callback (None, or already timed out) is dropped, its result
// left in the reply table.
void take(PyObject* self, Taken& taken, PyObject* request_id) {
    Ref callback;
    {
        Ref lock = attr(self, Attr::lock);
        interop::Held held(lock.get());
        Ref callbacks = attr(self, Attr::callback);
        if (!lookup(callbacks.get(), request_id, callback) || callback.get() == Py_None) return;
        discard(callbacks.get(), request_id);
    }
    interop::setitem(taken.callbacks.get(), request_id, callback.get());
    if (Ref waiters = waiter_table(self)) interop::setitem(waiters.get(), request_id, taken.wake.get());
}

// Takes what res_queue holds; with nothing taken yet and `wait`, waits for
// the next id.
void take_queued(PyObject* self, Taken& taken, bool wait) {
    Ref queue = attr(self, Attr::res_queue);
    if (wait && PyDict_GET_SIZE(taken.callbacks.get()) == 0) {
        Ref request_id = call_method(queue.get(), QOR_STR("get"));
        if (request_id.get() != Py_None) take(self, taken, request_id.get());
    }
    Ref empty = interop::getattr(stdlib("queue"), QOR_STR("Empty"));
    while (Ref request_id = interop::unless_raises(empty.get(), [&] { return call_method(queue.get(), QOR_STR("get_nowait")); }))
        if (request_id.get() != Py_None) take(self, taken, request_id.get());
}

// Hands every taken request whose result is stored, or whose end has come,
// to its callback, each on a thread of its own as soon as it is there; the
// queue's order does not hold one back behind another. A request that fails
// to be handed over is logged and dropped.
void deliver_ready(PyObject* self, Taken& taken) {
    Ref ids = Ref::check(PyDict_Keys(taken.callbacks.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.get()); ++i) {
        PyObject* request_id = PyList_GET_ITEM(ids.get(), i);
        Ref result;
        try {
            result = look(self, request_id);
            if (!result) continue;
        }
        catch (interop::Error&) {
            log_and_clear(kWhereDispatch);
        }
        Ref callback = interop::getitem(taken.callbacks.get(), request_id);
        discard(taken.callbacks.get(), request_id);
        drop_waiter(self, request_id, taken.wake.get());
        if (result) start_callback(callback.get(), result.get());
    }
}

// Logs a pending Exception; anything else pending is dropped.
void log_or_drop(const char* where) {
    if (PyErr_ExceptionMatches(PyExc_Exception))
        log_and_clear(where);
    else
        interop::drop_error();
}

}  // namespace

// ===========================================================================
// Helpers of both clients

Ref oper(const Profile& profile, const Args& a, Oper m) {
    return kOperMembers.get(a.global(kGlobals[profile.oper_class]).get(), m);
}

bool lookup(PyObject* table, PyObject* key, Ref& out) {
    if (PyDict_CheckExact(table)) {
        PyObject* v = PyDict_GetItemWithError(table, key);
        if (v) {
            out = Ref::borrow(v);
            return true;
        }
        if (PyErr_Occurred()) interop::throw_error();
        return false;
    }
    Ref v = interop::unless_raises(PyExc_KeyError, [&] { return interop::getitem(table, key); });
    if (!v) return false;
    out = v;
    return true;
}

void discard(PyObject* table, PyObject* key) { call_method(table, QOR_STR("pop"), {key, Py_None}); }

bool contains(PyObject* table, PyObject* key) {
    int r = PySequence_Contains(table, key);
    if (r < 0) interop::throw_error();
    return r != 0;
}

// From os.urandom: safe across threads and after fork, and untouched by an
// application's random.seed.
std::string draw(Py_ssize_t n, unsigned bound) {
    if (bound == 0 || bound > 256) interop::raise(PyExc_SystemError, "draw: bound outside 1..256");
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

Ref new_request_id(PyObject* self) {
    Ref length = interop::int_(kIdLength);
    return call_method(self, Method::random_string_generator, {length.get()});
}

bool later_than(double now, PyObject* deadline) {
    Ref n = interop::float_(now);
    return interop::compare(n.get(), deadline, Py_GT);
}

Ref time_out_record(PyObject* self, PyObject* request_id, bool with_count) {
    Ref code = interop::int_(kTimedOut);
    if (!with_count) return call_method(self, Method::gen_operate_result, {code.get(), request_id});
    Ref zero = interop::int_(0);
    return call_method(self, Method::gen_operate_result, {code.get(), request_id, zero.get()});
}

Ref give_up(PyObject* self, PyObject* request_id) {
    Ref record = time_out_record(self, request_id, true);
    discard(attr(self, Attr::timeout).get(), request_id);
    call_method(self, Method::push_request_id_trash, {request_id});
    return record;
}

void create_tables(PyObject* self) {
    for (Attr table : {Attr::response, Attr::callback, Attr::timeout, Attr::request_id_trash})
        set_attr(self, table, interop::dict().get());
}

Ref new_rlock() { return call(interop::getattr(stdlib("threading"), QOR_STR("RLock")).get()); }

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

Ref send_message(const Profile& profile, const Args& a, PyObject* request, PyObject* header, PyObject* res_channel) {
    PyObject* self = a[0];
    Ref deepcopy = interop::getattr(stdlib("copy"), QOR_STR("deepcopy"));
    Ref message = call(deepcopy.get(), {attr(self, Attr::mb).get()});
    if (header != Py_None) interop::setitem(message.get(), "A", call(deepcopy.get(), {header}).get());
    if (res_channel != Py_None) interop::setitem(interop::getitem(message.get(), "A").get(), "ZtUser", res_channel);
    interop::setitem(message.get(), "B", call(deepcopy.get(), {request}).get());
    Ref method = interop::getitem(request, oper(profile, a, Oper::REQEUST_OP).get());
    Ref text = call(interop::getattr(stdlib("json"), QOR_STR("dumps")).get(), {message.get()});
    Ref con = attr(self, Attr::tx_con);
    return call_method(con.get(), QOR_STR("push"), {method.get(), text.get(), attr(self, Attr::server_channel).get()});
}

// Each step runs in turn: an Exception while waking a thread is logged and
// close goes on; the first interruption (no Exception: KeyboardInterrupt) is
// kept meanwhile and is what the caller sees, whatever fails after it.
void close_client(const Profile& profile, PyObject* self) {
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
        step(kWhereWakeReceiver, [&] {
            // wakes the receiver, which drops the text and sees the flag
            Ref mb = attr(self, Attr::mb);
            Ref text = call(interop::getattr(stdlib("json"), QOR_STR("dumps")).get(), {mb.get()});
            Ref con = attr(self, Attr::tx_con);
            call_method(con.get(), QOR_STR("push"),
                        {QOR_STR("exit_me"), text.get(), attr(self, Attr::private_channel).get()});
        });
        // the requests still registered: neither the sweeper nor the dispatcher
        // ends them once the flag is set
        step(kWhereSweep, [&] { end_registered(self); });
        if (profile.local_results) {
            step(kWhereWakeDispatcher, [&] {
                // wakes the dispatcher, which finds no callback for it and sees the flag
                Ref queue = attr(self, Attr::res_queue);
                call_method(queue.get(), QOR_STR("put"), {Py_None});
            });
        }
        // waits under way see the flag at once
        step(kWhereWakeWaits, [&] { notify_all(self); });
    }
    Ref con = attr(self, Attr::tx_con);
    if (!interrupted) {
        call_method(con.get(), QOR_STR("tx_close"));
        return;
    }
    step(kWhereCloseConnection, [&] { call_method(con.get(), QOR_STR("tx_close")); });
    interrupted->raise();
}

// ===========================================================================
// One-way requests

void expect_no_answer(PyObject* self, PyObject* request_id) {
    double now = interop::wall_clock();
    abandon_unanswered(now);
    Ref at = interop::float_(now);
    Ref trash = attr(self, Attr::request_id_trash);
    Ref entry = interop::tuple({at.get(), trash.get()});
    interop::setitem(one_way(), request_id, entry.get());
}

void forget_no_answer(PyObject* request_id) { discard(one_way(), request_id); }

void forget_every_no_answer() {
    if (one_way_table) call_method(one_way_table, QOR_STR("clear"));
}

// ===========================================================================
// Waits under way

void register_waiters(PyObject* self) {
    Ref table = interop::dict();
    Ref key = identity(self);
    Ref pop = interop::getattr(registry(), QOR_STR("pop"));
    Ref finalize = interop::getattr(stdlib("weakref"), QOR_STR("finalize"));
    Ref finalizer = call(finalize.get(), {self, pop.get(), key.get(), Py_None});
    // nothing to do for it at exit: the table goes with the process
    interop::setattr(finalizer.get(), "atexit", Py_False);
    interop::setitem(registry(), key.get(), table.get());
}

Ref add_waiter(PyObject* self, PyObject* request_id) {
    Ref waiters = waiter_table(self);
    if (!waiters) return Ref();
    Ref event = call(interop::getattr(stdlib("threading"), QOR_STR("Event")).get());
    interop::setitem(waiters.get(), request_id, event.get());
    return event;
}

void drop_waiter(PyObject* self, PyObject* request_id, PyObject* event) {
    if (!event) return;
    Ref waiters = waiter_table(self);
    if (!waiters) return;
    Ref current;
    if (lookup(waiters.get(), request_id, current) && current.get() == event) discard(waiters.get(), request_id);
}

void notify_waiter(PyObject* self, PyObject* request_id) {
    Ref waiters = waiter_table(self);
    if (!waiters) return;
    Ref event;
    if (lookup(waiters.get(), request_id, event)) call_method(event.get(), QOR_STR("set"));
}

void queue_local_result(PyObject* self, PyObject* request_id) {
    call_method(attr(self, Attr::res_queue).get(), QOR_STR("put"), {request_id});
    notify_waiter(self, dispatcher_slot());
}

void pause(PyObject* event) {
    if (event) {
        Ref poll = interop::float_(kPollSeconds);
        call_method(event, QOR_STR("wait"), {poll.get()});
    } else {
        interop::sleep(kPollSeconds);
    }
}

// ===========================================================================
// Method bodies

const char kDocClose[] = "Ends the client's internal threads and closes its connection to the server centre.";
const char kDocIsZtcConnected[] =
    "Checks the connection to the server centre and that the service answers.\n\n"
    "Returns True when the main connection is up and the service echoes a check\n"
    "request within 5 seconds, else False.";
const char kDocInternal[] = "Used by the client itself; callers need not use it.";

Ref push_callback(const Args& a) {
    PyObject* self = a[0];
    interop::setitem(attr(self, Attr::callback).get(), a[1], a[2]);
    call_method(self, Method::start_async_thread);
    return interop::none();
}

Ref push_timeout(const Args& a) {
    PyObject* self = a[0];
    Ref now = interop::float_(interop::wall_clock());
    Ref deadline = Ref::check(PyNumber_Add(now.get(), a[2]));
    interop::setitem(attr(self, Attr::timeout).get(), a[1], deadline.get());
    call_method(self, Method::start_async_thread);
    return interop::none();
}

Ref push_request_id_trash(const Args& a) {
    Ref now = interop::float_(interop::wall_clock());
    interop::setitem(attr(a[0], Attr::request_id_trash).get(), a[1], now.get());
    return interop::none();
}

Ref random_string_generator(const Args& a) {
    Ref count = Ref::check(PyNumber_Index(a[1]));
    Py_ssize_t n = PyLong_AsSsize_t(count.get());
    if (n == -1 && PyErr_Occurred()) interop::throw_error();
    if (n <= 0) return interop::str("");
    std::string text = draw(n, sizeof kLetters - 1);
    for (char& c : text) c = kLetters[static_cast<unsigned char>(c)];
    return interop::str(text);
}

Ref pick_response(const Args& a) {
    PyObject* self = a[0];
    PyObject* request_id = a[1];
    // precondition: start_async_thread has run. The constructor runs it; a
    // wait that begins before that yields until it has, for a while.
    for (int round = 0; attr(self, Attr::async_thread).get() == Py_None; ++round) {
        if (round * kPollSeconds >= kEngineStartSeconds)
            interop::raise(PyExc_RuntimeError, "_pick_response: the client's threads were never started");
        interop::sleep(kPollSeconds);
    }
    return with_waiter(self, request_id, [&](PyObject* event) { return wait_for(self, request_id, event); });
}

Ref is_ztc_connected_impl(const Profile& profile, const Args& a) {
    PyObject* self = a[0];
    Ref con = attr(self, Attr::tx_con);
    if (interop::equal(call_method(con.get(), QOR_STR("is_connected")).get(), Py_False)) return interop::bool_(false);
    Ref request_id = new_request_id(self);
    Ref tree_id = interop::str("tree_id_" + std::to_string(static_cast<unsigned char>(draw(1, kCheckTreeIds)[0])));
    Ref body = interop::dict();
    interop::setitem(body.get(), oper(profile, a, Oper::REQEUST_OP).get(),
                     oper(profile, a, Oper::METHOD_CHECK_CONNECTED).get());
    interop::setitem(body.get(), oper(profile, a, Oper::REQEUST_ID).get(), request_id.get());
    interop::setitem(body.get(), "tree_id", tree_id.get());
    Ref seconds = interop::int_(kCheckSeconds);
    call_method(self, Method::push_timeout, {request_id.get(), seconds.get()});
    Ref sent = call_method(self, Method::_send_request, {body.get()});
    if (!interop::equals_int(sent.get(), 0)) {
        discard(attr(self, Attr::timeout).get(), request_id.get());  // nothing will answer it
        return interop::bool_(false);
    }
    Ref answer = call_method(self, Method::_pick_response, {request_id.get()});
    Ref reply, code, echoed;
    if (!member(answer.get(), "B", reply) || reply.get() == Py_None) return interop::bool_(false);
    if (!member(reply.get(), "code", code) || !interop::equals_int(code.get(), 0)) return interop::bool_(false);
    if (!member(reply.get(), "tree_id", echoed)) return interop::bool_(false);
    return interop::bool_(interop::equal(echoed.get(), tree_id.get()));
}

Ref close_impl(const Profile& profile, const Args& a) {
    close_client(profile, a[0]);
    return interop::none();
}

// ===========================================================================
// Threads

Ref start_async_thread_impl(const Profile& profile, const Bodies& bodies, const Args& a) {
    PyObject* self = a[0];
    if (attr(self, Attr::async_thread).get() != Py_None) return interop::none();
    PyObject* globals = a.globals();
    std::string where = std::string(profile.client_class) + ".start_async_thread.<locals>";
    // the bodies are made afresh for each client and carry it
    Ref receive_body =
        interop::make_function({"async_thread", {}, bodies.receiver}, globals, where.c_str(), nullptr, self);
    Ref thread_type = interop::getattr(stdlib("threading"), QOR_STR("Thread"));
    Ref thread = interop::call_kw(thread_type.get(), {}, {{"target", receive_body.get()}});
    set_attr(self, Attr::async_thread, thread.get());
    interop::setattr(thread.get(), QOR_STR("daemon"), Py_True);
    call_method(thread.get(), QOR_STR("start"));

    if (profile.local_results) {
        Ref dispatch_body = interop::make_function({"async_get_res_thread", {}, bodies.dispatcher}, globals,
                                                   where.c_str(), nullptr, self);
        interop::start_daemon_thread(dispatch_body.get());
    }
    Ref sweep_body =
        interop::make_function({"check_timeout", {}, bodies.sweeper}, globals, where.c_str(), nullptr, self);
    interop::start_daemon_thread(sweep_body.get());
    return interop::none();
}

// async_thread: the receiver. A text it cannot use never ends it.
Ref receiver_impl(const Profile& profile, const Args& a) {
    PyObject* self = a.closure();
    while (!stopping(self)) {
        Ref text;
        try {
            Ref con = attr(self, Attr::tx_con);
            text = call_method(con.get(), QOR_STR("Q_get"));
        }
        catch (interop::Error&) {
            log_and_clear(kWhereReceive);
            interop::sleep(kPollSeconds);  // a receive that keeps failing must not spin
            continue;
        }
        try {
            handle_text(profile, a, self, text.get());
        }
        catch (interop::Error&) {
            log_and_clear(kWhereAnswer);
        }
    }
    return interop::none();
}

// check_timeout: the sweeper.
Ref sweeper_impl(const Profile&, const Args& a) {
    PyObject* self = a.closure();
    while (!stopping(self)) {
        interop::sleep(kSweepSeconds);
        if (stopping(self)) break;  // close makes the last sweep itself
        try {
            sweep(self);
        }
        catch (interop::Error&) {
            log_and_clear(kWhereSweep);
        }
    }
    return interop::none();
}

// async_get_res_thread: takes request ids from res_queue and hands each
// result to its callback as soon as it is stored, or the time-out record at
// its own deadline; the engine lock is held only for each look. Once the
// client is closed, it takes what the queue still holds without waiting,
// ends every request it has with its result or the time-out record, and
// ends.
Ref dispatcher_impl(const Profile&, const Args& a) {
    PyObject* self = a.closure();
    Taken taken;
    taken.wake = call(interop::getattr(stdlib("threading"), QOR_STR("Event")).get());
    for (;;) {
        bool stop = false;
        try {
            stop = stopping(self);
            // cleared before the looks, so that a store after them ends the sleep
            call_method(taken.wake.get(), QOR_STR("clear"));
            if (Ref waiters = waiter_table(self)) interop::setitem(waiters.get(), dispatcher_slot(), taken.wake.get());
            take_queued(self, taken, !stop);
            // once closed, every look ends its request
            deliver_ready(self, taken);
            if (PyDict_GET_SIZE(taken.callbacks.get()) == 0) {
                if (stop) break;
                continue;
            }
            pause(taken.wake.get());
        }
        catch (interop::Error&) {
            log_and_clear(kWhereDispatch);
            // a closed client's drain that keeps failing must not spin
            if (stop && PyDict_GET_SIZE(taken.callbacks.get()) == 0) break;
        }
    }
    return interop::none();
}

}  // namespace engine
