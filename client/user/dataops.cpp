// The data operations of QorUserClient: writing a node's values, the range
// query, the range deletion and the dimension query over several nodes; and
// the two node requests to the service (node query, node update).
//
// Every operation follows the calling shape of operation.h. The store is
// reached through the client's own methods (update_toZTC, _query_data,
// _delete_file), looked up at each use, and a write asks it the node's
// frequency first (store/methods.h).
#include "user/dataops.h"

#include "store/methods.h"
#include "store/sections.h"
#include "timekeys/clock.h"
#include "timekeys/frequency.h"
#include "timekeys/timekeys.h"
#include "user/names.h"
#include "user/operation.h"

namespace user {

// ===========================================================================
// Tables

namespace {

// The dimension queries under way: (id(client), request id) -> the query's
// own result table, which get_tree_id_data fills. Leaked on purpose; entries
// live only while their query runs.
PyObject* running_tables = nullptr;

// The waits for a service answer under way on a client's worker pool:
// (id(client), request id) -> client. Leaked on purpose, like the table
// above.
PyObject* service_waits = nullptr;
bool exit_hook_set = false;

PyObject* tables() { return interop::made_once(running_tables, interop::dict); }
PyObject* waits() { return interop::made_once(service_waits, interop::dict); }

// ===========================================================================
// Helpers

// The key of a client's request in the tables above: by the client's
// identity, which every client has (a subclass may have no hash).
Ref request_key(PyObject* self, PyObject* request_id) {
    Ref identity = Ref::check(PyLong_FromVoidPtr(self));
    return interop::tuple({identity.get(), request_id});
}

// How a range reads a time text that is no time.
enum class Unreadable {
    open,     // as the open bound: a query reads more, and loses nothing
    refused,  // an empty Ref: a deletion removes nothing it was not meant to
};

// One bound of a range in whole epoch seconds: a missing or empty time text,
// or the open bound itself, is the open bound; an unreadable one as `unreadable`
// says.
Ref read_bound(const Args& a, PyObject* given, Global open_name, Unreadable unreadable) {
    Ref open = global(a, open_name);
    Ref text = open;
    bool missing = given == Py_None || (PyUnicode_Check(given) && PyUnicode_GET_LENGTH(given) == 0) ||
                   interop::equal(given, open.get());
    if (!missing) {
        Ref read = call(global(a, Global::strtime_to_us).get(), {given});
        Ref empty = interop::str("");
        if (!interop::equal(read.get(), empty.get()))
            text = read;
        else if (unreadable == Unreadable::refused)
            return Ref();
    }
    return Ref::check(PyNumber_Long(text.get()));
}

// The range a call asks for, its two bounds in whole epoch seconds; either
// is empty when it was refused.
struct EpochRange {
    Ref start, end;
};

// startTs and endTs: each a text or None.
void check_range_types(PyObject* start, PyObject* end) {
    interop::check_exact(start, &PyUnicode_Type, "startTs", true);
    interop::check_exact(end, &PyUnicode_Type, "endTs", true);
}

EpochRange read_range(const Args& a, PyObject* start, PyObject* end,
                      Unreadable unreadable = Unreadable::open) {
    return {read_bound(a, start, Global::MIN_TIME_STAMP, unreadable),
            read_bound(a, end, Global::MAX_TIME_STAMP, unreadable)};
}

// The code of the first range check that fails, 0 when both pass.
long check_range(const EpochRange& r) {
    if (!r.start || !r.end) return kBadArgument;
    if (interop::compare_int(r.start.get(), 0, Py_LT) || interop::compare_int(r.end.get(), 0, Py_LE))
        return kBadArgument;
    if (interop::compare(r.start.get(), r.end.get(), Py_GT)) return kEndBeforeStart;
    return 0;
}

// "B"."code" of a reply equals `code`.
bool reply_code_is(PyObject* reply, long code) {
    Ref body = interop::getitem(reply, "B");
    Ref c = interop::getitem(body.get(), "code");
    Ref n = interop::int_(code);
    return interop::equal(c.get(), n.get());
}

// At interpreter exit the worker pool is joined, and with it every node
// update that update_data handed to the pool. An answer that will not come
// (the client was closed, the service is gone) would hold the exit for the
// whole deadline: the hook ends such waits with the time-out record now.
// Only the pool's: a wait in a thread of the application's own goes on as
// it would without the client (the exit waits for that thread anyway).
Ref end_service_waits(const Args&) {
    if (!service_waits) return interop::none();
    // a copy: a wait that ends meanwhile leaves the table
    Ref items = Ref::check(PyDict_Items(service_waits));
    Ref past = interop::float_(0.0);
    for (PyObject* item : interop::ListView(items.get())) {
        interop::TupleView entry(item);
        PyObject* self = entry[1];
        PyObject* request_id = interop::TupleView(entry[0])[1];
        Ref deadlines = attr(self, Attr::timeout);
        if (contains(deadlines.get(), request_id)) interop::setitem(deadlines.get(), request_id, past.get());
        engine::notify_waiter(self, request_id);
    }
    return interop::none();
}

// Registers end_service_waits with the interpreter's thread shutdown, which
// runs it before it joins the worker pool (hooks run last registered first,
// and the pool registered its own when it was imported).
void set_exit_hook(const Args& a) {
    if (exit_hook_set) return;
    exit_hook_set = true;
    Ref hook = interop::make_function({"end_service_waits", {}, end_service_waits}, a.globals(), "QorUserClient");
    Ref register_hook = interop::getattr(stdlib("threading"), QOR_STR("_register_atexit"));
    // refused once the shutdown has begun: no hook is needed any more
    interop::unless_raises(PyExc_RuntimeError, [&] { return call(register_hook.get(), {hook.get()}); });
}

// The engine's request body for the operation that QorOper names under
// `method`, with `value`.
Ref request_body(const Args& a, PyObject* request_id, Oper method, PyObject* value) {
    Ref table = global(a, Global::QorOper);
    Ref body = engine::request_body(table.get(), kOperMembers.get(table.get(), method).get(), request_id);
    interop::setitem(body.get(), "value", value);
    return body;
}

// A request to the service that the caller waits for: the body, pushed with
// the private channel as reply channel under its own deadline. A failed push
// ends at once with the push result as code (and "tree_id" when given), its
// deadline removed.
Ref service_request(const Args& a, PyObject* self, PyObject* request_id, Oper method, PyObject* value,
                    PyObject* timeout, PyObject* tree_id) {
    Ref body = request_body(a, request_id, method, value);
    call_method(self, Method::push_timeout, {request_id, timeout});
    Ref channel = attr(self, Attr::private_channel);
    Ref sent = call_method(self, Method::_send_request, {body.get(), channel.get(), request_id});
    if (!interop::equals_int(sent.get(), 0)) {
        discard(attr(self, Attr::timeout).get(), request_id);
        return record(self, sent.get(), request_id, {tree_id});
    }
    if (!on_pool()) return call_method(self, Method::_pick_response, {request_id});
    set_exit_hook(a);
    Ref key = request_key(self, request_id);
    interop::setitem(waits(), key.get(), self);
    Ref answer = interop::on_error([&] { return call_method(self, Method::_pick_response, {request_id}); },
                                   [&] { discard(service_waits, key.get()); });
    discard(service_waits, key.get());
    return answer;
}

Ref node_request(const Args& a, Oper method, PyObject* value, PyObject* tree_id) {
    PyObject* self = a[0];
    Ref request_id = new_request_id(self);
    Ref seconds = interop::int_(engine::kNodeRequestSeconds);
    return service_request(a, self, request_id.get(), method, value, seconds.get(), tree_id);
}

// ===========================================================================
// Writing a node's data

bool known_frequency(PyObject* frequency) {
    for (const char* f : timekeys::frequency::kWords) {
        Ref word = interop::str(f);
        if (interop::equal(frequency, word.get())) return true;
    }
    return false;
}

// Whether the arguments of a write pass: a node name check_tree_id accepts,
// a frequency word, values to write.
bool write_arguments_pass(const Args& a) {
    using P = UpdateDataParams;
    return interop::truthy(call(global(a, Global::check_tree_id).get(), {a[P::tree_id]}).get()) &&
           known_frequency(a[P::frequency]) && interop::DictView(a[P::data]).size() > 0;
}

bool converted(PyObject* data) {
    Ref marker;
    if (!lookup(data, QOR_STR("convert"), marker)) return false;
    Ref yes = interop::str("True");
    return interop::equal(marker.get(), yes.get());
}

// What a write may store: stored time keys that name a real time of the
// node's form within the range that queries can name, MIN_TIME_STAMP to
// MAX_TIME_STAMP as the module holds them now, in local time. A key before
// the first (a year of 1646) would be kept where no query or deletion
// reaches it.
timekeys::KeyLimits write_limits(const Args& a, PyObject* frequency) {
    auto seconds = [&](Global bound) {
        Ref n = Ref::check(PyNumber_Long(global(a, bound).get()));
        return interop::as_long_long(n.get());
    };
    return timekeys::KeyLimits(store::sections::frequency_index(frequency), seconds(Global::MIN_TIME_STAMP),
                               seconds(Global::MAX_TIME_STAMP));
}

// Every stored time key of a SectionedBatch, its marker aside; a section that
// is no dict, or a key that is no text, is refused too.
bool accepts_batch(const timekeys::KeyLimits& limits, PyObject* batch) {
    Py_ssize_t at = 0;
    PyObject *key, *section;
    while (PyDict_Next(batch, &at, &key, &section)) {
        if (PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, "convert") == 0) continue;
        if (!PyDict_Check(section)) return false;
        Py_ssize_t in = 0;
        PyObject *stored, *value;
        while (PyDict_Next(section, &in, &stored, &value))
            if (!PyUnicode_CheckExact(stored) || !PyUnicode_IS_ASCII(stored) ||
                !limits.accept(store::sections::utf8(stored)))
                return false;
    }
    return true;
}

// The batch a write hands to the store: `data` as convert_update_data
// makes it (unless the caller did), without its marker. An empty Ref when
// the conversion gives no batch, or an empty one, or when a key names no
// time the node can keep (KeyLimits; the module's own conversion also tells
// keys whose digit groups do not each stand for their part of the time):
// answered here on both paths, before any centre is asked (update_toZTC
// would answer an empty one as well, but only after the turns, the reads
// and the node update). A refused batch of the caller's keeps its marker.
Ref write_batch(const Args& a, PyObject* data, PyObject* frequency) {
    timekeys::KeyLimits limits = write_limits(a, frequency);
    Ref batch = Ref::borrow(data);
    if (converted(data)) {
        // the marker alone is no batch
        if (interop::len(data) == 1 || !accepts_batch(limits, data)) return Ref();
    } else {
        Ref convert = global(a, Global::convert_update_data);
        if (timekeys::is_convert_update_data(convert.get())) {
            // each key read once, and judged as it is read
            batch = timekeys::convert_for_write(data, frequency, limits);
        } else {
            batch = interop::call_kw(convert.get(), {data}, {{"frequency", frequency}});
            if (PyDict_Check(batch.get()) && !accepts_batch(limits, batch.get())) return Ref();
        }
        if (!PyDict_Check(batch.get()) || !converted(batch.get())) return Ref();
    }
    call_method(batch.get(), QOR_STR("pop"), {QOR_STR("convert")});
    if (interop::len(batch.get()) == 0) return Ref();
    return batch;
}

// The node update of a write, sent one way from the caller's thread: its
// answer is dropped on arrival, and nothing waits for it.
void send_node_update(const Args& a, PyObject* self, PyObject* tree_id) {
    using P = UpdateDataParams;
    Ref node = interop::dict();
    interop::setitem(node.get(), "id", tree_id);
    interop::setitem(node.get(), "frequency", a[P::frequency]);
    interop::setitem(node.get(), "ifdata", Py_True);
    interop::setitem(node.get(), "type", a[P::type]);
    interop::setitem(node.get(), "unit", a[P::unit]);
    Ref request_id = new_request_id(self);
    Ref body = request_body(a, request_id.get(), Oper::METHOD_UPDATE, node.get());
    engine::expect_no_answer(self, request_id.get());
    Ref channel = attr(self, Attr::private_channel);
    Ref sent = interop::on_error(
        [&] { return call_method(self, Method::_send_request, {body.get(), channel.get(), request_id.get()}); },
        [&] { engine::forget_no_answer(request_id.get()); });
    if (!interop::equals_int(sent.get(), 0)) engine::forget_no_answer(request_id.get());
}

Ref update_data_impl(const Args& a) {
    using P = UpdateDataParams;
    PyObject* self = a[P::self];
    PyObject* tree_id = a[P::tree_id];
    PyObject* frequency = a[P::frequency];
    Ref operate = interop::str("update_data");
    Ref request_id = new_request_id(self);
    auto refuse = [&](long code, PyObject* count = nullptr) {
        return record(self, code, request_id.get(), {tree_id, count, operate.get()});
    };
    if (!write_arguments_pass(a)) return refuse(kBadArgument);
    Ref batch = write_batch(a, a[P::data], frequency);
    if (!batch) return refuse(kBadFormat);
    if (!has_store(self)) return refuse(kNoStore);
    node_order::Turns turns = mutation_places(self, tree_id);
    return interop::keeping_lines_aside([&] {
        // a write that follows in this thread reads the node's meta list once,
        // in the first pair's turn
        bool in_turn = interop::truthy(a[P::is_sync]) && !turns.empty();
        if (in_turn) turns[0].wait();
        Ref stored = stored_frequency(self, tree_id, turns.empty() ? nullptr : &turns[0], in_turn);
        if (!stored || (stored.get() != Py_None && !interop::equal(stored.get(), frequency))) {
            node_order::end_all(turns);
            Ref none_written = interop::int_(0);
            return stored ? refuse(kMixedFrequency) : refuse(kWriteFailed, none_written.get());
        }
        send_node_update(a, self, tree_id);
        Ref sections = interop::int_(interop::len(batch.get()));
        Ref args = interop::tuple({batch.get(), request_id.get(), tree_id, frequency});
        Call c{self, a.globals(), request_id.get(), a[P::is_sync], a[P::callback], a[P::timeout], Form::stored};
        return run(c, kMethods[Method::update_toZTC], args.get(), {tree_id, sections.get(), operate.get()}, nullptr,
                   std::move(turns));
    });
}

}  // namespace

