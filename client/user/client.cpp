// QorUserClient: its state, the records the client builds, sending and
// construction; and the assembly of the class from the request engine both
// clients share, the store and the data operations.
//
// Every attribute lives in the instance __dict__ and is read afresh at each
// use; the module's tables (QorOper, g_result_msg) are read at each call.
#include "user/client.h"

#include <string>

#include "engine/engine.h"
#include "store/methods.h"
#include "store/node_order.h"
#include "user/dataops.h"
#include "user/locks.h"
#include "user/module_tables.h"
#include "user/names.h"

namespace user {

// ===========================================================================
// Helpers

namespace {

const engine::Profile kEngineProfile{"QorUserClient", engine::Global::QorOper, true, false};
using engine::kDocClose;
using engine::kDocInternal;
using engine::kDocIsZtcConnected;
using engine::kDefaultTimeout;

// upper bound of the worker pool
constexpr long kMaxWorkers = 1024;
const char kUnknownCode[] = "未知错误";

// A copy of the template's header: a caller that edits a record it got
// cannot change the channel of later requests.
Ref header_copy(PyObject* self) {
    Ref mb = attr(self, Attr::mb);
    Ref header = interop::getitem(mb.get(), "A");
    if (PyDict_CheckExact(header.get())) return Ref::check(PyDict_Copy(header.get()));
    return call(interop::getattr(stdlib("copy"), QOR_STR("deepcopy")).get(), {header.get()});
}

// ===========================================================================
// Records and requests

Ref gen_operate_result(const Args& a) {
    PyObject* self = a[0];
    PyObject* code = a[1];
    Ref messages = global(a, Global::g_result_msg);
    Ref unknown = interop::str(kUnknownCode);
    // a code that cannot be a key (unhashable) is one the table does not hold
    Ref msg = interop::unless_raises(PyExc_TypeError,
                                     [&] { return call_method(messages.get(), QOR_STR("get"), {code, unknown.get()}); });
    if (!msg) msg = unknown;
    Ref body = interop::dict();
    interop::setitem(body.get(), "code", code);
    interop::setitem(body.get(), "msg", msg.get());
    interop::setitem(body.get(), "request_id", a[2]);
    // members in record order, which is not the parameter order
    if (a[4] != Py_None) interop::setitem(body.get(), "tree_id", a[4]);
    if (a[3] != Py_None) interop::setitem(body.get(), "count", a[3]);
    if (a[6] != Py_None) interop::setitem(body.get(), "operate", a[6]);
    if (a[5] != Py_None) interop::setitem(body.get(), "result", a[5]);
    Ref record = interop::dict();
    interop::setitem(record.get(), "A", header_copy(self).get());
    interop::setitem(record.get(), "B", body.get());
    return record;
}

Ref send_request(const Args& a) { return engine::send_message(kEngineProfile, a, a[1], Py_None, a[2]); }

// ===========================================================================
// Construction and close

// The engine's close, then the node locks the client still holds are given
// back through the store's pair, then the pair is closed with its two
// heartbeat threads (the lists keep their entries). A step that fails does
// not keep the later ones from running; its error is what the caller sees.
void close_all(PyObject* self) {
    if (engine::made_elsewhere(self)) {
        // a forked child: what the client holds is the parent's
        set_attr(self, Attr::async_thread_exit, Py_True);
        return;
    }
    auto store = [&] {
        interop::on_error([&] { give_back_node_locks(self); }, [&] { release_pairs(self); });
        release_pairs(self);
    };
    interop::on_error([&] { engine::close_client(kEngineProfile, self); }, store);
    store();
}

// Steps after the main connection is open: the store's connection pair,
// the engine, the worker pool.
void finish_construction(PyObject* self) {
    Ref paired = call_method(self, Method::get_file_con);
    if (!interop::truthy(paired.get())) {
        Ref code = interop::int_(kNoStore);
        Ref empty = interop::str("");
        interop::print_line(call_method(self, Method::gen_operate_result, {code.get(), empty.get()}).get());
    }
    set_attr(self, Attr::async_thread_exit, Py_False);
    set_attr(self, Attr::async_thread, Py_None);
    set_attr(self, Attr::res_queue, call(interop::getattr(stdlib("queue"), QOR_STR("Queue")).get()).get());
    // events of the waits under way, set when their answer is stored; the
    // node locks taken. Before the threads: the dispatcher's first round
    // puts its event there, for queue_local_result to wake it
    engine::register_side_tables(self);
    call_method(self, Method::start_async_thread);
    Ref pool_type = interop::getattr(stdlib("concurrent.futures"), QOR_STR("ThreadPoolExecutor"));
    Ref workers = interop::int_(kMaxWorkers);
    set_attr(self, Attr::threadpool, interop::call_kw(pool_type.get(), {}, {{"max_workers", workers.get()}}).get());
}

// A forked child starts with no mutation of a node queued, no one-way
// request and no lock walk under way: what the parent's threads held there
// never ends in the child, and would hold its own writes to those nodes (or
// its close) for good. Nor does it hold the parent's node locks, which its
// close must not give back, nor its notes of lost appends: lists the parent
// left out of step are another process's to mend.
Ref after_fork_in_child(const Args&) {
    store::node_order::forget_turns();
    forget_lost_answers();
    engine::forget_every_no_answer();
    engine::forget_every_node_lock();
    forget_lock_doubts();
    return interop::none();
}

bool fork_hook_set = false;

// Registers after_fork_in_child once per process, where the interpreter
// forks at all (a child inherits it).
void set_fork_hook(const Args& a) {
    if (fork_hook_set) return;
    fork_hook_set = true;
    try {
        Ref register_hook = interop::unless_raises(
            PyExc_AttributeError, [&] { return interop::getattr(stdlib("os"), QOR_STR("register_at_fork")); });
        if (!register_hook) return;
        Ref hook = interop::make_function({"after_fork_in_child", {}, after_fork_in_child}, a.globals(),
                                          "QorUserClient");
        interop::call_kw(register_hook.get(), {}, {{"after_in_child", hook.get()}});
    } catch (interop::Error&) {
        fork_hook_set = false;  // the next client tries again
        throw;
    }
}

Ref init(const Args& a) {
    PyObject* self = a[0];
    PyObject* ztc = a[1];
    interop::check_exact(ztc, &PyDict_Type, "ztc");
    set_fork_hook(a);
    set_attr(self, Attr::ztc, ztc);
    set_attr(self, Attr::server_channel, a[2]);
    Ref channel = engine::new_request_id(self);
    set_attr(self, Attr::private_channel, channel.get());
    engine::create_tables(self);
    set_attr(self, Attr::file_put_con_list, interop::list().get());
    set_attr(self, Attr::file_get_con_list, interop::list().get());
    set_attr(self, Attr::file_list_lock, engine::new_rlock().get());
    set_attr(self, Attr::dimension_data_dict, interop::dict().get());
    set_attr(self, Attr::mb, engine::message_template(channel.get()).get());
    set_attr(self, Attr::lock, engine::new_rlock().get());
    Ref txcon = global(a, Global::TxCon);
    set_attr(self, Attr::tx_con, call(txcon.get(), {ztc, channel.get()}).get());
    // the caller never gets the object: nothing else could close what it opened
    interop::on_error(
        [&] {
            finish_construction(self);
            give_back_at_exit_too(self, a.globals());
        },
        [&] { close_all(self); });
    return interop::none();
}

const char kDocWrite[] = "写入数据相关函数， 调用者无需关注本函数";

Ref close(const Args& a) {
    close_all(a[0]);
    return interop::none();
}

}  // namespace

// ===========================================================================
// Registration

namespace {

// A parameter's default, made when the class is made.
struct Default {
    enum Kind { none, yes, number, text, channel } kind;
    long long n = 0;
    const char* s = nullptr;
};
const Default kNone{Default::none}, kTrue{Default::yes}, kTimeout{Default::number, kDefaultTimeout};
// the server channel that QorOper names when the class is made
const Default kChannel{Default::channel};
Default number(long long n) { return {Default::number, n}; }
Default text(const char* s) { return {Default::text, 0, s}; }

// One method of the class: its name, parameters, body, help text and the
// defaults of its last parameters.
struct Registration {
    const char* name;
    std::vector<const char*> params;
    interop::Impl impl;
    const char* doc;
    std::vector<Default> defaults;
};

// The class's methods, in class order.
const Registration kRegistrations[] = {
    {"__init__", {"self", "ztc", "server_channel"}, init, nullptr, {kChannel}},
    {"update_data", UpdateDataParams::names(), update_data, kDocUpdateData,
     {kTrue, text("day"), text(""), text(""), kNone, kTimeout}},
    {"query_by_ts", QueryByTsParams::names(), query_by_ts, kDocQueryByTs,
     {kNone, kNone, kNone, number(1), number(1), kTrue, kNone, kTimeout}},
    {"delete_data", DeleteDataParams::names(), delete_data, kDocDeleteData, {kNone, kNone, kTrue, kNone, kTimeout}},
    {"query_dimension_data", QueryDimensionDataParams::names(), query_dimension_data, kDocQueryDimensionData,
     {kNone, kNone, kTrue, kNone, kTimeout}},
    {"get_tree_id_lock", TreeIdLockParams::names(), get_tree_id_lock, kDocGetTreeIdLock, {kTrue, kNone, kTimeout}},
    {"release_tree_id_lock", TreeIdLockParams::names(), release_tree_id_lock, kDocReleaseTreeIdLock,
     {kTrue, kNone, kTimeout}},
    {"get_file_con", {"self"}, get_file_con, nullptr, {}},
    {"pick_qor_file_ztc", {"self", "file_con_list", "index", "null_file"}, pick_qor_file_ztc, nullptr, {kNone, kNone}},
    {"gen_operate_result", {"self", "code", "request_id", "count", "tree_id", "data_dict", "operate"},
     gen_operate_result, nullptr, {kNone, kNone, kNone, kNone}},
    {"get_lock", LockWorkerParams::names(), get_lock, nullptr, {}},
    {"release_lock", LockWorkerParams::names(), release_lock, nullptr, {}},
    {"write_data_to_file", WriteDataToFileParams::names(), write_data_to_file, kDocWrite, {}},
    {"update_toZTC", UpdateToZtcParams::names(), update_toZTC, kDocWrite, {}},
    {"_query_data", QueryDataParams::names(), query_data, kDocInternal, {kTrue}},
    {"_sync_data", {"self", "file_ztc", "to_sync_list", "meta_str", "tree_id"}, sync_data, nullptr, {}},
    {"_delete_file", DeleteFileParams::names(), delete_file, nullptr, {}},
    {"close", {"self"}, close, kDocClose, {}},
    {"push_callback", {"self", "request_id", "callback"}, engine::push_callback, kDocInternal, {}},
    {"push_timeout", {"self", "request_id", "timeout"}, engine::push_timeout, kDocInternal, {}},
    {"push_request_id_trash", {"self", "request_id"}, engine::push_request_id_trash, kDocInternal, {}},
    {"random_string_generator", {"self", "str_size"}, engine::random_string_generator, nullptr, {}},
    {"is_ztc_connected", {"self"}, engine::is_ztc_connected<kEngineProfile>, kDocIsZtcConnected, {}},
    {"_qry_tree_id", {"self", "tree_id"}, qry_tree_id, nullptr, {}},
    {"tree_id_update", {"self", "tree_info"}, tree_id_update, nullptr, {}},
    {"get_tree_id_data", GetTreeIdDataParams::names(), get_tree_id_data, nullptr, {}},
    {"_pick_response", {"self", "request_id"}, engine::pick_response, kDocInternal, {}},
    {"_send_request", {"self", "request", "res_channel", "request_id"}, send_request, kDocInternal, {kNone, kNone}},
    {"start_async_thread", {"self"}, engine::start_async_thread<kEngineProfile>, kDocInternal, {}},
};

Ref make_default(const Default& d, PyObject* channel) {
    switch (d.kind) {
        case Default::none: return interop::none();
        case Default::yes: return interop::bool_(true);
        case Default::number: return interop::int_(d.n);
        case Default::text: return interop::str(d.s);
        case Default::channel: return Ref::borrow(channel);
    }
    interop::raise(PyExc_SystemError, "unknown kind of default");
}

}  // namespace

Ref make_user_client_class(PyObject* globals) {
    const char* cls = "QorUserClient";
    PyObject* oper = interop::DictView(globals).get(kGlobals[Global::QorOper]);
    if (!oper) interop::raise(PyExc_SystemError, "QorOper must be defined before QorUserClient");
    Ref channel = kOperMembers.get(oper, Oper::CHNANNEL_NAME);
    std::vector<interop::Member> members;
    for (const Registration& r : kRegistrations) {
        std::vector<Ref> defaults;
        for (const Default& d : r.defaults) defaults.push_back(make_default(d, channel.get()));
        members.push_back(interop::method(cls, globals, {{r.name, r.params, r.impl, r.doc}, std::move(defaults)}));
    }
    Ref made = interop::make_class(cls, globals, nullptr, std::move(members));
    interop::check_methods(made.get(), engine::refuse_if_made_elsewhere, {"__init__", "close"});
    kMethods.require(made.get());
    engine::kMethods.require(made.get());
    return made;
}

}  // namespace user
