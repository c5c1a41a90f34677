// Node locks: a named lock on the server centre behind each write
// connection, "<tree_id>_file", which applications take around their writes
// and deletions of a node.
//
// Taking walks the write connections in order and, when one refuses, gives
// back the locks taken before it; releasing asks every connection. Without a
// write connection there is nothing to lock, which is reported as such.
//
// The client notes the locks it took, on each write connection, until the
// centre grants their release there (nothing on the centre expires them),
// and close gives back what is still noted, on the connections still noted,
// before it closes the pair: a closed client can release nothing any more.
// A lock is noted as soon as the centre has granted it, before anything that
// may run Python code (and so fail or be interrupted). A release walk ends
// the note on each connection that granted the release, also when a later
// connection raises; one refused, not answered or lost on the way back
// leaves it (the centre may still hold the lock), and a later release, by
// the application or at close, asks again; until then the client does not
// count the lock as its own there (the centre may have let it go, and
// another may hold it since: holds_node_lock). The note ends once no
// connection is left. A release that the centre grants on every connection,
// and a take it grants (the lock was free there), end the notes of that lock
// taken before the walk began in every other client of the process, on
// their connections to the centres that granted it, so that close never
// gives back a lock another client took since; across processes the centre
// does not tell who holds a lock.
//
// The walks of one client run side by side; each counts itself among the
// client's walks under way when it begins, unless the client is closed
// then. Close, the flag set, waits until none is under way (for a bounded
// time) before it gives back what is noted: a walk under way at close is
// noted before close looks, and one that begins later finds the client
// closed.
#include "user/locks.h"

#include <algorithm>

#include "store/node_order.h"
#include "user/names.h"
#include "user/operation.h"

