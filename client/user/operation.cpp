// The calling shape shared by the data and lock operations; see operation.h.
#include "user/operation.h"

#include "user/names.h"

namespace user {

// ===========================================================================
// Helpers

namespace {

const char kWhereWorker[] = "异常!后台任务失败";

Ref optional(PyObject* v) { return v ? Ref::borrow(v) : interop::none(); }

// Ends a request whose worker failed: the time-out record, unless the worker
// stored its record already or the request has ended.
void end_request(PyObject* self, PyObject* request_id) {
    Ref zero = interop::int_(0);
    Ref timed_out = record(self, kTimedOut, request_id, {nullptr, zero.get()});
    engine::store_unless_ended(self, request_id, [&] {
        call_method(attr(self, Attr::response).get(), QOR_STR("setdefault"), {request_id, timed_out.get()});
    });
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

}  // namespace

bool on_pool() { return pool_depth > 0; }

// ===========================================================================
// Pool tasks

namespace {

// The name of the capsule that holds a pool task.
const char kPoolTaskCapsule[] = "QorUserClient.PoolTask";

// Runs when the pool drops the task's function, with the GIL, in an
// ordinary frame: the turns no worker took end here.
void drop_pool_task(PyObject* capsule) {
    delete static_cast<PoolTask*>(PyCapsule_GetPointer(capsule, kPoolTaskCapsule));
    interop::run_deferred();
}

// The function the pool calls: the body of the task it carries.
Ref run_pool_task(const Args& a) {
    auto* task = static_cast<PoolTask*>(PyCapsule_GetPointer(a.closure(), kPoolTaskCapsule));
    if (!task) interop::throw_error();
    interop::keeping_lines_aside([&] {
        interop::on_error([&] { task->body(*task); }, [&] { node_order::end_all(task->turns); });
        node_order::end_all(task->turns);
    });
    return interop::none();
}

}  // namespace

void hand_to_pool(PyObject* globals, const char* name, PoolTask task) {
    Ref self = task.self;
    auto* owned = new PoolTask(std::move(task));
    Ref capsule = Ref::steal(PyCapsule_New(owned, kPoolTaskCapsule, drop_pool_task));
    if (!capsule) {
        delete owned;
        interop::throw_error();
    }
    Ref function = interop::make_function({name, {}, run_pool_task}, globals, "QorUserClient", nullptr, capsule.get());
    call_method(attr(self.get(), Attr::threadpool).get(), QOR_STR("submit"), {function.get()});
}

namespace {

// The pool's work of a data or lock operation: the worker `method(*args)`
// with the turns handed on to it. A worker that fails must not leave its
// request to its deadline: the failure is logged and the request ends with
// the time-out record now.
void run_worker(PyObject* self, PyObject* request_id, PyObject* method, PyObject* args, node_order::Turns& turns) {
    node_order::Turns* handed = turns.empty() ? nullptr : &turns;
    OnPool on_pool;
    // an exit request or an interrupt: the request ends, and the error goes on
    Ref finished = interop::on_error(
        [&] { return interop::unless_logged(kWhereWorker, [&] { return call_worker(method, args, handed); }); },
        [&] {
            node_order::end_all(turns);
            end_request(self, request_id);
        });
    node_order::end_all(turns);
    if (finished)
        engine::notify_waiter(self, request_id);
    else
        end_request(self, request_id);
}

// Hands `method(*args)` of the client to the worker pool, with `turns`
// handed on to it (see run_worker).
void submit(PyObject* self, PyObject* globals, PyObject* method, PyObject* args, PyObject* request_id,
            node_order::Turns turns) {
    Ref bound = interop::getattr(self, method);
    Ref rid = Ref::borrow(request_id), arguments = Ref::borrow(args);
    hand_to_pool(globals, "pool_task",
                 PoolTask{Ref::borrow(self), std::move(turns), [bound, rid, arguments](PoolTask& task) {
                              run_worker(task.self.get(), rid.get(), bound.get(), arguments.get(), task.turns);
                          }});
}

}  // namespace

// ===========================================================================
// Records

Ref record(PyObject* self, PyObject* code, PyObject* request_id, const RecordFields& m) {
    Ref count = optional(m.count), tree_id = optional(m.tree_id), data = optional(m.result),
        operate = optional(m.operate);
    return call_method(self, Method::gen_operate_result,
                       {code, request_id, count.get(), tree_id.get(), data.get(), operate.get()});
}

Ref record(PyObject* self, long code, PyObject* request_id, const RecordFields& m) {
    Ref c = interop::int_(code);
    return record(self, c.get(), request_id, m);
}

bool has_store(PyObject* self) {
    if (closed(self)) return false;
    Ref writers = attr(self, Attr::file_put_con_list);
    return interop::len(writers.get()) > 0;
}

bool store_record(PyObject* self, PyObject* request_id, PyObject* rec) {
    return engine::store_unless_ended(self, request_id,
                                      [&] { interop::setitem(attr(self, Attr::response).get(), request_id, rec); });
}

node_order::Turns mutation_places(PyObject* self, PyObject* tree_id) {
    // a copy: taking a turn runs code that may change the client's list
    Ref writers = Ref::check(PySequence_List(attr(self, Attr::file_put_con_list).get()));
    node_order::Turns turns;
    for (PyObject* con : interop::ListView(writers.get())) turns.emplace_back(tree_id, con);
    return turns;
}

// ===========================================================================
// The two paths

Ref run(const Call& c, PyObject* worker, PyObject* args, const RecordFields& accepted, PyObject* ready,
        node_order::Turns turns) {
    if (c.form == Form::stored) call_method(c.self, Method::push_timeout, {c.request_id, c.timeout});
    if (interop::truthy(c.is_sync)) {
        if (!worker && !ready) return call_method(c.self, Method::_pick_response, {c.request_id});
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
    else if (ready)
        store_record(c.self, c.request_id, ready);
    call_method(c.self, Method::push_callback, {c.request_id, c.callback});
    if (c.form == Form::direct) call_method(c.self, Method::push_timeout, {c.request_id, c.timeout});
    engine::queue_local_result(c.self, c.request_id);
    return record(c.self, kSent, c.request_id, accepted);
}

}  // namespace user
