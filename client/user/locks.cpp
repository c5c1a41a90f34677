// Node locks: a named lock on the server centre behind each write
// connection, "<tree_id>_file", which applications take around their writes
// and deletions of a node.
//
// Taking walks the write connections in order and, when one refuses, gives
// back the locks taken before it; releasing asks every connection. Without a
// write connection there is nothing to lock, which is reported as such.
//
// The client notes the locks it took and the application has not released
// (nothing on the centre expires them), and close gives them back before it
// closes the pair: a closed client can release nothing any more. The walks
// and close's give-back take turns, so that a walk under way at close is
// noted before close looks, and one that starts later finds the client
// closed.
#include "user/locks.h"

#include <optional>

#include "user/common.h"
#include "user/operation.h"

namespace user {

// ===========================================================================
// Helpers

namespace {

const char kWhereGiveBack[] = "异常!归还节点锁失败";
const char kGivenBackAtClose[] = "异常!关闭时归还客户端仍持有的节点锁 ";

// The lock's name: the tree_id's text followed by "_file".
Ref lock_name(PyObject* tree_id) {
    Ref text = PyUnicode_Check(tree_id) ? Ref::borrow(tree_id) : Ref::check(PyObject_Str(tree_id));
    Ref suffix = interop::str("_file");
    return Ref::check(PyUnicode_Concat(text.get(), suffix.get()));
}

// The write connections, as a list of their own (the walk must not change
// under it).
Ref writers(PyObject* self) { return Ref::check(PySequence_List(attr(self, Attr::file_put_con_list).get())); }

// Asks one connection; true when it answered 0.
bool granted(PyObject* con, PyObject* method, PyObject* name) {
    Ref answer = call_method(con, method, {name});
    return interop::equals_int(answer.get(), 0);
}

// Releases the locks taken on the first `taken` connections; their answers
// do not matter, and a failing one does not keep the others.
void give_back(PyObject* cons, Py_ssize_t taken, PyObject* name) {
    interop::ListView pairs(cons);
    for (Py_ssize_t i = 0; i < taken; ++i) {
        interop::unless_logged(kWhereGiveBack, [&] {
            return interop::bool_(granted(pairs[i], QOR_STR("release_lock"), name));
        });
    }
}

// Takes the lock on every write connection in order, giving back what was
// taken when one refuses; the record's code.
long take_all(PyObject* cons, PyObject* name) {
    interop::ListView pairs(cons);
    Py_ssize_t n = pairs.size();
    Py_ssize_t taken = 0;
    interop::on_error(
        [&] {
            while (taken < n && granted(pairs[taken], QOR_STR("get_lock"), name)) ++taken;
        },
        [&] { give_back(cons, taken, name); });
    if (taken == n) return kDone;
    // a node held on some centres only would block every other writer
    give_back(cons, taken, name);
    return kFileBusy;
}

// Releases the lock on every write connection; refused when any refused.
long release_all(PyObject* cons, PyObject* name) {
    long code = kDone;
    for (PyObject* con : interop::ListView(cons))
        if (!granted(con, QOR_STR("release_lock"), name)) code = kFileBusy;
    return code;
}

// A lock taken for a request that has ended meanwhile (its caller got the
// time-out record) is given back: nobody would ever release it. Under the
// engine lock, which the ending of a request holds too, so that either the
// caller took the record or the request was abandoned before this look.
// Whether it was given back.
bool give_back_if_abandoned(PyObject* self, PyObject* cons, PyObject* name, PyObject* request_id) {
    Ref lock = attr(self, Attr::lock);
    bool abandoned = interop::holding(lock.get(), [&] {
        if (!contains(attr(self, Attr::request_id_trash).get(), request_id)) return false;
        discard(attr(self, Attr::response).get(), request_id);
        return true;
    });
    if (abandoned) give_back(cons, interop::ListView(cons).size(), name);
    return abandoned;
}

// Takes the client's turn to walk its write connections into `turn`, held
// for a whole walk and for close's give-back; none before the client's side
// tables exist.
void take_walk_turn(PyObject* self, std::optional<interop::Held>& turn) {
    if (Ref walks = engine::side_table(self, engine::Side::lock_walks)) turn.emplace(walks.get());
}

// The worker of both operations: walks the write connections and stores the
// lock record under the request id, noting a lock taken or released. Nothing
// to lock without a connection.
Ref walk(const Args& a, bool take) {
    using P = LockWorkerParams;
    PyObject* self = a[P::self];
    PyObject* tree_id = a[P::tree_id];
    PyObject* request_id = a[P::request_id];
    std::optional<interop::Held> turn;
    take_walk_turn(self, turn);
    Ref cons = writers(self);
    bool walked = interop::ListView(cons.get()).size() > 0 && !closed(self);
    long code = kNoStore;
    Ref name;
    if (walked) {
        name = lock_name(tree_id);
        code = take ? take_all(cons.get(), name.get()) : release_all(cons.get(), name.get());
    }
    Ref op = interop::str(take ? "get_lock" : "release_lock");
    Ref rec = record(self, code, request_id, {tree_id, nullptr, op.get()});
    store_record(self, request_id, rec.get());
    Ref held = engine::side_table(self, engine::Side::node_locks);
    if (take && code == kDone && !give_back_if_abandoned(self, cons.get(), name.get(), request_id)) {
        if (held) interop::setitem(held.get(), name.get(), tree_id);
    } else if (!take && walked && held) {
        // released, or not held: the application has taken it in hand
        discard(held.get(), name.get());
    }
    return interop::none();
}

Ref lock_operation(const Args& a, PyObject* worker, const char* operate) {
    using P = TreeIdLockParams;
    PyObject* self = a[P::self];
    PyObject* tree_id = a[P::tree_id];
    Ref request_id = new_request_id(self);
    Ref op = interop::str(operate);
    if (closed(self)) {
        // the record the walk (named as its operation) gives without a
        // store, now on both paths: no thread would deliver it
        return record(self, kNoStore, request_id.get(), {tree_id, nullptr, worker});
    }
    Ref args = interop::tuple({tree_id, request_id.get()});
    Call c{self, a.globals(), request_id.get(), a[P::is_sync], a[P::callback], a[P::timeout], Form::stored};
    return run(c, worker, args.get(), {tree_id, nullptr, op.get()});
}

}  // namespace

// ===========================================================================
// Entry points

Ref get_lock(const Args& a) { return walk(a, true); }

Ref release_lock(const Args& a) { return walk(a, false); }

Ref get_tree_id_lock(const Args& a) { return lock_operation(a, QOR_STR("get_lock"), "get_tree_id_lock"); }

Ref release_tree_id_lock(const Args& a) { return lock_operation(a, QOR_STR("release_lock"), "release_data"); }

void give_back_node_locks(PyObject* self) {
    Ref held = engine::side_table(self, engine::Side::node_locks);
    if (!held) return;
    std::optional<interop::Held> turn;
    take_walk_turn(self, turn);
    Ref cons = writers(self);
    Ref names = Ref::check(PyDict_Keys(held.get()));
    for (PyObject* name : interop::ListView(names.get())) {
        interop::log_critical(Ref::check(PyUnicode_FromFormat("%s%U", kGivenBackAtClose, name)).get());
        give_back(cons.get(), interop::ListView(cons.get()).size(), name);
        discard(held.get(), name);
    }
}

// ===========================================================================
// Help texts

const char kDocGetTreeIdLock[] =
    "写入数据或删除数据之前调用 ，根据自身需求调用\n"
    "对tree_id加上分布式锁";

const char kDocReleaseTreeIdLock[] =
    "完成写入数据或删除数据后调用 ，根据自身需求调用\n"
    "对tree_id释放分布式锁";

}  // namespace user
