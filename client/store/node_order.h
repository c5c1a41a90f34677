// The order of a node's mutations and of a node lock's calls: queues of one
// name and centre for every client of the process, a place in them taken in
// the caller's thread as the call is asked, and the places handed on with
// the work to a pool worker. All of it needs the GIL.
#pragma once

#include <vector>

#include "interop/interop.h"

namespace store {
namespace node_order {

// `name` (a tree_id, a lock's name) on `centre` (centre_of), as the key of
// its queues and of what the process notes of it: (name, centre).
interop::Ref key_on(PyObject* name, PyObject* centre);
// `name` on the centre of connection `con`: key_on(name, centre_of(con)).
interop::Ref node_key(PyObject* name, PyObject* con);

// The queues of the process, one of each kind per name and centre, for
// every client of the process.
enum class Queue {
    mutations,   // a node's writes, deletions, copies and lock releases (named by the tree_id)
    lock_calls,  // the takes and releases of a node lock (named by the lock's name)
};

// A place in a queue of one name on one centre (a centre is the address its
// connection was opened with: ip and port). Taken in the caller's thread at
// the moment the call is asked, before anything the call waits for, so that
// the places stand in the order the application asked; waited for and ended
// by the thread that does the work.
//
// No wait can close a circle: a call takes all its places in one step (no
// other thread takes one meanwhile), and a place waits only for places taken
// before it. A thread that takes new places for work of its own while it
// was handed places of a call (a give-back inside a lock walk) ends those
// first (end_handed_on), and no thread takes places while it holds one of
// an unfinished step of its own.
class Turn {
public:
    Turn() = default;
    Turn(PyObject* tree_id, PyObject* con) : Turn(Queue::mutations, tree_id, con) {}
    Turn(Queue queue, PyObject* name, PyObject* con) : Turn(queue, name, con, node_key(name, con)) {}
    // the same, with node_key(name, con) made by the caller
    Turn(Queue queue, PyObject* name, PyObject* con, interop::Ref key);
    Turn(Turn&&) = default;
    // a turn replaced before it ended is handed on as the destructor does
    Turn& operator=(Turn&& o) noexcept;
    // A turn not ended yet (an error unwinds, or the work never started) is
    // ended by the thread's next interop::run_deferred (at the latest where
    // the call returns to the interpreter); the destructor runs no
    // interpreter code. A thread that catches the error and takes the node's
    // turn again runs it first (log_and_clear does).
    ~Turn();
    explicit operator bool() const { return bool(place_); }
    // whether this is a place in `queue` of `name` on con's centre
    bool serves(Queue queue, PyObject* name, PyObject* con) const;
    // blocks (in the interpreter's lock, without the GIL) until every
    // place of its queue taken before it has ended
    void wait();
    // lets the next one go (never blocks). A turn dropped unended ends later.
    // A turn ended before its wait has passed keeps the next one waiting for
    // every place taken before it.
    void end();
    // What the caller of the write that this turn is for read of the node,
    // kept for that write: the read connection it picked (the write reads
    // through it too), and the node's meta text as read_meta read it in
    // this turn, its frequency word compared with the write's (None: a node
    // without lists). Either is empty when the caller kept none.
    void keep_reader(interop::Ref con) { reader_ = std::move(con); }
    const interop::Ref& reader() const { return reader_; }
    void keep_meta(interop::Ref text) { meta_ = std::move(text); }
    const interop::Ref& meta() const { return meta_; }

private:
    void hand_on() noexcept;
    Queue queue_ = Queue::mutations;
    interop::Ref name_, con_, key_, place_, meta_, reader_;
};

using Turns = std::vector<Turn>;

// Turns taken in a caller's thread at call time for work that a pool worker
// (or a method called further down) does later: while they are handed on in
// a thread, a turn that the store takes there for the node and centre of one
// of them is that one (the first not taken yet), and its place in the queue
// is the one of the call.
class HandedOn {
public:
    explicit HandedOn(Turns* turns);
    // plain pointer work: safe on any unwind
    ~HandedOn();
    HandedOn(const HandedOn&) = delete;
    HandedOn& operator=(const HandedOn&) = delete;

private:
    Turns* previous_;
};
// The centre connection `con` talks to, the one form in which the process
// names a centre: (ip, port as text) of the address record it was opened
// with; a connection without one is a centre of its own (then `con`
// itself).
interop::Ref centre_of(PyObject* con);
// A centre as the log names it: "ip:port", or str() of a connection that is
// a centre of its own.
interop::Ref centre_text(PyObject* centre);
// The turn of `name` on con's centre in `queue`: the one handed on to this
// thread, or a new one taken now.
Turn take_turn(Queue queue, PyObject* name, PyObject* con);
inline Turn take_turn(PyObject* tree_id, PyObject* con) { return take_turn(Queue::mutations, tree_id, con); }
// Whether a place taken now in `queue` under `key` (node_key) would wait: a
// call asked before it there has not ended.
bool queued(Queue queue, PyObject* key);
// Ends every turn of `turns` that nobody took (never blocks).
void end_all(Turns& turns);
// Ends the turns handed on to this thread that it has not taken: before the
// thread takes new places for work of its own (a give-back), which must not
// wait behind a place of its own.
void end_handed_on();
// Empties every queue: in a forked child, whose queues hold the places of
// the parent's threads, which never end there.
void forget_turns();

}  // namespace node_order
}  // namespace store
