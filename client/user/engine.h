// The request engine of QorUserClient: registrations, the receiver, the
// dispatcher of locally produced results, the time-out sweeper, callbacks on
// threads of their own and the synchronous wait. The bodies of the class's
// engine methods; the class itself is assembled in client.cpp.
#pragma once

#include "interop/interop.h"

namespace user {

interop::Ref push_callback(const interop::Args& a);
interop::Ref push_timeout(const interop::Args& a);
interop::Ref push_request_id_trash(const interop::Args& a);
interop::Ref pick_response(const interop::Args& a);
interop::Ref start_async_thread(const interop::Args& a);

// Gives a client its table of synchronous waits; until then its waits only
// poll. Called last by the constructor.
void register_waiters(PyObject* self);

// Wakes a synchronous wait for `request_id` at once, when one is under way
// (it looks at the reply table at least every 0.05 s anyway). Producers that
// store a result in the reply table may call it after the store.
void notify_waiter(PyObject* self, PyObject* request_id);

}  // namespace user