// ===========================================================================
// Entry points

Ref qry_tree_id(const Args& a) { return node_request(a, Oper::METHOD_QRY_TREE_ID, a[1], a[1]); }

Ref tree_id_update(const Args& a) {
    // the node record names its node under "id"
    Ref tree_id;
    if (PyDict_Check(a[1])) lookup(a[1], QOR_STR("id"), tree_id);
    return node_request(a, Oper::METHOD_UPDATE, a[1], tree_id.get());
}

Ref update_data(const Args& a) {
    using P = UpdateDataParams;
    interop::check_exact(a[P::tree_id], &PyUnicode_Type, "tree_id");
    interop::check_exact(a[P::data], &PyDict_Type, "data");
    // the engine lock is left to the table work inside: a write's centre
    // operations never hold up the receiver, the sweeper or the waits
    return update_data_impl(a);
}

Ref query_by_ts(const Args& a) {
    using P = QueryByTsParams;
    PyObject* self = a[P::self];
    PyObject* tree_id = a[P::tree_id];
    PyObject* count = a[P::count];
    PyObject* direction = a[P::direction];
    interop::check_exact(tree_id, &PyUnicode_Type, "tree_id");
    check_range_types(a[P::startTs], a[P::endTs]);
    interop::check_exact(count, &PyLong_Type, "count", true);
    interop::check_exact(direction, &PyLong_Type, "direction");
    interop::check_exact(a[P::data_type], &PyLong_Type, "data_type");

    Ref operate = interop::str("query_by_ts");
    Ref request_id = new_request_id(self);
    EpochRange range = read_range(a, a[P::startTs], a[P::endTs]);
    long refused = check_range(range);
    if (!refused && count != Py_None &&
        (interop::compare_int(count, 0, Py_LE) ||
         (!interop::equals_int(direction, 1) && !interop::equals_int(direction, -1))))
        refused = kCountBelowOne;
    Ref out;
    if (refused) {
        out = record(self, refused, request_id.get(), {nullptr, nullptr, operate.get()});
    } else if (closed(self)) {
        // no thread would deliver the record of a closed client: both paths answer now
        out = record(self, kNoStore, request_id.get(), {tree_id, nullptr, operate.get()});
    } else {
        Ref span = interop::tuple({range.start.get(), range.end.get(), count, direction});
        Ref args = interop::tuple({request_id.get(), tree_id, span.get(), a[P::data_type], a[P::is_sync]});
        Call c{self, a.globals(), request_id.get(), a[P::is_sync], a[P::callback], a[P::timeout], Form::direct};
        out = run(c, kMethods[Method::_query_data], args.get(), {tree_id, nullptr, operate.get()});
    }
    interop::check_result(out.get(), &PyDict_Type);
    return out;
}

