// Node locks: a named lock on the server centre behind each write
// connection, "<tree_id>_file", which applications take around their writes
// and deletions of a node. Taking walks the write connections in order and,
// when one refuses, gives back what the walk took; releasing asks every
// connection. Without a write connection there is nothing to lock, which is
// reported as such.
//
// The rule. The centre's lock has no owner and no expiry, and an answer can
// be lost after the centre ran the call. A lock freed while another holds it
// lets two writers into one node (and acknowledged values are lost); a lock
// left held is visible, and released by hand. So:
// - The calls of one lock on one centre run one at a time in the process,
//   in the order they were asked: each takes its place in the lock's line
//   (a queue of node_order, Queue::lock_calls) in the caller's thread as it
//   is asked, before it waits for anything (a worker, the centre), and holds
//   the line from before it reads the client's note until its note is
//   written after the answer. So the process's answered calls reach the
//   centre in the order the application asked them.
// - A take granted: the taker's note holds the lock there, and every other
//   client's note of it there ends (it was free). A release asked, whatever
//   it answers, ends every client's note of it there (granted, it freed the
//   lock; refused, it was free; unanswered, it may have run).
// - The client gives a lock back on its own (a take walk that fails part
//   way, a take whose request ended without its caller, close, exit) only
//   where, in the lock's line, its note still holds the grant it means to
//   give back; never on a guess.
// - A release reaches the centre after the node's mutations that the
//   process asked before it: as it is asked, it takes its place among them
//   too, and waits for it before it waits for its place in the lock's line.
// - Every doubt (a take or release the centre did not answer) is logged at
//   critical level with the lock, the centre and the answer, once per lock
//   and centre until a call of it is answered there again (the log of
//   doubts), and left to the application.
// - Nothing is logged while a call holds a place: the lines are kept aside
//   until the thread has left its last one (interop::keeping_lines_aside),
//   so a logging handler may call the client back.
//
// Close waits for the client's walks under way (for a bounded time) before
// it gives back what is noted: a walk under way at close has noted what it
// took before close looks, and one that begins later finds the client
// closed. At exit, a client not closed gives back what it holds as close
// does.
#include "user/locks.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "user/lock_state.h"
#include "user/names.h"
#include "user/operation.h"

namespace user {

namespace {

using engine::Side;
using node_order::Queue;
using node_order::Turn;
using namespace lock_state;

const char kGivenBackAtClose[] = "异常!关闭时归还客户端仍持有的节点锁";
const char kLeftAtClose[] = "异常!关闭后节点锁仍记为持有, 未能归还";
const char kGivenBackAtExit[] = "异常!进程退出时归还客户端仍持有的节点锁";
const char kLeftAtExit[] = "异常!进程退出时节点锁未能归还";
const char kWhereGiveBack[] = "异常!归还节点锁失败";
const char kTakeInDoubt[] = "异常!节点锁获取未获服务中心答复";
const char kReleaseNotGranted[] = "异常!节点锁释放未获服务中心准许";
const char kAnsweredAgain[] = "异常!节点锁再获服务中心答复";
const char kNotAnsweredSince[] = "异常!节点锁仍未获服务中心答复";
const char kWalksLeftAtClose[] = "异常!关闭时节点锁操作仍未结束";
const char kWalksLeftAtExit[] = "异常!进程退出时节点锁操作仍未结束";

// How long close waits for the client's walks under way: as long as a node
// request may take.
constexpr double kCloseWalkWaitSeconds = static_cast<double>(engine::kNodeRequestSeconds);
// How long the exit gives the clients not closed to give their locks back:
// what is left then is logged.
constexpr double kExitGiveBackSeconds = 15.0;

void log(const Ref& line) { interop::log_critical(line.get()); }

void log_about(const char* what, PyObject* name, const Writer& w) {
    log(Ref::check(PyUnicode_FromFormat("%s: %U", what, naming(name, w).get())));
}

// ===========================================================================
// One call of a lock, and the log of doubts

// What a call of a lock came to: the library's answer, or the error it
// raised, kept aside until the call is noted.
struct Answer {
    Ref answer;
    std::optional<interop::PendingError> error;

