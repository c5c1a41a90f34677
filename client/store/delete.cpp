// The store's range deletion: delete_file removes the members of a node's
// sections whose keys lie in a time range, through every pair (or the first
// alone for a synchronous caller), each in its turn among the node's
// mutations. Every chosen section is read and cut before the first rewrite.
// Sections are rewritten in place, emptied ones too: no list is deleted
// (nor by any other operation of the client), so both lists keep their
// entries, and what lost appends left noted of them (lists.h) stays true.
#include "store/lists.h"
#include "user/module_tables.h"
#include "user/operation.h"

namespace user {

using node_order::Turns;
using sections::Bound;
using sections::Scanned;

namespace {

const char kWhereDelete[] = "异常!数据删除失败";

// A section in our writer's form with plain decimal keys and bounds, cut
// natively: its kept members in runs. `removed` counts the members cut.
Ref cut_native(PyObject* stored, const Scanned& sc, const Bound& lo, const Bound& hi, long long& removed) {
    std::string out;
    long long cut = 0;
    interop::run_native(PyUnicode_GET_LENGTH(stored), [&] {
        store::SectionWriter w(static_cast<size_t>(PyUnicode_GET_LENGTH(stored)));
        store::DecimalRange range(lo.digits(), hi.digits());
        size_t run = 0;
        for (size_t i = 0; i < sc.members.size(); ++i) {
            if (range.contains(sc.members[i].key)) {
                // the kept members before it go in one piece
                w.add_run(sc.members, run, i);
                run = i + 1;
                ++cut;
            }
        }
        w.add_run(sc.members, run, sc.members.size());
        if (cut) out = w.finish();
    });
    removed += cut;
    return cut ? interop::ascii(out) : Ref();
}

// Any other section, cut through the json module: the keys as the text's
// own dictionary gives them (a text that is no object fails here, before
// anything is rewritten).
Ref cut_loaded(PyObject* stored, const Bound& lo, const Bound& hi, long long& removed, PyObject* tree_id) {
    Ref d = load_section(stored, tree_id);
    // a copy of the keys: the members in range leave the dict meanwhile
    Ref keys = Ref::check(PySequence_List(call_method(d.get(), QOR_STR("keys")).get()));
    long long cut = 0;
    for (PyObject* key : interop::ListView(keys.get())) {
        if (sections::key_in_range(key, lo, hi)) {
            interop::call_method(d.get(), QOR_STR("pop"), {key});
            ++cut;
        }
    }
    removed += cut;
    return cut ? sections::json_dumps(d.get()) : Ref();
}

// The text of a section of node `tree_id` with the members in range
// removed, and how many were removed; no text when nothing was.
Ref cut_section(PyObject* stored, const Bound& lo, const Bound& hi, long long& removed, PyObject* tree_id) {
    Scanned sc;
    sections::scan(stored, sc);
    if (sc.form == store::Form::kOurs && sc.facts.plain && lo.plain() && hi.plain())
        return cut_native(stored, sc, lo, hi, removed);
    return cut_loaded(stored, lo, hi, removed, tree_id);
}

// Deletes the range through one write connection; the pair's record. A
// failed read or rewrite ends it with kWriteFailed and the values removed by
// the rewrites before (logged); unreadable stored texts raise.
Ref delete_through(PyObject* self, PyObject* request_id, PyObject* tree_id, PyObject* con, PyObject* start,
                   PyObject* end) {
    Lists lists(tree_id);
    auto failed = [&](long long removed) {
        Ref count = interop::int_(removed);
        return op_record(self, kWriteFailed, request_id, count.get(), tree_id, nullptr, kOpDelete);
    };
    Ref meta_text = read_meta(kWhereDelete, con, lists);
    if (!meta_text) return failed(0);
    if (meta_text.get() == Py_None)
        return op_record(self, kNoMetadata, request_id, nullptr, tree_id, nullptr, kOpDelete);
    std::vector<Ref> fields = split_meta(meta_text.get());
    PyObject* frequency = node_frequency(fields, tree_id);
    KeyRange range = node_range(fields, frequency, start, end);
    // every chosen section is read and cut before the first is rewritten
    struct Rewrite {
        Py_ssize_t index;
        Ref text;
        long long removed;
    };
    std::vector<Rewrite> rewrites;
    for (Py_ssize_t k : range.chosen) {
        Ref pos = interop::int_(k);
        Ref stored = read_list(kWhereDelete, con, TxConMethod::get_data, {lists.file.get(), pos.get(), pos.get()}, Answer::text);
        if (!stored) return failed(0);
        if (empty_text(stored.get())) continue;
        long long cut = 0;
        Ref text = cut_section(stored.get(), range.lo, range.hi, cut, tree_id);
        if (text) rewrites.push_back(Rewrite{k, text, cut});
    }
    long long removed = 0;
    for (const Rewrite& r : rewrites) {
        if (!rewrite(kWhereDelete, con, lists.file.get(), r.index, r.text.get())) return failed(removed);
        removed += r.removed;
    }
    Ref count = interop::int_(removed);
    return op_record(self, kDone, request_id, count.get(), nullptr, nullptr, kOpDelete);
}

}  // namespace

Ref delete_file(const Args& a) {
    using P = DeleteFileParams;
    PyObject* self = a[P::self];
    PyObject *request_id = a[P::request_id], *tree_id = a[P::tree_id], *query_tuple = a[P::query_tuple],
             *is_sync = a[P::is_sync];
    bool sync = interop::truthy(is_sync);
    // a copy of the client's list, which may change while the deletion runs
    Ref cons = Ref::check(PySequence_List(attr(self, Attr::file_put_con_list).get()));
    interop::ListView pairs(cons.get());
    Py_ssize_t n = pairs.size();
    if (n == 0 || closed(self))
        return deliver(self, request_id, op_record(self, kNoStore, request_id, nullptr, tree_id, nullptr, kOpDelete),
                       is_sync);
    Ref start = interop::getitem(query_tuple, interop::int_(0).get());
    Ref end = interop::getitem(query_tuple, interop::int_(1).get());
    // turns taken now (or handed on by the caller), in call order, for every
    // pair this call visits
    return interop::keeping_lines_aside([&] {
        Turns turns;
        Py_ssize_t visits = sync ? 1 : n;
        turns.reserve(static_cast<size_t>(visits));
        for (Py_ssize_t i = 0; i < visits; ++i)
            turns.push_back(node_order::take_turn(tree_id, pairs[i]));
        for (Py_ssize_t i = 0; i < visits; ++i) {
            turns[static_cast<size_t>(i)].wait();
            Ref rec = delete_through(self, request_id, tree_id, pairs[i], start.get(), end.get());
            turns[static_cast<size_t>(i)].end();
            if (sync) return rec;
            if (i == 0) store_record(self, request_id, rec.get());
        }
        return interop::none();
    });
}

}  // namespace user
