// The names the user client looks up at run time, each in one table: its
// instance attributes, the methods it calls by name, the module globals it
// reads and the members of QorOper; and the interop and engine helpers its
// sources share. All of it needs the GIL.
#pragma once

#include "engine/engine.h"
#include "interop/interop.h"
#include "interop/values.h"

namespace user {

using interop::Args;
using interop::Ref;
using interop::call;
using interop::call_method;
using interop::stdlib;

// QorUserClient's instance attributes, in the order the constructor sets them.
#define QOR_USER_CLIENT_ATTRS(X)                                                                                \
    X(ztc) X(server_channel) X(private_channel) X(response) X(callback) X(timeout) X(request_id_trash)         \
        X(file_put_con_list) X(file_get_con_list) X(file_list_lock) X(dimension_data_dict) X(mb) X(lock) X(tx_con) \
            X(async_thread_exit) X(async_thread) X(res_queue) X(threadpool)
enum class Attr { QOR_USER_CLIENT_ATTRS(QOR_NAME_ENUM) };
extern const interop::Names<Attr> kAttrs;

// An attribute of the client, read afresh at each use; and its replacement.
inline interop::Ref attr(PyObject* self, Attr a) { return kAttrs.get(self, a); }
inline void set_attr(PyObject* self, Attr a, PyObject* v) { kAttrs.set(self, a, v); }

// QorUserClient's methods that the client calls by name, looked up on the
// instance at each call (an application may replace them).
#define QOR_USER_CLIENT_METHODS(X)                                                                      \
    X(gen_operate_result) X(push_callback) X(push_timeout) X(start_async_thread) X(_send_request)      \
        X(_pick_response) X(get_file_con) X(pick_qor_file_ztc) X(update_toZTC) X(_query_data) X(_delete_file)          \
            X(_qry_tree_id) X(get_tree_id_data) X(query_by_ts)
enum class Method { QOR_USER_CLIENT_METHODS(QOR_NAME_ENUM) };
extern const interop::Names<Method> kMethods;

// self.<method>(*args)
inline interop::Ref call_method(PyObject* self, Method m, std::initializer_list<PyObject*> args = {}) {
    return kMethods.call(self, m, args);
}

// The module's names that the client reads at each call, in binding order,
// and the members of QorOper it reads.
#define QOR_USER_GLOBALS(X)                                                                               \
    X(TxCon_test) X(TxCon) X(strtime_to_us) X(convert_update_data) X(convert_data_to_time)                  \
        X(convert_data_to_timestamp) X(g_result_msg) X(check_tree_id) X(QorOper) X(MIN_TIME_STAMP) X(MAX_TIME_STAMP)
enum class Global { QOR_USER_GLOBALS(QOR_NAME_ENUM) };
extern const interop::Names<Global> kGlobals;
#define QOR_USER_OPER_MEMBERS(X)                                                                          \
    X(CHNANNEL_NAME) X(REQEUST_ID) X(REQEUST_OP) X(METHOD_CHECK_CONNECTED) X(METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID) \
        X(METHOD_QRY_TREE_ID) X(METHOD_UPDATE)
enum class Oper { QOR_USER_OPER_MEMBERS(QOR_NAME_ENUM) };
extern const interop::Names<Oper> kOperMembers;

// A name of the calling function's module (NameError when missing).
inline interop::Ref global(const interop::Args& a, Global g) { return a.global(kGlobals[g]); }
// A member of the module's QorOper, both read afresh.
inline interop::Ref oper(const interop::Args& a, Oper m) { return kOperMembers.get(global(a, Global::QorOper).get(), m); }

// Single operations on the engine's tables, shared with the system client.
using engine::contains;
using engine::discard;
using engine::lookup;

using interop::log_and_clear;

}  // namespace user