    bool granted() const { return answer && interop::equals_int(answer.get(), 0); }
    // A plain refusal (a positive code) says that the centre ran the call
    // and said no: the lock was held (a take) or free (a release). A failure
    // of the library (a negative code, or any other answer) or an error
    // raised says nothing of what the centre did.
    bool refused() const {
        return answer && PyLong_Check(answer.get()) && interop::compare_int(answer.get(), 0, Py_GT);
    }
    Ref how() const {
        if (answer) return Ref::check(PyUnicode_FromFormat("answered %R", answer.get()));
        return Ref::check(PyUnicode_FromFormat("raised %U", error->describe().get()));
    }
};

// Asks `w` for `method`(name) into `a`.
void ask(const Writer& w, PyObject* method, PyObject* name, Answer& a) {
    try {
        a.answer = call_method(w.con.get(), method, {name});
    } catch (interop::Error&) {
        a.error.emplace();
    }
}

// (lock name, centre) -> the doubts about it there since the one logged, of
// every client of the process. Leaked on purpose; forgotten in a forked
// child.
PyObject* open_doubts = nullptr;

// A call of `name` through `w` that the centre did not answer: logged as
// "<what>: lock '<name>' on centre <centre> <answered or raised ...>;
// <then>" when it is the process's first doubt about the lock there since
// the centre last answered a call of it, and counted otherwise.
void doubt(const char* what, PyObject* name, const Writer& w, const Answer& a, const char* then) {
    PyObject* doubts = interop::made_once(open_doubts, interop::dict);
    Ref key = lock_on(name, w);
    Ref count;
    if (lookup(doubts, key.get(), count)) {
        Ref more = Ref::check(PyNumber_Add(count.get(), interop::int_(1).get()));
        interop::setitem(doubts, key.get(), more.get());
        return;
    }
    interop::setitem(doubts, key.get(), interop::int_(0).get());
    log(Ref::check(PyUnicode_FromFormat("%s: %U %U; %s", what, naming(name, w).get(), a.how().get(), then)));
}

// The centre answered a call of `name` through `w` (`method`): after a
// doubt about the lock there, one line says how many more came since and
// what the answer `shows`.
void answered_again(PyObject* name, const Writer& w, PyObject* method, const Answer& a, const char* shows) {
    Ref key = lock_on(name, w);
    Ref count;
    if (!open_doubts || !lookup(open_doubts, key.get(), count)) return;
    discard(open_doubts, key.get());
    log(Ref::check(PyUnicode_FromFormat("%s: %U: %S further doubts about it since the one logged; the centre "
                                        "answered %U %R: %s",
                                        kAnsweredAgain, naming(name, w).get(), count.get(), method, a.answer.get(),
                                        shows)));
}

// At exit: the doubts counted since the one logged, of each lock that the
// centre has not answered a call of since.
void log_open_doubts() {
    if (!open_doubts) return;
    Ref open = Ref::check(PyDict_Items(open_doubts));
    for (PyObject* item : interop::ListView(open.get())) {
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* count = PyTuple_GET_ITEM(item, 1);
        if (interop::equals_int(count, 0)) continue;
        log(Ref::check(PyUnicode_FromFormat("%s: %U: %S further doubts about it since the one logged, and no "
                                            "answer of the centre since",
                                            kNotAnsweredSince,
                                            naming(PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1)).get(), count)));
    }
}

// ===========================================================================
// The places a call takes as it is asked

// The text a lock is named after: the tree_id's own, or its str().
Ref tree_text(PyObject* tree_id) {
    return PyUnicode_Check(tree_id) ? Ref::borrow(tree_id) : Ref::check(PyObject_Str(tree_id));
}

// The lock's name: the tree_id's text followed by "_file"; and back.
const char kLockSuffix[] = "_file";
Ref lock_name(PyObject* tree_id) {
    Ref suffix = interop::str(kLockSuffix);
    return Ref::check(PyUnicode_Concat(tree_text(tree_id).get(), suffix.get()));
}
Ref node_of(PyObject* name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name) - static_cast<Py_ssize_t>(sizeof kLockSuffix - 1);
    return Ref::check(PyUnicode_Substring(name, 0, std::max<Py_ssize_t>(length, 0)));
}

