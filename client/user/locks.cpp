// Node locks: a named lock on the server centre behind each write
// connection, "<tree_id>_file", which applications take around their writes
// and deletions of a node.
//
// Taking walks the write connections in order and, when one refuses, gives
// back what the walk took; releasing asks every connection. Without a write
// connection there is nothing to lock, which is reported as such.
//
// The centre's lock has no owner and no expiry, and an answer can be lost
// after the centre ran the call. A lock freed while another holds it lets
// two writers into one node (and acknowledged values are lost); a lock left
// held is visible, and released by hand. So the client never acts on a
// guess: it gives a lock back on its own (a take walk that fails part way,
// a take whose request ended without its caller, close) only where it knows
// it holds it, that is where its note says so (Note below); every doubt is
// logged at critical level with the lock, the centre and the answer, and
// left to the application.
//
// The clients of one process share what their calls show of a lock (the
// centre's lock has no owner: one client's release frees another's). Each
// call is stamped when it is asked and when it answers, and what it shows
// ends the grants it proves over, in every client (take_granted,
// release_asked); where the stamps cannot order a take and a release, the
// take is not counted as held.
//
// Close waits for the client's walks under way (for a bounded time) before
// it gives back what is noted: a walk under way at close has noted what it
// took before close looks, and one that begins later finds the client
// closed.
#include "user/locks.h"

#include <algorithm>
#include <vector>

#include "store/node_order.h"
#include "user/names.h"
#include "user/operation.h"

namespace user {

// ===========================================================================
// Calls of a lock

namespace {

using engine::Side;

const char kGivenBackAtClose[] = "异常!关闭时归还客户端仍持有的节点锁 ";
const char kLeftAtClose[] = "异常!关闭后节点锁仍记为持有, 未能归还 ";
const char kWhereGiveBack[] = "异常!归还节点锁失败";
const char kWalksLeftAtClose[] = "异常!关闭时节点锁操作仍未结束";
const char kTakeInDoubt[] = "异常!节点锁获取未获服务中心答复";
const char kReleaseNotGranted[] = "异常!节点锁释放未获服务中心准许";
const char kOrderInDoubt[] = "异常!节点锁的获取与释放先后不明";

// How long close waits for the walks under way: as long as a node request
// may take. It looks again at least this often, should a walk's notice have
// been lost to an interruption.
constexpr double kWalkWaitSeconds = static_cast<double>(engine::kNodeRequestSeconds);
constexpr double kWalkLookSeconds = 0.5;

// A moment on the process's lock clock, which every lock call of every
// client ticks when it is asked and when it answers (or raises): whatever
// the centre did for a call, it did between the two. Needs the GIL.
using Stamp = unsigned long long;
Stamp lock_clock = 0;
Stamp tick() { return ++lock_clock; }

// A write connection and the centre it talks to: "ip:port" of its address
// record, or the connection itself when it has none. Made before the
// connection is asked, so that what follows a grant runs no code. When the
// client gives back a lock on its own, `taken` names the grant it gives
// back (the stamp of that take's asking).
struct Writer {
    Ref con, centre;
    Stamp taken = 0;
};

bool same_centre(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0);
}

Writer writer_of(PyObject* con) {
    Ref centre = store::node_order::centre_of(con);
    if (PyTuple_Check(centre.get()))
        centre = Ref::check(PyUnicode_FromFormat("%U:%U", PyTuple_GET_ITEM(centre.get(), 0),
                                                 PyTuple_GET_ITEM(centre.get(), 1)));
    return Writer{Ref::borrow(con), centre};
}

// One call of a lock on a write connection, stamped when it was asked and
// when it answered (or raised).
struct Asked {
    Stamp asked = 0, answered = 0;
    Ref answer;  // what the library answered; empty when the call raised
    Ref raised;  // "<type>: <text>" of the error the call raised

