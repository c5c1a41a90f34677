// The engine's waits: the tables kept beside each client, among them its
// waits under way (the events that wake a wait when its answer is stored),
// the synchronous wait (_pick_response) and close, which wakes every thread
// and wait of the client and ends the requests still registered.
#include "engine/engine.h"

#include <optional>

#include "engine/engine_private.h"

namespace engine {

namespace {

// a synchronous wait gives a client's engine this long to start (the
// constructor starts it before it returns)
constexpr double kEngineStartSeconds = 2.0;

// The tables kept beside each client: {id(client) -> (one per Side, in its
// order)}. They live beside the client, not in it, so that a client's
// attributes stay exactly the documented ones. Keyed by identity, not by the
// client's own hash (a subclass may define __eq__ and no __hash__); a
// finalizer takes the client's entry away when the client is dropped, before
// its id can be used again. Made on first use, leaked on purpose.
PyObject* side_registry = nullptr;

PyObject* registry() { return interop::made_once(side_registry, interop::dict); }

// The key under which the dispatcher's event stands in its client's table
// of waits, beside the request ids: a plain object, leaked on purpose.
PyObject* dispatcher_key = nullptr;

// A client's side tables in Side's order, with `waits` as its table of
// waits and `process` as the process it was made in, the others new.
Ref new_side_tables(PyObject* waits, PyObject* process) {
    PyObject* threading = stdlib("threading");
    Ref guard = call(interop::getattr(threading, QOR_STR("Lock")).get());
    Ref ended = call(interop::getattr(threading, QOR_STR("Condition")).get(), {guard.get()});
    Ref walks = Ref::check(PySet_New(nullptr));
    return interop::tuple({waits, interop::dict().get(), walks.get(), guard.get(), ended.get(), process});
}

PyObject* slot(PyObject* tables, Side which) { return PyTuple_GET_ITEM(tables, static_cast<Py_ssize_t>(which)); }

}  // namespace

// ===========================================================================
// Tables kept beside a client

void register_side_tables(PyObject* self) {
    Ref here = interop::int_(interop::process_id());
    Ref tables = new_side_tables(interop::dict().get(), here.get());
    Ref key = identity(self);
    Ref pop = interop::getattr(registry(), QOR_STR("pop"));
    Ref finalize = interop::getattr(stdlib("weakref"), QOR_STR("finalize"));
    Ref finalizer = call(finalize.get(), {self, pop.get(), key.get(), Py_None});
    // nothing to do for it at exit: the tables go with the process
    interop::setattr(finalizer.get(), "atexit", Py_False);
    interop::setitem(registry(), key.get(), tables.get());
}

Ref side_table(PyObject* self, Side which) {
    Ref key = identity(self);
    Ref tables;
    if (!lookup(registry(), key.get(), tables)) return Ref();
    return Ref::borrow(PyTuple_GET_ITEM(tables.get(), static_cast<Py_ssize_t>(which)));
}

Ref every_side_table(Side which) {
    Ref all = Ref::check(PyDict_Values(registry()));
    Ref out = interop::list();
    for (PyObject* tables : interop::ListView(all.get()))
        interop::append(out.get(), slot(tables, which));
    return out;
}

void forget_every_node_lock() {
    if (!side_registry) return;
    Ref entries = Ref::check(PyDict_Items(side_registry));
    for (PyObject* entry : interop::ListView(entries.get())) {
        PyObject* tables = PyTuple_GET_ITEM(entry, 1);
        Ref fresh = new_side_tables(slot(tables, Side::waits), slot(tables, Side::process));
        interop::setitem(side_registry, PyTuple_GET_ITEM(entry, 0), fresh.get());
    }
}

bool made_elsewhere(PyObject* self) {
    // every method asks: in a process that no fork made, the answer is known
    if (!interop::forked_since_load()) return false;
    Ref process = side_table(self, Side::process);
    return process && !interop::equals_int(process.get(), interop::process_id());
}

void refuse_if_made_elsewhere(const Args& a) {
    PyObject* self = a[0];
    if (made_elsewhere(self))
        interop::raise_format(PyExc_RuntimeError,
                              "this %.200s was made in another process, before os.fork(): its threads and "
                              "connections stay with that process; make a new client in this process "
                              "(close() of this one only marks it closed)",
                              Py_TYPE(self)->tp_name);
}

// ===========================================================================
// Waits under way

Ref waiter_table(PyObject* self) { return side_table(self, Side::waits); }

PyObject* dispatcher_slot() {
    return interop::made_once(dispatcher_key, [] { return call(reinterpret_cast<PyObject*>(&PyBaseObject_Type)); });
}

void notify_all(PyObject* self) {
    Ref waiters = waiter_table(self);
    if (!waiters) return;
    Ref events = Ref::check(PyDict_Values(waiters.get()));
    for (PyObject* event : interop::ListView(events.get())) call_method(event, QOR_STR("set"));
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
// Synchronous wait

Ref result_or_time_out(PyObject* self, PyObject* request_id) {
    Ref lock = attr(self, Attr::lock);
    return interop::holding(lock.get(), [&] {
        Ref response = attr(self, Attr::response);
        Ref answer;
        if (lookup(response.get(), request_id, answer) && answer.get() != Py_None) {
            discard(response.get(), request_id);
            discard(attr(self, Attr::timeout).get(), request_id);
            return answer;
        }
        if (closed(self)) return give_up(self, request_id);
        Ref deadline;
        if (lookup(attr(self, Attr::timeout).get(), request_id, deadline) && deadline.get() != Py_None &&
            later_than(interop::wall_clock(), deadline.get()))
            return give_up(self, request_id);
        return Ref();
    });
}

namespace {

// The synchronous wait: a result_or_time_out per round; between rounds it
// sleeps on its event, which is set when the result is stored or the client
// closes, for at most 0.05 s.
Ref wait_for(PyObject* self, PyObject* request_id, PyObject* event) {
    for (;;) {
        // cleared before result_or_time_out, so that a store after it wakes the sleep
        if (event) call_method(event, QOR_STR("clear"));
        if (Ref result = result_or_time_out(self, request_id)) return result;
        pause(event);
    }
}

}  // namespace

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
    // a result stored before the wait began (a synchronous call whose worker
    // ran in this thread) is taken without making an event for it
    if (Ref result = result_or_time_out(self, request_id)) return result;
    return with_waiter(self, request_id, [&](PyObject* event) { return wait_for(self, request_id, event); });
}

// ===========================================================================
// Close

namespace {

// Logs a pending Exception; anything else pending is dropped.
void log_or_drop(const char* where) {
    if (interop::error_is(PyExc_Exception))
        log_and_clear(where);
    else
        interop::drop_error();
}

}  // namespace

// Each step runs in turn: an Exception while waking a thread is logged and
// close goes on; the first interruption (no Exception: KeyboardInterrupt) is
// kept meanwhile and is what the caller sees, whatever fails after it.
void close_client(const Profile& profile, PyObject* self) {
    if (made_elsewhere(self)) {
        // a forked child: the threads and the connection are the parent's
        set_attr(self, Attr::async_thread_exit, Py_True);
        return;
    }
    std::optional<interop::PendingError> interrupted;
    auto step = [&](const char* where, auto&& f) {
        try {
            f();
        } catch (interop::Error&) {
            if (interrupted || interop::error_is(PyExc_Exception))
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
        step(kWhereSweep, [&] {
            end_registered(self);
            abandon_one_way_of(self);
        });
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

Ref close_impl(const Profile& profile, const Args& a) {
    close_client(profile, a[0]);
    return interop::none();
}

}  // namespace engine