// The write connections, each with its centre.
std::vector<Writer> writers(PyObject* self) {
    Ref cons = Ref::check(PySequence_List(attr(self, Attr::file_put_con_list).get()));
    std::vector<Writer> out;
    for (PyObject* con : interop::ListView(cons.get())) out.push_back(writer_of(con));
    return out;
}

// The places of a call of `name` (the lock of node `node`) through `ws`,
// taken now, in one step, in the order the walk waits for them: for each
// connection, a release's place among the node's mutations, then the place
// in the lock's line. A call that will wait says so first at debug level,
// while it holds no place.
node_order::Turns places_of_call(PyObject* node, PyObject* name, const std::vector<Writer>& ws, bool releasing) {
    std::vector<Ref> node_keys, lock_keys;
    for (const Writer& w : ws) {
        if (releasing) {
            node_keys.push_back(node_order::key_on(node, w.centre.get()));
            if (node_order::queued(Queue::mutations, node_keys.back().get()))
                interop::log_debug(Ref::check(PyUnicode_FromFormat("release of node %U waits for the node's "
                                                                   "mutations and lock releases asked before it",
                                                                   naming(name, w).get()))
                                       .get());
        }
        lock_keys.push_back(lock_on(name, w));
        if (node_order::queued(Queue::lock_calls, lock_keys.back().get()))
            interop::log_debug(Ref::check(PyUnicode_FromFormat("node %U waits for a call of it under way in this process",
                                                               naming(name, w).get()))
                                   .get());
    }
    node_order::Turns places;
    for (size_t i = 0; i < ws.size(); ++i) {
        if (releasing) places.emplace_back(Queue::mutations, node, ws[i].con.get(), node_keys[i]);
        places.emplace_back(Queue::lock_calls, name, ws[i].con.get(), lock_keys[i]);
    }
    return places;
}

// ===========================================================================
// One call of a lock through one connection, in its place in the lock's line

// Takes `name` through `w` in `place`: whether the centre granted it; a
// grant goes to `took` at once, noted for `self`. A take the library could
// not answer may have been granted all the same: a doubt, never given back
// on that guess.
bool take_through(PyObject* self, PyObject* name, const Writer& w, Turn& place, std::vector<Writer>& took) {
    PyObject* method = QOR_STR("get_lock");
    Answer a;
    place.wait();
    ask(w, method, name, a);
    if (a.granted()) {
        end_everywhere(name, w.centre.get());
        took.push_back(Writer{w.con, w.centre, own_note(self, name).granted(w)});
        answered_again(name, w, method, a, "it was free");
    } else if (a.refused()) {
        answered_again(name, w, method, a, "it is held");
    } else {
        doubt(kTakeInDoubt, name, w, a,
              "the centre may have granted it, and nothing gives it back or expires it: once the centre "
              "answers, release it (release_tree_id_lock) if no other process can hold it");
    }
    place.end();
    if (a.error) a.error->raise();
    return a.granted();
}

// Who asks a release: the application, whose walk asks every connection and
// stops at an error, which it raises; or the client on its own, which gives
// back only the grants its note still holds, and goes on past an error
// (logged).
enum class By { application, client };

