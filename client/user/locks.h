// The node locks of QorUserClient (locks.cpp): the bodies of the class's
// lock methods and their help texts. The class is assembled in client.cpp.
#pragma once

#include "interop/interop.h"

namespace user {

// The parameters of the node lock operations (get_tree_id_lock,
// release_tree_id_lock) and of their workers (get_lock, release_lock).
#define QOR_TREE_ID_LOCK_PARAMS(X) X(self) X(tree_id) X(is_sync) X(callback) X(timeout)
#define QOR_LOCK_WORKER_PARAMS(X) X(self) X(tree_id) X(request_id)
QOR_PARAMS(TreeIdLockParams, QOR_TREE_ID_LOCK_PARAMS);
QOR_PARAMS(LockWorkerParams, QOR_LOCK_WORKER_PARAMS);

interop::Ref get_tree_id_lock(const interop::Args& a);
interop::Ref release_tree_id_lock(const interop::Args& a);
interop::Ref get_lock(const interop::Args& a);
interop::Ref release_lock(const interop::Args& a);

// At close, after the engine's: gives back the node locks the client holds
// as far as it knows (the centre granted it the take, and no release of it
// has been asked since), on those write connections only, each logged at
// critical level, as is each release the centre does not grant; the walks
// under way are waited for first (for a bounded time). Needs the pair still
// open.
void give_back_node_locks(PyObject* self);

// At interpreter exit, the client, unless closed by then, gives back the
// node locks it knows it holds, as close does (within a bounded time), and
// logs what it gave back and what it could not. Called once the client is
// made; `globals` is the module's namespace.
void give_back_at_exit_too(PyObject* self, PyObject* globals);

// Forgets the doubts counted: in a forked child, whose clients hold none of
// the parent's locks (the lines of the lock calls are node_order's queues).
void forget_lock_doubts();

// Whether the client holds node `tree_id`'s lock on write connection `con`
// as far as it knows: the centre granted it the take there, and no release
// of it has been asked there since. `tree_id` is the node's text. Asked only
// by a write that finds the node's lists out of step, never on a write's
// common path.
bool holds_node_lock(PyObject* self, PyObject* tree_id, PyObject* con);

extern const char kDocGetTreeIdLock[];
extern const char kDocReleaseTreeIdLock[];

}  // namespace user