    bool granted() const { return answer && interop::equals_int(answer.get(), 0); }
    // A plain refusal (a positive code) says that the centre ran the call
    // and said no: the lock was held (a take) or free (a release). A failure
    // of the library (a negative code, or any other answer) or an error
    // raised says nothing of what the centre did.
    bool refused() const {
        return answer && PyLong_Check(answer.get()) && interop::compare_int(answer.get(), 0, Py_GT);
    }
};

// Asks `w` for `method`(name), and hands what the call came to on to
// then(asked), which notes it; an error the call raised goes on unwinding
// after that (one that then() raises meanwhile is reported).
template <class Then>
void ask(const Writer& w, PyObject* method, PyObject* name, Then&& then) {
    Asked a;
    a.asked = tick();
    try {
        a.answer = call_method(w.con.get(), method, {name});
    } catch (interop::Error&) {
        a.answered = tick();
        interop::PendingError kept;
        try {
            const char* type = reinterpret_cast<PyTypeObject*>(kept.type())->tp_name;
            a.raised = interop::unless_raises(PyExc_Exception, [&] {
                return Ref::check(PyUnicode_FromFormat("%s: %S", type, kept.value() ? kept.value() : Py_None));
            });
            if (!a.raised) a.raised = interop::str(type);
            then(a);
        } catch (interop::Error&) {
            // reported by raise(): the call's error stands
        }
        kept.raise();
    }
    a.answered = tick();
    then(a);
}

// ===========================================================================
// What the client knows of the locks it holds

// The slots of a grant in a note.
enum GrantSlot : Py_ssize_t { kCon, kCentre, kAsked, kAnswered };

// A client's note of one lock: the write connections on which the centre
// granted the client the lock and no release of it has been asked since,
// each with the stamps of that take. The client gives the lock back on its
// own there only. Kept in the client's side table node_locks (lock name ->
// list of grants (connection, centre, asked, answered)), so that noting a
// grant is plain list and dict work; a note left with no grant goes.
class Note {
public:
    // `name`'s note in `table` (a node_locks side table, or null).
    Note(PyObject* table, PyObject* name) : table_(Ref::borrow(table)), name_(name) {
        if (table_) lookup(table_.get(), name_, grants_);
    }

    // Whether it holds the lock on `con`: by the grant of the take asked at
    // `taken`, or by any (0).
    bool held_on(PyObject* con, Stamp taken = 0) const {
        Py_ssize_t i = place_of(con);
        return i >= 0 && (taken == 0 || stamp(PyList_GET_ITEM(grants_.get(), i), kAsked) == taken);
    }

    // Its grants, as the writers to give them back through.
    std::vector<Writer> grants() const {
        std::vector<Writer> out;
        if (grants_)
            for (PyObject* g : interop::ListView(grants_.get()))
                out.push_back(Writer{Ref::borrow(PyTuple_GET_ITEM(g, kCon)), Ref::borrow(PyTuple_GET_ITEM(g, kCentre)),
                                     stamp(g, kAsked)});
        return out;
    }

    // The centre granted the take asked as `a` through `w`.
    void granted(const Writer& w, const Asked& a) {
        if (!table_) return;
        Ref asked = Ref::check(PyLong_FromUnsignedLongLong(a.asked));
        Ref answered = Ref::check(PyLong_FromUnsignedLongLong(a.answered));
        Ref grant = interop::tuple({w.con.get(), w.centre.get(), asked.get(), answered.get()});
        if (!grants_) {
            grants_ = interop::list();
            interop::setitem(table_.get(), name_, grants_.get());
        }
        Py_ssize_t i = place_of(w.con.get());
        int failed =
            i >= 0 ? PyList_SetItem(grants_.get(), i, grant.release()) : PyList_Append(grants_.get(), grant.get());
        if (failed < 0) interop::throw_error();
    }