Ref delete_data(const Args& a) {
    using P = DeleteDataParams;
    PyObject* self = a[P::self];
    PyObject* tree_id = a[P::tree_id];
    interop::check_exact(tree_id, &PyUnicode_Type, "tree_id");
    check_range_types(a[P::startTs], a[P::endTs]);

    Ref operate = interop::str("delete_data");
    Ref request_id = new_request_id(self);
    RecordFields checked{nullptr, nullptr, operate.get()};
    RecordFields accepted{tree_id, nullptr, operate.get()};
    // no thread would deliver the record of a closed client: both paths answer now
    if (closed(self)) return record(self, kNoStore, request_id.get(), accepted);
    // the deletion's places among the node's mutations, taken as it is asked:
    // before its node query, which may take long
    node_order::Turns turns = mutation_places(self, tree_id);
    auto ends = [&](Ref out) {
        node_order::end_all(turns);
        return out;
    };
    auto deletion = [&] {
        Ref node = call_method(self, Method::_qry_tree_id, {tree_id});
        if (!reply_code_is(node.get(), 0)) return ends(node);
        Ref info = interop::getitem(interop::getitem(node.get(), "B").get(), "value");
        if (interop::equal(interop::getitem(info.get(), "ifdelete").get(), Py_True))
            return ends(record(self, kNoNode, request_id.get(), checked));
        if (interop::equal(interop::getitem(info.get(), "ifdata").get(), Py_False))
            return ends(record(self, kNoData, request_id.get(), checked));
        EpochRange range = read_range(a, a[P::startTs], a[P::endTs], Unreadable::refused);
        if (long refused = check_range(range)) return ends(record(self, refused, request_id.get(), checked));

        Call c{self, a.globals(), request_id.get(), a[P::is_sync], a[P::callback], a[P::timeout], Form::direct};
        if (!has_store(self)) {
            Ref none_here = record(self, kNoStore, request_id.get(), accepted);
            return ends(run(c, nullptr, nullptr, accepted, none_here.get()));
        }
        Ref span = interop::tuple({range.start.get(), range.end.get()});
        Ref args = interop::tuple({request_id.get(), tree_id, info.get(), span.get(), a[P::is_sync]});
        // the worker deletes through every pair in the places taken above
        return run(c, kMethods[Method::_delete_file], args.get(), accepted, nullptr, std::move(turns));
    };
    return interop::keeping_lines_aside(
        [&] { return interop::on_error(deletion, [&] { node_order::end_all(turns); }); });
}