// Releases `name` through `w` in `place`, by `by`; whether the centre
// granted it. Not asked (false) when the client's own give-back finds its
// grant gone.
bool release_through(PyObject* self, PyObject* name, const Writer& w, Turn& place, By by) {
    PyObject* method = QOR_STR("release_lock");
    Answer a;
    place.wait();
    Note note = own_note(self, name);
    bool held = note.held_on(w.con.get());
    if (by == By::client && !note.holds(w.grant.get())) {
        place.end();
        return false;
    }
    ask(w, method, name, a);
    end_everywhere(name, w.centre.get());
    if (a.granted()) {
        answered_again(name, w, method, a, "it was held, and is free now");
    } else if (a.refused()) {
        answered_again(name, w, method, a, "it was free");
        if (held)
            log(Ref::check(PyUnicode_FromFormat("%s: %U %U; the centre held it no more (released by someone else "
                                                "since this client took it): there is nothing to give back",
                                                kReleaseNotGranted, naming(name, w).get(), a.how().get())));
    } else {
        doubt(kReleaseNotGranted, name, w, a,
              "whether the centre still holds it is unknown, and no client of this process gives it back: "
              "once the centre answers, release it again (release_tree_id_lock) if no other process can "
              "have taken it since");
    }
    place.end();
    if (a.error) {
        // a release that raised is logged above: the client's own give-back
        // goes on past it, as it does past an error of its own (release_walk)
        if (by == By::application || !a.error->matches(PyExc_Exception)) a.error->raise();
        a.error->discard();
    }
    return a.granted();
}

// ===========================================================================
// Taking and giving back

// The walk of release_walk, in the places handed on to this thread; `own`,
// the places the client's give-back took, end with it.
bool release_in_places(PyObject* self, PyObject* node, PyObject* name, const std::vector<Writer>& ws, By by,
                       node_order::Turns& own) {
    bool all = true;
    for (const Writer& w : ws) {
        Turn mutations = node_order::take_turn(Queue::mutations, node, w.con.get());
        Turn place = node_order::take_turn(Queue::lock_calls, name, w.con.get());
        auto released = [&] {
            mutations.wait();
            all = release_through(self, name, w, place, by) && all;
            mutations.end();
        };
        if (by == By::application) {
            released();
        } else {
            interop::unless_logged(kWhereGiveBack, [&] {
                released();
                return interop::none();
            });
            // what an error left of this connection's places goes before the next one's
            mutations.end();
            place.end();
        }
    }
    node_order::end_all(own);
    return all;
}

// Releases `name` (the lock of `tree_id`) through `ws`, each after the
// node's mutations asked before it; true when every connection asked
// granted it. The application's release walks in the places its call took
// (handed on to this thread); the client's own give-back takes its places
// now, once the places this thread was handed are ended.
bool release_walk(PyObject* self, PyObject* tree_id, PyObject* name, const std::vector<Writer>& ws, By by) {
    Ref node = tree_text(tree_id);
    node_order::Turns own;
    std::optional<node_order::HandedOn> handed;
    if (by == By::client) {
        interop::run_deferred();
        node_order::end_handed_on();
        own = places_of_call(node.get(), name, ws, true);
        handed.emplace(&own);
    }
    return interop::keeping_lines_aside([&] { return release_in_places(self, node.get(), name, ws, by, own); });
}

// Takes `name` on every write connection in order, in the places the call
// took; the record's code. `took` gets the grants. When one does not grant
// it, the walk gives back what it took.
long take_walk(PyObject* self, PyObject* tree_id, PyObject* name, const std::vector<Writer>& ws,
               std::vector<Writer>& took) {
    bool all = interop::on_error(
        [&] {
            for (const Writer& w : ws) {
                Turn place = node_order::take_turn(Queue::lock_calls, name, w.con.get());
                if (!take_through(self, name, w, place, took)) return false;
            }
            return true;
        },
        [&] { release_walk(self, tree_id, name, took, By::client); });
    if (all) return kDone;
    // a node held on some centres only would block every other writer
    release_walk(self, tree_id, name, took, By::client);
    return kFileBusy;
}

