// The calling shape shared by the data and lock operations; see operation.h.
#include "user/operation.h"

#include "user/common.h"

namespace user {

// ===========================================================================
// Helpers

namespace {

const char kWhereWorker[] = "异常!后台任务失败";

Ref optional(PyObject* v) { return v ? Ref::borrow(v) : interop::none(); }

// Ends a request whose worker failed: the time-out record, unless the worker
// stored its record already.
void end_request(PyObject* self, PyObject* request_id) {
    Ref zero = interop::int_(0);
    Ref timed_out = record(self, kTimedOut, request_id, {nullptr, zero.get()});
    call_method(attr(self, Attr::response).get(), QOR_STR("setdefault"), {request_id, timed_out.get()});
    engine::notify_waiter(self, request_id);
}

// How many pool tasks this thread is running (a worker may run another
// client's task inline); not zero only on a thread of a client's pool.
thread_local int pool_depth = 0;

struct OnPool {
    OnPool() { ++pool_depth; }
    ~OnPool() { --pool_depth; }
    OnPool(const OnPool&) = delete;
    OnPool& operator=(const OnPool&) = delete;
};

// Calls the worker with the turns handed on to it; those it did not take end
// when it returns.
Ref call_worker(PyObject* method, PyObject* args, node_order::Turns* turns) {
    Ref out;
    {
        node_order::HandedOn handed(turns);
        out = Ref::check(PyObject_Call(method, args, nullptr));
    }
    if (turns) node_order::end_all(*turns);
    return out;
}

// The pool task around a worker: (self, request id or None, method, args,
// the carried turns or None). A worker that fails must not leave its
// request to its deadline: the failure is logged and the request ends with
// the time-out record now.
Ref pool_task(const Args& a) {
    PyObject* pack = a.closure();
    PyObject* self = PyTuple_GET_ITEM(pack, 0);
    PyObject* request_id = PyTuple_GET_ITEM(pack, 1);
    PyObject* method = PyTuple_GET_ITEM(pack, 2);
    PyObject* args = PyTuple_GET_ITEM(pack, 3);
    PyObject* carried = PyTuple_GET_ITEM(pack, 4);
    node_order::Turns* turns = carried == Py_None ? nullptr : &node_order::carried(carried);
    OnPool on_pool;
    // an exit request or an interrupt: the request ends, and the error goes on
    Ref finished = interop::on_error(
        [&] { return interop::unless_logged(kWhereWorker, [&] { return call_worker(method, args, turns); }); },
        [&] {
            if (turns) node_order::end_all(*turns);
            if (request_id != Py_None) end_request(self, request_id);
        });
    if (turns) node_order::end_all(*turns);
    if (request_id == Py_None) return interop::none();
    if (finished)
        engine::notify_waiter(self, request_id);
    else
        end_request(self, request_id);
    return interop::none();
}

}  // namespace

bool on_pool() { return pool_depth > 0; }

// ===========================================================================
// Records

Ref record(PyObject* self, PyObject* code, PyObject* request_id, const Members& m) {
    Ref count = optional(m.count), tree_id = optional(m.tree_id), data = optional(m.result),
        operate = optional(m.operate);
    return call_method(self, Method::gen_operate_result,
                       {code, request_id, count.get(), tree_id.get(), data.get(), operate.get()});
}

Ref record(PyObject* self, long code, PyObject* request_id, const Members& m) {
    Ref c = interop::int_(code);
    return record(self, c.get(), request_id, m);
}

bool closed(PyObject* self) { return interop::truthy(attr(self, Attr::async_thread_exit).get()); }

bool has_store(PyObject* self) {
    if (closed(self)) return false;
    Ref writers = attr(self, Attr::file_put_con_list);
    return interop::len(writers.get()) > 0;
}

void store_record(PyObject* self, PyObject* request_id, PyObject* rec) {
    interop::setitem(attr(self, Attr::response).get(), request_id, rec);
    engine::notify_waiter(self, request_id);
}

// ===========================================================================
// The two paths

void submit(PyObject* self, PyObject* globals, PyObject* method, PyObject* args, PyObject* request_id,
            node_order::Turns turns) {
    Ref bound = interop::getattr(self, method);
    Ref carried = turns.empty() ? interop::none() : node_order::carry(std::move(turns));
    Ref pack = interop::tuple({self, request_id ? request_id : Py_None, bound.get(), args, carried.get()});
    Ref task = interop::make_function({"pool_task", {}, pool_task}, globals, "QorUserClient", nullptr, pack.get());
    call_method(attr(self, Attr::threadpool).get(), QOR_STR("submit"), {task.get()});
}

Ref run(const Call& c, PyObject* worker, PyObject* args, const Members& accepted, PyObject* ready,
        node_order::Turns turns) {
    if (c.form == Form::stored) call_method(c.self, Method::push_timeout, {c.request_id, c.timeout});
    if (interop::truthy(c.is_sync)) {
        if (!worker) {
            if (c.form == Form::stored) discard(attr(c.self, Attr::timeout).get(), c.request_id);
            return Ref::borrow(ready);
        }
        Ref out = interop::on_error([&] { return call_worker(interop::getattr(c.self, worker).get(), args, &turns); },
                                    [&] { node_order::end_all(turns); });
        if (c.form == Form::direct) return out;
        // a worker that answers with a record instead of storing one (the
        // store's write of an empty batch) ends the call with it at once
        if (out.get() != Py_None && !contains(attr(c.self, Attr::response).get(), c.request_id)) {
            discard(attr(c.self, Attr::timeout).get(), c.request_id);
            return out;
        }
        return call_method(c.self, Method::_pick_response, {c.request_id});
    }
    if (worker)
        submit(c.self, c.globals, worker, args, c.request_id, std::move(turns));
    else
        store_record(c.self, c.request_id, ready);
    call_method(c.self, Method::push_callback, {c.request_id, c.callback});
    if (c.form == Form::direct) call_method(c.self, Method::push_timeout, {c.request_id, c.timeout});
    engine::queue_local_result(c.self, c.request_id);
    return record(c.self, kSent, c.request_id, accepted);
}

}  // namespace user