    // Ends the grants on `centre` for which `ends(asked, answered)` is true.
    template <class Ends>
    void end_on(PyObject* centre, Ends&& ends) {
        if (!grants_) return;
        Ref kept = interop::list();
        Py_ssize_t before = PyList_GET_SIZE(grants_.get());
        for (PyObject* g : interop::ListView(grants_.get())) {
            if (same_centre(PyTuple_GET_ITEM(g, kCentre), centre) && ends(stamp(g, kAsked), stamp(g, kAnswered)))
                continue;
            if (PyList_Append(kept.get(), g) < 0) interop::throw_error();
        }
        if (PyList_GET_SIZE(kept.get()) == before) return;
        // the ended grants go last, all at once: a connection that goes with
        // its grant may run code
        if (PyList_SetSlice(grants_.get(), 0, before, kept.get()) < 0) interop::throw_error();
        Ref current;
        if (PyList_GET_SIZE(grants_.get()) == 0 && lookup(table_.get(), name_, current) &&
            current.get() == grants_.get())
            discard(table_.get(), name_);
    }

private:
    Py_ssize_t place_of(PyObject* con) const {
        if (!grants_) return -1;
        interop::ListView listed(grants_.get());
        for (Py_ssize_t i = 0; i < listed.size(); ++i)
            if (PyTuple_GET_ITEM(listed[i], kCon) == con) return i;
        return -1;
    }
    static Stamp stamp(PyObject* grant, GrantSlot slot) {
        return PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(grant, slot));
    }

    Ref table_;
    PyObject* name_;  // borrowed: the caller holds it
    Ref grants_;
};

Note own_note(PyObject* self, PyObject* name) {
    Ref table = engine::side_table(self, Side::node_locks);
    return Note(table.get(), name);
}

// Ends, in every client of the process (the centre's lock has no owner: one
// client's call shows another's lock free), the grants of `name` on
// `centre` for which `ends(asked, answered)` is true.
template <class Ends>
void end_everywhere(PyObject* name, PyObject* centre, Ends&& ends) {
    Ref tables = engine::every_side_table(Side::node_locks);
    for (PyObject* table : interop::ListView(tables.get())) Note(table, name).end_on(centre, ends);
}

// (lock name, centre) -> the answering stamp of the latest release there,
// granted or not answered, by a client of the process that did not hold the
// lock as it asked: it may have freed a lock whose take was under way then.
// Lives as long as the process (leaked on purpose).
PyObject* releases_by_others = nullptr;

Ref lock_on(PyObject* name, const Writer& w) { return interop::tuple({name, w.centre.get()}); }

// Whether a release of releases_by_others answered while the take `a`
// through `w` was under way.
bool released_during(PyObject* name, const Writer& w, const Asked& a) {
    if (!releases_by_others || PyDict_GET_SIZE(releases_by_others) == 0) return false;
    Ref key = lock_on(name, w);
    Ref answered;
    return lookup(releases_by_others, key.get(), answered) && PyLong_AsUnsignedLongLong(answered.get()) > a.asked;
}

// ===========================================================================
// The log of what the client cannot know

// "<what>: lock '<name>' on centre <centre> <answered or raised ...>; <then>"
// at critical level.
void log_doubt(const char* what, PyObject* name, const Writer& w, const Asked& a, const char* then) {
    Ref how = a.answer ? Ref::check(PyUnicode_FromFormat("answered %R", a.answer.get()))
                       : Ref::check(PyUnicode_FromFormat("raised %U", a.raised.get()));
    Ref line = Ref::check(PyUnicode_FromFormat("%s: lock %R on centre %S %U; %s", what, name, w.centre.get(),
                                               how.get(), then));
    interop::log_critical(line.get());
}

void log_order_in_doubt(PyObject* name, const Writer& w) {
    Ref line = Ref::check(PyUnicode_FromFormat(
        "%s: lock %R on centre %S: released while a take of it in this process was under way, in an order the "
        "centre does not tell; that take is not counted as held, so close does not give it back: its application "
        "releases it as usual (release_tree_id_lock)",
        kOrderInDoubt, name, w.centre.get()));
    interop::log_critical(line.get());
}

// ===========================================================================
// What a call shows of the lock on its centre

// A take granted through `w`: the lock was free there as the centre ran it,
// so every grant on that centre answered before it was asked had been given
// up; then the client's note holds the lock there. Unless a release by a
// client that did not hold the lock answered meanwhile: it may have run
// after the take, and the order is logged as unknown. Runs no code until the
// client's note is written.
void take_granted(PyObject* self, PyObject* name, const Writer& w, const Asked& a) {
    if (released_during(name, w, a)) {
        log_order_in_doubt(name, w);
        return;
    }
    own_note(self, name).granted(w, a);
    end_everywhere(name, w.centre.get(), [&](Stamp, Stamp answered) { return answered < a.asked; });
}