// The grants the client's note holds, each with its lock's name.
std::vector<std::pair<Ref, Writer>> noted_grants(PyObject* self) {
    std::vector<std::pair<Ref, Writer>> out;
    Ref held = engine::side_table(self, Side::node_locks);
    if (!held) return out;
    Ref names = Ref::check(PyDict_Keys(held.get()));
    for (PyObject* name : interop::ListView(names.get()))
        for (Writer& w : Note(held.get(), name).grants()) out.emplace_back(Ref::borrow(name), std::move(w));
    return out;
}

// Gives back every lock that the client's note holds, each grant logged as
// `what` (close or exit) before; a give-back not asked by `deadline` (0:
// none) is left.
void give_back_noted(PyObject* self, const char* what, double deadline) {
    for (const auto& [name, w] : noted_grants(self)) {
        if (deadline > 0 && interop::wall_clock() > deadline) return;
        log_about(what, name.get(), w);
        release_walk(self, node_of(name.get()).get(), name.get(), {w}, By::client);
    }
}

// Logs, as `what`, every grant still noted.
void log_noted(PyObject* self, const char* what) {
    for (const auto& [name, w] : noted_grants(self)) log_about(what, name.get(), w);
}

// ===========================================================================
// The walks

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
            code = take_walk(self, tree_id, name.get(), ws, took);
        } else {
            code = release_walk(self, tree_id, name.get(), ws, By::application) ? kDone : kFileBusy;
        }
    }
    Ref op = interop::str(taking ? "get_lock" : "release_lock");
    Ref rec = record(self, code, request_id, {tree_id, nullptr, op.get()});
    // a lock taken for a request that has ended meanwhile (its caller got the
    // time-out record, and the record is dropped) is given back: nobody would
    // ever release it
    if (!store_record(self, request_id, rec.get()) && taking && code == kDone)
        release_walk(self, tree_id, name.get(), took, By::client);
}

// The worker of both operations: the walk, counted among the client's walks
// under way, in the places its call took (a worker called on its own takes
// them as it goes).
Ref walk(const Args& a, bool taking) {
    using P = LockWorkerParams;
    PyObject* self = a[P::self];
    interop::keeping_lines_aside([&] {
        Walk w = begin_walk(self);
        interop::on_error([&] { walk_counted(self, a[P::tree_id], a[P::request_id], taking, w); },
                          [&] { end_walk(self, w); });
        end_walk(self, w);
    });
    return interop::none();
}

Ref lock_operation(const Args& a, PyObject* worker, const char* operate, bool releasing) {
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
    // the call's places, taken now, whichever thread asks the centre later
    Ref name = lock_name(tree_id);
    node_order::Turns places = places_of_call(tree_text(tree_id).get(), name.get(), writers(self), releasing);
    return interop::keeping_lines_aside([&] {
        Ref args = interop::tuple({tree_id, request_id.get()});
        Call c{self, a.globals(), request_id.get(), a[P::is_sync], a[P::callback], a[P::timeout], Form::stored};
        return run(c, worker, args.get(), {tree_id, nullptr, op.get()}, nullptr, std::move(places));
    });
}

// ===========================================================================
// Exit

// The user clients of the process, for the give-back at exit: a
// WeakValueDictionary by id() (a client need not be hashable). Leaked on
// purpose.
PyObject* live_clients = nullptr;

// The exit's give-back, on a thread of its own: each client not closed
// waits for its walks under way, then gives back what it knows it holds, as
// close does, until the exit's deadline.
Ref give_back_everything(const Args&) {
    double deadline = interop::wall_clock() + kExitGiveBackSeconds;
    Ref clients = Ref::check(PySequence_List(call_method(live_clients, QOR_STR("values")).get()));
    for (PyObject* self : interop::ListView(clients.get()))
        interop::unless_logged(kWhereGiveBack, [&] {
            if (closed(self) || engine::made_elsewhere(self)) return interop::none();
            // what is still under way then is named by the exit itself
            wait_for_walks(self, deadline - interop::wall_clock());
            give_back_noted(self, kGivenBackAtExit, deadline);
            return interop::none();
        });
    return interop::none();
}

