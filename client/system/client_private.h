// What the system client's own files share (client.cpp, tree.cpp): its
// engine profile, the module names and the methods it calls by name, and the
// tag-tree operations' methods for the class.
#pragma once

#include <vector>

#include "engine/engine.h"
#include "interop/interop.h"

namespace system_client {

// The engine's profile of QorSystemClient.
extern const engine::Profile kEngineProfile;

// The module names the client reads at each call, besides the engine's.
#define QOR_SYSTEM_GLOBALS(X) X(TxCon) X(strtime_to_us) X(convert_ts) X(tqdm)
enum class Global { QOR_SYSTEM_GLOBALS(QOR_NAME_ENUM) };
extern const interop::Names<Global> kGlobals;
inline interop::Ref global(const interop::Args& a, Global g) { return a.global(kGlobals[g]); }

// QorSystemClient's methods that the client calls by name, looked up on the
// instance at each call (an application may replace them).
#define QOR_SYSTEM_CLIENT_METHODS(X)                                                                   \
    X(gen_operate_result) X(push_callback) X(push_timeout) X(start_async_thread) X(_send_request)     \
        X(_pick_response) X(_progress_response)
enum class Method { QOR_SYSTEM_CLIENT_METHODS(QOR_NAME_ENUM) };
extern const interop::Names<Method> kMethods;

// self.<method>(*args)
inline interop::Ref call_method(PyObject* self, Method m, std::initializer_list<PyObject*> args = {}) {
    return kMethods.call(self, m, args);
}

// The calling module's QorSystemOper, read afresh.
inline interop::Ref oper_class(const interop::Args& a) {
    return a.global(engine::kGlobals[engine::Global::QorSystemOper]);
}

// The tag-tree operations as methods of the class `cls`, in class order
// (tag_create, tag_delete_all, ..., qry_dimension_available_data_tree_id_info).
std::vector<interop::Member> tree_operation_members(const char* cls, PyObject* globals);

}  // namespace system_client