// A release asked through `w`; `held`: whether the releasing client held the
// lock there as it asked. A plain refusal ran while the lock was free there:
// every grant answered before it was asked had been given up. Granted, or
// not answered (it may have run), it freed the lock there, whoever held it:
// a grant answered before it was asked ends, and one asked after it
// answered holds. A take under way at the same time came after it when the
// releasing client held the lock (nobody else could be granted it before the
// release ran); otherwise their order is unknown, and that grant ends,
// logged, as does a take that it answers during (take_granted). Each release
// not granted is logged, but a refusal of a lock the client did not hold.
void release_asked(PyObject* self, PyObject* name, const Writer& w, const Asked& a, bool held) {
    if (a.refused()) {
        end_everywhere(name, w.centre.get(), [&](Stamp, Stamp answered) { return answered < a.asked; });
        if (held)
            log_doubt(kReleaseNotGranted, name, w, a,
                      "the centre held it no more (released by someone else since this client took it): there is "
                      "nothing to give back");
        return;
    }
    bool unsure = false;
    end_everywhere(name, w.centre.get(), [&](Stamp asked, Stamp answered) {
        if (answered < a.asked) return true;
        if (asked > a.answered || held) return false;
        unsure = true;
        return true;
    });
    if (!held) {
        Ref key = lock_on(name, w);
        Ref answered = Ref::check(PyLong_FromUnsignedLongLong(a.answered));
        interop::setitem(interop::made_once(releases_by_others, interop::dict), key.get(), answered.get());
    }
    if (!a.granted())
        log_doubt(kReleaseNotGranted, name, w, a,
                  "whether the centre still holds it is unknown, and no client of this process gives it back: "
                  "once the centre answers, release it again (release_tree_id_lock) if no other process can "
                  "have taken it since");
    if (unsure) log_order_in_doubt(name, w);
}

// ===========================================================================
// Taking and giving back

// Who asks a release: the application, whose walk asks every connection and
// stops at an error, which it raises; or the client on its own, which gives
// back only the grants its note still holds, and goes on past an error.
enum class By { application, client };

// Releases the lock `name` through `ws`; true when every connection asked
// granted it.
bool release(PyObject* self, PyObject* name, const std::vector<Writer>& ws, By by) {
    bool all = true;
    for (const Writer& w : ws) {
        Note note = own_note(self, name);
        bool held = note.held_on(w.con.get());
        if (by == By::client && !note.held_on(w.con.get(), w.taken)) continue;
        bool call_raised = false;
        auto asked = [&] {
            ask(w, QOR_STR("release_lock"), name, [&](const Asked& a) {
                call_raised = !a.answer;
                all = all && a.granted();
                release_asked(self, name, w, a, held);
            });
        };
        if (by == By::application) {
            asked();
            continue;
        }
        try {
            asked();
        } catch (interop::Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            if (call_raised) {
                PyErr_Clear();  // logged with the lock and the centre (release_asked)
            } else {
                log_and_clear(kWhereGiveBack);
            }
        }
    }
    return all;
}

// Takes the lock on every write connection in order; the record's code.
// `took` gets the grants. When one does not grant it, the walk gives back
// what it took. A take the library could not answer may have been granted
// all the same: logged, and never given back on that guess.
long take(PyObject* self, PyObject* name, const std::vector<Writer>& ws, std::vector<Writer>& took) {
    bool all = interop::on_error(
        [&] {
            for (const Writer& w : ws) {
                bool granted = false;
                ask(w, QOR_STR("get_lock"), name, [&](const Asked& a) {
                    granted = a.granted();
                    if (granted) {
                        // whatever fails after this, the lock is the client's there
                        took.push_back(Writer{w.con, w.centre, a.asked});
                        take_granted(self, name, w, a);
                    } else if (!a.refused()) {
                        log_doubt(kTakeInDoubt, name, w, a,
                                  "the centre may have granted it, and nothing gives it back or expires it: once "
                                  "the centre answers, release it (release_tree_id_lock) if no other process can "
                                  "hold it");
                    }
                });
                if (!granted) return false;
            }
            return true;
        },
        [&] { release(self, name, took, By::client); });
    if (all) return kDone;
    // a node held on some centres only would block every other writer
    release(self, name, took, By::client);
    return kFileBusy;
}