// ===========================================================================
// Dimension query

Ref query_dimension_data(const Args& a) {
    using P = QueryDimensionDataParams;
    PyObject* self = a[P::self];
    PyObject* tags = a[P::tag_list];
    interop::check_exact(tags, &PyList_Type, "tag_list");
    check_range_types(a[P::startTs], a[P::endTs]);
    PyObject* is_sync = a[P::is_sync];
    PyObject* timeout = a[P::timeout];

    Ref operate = interop::str("query_dimension_data");
    Ref request_id = new_request_id(self);
    RecordFields checked{nullptr, nullptr, operate.get()};
    if (interop::ListView(tags).size() == 0) return record(self, kNoTags, request_id.get(), checked);
    // the nodes' values are in the store, which a closed client no longer reaches
    if (closed(self)) return record(self, kNoStore, request_id.get(), checked);
    Ref answer = service_request(a, self, request_id.get(), Oper::METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID, tags,
                                 timeout, nullptr);
    if (!reply_code_is(answer.get(), 0)) return answer;
    Ref nodes = Ref::check(PySequence_List(interop::getitem(interop::getitem(answer.get(), "B").get(), "value").get()));
    interop::ListView listed(nodes.get());
    Py_ssize_t n = listed.size();
    if (n == 0) return record(self, kNoData, request_id.get(), checked);

    // this query's own table, found by get_tree_id_data under its request id
    Ref key = request_key(self, request_id.get());
    interop::setitem(tables(), key.get(), interop::dict().get());
    interop::on_error(
        [&] {
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref left = interop::int_(n - 1 - i);
                call_method(self, Method::get_tree_id_data,
                            {listed[i], a[P::startTs], a[P::endTs], request_id.get(), left.get()});
            }
        },
        [&] { discard(tables(), key.get()); });
    discard(tables(), key.get());

    // the record is stored: only now is the request registered for delivery
    Call c{self, a.globals(), request_id.get(), is_sync, a[P::callback], timeout, Form::stored};
    return run(c, nullptr, nullptr, {});
}

