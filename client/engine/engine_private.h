// What the engine's own files share and its clients never see: the poll
// interval, the log locations, and the few steps one part of the engine
// takes on behalf of another (engine.cpp, threads.cpp, waits.cpp).
#pragma once

#include "engine/engine.h"
#include "interop/values.h"

namespace engine {

// the interop names every part of the engine uses
using interop::Args;
using interop::Ref;
using interop::call;
using interop::call_method;
using interop::log_and_clear;
using interop::log_and_go_on;
using interop::stdlib;

// the longest sleep between two looks of a wait or a retry of the receiver
constexpr double kPollSeconds = 0.05;

// The locations the engine's logged failures name.
inline constexpr char kWhereReceive[] = "异常!接收回包失败";
inline constexpr char kWhereAnswer[] = "异常!回包无法处理,已丢弃";
inline constexpr char kWhereDispatch[] = "异常!本地结果分发失败";
inline constexpr char kWhereSweep[] = "异常!超时检查失败";
inline constexpr char kWhereWakeReceiver[] = "异常!关闭时唤醒接收线程失败";
inline constexpr char kWhereWakeDispatcher[] = "异常!关闭时唤醒分发线程失败";
inline constexpr char kWhereWakeWaits[] = "异常!关闭时唤醒等待失败";
inline constexpr char kWhereCloseConnection[] = "异常!关闭连接失败";

// ---------------------------------------------------------------------------
// Waits (waits.cpp)

// The client's table of waits; an empty Ref when it has none (still
// constructing).
interop::Ref waiter_table(PyObject* self);
// The key under which the dispatcher's event stands in its client's table
// of waits, beside the request ids; borrowed.
PyObject* dispatcher_slot();
// Wakes every wait of the client: a progress text names no request, and a
// closed client answers none.
void notify_all(PyObject* self);
// Takes the result of `request_id` or gives the request up, all of it under
// the engine lock:
// a stored result (a value that is not None) is taken with its deadline;
// else, once the client is closed or the deadline has passed, the request is
// given up with the time-out record. Empty while it is still under way.
// Under the lock, a worker that finds its request abandoned knows that
// nobody took its result, and nobody will.
interop::Ref result_or_time_out(PyObject* self, PyObject* request_id);

// ---------------------------------------------------------------------------
// One-way requests (engine.cpp)

// Whether `request_id` is one of a one-way request: then its answer is
// dropped, as the answer of a request nobody looks at.
bool drop_one_way(PyObject* request_id);
// Abandons the one-way requests of every client of the process that were
// registered more than a node request's deadline before `now`: their answers,
// should they still come, are dropped as late answers are. Each sweep does it.
void abandon_unanswered(double now);
// Abandons every one-way request of the client at once: at close, after
// which no sweeper of its runs.
void abandon_one_way_of(PyObject* self);

// id(o), the key under which the engine keeps what is beside a client.
interop::Ref identity(PyObject* o);

// ---------------------------------------------------------------------------
// Sweeper (threads.cpp)

// The last sweep, made by close once the client is closed: every callback
// still registered is called once.
void end_registered(PyObject* self);

}  // namespace engine