// A lock taken for a request that has ended meanwhile (its caller got the
// time-out record) is given back: nobody would ever release it. Under the
// engine lock, which the ending of a request holds too, so that either the
// caller took the record or the request was abandoned before this look.
void give_back_if_abandoned(PyObject* self, PyObject* name, const std::vector<Writer>& took, PyObject* request_id) {
    Ref lock = attr(self, Attr::lock);
    bool abandoned = interop::holding(lock.get(), [&] {
        if (!contains(attr(self, Attr::request_id_trash).get(), request_id)) return false;
        discard(attr(self, Attr::response).get(), request_id);
        return true;
    });
    if (abandoned) release(self, name, took, By::client);
}

// ===========================================================================
// The walks

// The lock's name: the tree_id's text followed by "_file".
Ref lock_name(PyObject* tree_id) {
    Ref text = PyUnicode_Check(tree_id) ? Ref::borrow(tree_id) : Ref::check(PyObject_Str(tree_id));
    Ref suffix = interop::str("_file");
    return Ref::check(PyUnicode_Concat(text.get(), suffix.get()));
}

// The write connections, each with its centre.
std::vector<Writer> writers(PyObject* self) {
    Ref cons = Ref::check(PySequence_List(attr(self, Attr::file_put_con_list).get()));
    std::vector<Writer> out;
    for (PyObject* con : interop::ListView(cons.get())) out.push_back(writer_of(con));
    return out;
}

// ---------------------------------------------------------------------------
// Walks under way

// Walks begun in the process, which numbers each one; needs the GIL.
unsigned long long walks_begun = 0;

// One walk of a client's write connections: counted among the client's
// walks under way from begin_walk to end_walk, when `open`.
struct Walk {
    Ref number;     // its key among the client's walks under way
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
// Taking and releasing

// The walk of an open client, or the record of one without a write
// connection or closed: takes or releases the lock, then stores the lock
// record under the request id.
void walk_counted(PyObject* self, PyObject* tree_id, PyObject* request_id, bool taking, const Walk& w) {
    std::vector<Writer> ws = w.open ? writers(self) : std::vector<Writer>{};
    long code = kNoStore;
    Ref name;
    std::vector<Writer> took;
    if (!ws.empty()) {
        name = lock_name(tree_id);
        if (taking) {
            code = take(self, name.get(), ws, took);
        } else {
            code = release(self, name.get(), ws, By::application) ? kDone : kFileBusy;
        }
    }
    Ref op = interop::str(taking ? "get_lock" : "release_lock");
    Ref rec = record(self, code, request_id, {tree_id, nullptr, op.get()});
    store_record(self, request_id, rec.get());
    if (taking && code == kDone) give_back_if_abandoned(self, name.get(), took, request_id);
}

// The worker of both operations: the walk, counted among the client's walks
// under way.
Ref walk(const Args& a, bool taking) {
    using P = LockWorkerParams;
    PyObject* self = a[P::self];
    Walk w = begin_walk(self);
    interop::on_error([&] { walk_counted(self, a[P::tree_id], a[P::request_id], taking, w); },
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
            std::vector<Writer> grants = Note(held.get(), name).grants();
            if (grants.empty()) continue;
            interop::log_critical(Ref::check(PyUnicode_FromFormat("%s%U", kGivenBackAtClose, name)).get());
            release(self, name, grants, By::client);
        }
    };
    // the engine's close has set the flag; an interrupted wait still gives
    // back what is noted
    interop::on_error([&] { wait_for_walks(self); }, give_back_all);
    give_back_all();
    // what a give-back could not even ask stays noted: named, since a closed
    // client releases nothing
    Ref left = Ref::check(PyDict_Keys(held.get()));
    for (PyObject* name : interop::ListView(left.get()))
        interop::log_critical(Ref::check(PyUnicode_FromFormat("%s%U", kLeftAtClose, name)).get());
}

bool holds_node_lock(PyObject* self, PyObject* tree_id, PyObject* con) {
    Ref held = engine::side_table(self, Side::node_locks);
    if (!held || interop::DictView(held.get()).size() == 0) return false;
    Ref name = lock_name(tree_id);
    return Note(held.get(), name.get()).held_on(con);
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