Ref get_tree_id_data(const Args& a) {
    using P = GetTreeIdDataParams;
    PyObject* self = a[P::self];
    PyObject* tree_id = a[P::tree_id];
    PyObject* request_id = a[P::request_id];
    Ref answer = call_method(self, Method::query_by_ts, {tree_id, a[P::startTs], a[P::endTs]});
    Ref key = request_key(self, request_id);
    Ref table;
    // called on its own, the step fills the client's table
    if (!lookup(tables(), key.get(), table)) table = attr(self, Attr::dimension_data_dict);
    if (reply_code_is(answer.get(), kDone)) {
        Ref body = interop::getitem(answer.get(), "B");
        Ref entry = interop::dict();
        interop::setitem(entry.get(), "count", interop::getitem(body.get(), "count").get());
        interop::setitem(entry.get(), "value", interop::getitem(body.get(), "result").get());
        interop::setitem(table.get(), tree_id, entry.get());
    }
    if (!interop::equals_int(a[P::num], 0)) return interop::none();
    // the record keeps the table as it stands now (an application may have
    // put a mapping of its own in the client's place)
    Ref copy = PyDict_Check(table.get()) ? Ref::check(PyDict_Copy(table.get())) : call_method(table.get(), QOR_STR("copy"));
    Ref operate = interop::str("query_dimension_data");
    Ref done = record(self, kDone, request_id, {nullptr, nullptr, operate.get(), copy.get()});
    // the client's table shows the last finished query
    set_attr(self, Attr::dimension_data_dict, table.get());
    store_record(self, request_id, done.get());
    return interop::none();
}