// atexit, once the interpreter's thread shutdown has joined the worker
// pools: waits for the give-back (a centre that does not answer holds up
// the exit for kExitGiveBackSeconds at most), then names what is still
// noted, and the doubts counted since the one logged.
Ref give_back_at_exit(const Args& a) {
    if (!live_clients) return interop::none();
    Ref body = interop::make_function({"give_back_at_exit", {}, give_back_everything}, a.globals(), "QorUserClient");
    Ref seconds = interop::float_(kExitGiveBackSeconds);
    // an interrupt of the wait (Ctrl-C), or of the thread's start, still
    // names what is left
    auto name_what_is_left = [&] {
        Ref clients = Ref::check(PySequence_List(call_method(live_clients, QOR_STR("values")).get()));
        for (PyObject* self : interop::ListView(clients.get())) {
            if (closed(self) || engine::made_elsewhere(self)) continue;
            if (walks_under_way(self)) log(interop::str(kWalksLeftAtExit));
            log_noted(self, kLeftAtExit);
        }
        log_open_doubts();
    };
    interop::on_error(
        [&] {
            Ref thread = interop::start_daemon_thread(body.get());
            call_method(thread.get(), QOR_STR("join"), {seconds.get()});
        },
        name_what_is_left);
    name_what_is_left();
    return interop::none();
}

}  // namespace

// ===========================================================================
// Entry points

Ref get_lock(const Args& a) { return walk(a, true); }

Ref release_lock(const Args& a) { return walk(a, false); }

Ref get_tree_id_lock(const Args& a) { return lock_operation(a, QOR_STR("get_lock"), "get_tree_id_lock", false); }

Ref release_tree_id_lock(const Args& a) { return lock_operation(a, QOR_STR("release_lock"), "release_data", true); }

void give_back_node_locks(PyObject* self) {
    // what a give-back could not even ask (an interrupt among them) stays
    // noted: named, since a closed client releases nothing
    auto give_back = [&] {
        interop::on_error([&] { give_back_noted(self, kGivenBackAtClose, 0); },
                          [&] { log_noted(self, kLeftAtClose); });
        log_noted(self, kLeftAtClose);
    };
    // the engine's close has set the flag; an interrupted wait still gives
    // back what is noted
    interop::on_error(
        [&] {
            if (!wait_for_walks(self, kCloseWalkWaitSeconds)) log(interop::str(kWalksLeftAtClose));
        },
        give_back);
    give_back();
}

bool holds_node_lock(PyObject* self, PyObject* tree_id, PyObject* con) {
    Ref held = engine::side_table(self, Side::node_locks);
    if (!held || interop::DictView(held.get()).size() == 0) return false;
    Ref name = lock_name(tree_id);
    return Note(held.get(), name.get()).held_on(con);
}

void give_back_at_exit_too(PyObject* self, PyObject* globals) {
    if (!live_clients) {
        // logging's own exit hook must run after this one, which logs
        stdlib("logging");
        Ref set = call(interop::getattr(stdlib("weakref"), QOR_STR("WeakValueDictionary")).get());
        Ref hook = interop::make_function({"give_back_at_exit", {}, give_back_at_exit}, globals, "QorUserClient");
        call(interop::getattr(stdlib("atexit"), QOR_STR("register")).get(), {hook.get()});
        interop::made_once(live_clients, [&] { return set; });
    }
    Ref id = Ref::check(PyLong_FromVoidPtr(self));
    interop::setitem(live_clients, id.get(), self);
}

void forget_lock_doubts() {
    if (open_doubts) call_method(open_doubts, QOR_STR("clear"));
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
