// The engine's threads, started once per client by start_async_thread: the
// receiver stores the service's answers in the reply table and hands them to
// their callbacks (and, in the system client, queues progress texts); the
// sweeper times out asynchronous requests, abandons the one-way requests
// left unanswered and forgets old abandoned ids, and makes the last sweep at
// close; in the user client, the dispatcher hands the results that the
// client's own workers store to their callbacks. Every callback runs on a new
// daemon thread of its own.
//
// Waits happen only in the interpreter's own primitives (time.sleep,
// RLock.acquire, Queue.get, Event.wait), which release the GIL; nothing here
// catches a forced unwind. Each loop turn begins by running what the last
// one's destructors handed on (interop::run_deferred): a value the thread
// dropped is freed there, where its finalizer may give up the GIL.
#include "engine/engine.h"

#include <string>

#include "engine/engine_private.h"

namespace engine {

namespace {

constexpr double kSweepSeconds = 1.0;
constexpr double kTrashSeconds = 3600.0;
// the tag of the service's progress texts
const char kProgressTag[] = "schedule";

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

    // an abandoned request's answer is dropped
    store_unless_ended(self, request_id.get(), [&] {
        Ref response = attr(self, Attr::response);
        interop::setitem(response.get(), request_id.get(), answer.get());
        Ref callbacks = attr(self, Attr::callback);
        Ref callback;
        if (lookup(callbacks.get(), request_id.get(), callback) && callback.get() != Py_None) {
            discard(attr(self, Attr::timeout).get(), request_id.get());
            discard(callbacks.get(), request_id.get());
            start_callback(callback.get(), answer.get());
        }
    });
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
    for (PyObject* id : interop::ListView(ids.get())) log_and_go_on(kWhereSweep, [&] { step(id); });
}

void sweep(PyObject* self) {
    Ref lock = attr(self, Attr::lock);
    interop::holding(lock.get(), [&] {
        Ref callbacks = attr(self, Attr::callback);
        Ref deadlines = attr(self, Attr::timeout);
        double now = interop::wall_clock();
        for_each_id(callbacks.get(),
                    [&](PyObject* id) { sweep_one(self, callbacks.get(), deadlines.get(), id, now); });
        // before the purge: a sweep seen to have forgotten an id has moved these too
        abandon_unanswered(now);
        Ref trash = attr(self, Attr::request_id_trash);
        double now2 = interop::wall_clock();
        for_each_id(trash.get(), [&](PyObject* id) { forget_one(trash.get(), id, now2); });
    });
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
    bool empty() const { return interop::DictView(callbacks.get()).size() == 0; }
};

// Takes one request id off the queue: its callback is removed under the
// engine lock (the sweeper then leaves it alone) and kept in `taken`. An id
// without a callback (None, or already timed out) is dropped, its result
// left in the reply table.
void take(PyObject* self, Taken& taken, PyObject* request_id) {
    Ref callback;
    Ref lock = attr(self, Attr::lock);
    bool taken_here = interop::holding(lock.get(), [&] {
        Ref callbacks = attr(self, Attr::callback);
        if (!lookup(callbacks.get(), request_id, callback) || callback.get() == Py_None) return false;
        discard(callbacks.get(), request_id);
        return true;
    });
    if (!taken_here) return;
    interop::setitem(taken.callbacks.get(), request_id, callback.get());
    if (Ref waiters = waiter_table(self)) interop::setitem(waiters.get(), request_id, taken.wake.get());
}

// Takes what res_queue holds; with nothing taken yet and `wait`, waits for
// the next id.
void take_queued(PyObject* self, Taken& taken, bool wait) {
    Ref queue = attr(self, Attr::res_queue);
    if (wait && taken.empty()) {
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
    for (PyObject* request_id : interop::ListView(ids.get())) {
        Ref result;
        if (log_and_go_on(kWhereDispatch, [&] { result = result_or_time_out(self, request_id); }) && !result) continue;
        Ref callback = interop::getitem(taken.callbacks.get(), request_id);
        discard(taken.callbacks.get(), request_id);
        drop_waiter(self, request_id, taken.wake.get());
        if (result) start_callback(callback.get(), result.get());
    }
}

}  // namespace

void end_registered(PyObject* self) {
    Ref lock = attr(self, Attr::lock);
    interop::holding(lock.get(), [&] {
        Ref callbacks = attr(self, Attr::callback);
        for_each_id(callbacks.get(), [&](PyObject* id) { end_one(self, callbacks.get(), id); });
    });
}

// ===========================================================================
// Thread bodies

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
    while (!closed(self)) {
        interop::run_deferred();
        Ref text;
        auto receive = [&] { text = call_method(attr(self, Attr::tx_con).get(), QOR_STR("Q_get")); };
        if (!log_and_go_on(kWhereReceive, receive)) {
            interop::sleep(kPollSeconds);  // a receive that keeps failing must not spin
            continue;
        }
        log_and_go_on(kWhereAnswer, [&] { handle_text(profile, a, self, text.get()); });
    }
    return interop::none();
}

// check_timeout: the sweeper.
Ref sweeper_impl(const Profile&, const Args& a) {
    PyObject* self = a.closure();
    while (!closed(self)) {
        interop::run_deferred();
        interop::sleep(kSweepSeconds);
        if (closed(self)) break;  // close makes the last sweep itself
        log_and_go_on(kWhereSweep, [&] { sweep(self); });
    }
    return interop::none();
}

// async_get_res_thread: takes request ids from res_queue and hands each
// result to its callback as soon as it is stored, or the time-out record at
// its own deadline; the engine lock is held only for each result_or_time_out. Once the
// client is closed, it takes what the queue still holds without waiting,
// ends every request it has with its result or the time-out record, and
// ends.
Ref dispatcher_impl(const Profile&, const Args& a) {
    PyObject* self = a.closure();
    Taken taken;
    taken.wake = call(interop::getattr(stdlib("threading"), QOR_STR("Event")).get());
    for (;;) {
        interop::run_deferred();
        bool stop = false;
        log_and_go_on(kWhereDispatch, [&] {
            stop = closed(self);
            // cleared before the looks, so that a store after them ends the sleep
            call_method(taken.wake.get(), QOR_STR("clear"));
            if (Ref waiters = waiter_table(self)) interop::setitem(waiters.get(), dispatcher_slot(), taken.wake.get());
            take_queued(self, taken, !stop);
            // once closed, result_or_time_out ends every request
            deliver_ready(self, taken);
            if (!taken.empty()) pause(taken.wake.get());
        });
        // once closed, it ends with nothing left to deliver, also when the
        // drain keeps failing (it must not spin)
        if (stop && taken.empty()) break;
    }
    return interop::none();
}

}  // namespace engine
