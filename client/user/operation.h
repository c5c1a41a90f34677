// The calling shape shared by the client's data and lock operations: a fresh
// request id, argument checks answered with records, a synchronous path in
// the caller's thread and an asynchronous path through the worker pool, the
// callback, the deadline and the local-result queue. Written once here; each
// operation states only its own checks and its worker.
#pragma once

#include <functional>

#include "engine/engine.h"
#include "interop/interop.h"
#include "store/node_order.h"
#include "user/module_tables.h"

namespace user {

using engine::new_request_id;
// The order of a node's mutations, which every operation on a node keeps.
namespace node_order = store::node_order;

// The members after "request_id" of a client-built record; null leaves a
// member out. All borrowed.
struct RecordFields {
    PyObject* tree_id = nullptr;
    PyObject* count = nullptr;
    PyObject* operate = nullptr;
    PyObject* result = nullptr;
};

// gen_operate_result(code, request_id, count, tree_id, data_dict, operate),
// looked up on the client at each use.
interop::Ref record(PyObject* self, PyObject* code, PyObject* request_id, const RecordFields& m = {});
interop::Ref record(PyObject* self, long code, PyObject* request_id, const RecordFields& m = {});

// Whether close() has run (the engine's test); the pair's connections are
// closed then, although the lists keep them.
using engine::closed;

// Whether the client has a write connection (a connection pair) and is open.
bool has_store(PyObject* self);

// Stores `record` in the reply table under `request_id` and wakes a wait for
// it; true. Unless the request has ended already (its caller or callback got
// the time-out record): then the record is dropped, as a late answer of the
// service is; false (engine::store_unless_ended). A record stored is
// delivered (or kept for the application, without a callback), never timed
// out; a record dropped was taken by nobody, and never will be.
bool store_record(PyObject* self, PyObject* request_id, PyObject* record);

// The node's places among its mutations on every write connection's centre,
// taken now, as the call is asked, whichever thread mutates the node later.
node_order::Turns mutation_places(PyObject* self, PyObject* tree_id);

// How an operation hands its result over on the synchronous path.
enum class Form {
    // the worker stores its record in the reply table; the deadline is
    // registered before the branch and the caller picks the record up
    stored,
    // the worker returns its record; a deadline is registered on the
    // asynchronous path only
    direct,
};

// One call of a data or lock operation, after its argument checks.
struct Call {
    PyObject* self;
    PyObject* globals;  // the module's namespace
    PyObject* request_id;
    PyObject* is_sync;
    PyObject* callback;
    PyObject* timeout;
    Form form;
};

// Runs the call: synchronously in this thread, or on the worker pool with
// the callback, the deadline and the local-result queue, returning the
// acceptance record built from `accepted`. `worker` names a method of the
// client, looked up now; `args` (a tuple) are its arguments. With a null
// `worker`, `ready` is the record the call ends with, returned at once or
// stored for delivery; with neither, the call's record is in the reply
// table already (Form::stored), and is picked up or delivered from there.
// `turns`: the node's turns the call took in the caller's thread, handed on
// to the worker on either path (those it does not take end when it
// returns).
interop::Ref run(const Call& c, PyObject* worker, PyObject* args, const RecordFields& accepted,
                 PyObject* ready = nullptr, node_order::Turns turns = {});

// A task for the client's worker pool, and what it carries. The function
// the pool calls owns it: its references, and the turns its body has not
// ended, are dropped with that function.
struct PoolTask {
    interop::Ref self;         // the client
    node_order::Turns turns;   // the node's turns taken for it in the caller's thread
    std::function<void(PoolTask&)> body;  // the work, on a worker
};

// Hands `task` to the client's worker pool (self.threadpool, read now) as a
// function named `name` of the module whose namespace is `globals`, called
// without arguments. The turns its body has not ended end when it returns.
void hand_to_pool(PyObject* globals, const char* name, PoolTask task);

// Whether this thread runs a task of a client's worker pool now.
bool on_pool();

}  // namespace user