namespace user {

// ===========================================================================
// Helpers

namespace {

const char kWhereGiveBack[] = "异常!归还节点锁失败";
const char kGivenBackAtClose[] = "异常!关闭时归还客户端仍持有的节点锁 ";
const char kNotGivenBackAtClose[] = "异常!关闭时归还节点锁未获服务中心准许 ";
const char kWalksLeftAtClose[] = "异常!关闭时节点锁操作仍未结束";

// How long close waits for the walks under way: as long as a node request
// may take. It looks again at least this often, should a walk's notice have
// been lost to an interruption.
constexpr double kWalkWaitSeconds = static_cast<double>(engine::kNodeRequestSeconds);
constexpr double kWalkLookSeconds = 0.5;

using engine::Side;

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

// ---------------------------------------------------------------------------
// Walks under way

// The numbers of the walks, in the order they began, across every client of
// the process; needs the GIL.
unsigned long long walks_begun = 0;

// One walk of a client's write connections: counted among the client's
// walks under way from begin_walk to end_walk, when `open`.
struct Walk {
    Ref number;     // its place among every walk of the process
    Ref under_way;  // the client's walks under way; empty before its side tables exist
    bool open;      // begun before close: it may ask the centre
};

Walk begin_walk(PyObject* self) {
    Walk w{Ref::check(PyLong_FromUnsignedLongLong(++walks_begun)), engine::side_table(self, Side::lock_walks),
           false};
    if (!w.under_way) {
        w.open = !closed(self);
        return w;
    }
    // under the guard, which close takes after setting the flag to look at
    // the walks under way: either close sees this walk or it sees the flag
    Ref guard = engine::side_table(self, Side::lock_walks_guard);
    interop::holding(guard.get(), [&] {
        w.open = !closed(self);
        if (w.open && PySet_Add(w.under_way.get(), w.number.get()) < 0) interop::throw_error();
    });
    return w;
}

void end_walk(PyObject* self, const Walk& w) {
    if (!w.open || !w.under_way) return;
    // out of the count first (no code runs): a notice lost to an interruption
    // only delays close's next look
    if (PySet_Discard(w.under_way.get(), w.number.get()) < 0) interop::throw_error();
    Ref guard = engine::side_table(self, Side::lock_walks_guard);
    Ref ended = engine::side_table(self, Side::lock_walk_ended);
    interop::holding(guard.get(), [&] { call_method(ended.get(), QOR_STR("notify_all")); });
}

// At close, the flag set: waits in the interpreter's own primitive until no
// walk of the client is under way, for kWalkWaitSeconds at most (then the
// walks still under way are logged and left).
void wait_for_walks(PyObject* self) {
    Ref under_way = engine::side_table(self, Side::lock_walks);
    if (!under_way) return;
    Ref guard = engine::side_table(self, Side::lock_walks_guard);
    Ref ended = engine::side_table(self, Side::lock_walk_ended);
    double deadline = interop::wall_clock() + kWalkWaitSeconds;
    bool all_ended = interop::holding(guard.get(), [&] {
        while (PySet_GET_SIZE(under_way.get()) > 0) {
            double left = deadline - interop::wall_clock();
            if (left <= 0) return false;
            Ref slice = interop::float_(std::min(left, kWalkLookSeconds));
            call_method(ended.get(), QOR_STR("wait"), {slice.get()});
        }
        return true;
    });
    if (!all_ended) interop::log_critical(interop::str(kWalksLeftAtClose).get());
}

// ---------------------------------------------------------------------------
// Notes of the locks taken

// A lock's note: (number of the walk that took it, the list of the write
// connections it is still noted on, the list of those of them whose release
// was asked without the centre granting it). Made before the walk asks the
// centre, so that noting the lock is a plain dict write; the first list
// shrinks as the centre grants the lock's release on its connections. On a
// connection of the second the centre may hold the lock still, or may have
// let it go (the answer was lost), and another may hold it since: close
// gives it back all the same, but the client does not count it as its own.
enum NoteItem : Py_ssize_t { kTakenBy, kNotedOn, kReleaseAsked };

Ref new_note(const Walk& w, PyObject* cons) {
    Ref on = Ref::check(PySequence_List(cons));
    Ref asked = interop::list();
    return interop::tuple({w.number.get(), on.get(), asked.get()});
}

// The place of `con` in a list of connections, by identity (no code runs);
// -1 when it is not in it.
Py_ssize_t place_of(PyObject* cons, PyObject* con) {
    interop::ListView listed(cons);
    for (Py_ssize_t i = 0; i < listed.size(); ++i)
        if (listed[i] == con) return i;
    return -1;
}

// The place of `con` among the connections `note` is noted on; -1 when it is
// not among them.
Py_ssize_t noted_at(PyObject* note, PyObject* con) { return place_of(PyTuple_GET_ITEM(note, kNotedOn), con); }

// Notes that the release of `note`'s lock was asked on the connections
// `asked` (those the centre granted it on leave the note anyway).
void release_asked(PyObject* note, PyObject* asked) {
    PyObject* marked = PyTuple_GET_ITEM(note, kReleaseAsked);
    for (PyObject* con : interop::ListView(asked))
        if (place_of(marked, con) < 0 && PyList_Append(marked, con) < 0) interop::throw_error();
}

bool taken_before(PyObject* note, const Walk& w) {
    return interop::compare(PyTuple_GET_ITEM(note, kTakenBy), w.number.get(), Py_LT);
}

// Notes the lock `name` in the client's table; runs no code.
void note_lock(PyObject* self, PyObject* name, PyObject* note) {
    Ref held = engine::side_table(self, Side::node_locks);
    if (held && PyDict_SetItem(held.get(), name, note) < 0) interop::throw_error();
}

// Ends the note of `name` in `table` when it is still `note`.
void forget_note(PyObject* table, PyObject* name, PyObject* note) {
    Ref current;
    if (lookup(table, name, current) && current.get() == note) discard(table, name);
}

// Ends `note` of `name` in `table` on each connection of `granted` (where
// the centre granted the lock's release), and the whole note once it is
// noted on none.
void forget_on(PyObject* table, PyObject* name, PyObject* note, PyObject* granted) {
    PyObject* on = PyTuple_GET_ITEM(note, kNotedOn);
    // `granted` holds each connection too: taking it out of the note frees nothing
    for (PyObject* con : interop::ListView(granted)) {
        Py_ssize_t i = noted_at(note, con);
        if (i >= 0 && PyList_SetSlice(on, i, i + 1, nullptr) < 0) interop::throw_error();
    }
    if (PyList_GET_SIZE(on) == 0) forget_note(table, name, note);
}

// The centres have shown the lock `name` released (or free) when the walk
// `w` asked through the connections `shown`: the notes of it taken before
// the walk began, in every other client of the process, are no longer true
// on their connections to those centres.
void forget_elsewhere(PyObject* self, PyObject* name, const Walk& w, PyObject* shown) {
    Ref own = engine::side_table(self, Side::node_locks);
    Ref tables = engine::every_side_table(Side::node_locks);
    Ref centres = interop::list();
    for (PyObject* con : interop::ListView(shown))
        if (PyList_Append(centres.get(), store::node_order::node_key(name, con).get()) < 0) interop::throw_error();
    for (PyObject* table : interop::ListView(tables.get())) {
        Ref note;
        if (table == own.get() || !lookup(table, name, note) || !taken_before(note.get(), w)) continue;
        Ref ended = interop::list();
        Ref on = Ref::check(PySequence_List(PyTuple_GET_ITEM(note.get(), kNotedOn)));
        for (PyObject* con : interop::ListView(on.get())) {
            Ref centre = store::node_order::node_key(name, con);
            int found = PySequence_Contains(centres.get(), centre.get());
            if (found < 0 || (found && PyList_Append(ended.get(), con) < 0)) interop::throw_error();
        }
        // the comparisons may have run code: only the note looked at ends
        forget_on(table, name, note.get(), ended.get());
    }
}

// After (part of) a release walk, which asked the connections `asked` and
// which the connections `granted` granted: the client's note of a lock taken
// before the walk began ends on those connections, and counts the others as
// asked; when the centre released it everywhere (`released`), the lock is no
// longer the client's, nor any other client's on those centres. A lock taken
// since the walk began is held anew.
void forget_released(PyObject* self, PyObject* name, const Walk& w, PyObject* asked, PyObject* granted,
                     bool released) {
    Ref own = engine::side_table(self, Side::node_locks);
    if (!own) return;
    Ref note;
    if (lookup(own.get(), name, note) && taken_before(note.get(), w)) {
        if (released) {
            forget_note(own.get(), name, note.get());
        } else {
            release_asked(note.get(), asked);
            forget_on(own.get(), name, note.get(), granted);
        }
    }
    if (released) forget_elsewhere(self, name, w, granted);
}

// Releases the lock on every write connection; refused when any refused.
// The note ends on each connection that granted it, also when a later one
// raises.
long release_all(PyObject* self, PyObject* cons, PyObject* name, const Walk& w) {
    Ref asked_on = interop::list();
    Ref granted_on = interop::list();
    interop::on_error(
        [&] {
            for (PyObject* con : interop::ListView(cons)) {
                if (PyList_Append(asked_on.get(), con) < 0) interop::throw_error();
                if (granted(con, QOR_STR("release_lock"), name) && PyList_Append(granted_on.get(), con) < 0)
                    interop::throw_error();
            }
        },
        [&] { forget_released(self, name, w, asked_on.get(), granted_on.get(), false); });
    bool released = PyList_GET_SIZE(granted_on.get()) == PyList_GET_SIZE(cons);
    forget_released(self, name, w, asked_on.get(), granted_on.get(), released);
    return released ? kDone : kFileBusy;
}

// Gives the lock `name` back on each connection `note` is noted on; a
// failing one does not keep the others. Returns the list of those that
// granted it; at close, each other answer is logged.
Ref give_back_noted(PyObject* name, PyObject* note, bool at_close) {
    // a list of its own: the note may change under the walk
    Ref on = Ref::check(PySequence_List(PyTuple_GET_ITEM(note, kNotedOn)));
    Ref granted_on = interop::list();
    for (PyObject* con : interop::ListView(on.get())) {
        interop::unless_logged(kWhereGiveBack, [&] {
            Ref answer = call_method(con, QOR_STR("release_lock"), {name});
            if (interop::equals_int(answer.get(), 0)) {
                if (PyList_Append(granted_on.get(), con) < 0) interop::throw_error();
            } else if (at_close) {
                Ref line = Ref::check(PyUnicode_FromFormat("%s%U: %R", kNotGivenBackAtClose, name, answer.get()));
                interop::log_critical(line.get());
            }
            return answer;
        });
    }
    return granted_on;
}

// A lock taken for a request that has ended meanwhile (its caller got the
// time-out record) is given back, and its note ends where the centre
// granted that: nobody would ever release it. Under the engine lock, which
// the ending of a request holds too, so that either the caller took the
// record or the request was abandoned before this look.
void give_back_if_abandoned(PyObject* self, PyObject* name, PyObject* note, PyObject* request_id) {
    Ref lock = attr(self, Attr::lock);
    bool abandoned = interop::holding(lock.get(), [&] {
        if (!contains(attr(self, Attr::request_id_trash).get(), request_id)) return false;
        discard(attr(self, Attr::response).get(), request_id);
        return true;
    });
    if (!abandoned) return;
    Ref asked_on = Ref::check(PySequence_List(PyTuple_GET_ITEM(note, kNotedOn)));
    Ref granted_on = give_back_noted(name, note, false);
    release_asked(note, asked_on.get());
    Ref held = engine::side_table(self, Side::node_locks);
    if (held) forget_on(held.get(), name, note, granted_on.get());
}

// ---------------------------------------------------------------------------
// The walks

// The walk of an open client, or the record of one without a write
// connection or closed: takes or releases the lock and notes what it did,
// then stores the lock record under the request id.
void walk_counted(PyObject* self, PyObject* tree_id, PyObject* request_id, bool take, const Walk& w) {
    Ref cons = writers(self);
    long code = kNoStore;
    Ref name, note;
    if (w.open && PyList_GET_SIZE(cons.get()) > 0) {
        name = lock_name(tree_id);
        if (take) {
            note = new_note(w, cons.get());
            code = take_all(cons.get(), name.get());
            if (code == kDone) {
                // whatever fails after this, close gives the lock back
                note_lock(self, name.get(), note.get());
                forget_elsewhere(self, name.get(), w, cons.get());
            }
        } else {
            code = release_all(self, cons.get(), name.get(), w);
        }
    }
    Ref op = interop::str(take ? "get_lock" : "release_lock");
    Ref rec = record(self, code, request_id, {tree_id, nullptr, op.get()});
    store_record(self, request_id, rec.get());
    if (take && code == kDone) give_back_if_abandoned(self, name.get(), note.get(), request_id);
}

// The worker of both operations: the walk, counted among the client's walks
// under way.
Ref walk(const Args& a, bool take) {
    using P = LockWorkerParams;
    PyObject* self = a[P::self];
    Walk w = begin_walk(self);
    interop::on_error([&] { walk_counted(self, a[P::tree_id], a[P::request_id], take, w); },
                      [&] { end_walk(self, w); });
    end_walk(self, w);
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
    Ref held = engine::side_table(self, Side::node_locks);
    if (!held) return;
    auto give_back_all = [&] {
        Ref names = Ref::check(PyDict_Keys(held.get()));
        for (PyObject* name : interop::ListView(names.get())) {
            Ref note;
            if (!lookup(held.get(), name, note)) continue;
            interop::log_critical(Ref::check(PyUnicode_FromFormat("%s%U", kGivenBackAtClose, name)).get());
            give_back_noted(name, note.get(), true);
            discard(held.get(), name);
        }
    };
    // the engine's close has set the flag; an interrupted wait still gives
    // back what is noted
    interop::on_error([&] { wait_for_walks(self); }, give_back_all);
    give_back_all();
}

bool holds_node_lock(PyObject* self, PyObject* tree_id, PyObject* con) {
    Ref held = engine::side_table(self, Side::node_locks);
    if (!held || interop::DictView(held.get()).size() == 0) return false;
    Ref name = lock_name(tree_id);
    Ref note;
    return lookup(held.get(), name.get(), note) && noted_at(note.get(), con) >= 0 &&
           place_of(PyTuple_GET_ITEM(note.get(), kReleaseAsked), con) < 0;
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
