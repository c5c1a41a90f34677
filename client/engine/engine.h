// The request engine that both clients run: registrations, the receiver, the
// time-out sweeper, the dispatcher of locally produced results (user client),
// callbacks on threads of their own, the synchronous wait, request ids, the
// message template, the connection check and close.
//
// One body for both clients, parameterised by what tells them apart (Spec):
// the class whose methods they are, the operation table they read, and the
// engine parts only one of them has. A client binds the bodies for its own
// Spec through the forwarding templates at the end of this header:
//   m("_pick_response", {"self", "request_id"}, engine::pick_response<kEngine>)
#pragma once

#include <string>

#include "interop/interop.h"

namespace engine {

struct Spec {
    const char* client_class;  // the class whose methods these are (qualnames of the thread bodies)
    const char* oper_class;    // module global of the operation table (REQEUST_OP, REQEUST_ID, ...)
    bool local_results;        // a dispatcher of res_queue (results the client produces itself)
    bool progress;             // "schedule" texts go to progress_queue
};

// ---------------------------------------------------------------------------
// Helpers on the engine's tables (single operations, atomic for a dict)

// table.get(key) without a default: true and `out` set when the table holds
// the key (a stored None included).
bool lookup(PyObject* table, PyObject* key, interop::Ref& out);
// table.pop(key, None)
void discard(PyObject* table, PyObject* key);
// key in table
bool contains(PyObject* table, PyObject* key);
// An attribute of the client, read afresh at each use:
// attr(self, QOR_STR("name")).
inline interop::Ref attr(PyObject* self, PyObject* name) { return interop::getattr(self, name); }

// Runs `cleanup` while an Error unwinds: the pending exception is kept, an
// error raised by the cleanup itself is reported as unraisable.
template <class F>
void keep_error_while(F&& cleanup) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        cleanup();
    }
    QOR_PASS_FORCED_UNWIND
    catch (interop::Error&) {
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_Restore(type, value, tb);
}

// `n` independent draws below `bound` (at most 256), each with equal chances,
// from the operating system's random source.
std::string draw(Py_ssize_t n, unsigned bound);
// now > deadline (strictly later), by the interpreter's own comparison
bool later_than(double now, PyObject* deadline);
// The time-out record, built by the client's gen_operate_result (with
// count 0 for a synchronous wait).
interop::Ref time_out_record(PyObject* self, PyObject* request_id, bool with_count);
// The message template {"A": header naming the private channel, "B": {}}.
interop::Ref message_template(PyObject* private_channel);
// An operation-table constant, read from the module at each use.
interop::Ref oper_constant(const Spec& spec, const interop::Args& a, const char* name);
// Wraps the RequestBody `request` into a copy of the client's template and
// pushes it to the service channel under its operation name; returns the
// push result (0: sent). `header` (none: the template's) replaces the
// template's header by a copy of it; `res_channel` (none: left as it is)
// becomes its "ZtUser". Neither the template nor the caller's objects change.
interop::Ref send_message(const Spec& spec, const interop::Args& a, PyObject* request, PyObject* header,
                          PyObject* res_channel);

// ---------------------------------------------------------------------------
// Waits under way

// Gives a client its table of waits; until then its waits only poll. Called
// last by the constructor.
void register_waiters(PyObject* self);
// An event for a wait on `request_id`, set when its answer is stored (and,
// for every wait, when a progress text arrives); empty when the client has
// no table yet.
interop::Ref add_waiter(PyObject* self, PyObject* request_id);
void drop_waiter(PyObject* self, PyObject* request_id, PyObject* event);
// Wakes the wait for `request_id` at once, when one is under way. Producers
// that store a result in the reply table may call it after the store.
void notify_waiter(PyObject* self, PyObject* request_id);

// ---------------------------------------------------------------------------
// Method bodies (self is args[0])

interop::Ref push_callback_impl(const interop::Args& a);
interop::Ref push_timeout_impl(const interop::Args& a);
interop::Ref push_request_id_trash_impl(const interop::Args& a);
interop::Ref random_string_generator_impl(const interop::Args& a);
interop::Ref pick_response_impl(const interop::Args& a);
interop::Ref is_ztc_connected_impl(const Spec& spec, const interop::Args& a);
interop::Ref close_impl(const Spec& spec, const interop::Args& a);

// Thread bodies of one client; each carries its client (Args::closure()).
struct Bodies {
    interop::Impl receiver, sweeper, dispatcher;
};
interop::Ref start_async_thread_impl(const Spec& spec, const Bodies& bodies, const interop::Args& a);
interop::Ref receiver_impl(const Spec& spec, const interop::Args& a);
interop::Ref sweeper_impl(const Spec& spec, const interop::Args& a);
interop::Ref dispatcher_impl(const Spec& spec, const interop::Args& a);

// ---------------------------------------------------------------------------
// The bodies bound for one client's Spec

template <const Spec& S>
interop::Ref receiver(const interop::Args& a) { return receiver_impl(S, a); }
template <const Spec& S>
interop::Ref sweeper(const interop::Args& a) { return sweeper_impl(S, a); }
template <const Spec& S>
interop::Ref dispatcher(const interop::Args& a) { return dispatcher_impl(S, a); }
template <const Spec& S>
interop::Ref start_async_thread(const interop::Args& a) {
    return start_async_thread_impl(S, Bodies{receiver<S>, sweeper<S>, dispatcher<S>}, a);
}
template <const Spec& S>
interop::Ref is_ztc_connected(const interop::Args& a) { return is_ztc_connected_impl(S, a); }
template <const Spec& S>
interop::Ref close(const interop::Args& a) { return close_impl(S, a); }

}  // namespace engine