// ===========================================================================
// Help texts

const char kDocUpdateData[] =
    "批量插入数据\n\n"
    ":param tree_id: 节点, 如 \"tree_id_12\"\n"
    ":param data: {时间键: 值, ...}, 或 convert_update_data 已转换的数据 (带 \"convert\": \"True\")\n"
    ":param is_sync: True 同步写入并返回结果; False 在后台写入, 结果交给 callback\n"
    ":param frequency: \"high\", \"low\", \"day\", \"month\", \"season\" 或 \"year\"\n"
    ":param type: 数据类型, 随节点信息发送\n"
    ":param unit: 单位, 随节点信息发送\n"
    ":param callback: 异步时接收结果的函数\n"
    ":param timeout: 秒\n\n"
    "时间键: 本地时间的日历文本, 日期分隔符 \"-\" 或 \"/\", 或连写 (\"20220301\"), 按 frequency 的格式:\n"
    "  \"high\": \"%Y-%m-%d %H:%M:%S\" 加 1 到 6 位小数\n"
    "  \"low\": \"%Y-%m-%d %H:%M:%S\" (小数舍去)\n"
    "  \"day\": \"%Y-%m-%d\" (时分秒舍去)\n"
    "  \"month\": \"%Y-%m\" (记在该月 1 日)\n"
    "  \"season\": 年与季度 \"2022-01\" 到 \"2022-04\" (记在该季首日), 或 \"%Y-%m-%d\"\n"
    "  \"year\": 含年份的文本 (记在 1 月 1 日)\n"
    "秒级时间戳数字不能作时间键. 任一时间键不是该格式的真实时间 (如 \"2022-02-30\", \"25:00:00\"),\n"
    "数字组不独立 (如 \"day\" 下的 \"2022-12\"), 或在 MIN_TIME_STAMP 到 MAX_TIME_STAMP 之外,\n"
    "整批拒绝 (-90), 不写入任何值.\n\n"
    "返回: {\"A\": {...}, \"B\": {\"code\": 1, \"msg\": \"操作成功\", \"request_id\": ..., \"tree_id\": ...,\n"
    "\"count\": 写入条数, \"operate\": \"update_data\"}}";

