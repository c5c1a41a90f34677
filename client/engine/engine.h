// The request engine that both clients run: registrations, the receiver, the
// time-out sweeper, the dispatcher of locally produced results (user client),
// callbacks on threads of their own, the synchronous wait, request ids, the
// message template, sending, the connection check and close.
//
// One body for both clients, parameterised by what tells them apart (Profile):
// the class whose methods they are, the operation table they read, and the
// engine parts only one of them has. A client binds the bodies for its own
// Profile through the forwarding templates at the end of this header:
//   m("start_async_thread", {"self"}, engine::start_async_thread<kEngineProfile>)
#pragma once

#include <string>

#include "interop/interop.h"

namespace engine {

// ---------------------------------------------------------------------------
// Names

// The client attributes the engine reads, in the order the user client's
// constructor sets them (the system client has no res_queue, the user client
// no progress_queue).
#define QOR_ENGINE_ATTRS(X)                                                                                     \
    X(ztc) X(server_channel) X(private_channel) X(response) X(callback) X(timeout) X(request_id_trash) X(mb)    \
        X(lock) X(tx_con) X(async_thread_exit) X(async_thread) X(res_queue) X(progress_queue)
enum class Attr { QOR_ENGINE_ATTRS(QOR_NAME_ENUM) };
extern const interop::Names<Attr> kAttrs;

// An attribute of the client, read afresh at each use; and its replacement.
inline interop::Ref attr(PyObject* self, Attr a) { return kAttrs.get(self, a); }
inline void set_attr(PyObject* self, Attr a, PyObject* v) { kAttrs.set(self, a, v); }

// The module names the engine reads at each use: the clients' operation
// tables and the reply-tag check.
#define QOR_ENGINE_GLOBALS(X) X(QorOper) X(QorSystemOper) X(is_valid_res)
enum class Global { QOR_ENGINE_GLOBALS(QOR_NAME_ENUM) };
extern const interop::Names<Global> kGlobals;

// The client's methods the engine calls by name, looked up on the instance
// at each call (an application may replace them); both clients have them all.
#define QOR_ENGINE_METHODS(X)                                                                        \
    X(gen_operate_result) X(push_timeout) X(push_request_id_trash) X(random_string_generator)        \
        X(start_async_thread) X(_send_request) X(_pick_response)
enum class Method { QOR_ENGINE_METHODS(QOR_NAME_ENUM) };
extern const interop::Names<Method> kMethods;

// self.<method>(*args)
inline interop::Ref call_method(PyObject* self, Method m, std::initializer_list<PyObject*> args = {}) {
    return kMethods.call(self, m, args);
}

// The members of an operation table the engine reads.
#define QOR_ENGINE_OPER_MEMBERS(X) X(CHNANNEL_NAME) X(REQEUST_ID) X(REQEUST_OP) X(METHOD_CHECK_CONNECTED)
enum class Oper { QOR_ENGINE_OPER_MEMBERS(QOR_NAME_ENUM) };
extern const interop::Names<Oper> kOperMembers;

// ---------------------------------------------------------------------------
// What tells the clients apart

struct Profile {
    const char* client_class;  // the class whose methods these are (qualnames of the thread bodies)
    Global oper_class;         // its module's operation table
    bool local_results;        // a dispatcher of res_queue (results the client produces itself)
    bool progress;             // "schedule" texts go to progress_queue
};

// A member of the calling module's operation table, both read afresh.
interop::Ref oper(const Profile& profile, const interop::Args& a, Oper m);

// Whether the client is closed (close has begun): its threads end, its waits
// give up, and no thread delivers an asynchronous result any more.
inline bool closed(PyObject* self) { return interop::truthy(attr(self, Attr::async_thread_exit).get()); }

// ---------------------------------------------------------------------------
// Helpers on the engine's tables (single operations, atomic for a dict)

// table.get(key) without a default: true and `out` set when the table holds
// the key (a stored None included).
bool lookup(PyObject* table, PyObject* key, interop::Ref& out);
// table.pop(key, None): never raises for a missing key.
void discard(PyObject* table, PyObject* key);
// key in table
bool contains(PyObject* table, PyObject* key);

// ---------------------------------------------------------------------------
// Helpers of both clients

// length of request ids and of the private channel
constexpr long kIdLength = 16;
// the code of the time-out record
constexpr long kTimedOut = -99;
// seconds from an operation's call to its deadline, unless the caller gives them
constexpr long kDefaultTimeout = 99;
// the fixed deadline of the user client's node requests (node query, node
// update), after which a one-way node update is also abandoned
constexpr long kNodeRequestSeconds = 99;
// `n` independent draws below `bound`, each with equal chances, from the
// operating system's random source. Precondition: 1 <= bound <= 256 (one
// random byte per draw); SystemError otherwise.
std::string draw(Py_ssize_t n, unsigned bound);
// A new request id, drawn by the client's random_string_generator.
interop::Ref new_request_id(PyObject* self);
// now > deadline (strictly later), by the interpreter's own comparison
bool later_than(double now, PyObject* deadline);
// The time-out record, built by the client's gen_operate_result (with
// count 0 for a synchronous wait).
interop::Ref time_out_record(PyObject* self, PyObject* request_id, bool with_count);
// The time-out record of a synchronous wait; the deadline is removed and the
// request abandoned, so that a late answer is dropped.
interop::Ref give_up(PyObject* self, PyObject* request_id);
// Creates the client's four request tables empty, in order: response,
// callback, timeout, request_id_trash.
void create_tables(PyObject* self);
// A new re-entrant lock of the interpreter.
interop::Ref new_rlock();
// The message template {"A": header naming the private channel, "B": {}}.
interop::Ref message_template(PyObject* private_channel);
// The body {REQEUST_OP: operation, REQEUST_ID: request_id} of a request to
// the service, its two keys read from `table` (the calling module's
// operation table, read afresh by the caller); the caller adds the
// request's own members.
interop::Ref request_body(PyObject* table, PyObject* operation, PyObject* request_id);
// Wraps the RequestBody `request` into a copy of the client's template and
// pushes it to the service channel under its operation name; returns the
// push result (0: sent). `header` (None: the template's) replaces the
// template's header by a copy of it; `res_channel` (None: left as it is)
// becomes its "ZtUser". Neither the template nor the caller's objects change.
interop::Ref send_message(const Profile& profile, const interop::Args& a, PyObject* request, PyObject* header,
                          PyObject* res_channel);
// close, also used to undo a construction that failed after the main
// connection was opened (then the engine may not have been started yet).
void close_client(const Profile& profile, PyObject* self);

// ---------------------------------------------------------------------------
// One-way requests

// Registers `request_id` as a request of the client that nobody waits for:
// the receiver drops its answer on arrival and never stores it. One left
// unanswered for a node request's deadline is then abandoned by the sweeper
// (at once when its client closes), as a wait that timed out abandons its
// request.
void expect_no_answer(PyObject* self, PyObject* request_id);
// Forgets a one-way request that was not sent.
void forget_no_answer(PyObject* request_id);
// Forgets every one-way request of the process: in a forked child, whose
// clients never receive the answers to the parent's requests.
void forget_every_no_answer();
// Forgets the node locks and the lock walks under way of every client of the
// process: in a forked child, whose clients hold none of the parent's locks,
// and in which the parent's walks never end (their guard, held by one of the
// parent's threads then, is made anew).
void forget_every_node_lock();

// ---------------------------------------------------------------------------
// Tables kept beside a client

// What a client keeps for its own work beside it, not among its attributes
// (which stay exactly the documented ones).
enum class Side {
    waits,             // request id -> Event of a wait under way
    node_locks,        // the user client's node locks it knows it holds: lock name -> its note (locks.cpp)
    lock_walks,        // a set of the numbers of the user client's walks of its write connections under way
    lock_walks_guard,  // a Lock, held briefly to join lock_walks or to look at it
    lock_walk_ended,   // a Condition over lock_walks_guard, notified when a walk leaves lock_walks
    process,           // the id of the process the client was made in
};
// Gives a client its side tables; until then its waits only poll. Called
// by the constructor before it starts the client's threads, so that the
// dispatcher's first round finds its table of waits.
void register_side_tables(PyObject* self);
// One of the client's side tables; empty before register_side_tables.
interop::Ref side_table(PyObject* self, Side which);
// A new list of the side tables of kind `which` of every client of the
// process (of this module's class).
interop::Ref every_side_table(Side which);

// ---------------------------------------------------------------------------
// A client used in a forked child

// A client made before a fork keeps, in the child, the parent's threads,
// worker pool and connections, none of which work there: whether `self` was
// made in another process.
bool made_elsewhere(PyObject* self);
// The check of every method but __init__ and close (interop::check_methods):
// a client made in another process refuses the call at once (RuntimeError,
// saying to make a new client). Its close only marks it closed.
void refuse_if_made_elsewhere(const interop::Args& a);

// ---------------------------------------------------------------------------
// Waits under way

// An event for a wait on `request_id`, set when its answer is stored (and,
// for every wait of the client, when a progress text arrives or the client
// closes); empty when the client has no table yet.
interop::Ref add_waiter(PyObject* self, PyObject* request_id);
void drop_waiter(PyObject* self, PyObject* request_id, PyObject* event);
// Runs wait(event) with an event registered for `request_id`, and removes
// it again however the wait ends.
template <class F>
interop::Ref with_waiter(PyObject* self, PyObject* request_id, F&& wait) {
    interop::Ref event = add_waiter(self, request_id);
    interop::Ref result = interop::on_error([&] { return wait(event.get()); },
                                            [&] { drop_waiter(self, request_id, event.get()); });
    drop_waiter(self, request_id, event.get());
    return result;
}
// Wakes the wait for `request_id` at once, when one is under way (it looks
// at the reply table at least every 0.05 s anyway). Producers that store a
// result in the reply table may call it after the store.
void notify_waiter(PyObject* self, PyObject* request_id);
// Stores a result of `request_id` (an answer of the service, or a record the
// client made) with store(), and wakes a wait for it; true. Unless the
// request has ended already (its caller or callback got the time-out record,
// and its id is in request_id_trash): then the result is dropped; false. The
// look and the store are one step under the engine lock, with which a
// request ends, so that a result is either stored before the end (and then
// delivered, never timed out) or dropped.
template <class Store>
bool store_unless_ended(PyObject* self, PyObject* request_id, Store&& store) {
    interop::Ref lock = attr(self, Attr::lock);
    bool stored = interop::holding(lock.get(), [&] {
        if (contains(attr(self, Attr::request_id_trash).get(), request_id)) return false;
        store();
        return true;
    });
    if (stored) notify_waiter(self, request_id);
    return stored;
}
// Puts `request_id` into res_queue for the dispatcher and wakes it (it looks
// at the queue at least every 0.05 s anyway).
void queue_local_result(PyObject* self, PyObject* request_id);
// One pause between a wait's looks: on its event (empty: no table yet, a
// plain sleep), for at most 0.05 s.
void pause(PyObject* event);

// ---------------------------------------------------------------------------
// Method bodies (self is args[0]) and their help texts

extern const char kDocClose[];
extern const char kDocIsZtcConnected[];
extern const char kDocInternal[];

interop::Ref push_callback(const interop::Args& a);
interop::Ref push_timeout(const interop::Args& a);
interop::Ref push_request_id_trash(const interop::Args& a);
interop::Ref random_string_generator(const interop::Args& a);
interop::Ref pick_response(const interop::Args& a);
interop::Ref is_ztc_connected_impl(const Profile& profile, const interop::Args& a);
interop::Ref close_impl(const Profile& profile, const interop::Args& a);

// Thread bodies of one client; each carries its client (Args::closure()).
struct Bodies {
    interop::Impl receiver, sweeper, dispatcher;
};
interop::Ref start_async_thread_impl(const Profile& profile, const Bodies& bodies, const interop::Args& a);
interop::Ref receiver_impl(const Profile& profile, const interop::Args& a);
interop::Ref sweeper_impl(const Profile& profile, const interop::Args& a);
interop::Ref dispatcher_impl(const Profile& profile, const interop::Args& a);

// ---------------------------------------------------------------------------
// The bodies bound for one client's Profile

template <const Profile& S>
interop::Ref receiver(const interop::Args& a) { return receiver_impl(S, a); }
template <const Profile& S>
interop::Ref sweeper(const interop::Args& a) { return sweeper_impl(S, a); }
template <const Profile& S>
interop::Ref dispatcher(const interop::Args& a) { return dispatcher_impl(S, a); }
template <const Profile& S>
interop::Ref start_async_thread(const interop::Args& a) {
    return start_async_thread_impl(S, Bodies{receiver<S>, sweeper<S>, dispatcher<S>}, a);
}
template <const Profile& S>
interop::Ref is_ztc_connected(const interop::Args& a) { return is_ztc_connected_impl(S, a); }
template <const Profile& S>
interop::Ref close(const interop::Args& a) { return close_impl(S, a); }

}  // namespace engine
