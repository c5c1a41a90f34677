// What the process and each client keep of the node locks (lock_state.cpp):
// the write connections a lock is taken through, the client's note of the
// locks it holds, and the client's walks under way. The line of each lock's
// calls is a queue of store/node_order.h (Queue::lock_calls). locks.cpp
// states the rule they serve. All of it needs the GIL.
#pragma once

#include <vector>

#include "interop/interop.h"

namespace user {
namespace lock_state {

using interop::Ref;

// A write connection and the centre it talks to (node_order::centre_of).
// When the client gives a lock back on its own, `grant` is the grant of its
// note it gives back.
struct Writer {
    Ref con, centre, grant;
};

// The writer of connection `con`, made before it is asked, so that what
// follows a grant runs no code.
Writer writer_of(PyObject* con);
// (lock name, centre): the key of a lock on one centre.
Ref lock_on(PyObject* name, const Writer& w);
// "lock '<name>' on centre <ip>:<port>"
Ref naming(PyObject* name, const Writer& w);
Ref naming(PyObject* name, PyObject* centre);

// ---------------------------------------------------------------------------
// What the client knows of the locks it holds

// A client's note of one lock: the write connections on which the centre
// granted the client the lock and no release of it has been asked since,
// each a grant (connection, centre), a tuple of its own. Kept in the
// client's side table node_locks (lock name -> list of grants); a note left
// with no grant goes.
class Note {
public:
    // `name`'s note in `table` (a node_locks side table, or null).
    Note(PyObject* table, PyObject* name);
    // Whether it holds the lock on `con`.
    bool held_on(PyObject* con) const;
    // Whether it still holds `grant` (null: no grant).
    bool holds(PyObject* grant) const;
    // Its grants, as the writers to give them back through.
    std::vector<Writer> grants() const;
    // The centre granted the take through `w`: returns the new grant.
    Ref granted(const Writer& w);
    // Ends its grants on `centre`.
    void end_on(PyObject* centre);

private:
    Py_ssize_t place_of(PyObject* con) const;

    Ref table_;
    PyObject* name_;  // borrowed: the caller holds it
    Ref grants_;
};

// The client's note of `name`.
Note own_note(PyObject* self, PyObject* name);
// Ends the grants of `name` on `centre` in every client of the process (the
// centre's lock has no owner: one client's call shows another's lock free).
void end_everywhere(PyObject* name, PyObject* centre);

// ---------------------------------------------------------------------------
// Walks under way

// One walk of a client's write connections (a take or a release): counted
// among the client's walks under way from begin_walk to end_walk, when
// `open`.
struct Walk {
    Ref number;     // its key among the client's walks under way
    Ref under_way;  // the client's walks under way; empty before its side tables exist
    bool open;      // begun before close: it may ask the centre
};
Walk begin_walk(PyObject* self);
void end_walk(PyObject* self, const Walk& w);
// At close (the flag set) or exit: waits in the interpreter's own primitive
// until no walk of the client is under way, for `seconds` at most; whether
// none is under way then (those still under way are left).
bool wait_for_walks(PyObject* self, double seconds);
// Whether a walk of the client is under way.
bool walks_under_way(PyObject* self);

}  // namespace lock_state
}  // namespace user