const char kDocQueryByTs[] =
    "根据起点时间和终点时间查询数据\n\n"
    ":param tree_id: 节点\n"
    ":param startTs: 起点时间, None 表示不限\n"
    ":param endTs: 终点时间, None 表示不限\n"
    ":param count: 返回条数, None 表示全部\n"
    ":param direction: 1 取最前 count 条, -1 取最后 count 条\n"
    ":param data_type: 1 键为时间文本, 其他值为毫秒时间戳\n"
    ":param is_sync: True 同步返回结果; False 结果交给 callback\n"
    ":param callback: 异步时接收结果的函数\n"
    ":param timeout: 秒\n\n"
    "时间文本: 秒级时间戳数字, 或 \"%Y-%m\", \"%Y-%m-%d\", \"%Y-%m-%d %H:%M:%S\" (可带 1 到 6 位小数),\n"
    "日期分隔符 \"-\" 或 \"/\".\n\n"
    "返回: {\"A\": {...}, \"B\": {\"code\": 1, \"msg\": \"操作成功\", \"request_id\": ..., \"tree_id\": ...,\n"
    "\"count\": 条数, \"operate\": \"query_by_ts\", \"result\": {时间: 值, ...}}}";

const char kDocDeleteData[] =
    "根据指定的时间区间删除数据\n"
    "注意,若指定时间段没有数据,会返回操作成功,影响条数为0\n\n"
    ":param tree_id: 节点\n"
    ":param startTs: 起点时间, None 表示不限\n"
    ":param endTs: 终点时间, None 表示不限\n"
    ":param is_sync: True 同步返回结果; False 结果交给 callback\n"
    ":param callback: 异步时接收结果的函数\n"
    ":param timeout: 秒\n\n"
    "时间文本: 秒级时间戳数字, 或 \"%Y-%m\", \"%Y-%m-%d\", \"%Y-%m-%d %H:%M:%S\" (可带 1 到 6 位小数),\n"
    "日期分隔符 \"-\" 或 \"/\".\n\n"
    "返回: {\"A\": {...}, \"B\": {\"code\": 1, \"msg\": \"操作成功\", \"request_id\": ..., \"count\": 删除条数,\n"
    "\"operate\": \"delete_data\"}}";

const char kDocQueryDimensionData[] =
    "根据tag查询数据,支持提供起止时间，格式同上\n\n"
    ":param tag_list: 标签列表\n"
    ":param startTs: 起点时间, None 表示不限\n"
    ":param endTs: 终点时间, None 表示不限\n"
    ":param is_sync: True 同步返回结果; False 结果交给 callback\n"
    ":param callback: 异步时接收结果的函数\n"
    ":param timeout: 秒\n\n"
    "返回:\n"
    "{\"A\": {...},\n"
    " \"B\": {\"code\": 1, \"msg\": \"操作成功\", \"request_id\": ..., \"operate\": \"query_dimension_data\",\n"
    "       \"result\": {tree_id: {\"count\": 条数, \"value\": {时间: 值, ...}}, ...}}}";

}  // namespace user
