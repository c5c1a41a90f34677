// The order of a node's mutations: one queue per node and centre for every
// client of the process, a place in it taken in the caller's thread in call
// order, and the places handed on with the work to a pool worker. All of it
// needs the GIL.
#pragma once

#include <vector>

#include "interop/interop.h"

namespace store {
namespace node_order {

// A place in the queue of one node's mutations on one centre, one queue for
// every client of the process (a centre is the address its connection was
// opened with: ip and port). Taken in the caller's thread, in call order;
// waited for and ended by the thread that does the work.
class Turn {
public:
    Turn() = default;
    Turn(PyObject* tree_id, PyObject* con);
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
    // whether this is a place in the queue of (tree_id, con)'s node and centre
    bool serves(PyObject* tree_id, PyObject* con) const;
    // whether wait() would block now: a mutation of the node taken before
    // this turn has not ended yet
    bool behind() const;
    // blocks (in the interpreter's lock, without the GIL) until every
    // mutation of the node taken before has ended
    void wait();
    // lets the next one go (never blocks). A turn dropped unended ends later.
    // A turn ended before its wait has passed keeps the next one waiting for
    // every mutation taken before it.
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
    interop::Ref key_, place_, meta_, reader_;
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
// The centre connection `con` talks to: (ip, port as text) of the address
// record it was opened with; a connection without one is a centre of its
// own (then `con` itself).
interop::Ref centre_of(PyObject* con);
// The node `tree_id` on the centre of connection `con`, as a key: (tree_id,
// (ip, port as text)) of the address record `con` was opened with; a
// connection without one is a centre of its own.
interop::Ref node_key(PyObject* tree_id, PyObject* con);
// The turn of (tree_id, con)'s node and centre: the one handed on to this
// thread, or a new one taken now.
Turn take_turn(PyObject* tree_id, PyObject* con);
// Ends every turn of `turns` that nobody took (never blocks).
void end_all(Turns& turns);
// Empties the queues of every node: in a forked child, whose queues hold the
// places of the parent's threads, which never end there.
void forget_turns();

}  // namespace node_order
}  // namespace store
