// The user client's sectioned data store: connection pairs, the batch write
// and section merge, range deletion, range query and read resynchronisation.
//
// A node's data lives on the server centre in two lists, "<tree_id>_meta"
// (the frequency word, then one section key per section) and
// "<tree_id>_file" (one JSON text per section, same order). Section texts
// are read and written by the native codec (client/store) over raw spans:
// a stored text in our writer's own form keeps its members' raw text, and
// only what a call touches or returns becomes an interpreter object; any
// other text goes through the json module.
#include "user/store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "timekeys/clock.h"
#include "timekeys/frequency.h"
#include "user/common.h"
#include "user/definitions.h"
#include "user/operation.h"
#include "engine/engine.h"
#include "user/sections.h"

namespace user {

const char kWhereWrite[] = "异常!数据写入失败";

using sections::Batch;
using sections::Bound;
using sections::Scanned;
using sections::Section;
using sections::Turn;
using sections::Turns;

// ===========================================================================
// Names

namespace {

const char kOpUpdate[] = "update_data";
const char kOpQuery[] = "query_by_ts";
const char kOpDelete[] = "delete_data";
const char kEmptySection[] = "{}";
const char kWhereDelete[] = "异常!数据删除失败";
const char kWhereQuery[] = "异常!数据查询失败";
const char kWhereRelease[] = "异常!关闭存储连接失败";

// The two list names of a node.
struct Lists {
    Ref meta, file;
    explicit Lists(PyObject* tree_id) {
        meta = Ref::check(PyUnicode_Concat(tree_id, QOR_STR("_meta")));
        file = Ref::check(PyUnicode_Concat(tree_id, QOR_STR("_file")));
    }
};

// ===========================================================================
// Helpers

// The record of a store operation named `operate` (operation.h's record).
Ref record(PyObject* self, long code, PyObject* request_id, PyObject* count, PyObject* tree_id, PyObject* result,
           const char* operate) {
    Ref op = interop::str(operate);
    return user::record(self, code, request_id, Members{tree_id, count, op.get(), result});
}

// Returns the record to a synchronous caller, stores it for an asynchronous one.
Ref deliver(PyObject* self, PyObject* request_id, Ref rec, PyObject* is_sync) {
    if (interop::truthy(is_sync)) return rec;
    store_record(self, request_id, rec.get());
    return interop::none();
}

// The meta text split: field 0 the frequency word, then the section keys.
std::vector<Ref> split_meta(PyObject* meta_text) {
    Ref parts = call_method(meta_text, QOR_STR("split"), {QOR_STR("|")});
    std::vector<Ref> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) out.push_back(Ref::borrow(PyList_GET_ITEM(parts.get(), i)));
    return out;
}

// The chosen data-list indices: section keys within the bounds' prefixes.
// Every key is read, chosen or not.
std::vector<Py_ssize_t> choose_sections(const std::vector<Ref>& fields, PyObject* start_text, PyObject* end_text,
                                        size_t width) {
    Ref lo_text = Ref::check(PySequence_GetSlice(start_text, 0, static_cast<Py_ssize_t>(width)));
    Ref hi_text = Ref::check(PySequence_GetSlice(end_text, 0, static_cast<Py_ssize_t>(width)));
    Bound lo(lo_text.get()), hi(hi_text.get());
    std::vector<Py_ssize_t> chosen;
    for (size_t i = 1; i < fields.size(); ++i)
        if (sections::key_in_range(fields[i].get(), lo, hi)) chosen.push_back(static_cast<Py_ssize_t>(i - 1));
    return chosen;
}

Ref read_entry(PyObject* con, PyObject* name, Py_ssize_t index) {
    Ref i = interop::int_(index);
    return call_method(con, QOR_STR("get_data"), {name, i.get(), i.get()});
}

bool empty_text(PyObject* text) { return PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) == 0; }

// Logs "<where>: <method>(<args>) answered <answer>" at critical level; a
// failure of the logging itself is dropped.
void log_answer(const char* where, PyObject* method, std::initializer_list<PyObject*> args, PyObject* answer) {
    interop::unless_raises(PyExc_Exception, [&] {
        Ref shown = interop::tuple(args);
        Ref text = Ref::check(PyUnicode_FromFormat("%s: %U%R answered %R", where, method, shown.get(), answer));
        interop::log_critical(text.get());
        return interop::none();
    });
}

// Rewrites entry `index` of list `name` through `con`; false when the
// centre refused it or the call failed, which is logged under `where`.
bool rewrite(const char* where, PyObject* con, PyObject* name, Py_ssize_t index, PyObject* text) {
    Ref pos = interop::int_(index);
    PyObject* method = QOR_STR("change_data");
    Ref answer = interop::unless_logged(where, [&] { return call_method(con, method, {name, pos.get(), text}); });
    if (!answer) return false;
    if (interop::equals_int(answer.get(), 0)) return true;
    log_answer(where, method, {name, pos.get()}, answer.get());
    return false;
}

// The frequency word of a node's meta fields. A word the store does not
// know would choose no section, so that the node would read as empty: it
// raises ValueError naming the node instead.
PyObject* node_frequency(const std::vector<Ref>& fields, PyObject* tree_id) {
    PyObject* frequency = fields[0].get();
    if (sections::frequency_index(frequency) < 0)
        interop::raise_format(PyExc_ValueError, "node %S: its meta list begins with %R, which is no frequency word",
                              tree_id, frequency);
    return frequency;
}

// json.loads of a stored section text that is no text of our writer's form.
// Valid JSON that is no object (an array, a string, null...) is no section:
// it raises ValueError naming the node.
Ref load_section(PyObject* text, PyObject* tree_id) {
    Ref d = sections::json_loads(text);
    if (PyDict_Check(d.get())) return d;
    const char* kind = PyList_Check(d.get()) ? "an array"
                       : PyUnicode_Check(d.get()) ? "a string"
                       : d.get() == Py_None ? "null"
                       : PyBool_Check(d.get()) ? "a truth value"
                                               : "a number";
    interop::raise_format(PyExc_ValueError, "node %S: a stored section is %s, not a JSON object", tree_id, kind);
}

}  // namespace

Ref read_list(const char* where, PyObject* con, PyObject* method, std::initializer_list<PyObject*> args,
              Answer want) {
    Ref answer = interop::unless_logged(where, [&] { return call_method(con, method, args); });
    if (!answer) return Ref();
    PyObject* r = answer.get();
    bool fits = false;
    if (want == Answer::count) {
        fits = PyLong_Check(r) && !interop::compare_int(r, 0, Py_LT);
    } else {
        fits = PyUnicode_Check(r) || (want == Answer::text_or_none && r == Py_None);
    }
    if (fits) return answer;
    log_answer(where, method, args, r);
    return Ref();
}

namespace {

// ===========================================================================
// Connection pairs

// (index, connection) under file_list_lock.
Ref pick_impl(PyObject* self, PyObject* cons, PyObject* index, PyObject* null_file) {
    Ref lock = attr(self, Attr::file_list_lock);
    interop::Held held(lock.get());
    Py_ssize_t n = interop::len(cons);
    Ref none_pair = [] {
        Ref minus = interop::int_(-1);
        return interop::tuple({minus.get(), Py_None});
    }();
    if (n == 0) return none_pair;
    if (null_file != Py_None) {
        // drawn among the indices not excluded, so that repeated exclusions
        // cannot keep the draw going for ever
        std::vector<Py_ssize_t> open;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref idx = interop::int_(i);
            if (!contains(null_file, idx.get())) open.push_back(i);
        }
        if (open.empty()) return none_pair;
        Ref bound = interop::int_(static_cast<long long>(open.size()));
        Ref drawn = call(interop::getattr(stdlib("random"), QOR_STR("randrange")).get(), {bound.get()});
        Py_ssize_t k = PyLong_AsSsize_t(drawn.get());
        if (k == -1 && PyErr_Occurred()) interop::throw_error();
        Ref idx = interop::int_(open[static_cast<size_t>(k)]);
        Ref con = interop::getitem(cons, idx.get());
        return interop::tuple({idx.get(), con.get()});
    }
    Ref idx = index == Py_None ? interop::int_(0) : Ref::borrow(index);
    Ref con = interop::getitem(cons, idx.get());
    return interop::tuple({idx.get(), con.get()});
}

// The read connection of pair `index`.
Ref reader_of(PyObject* self, PyObject* index) {
    Ref cons = attr(self, Attr::file_get_con_list);
    Ref picked = call_method(self, Method::pick_qor_file_ztc, {cons.get(), index});
    return interop::getitem(picked.get(), interop::int_(1).get());
}

// ===========================================================================
// Batch write and section merge

// What a write through one pair came to.
struct Outcome {
    long code = kDone;
    long long count = 0;  // entries of the sections completed
};

bool append(PyObject* con, PyObject* name, PyObject* text) {
    return interop::equals_int(call_method(con, QOR_STR("append_data"), {name, text}).get(), 0);
}

// The merged text of a stored section of node `tree_id` and a batch
// section, or an empty Ref when the stored dictionary equals the batch's
// (nothing to write).
Ref merged_text(PyObject* stored, const Section& s, PyObject* tree_id) {
    Scanned sc;
    sections::scan(stored, sc);
    if (sc.form == store::Form::kOther) {
        Ref d = load_section(stored, tree_id);
        if (interop::equal(d.get(), s.members.get())) return Ref();
        call_method(d.get(), QOR_STR("update"), {s.members.get()});
        return sections::json_dumps(d.get());
    }
    // the batch's keys against the stored members, by their written text:
    // searched for when the stored keys ascend, else a few keys compared
    // directly and more through a table. (member index, entry index), in
    // the members' order.
    std::vector<std::pair<size_t, size_t>> replaced;
    const auto& ms = sc.members;
    interop::run_native(PyUnicode_GET_LENGTH(stored), [&] {
        if (sc.facts.ascending) {
            for (size_t e = 0; e < s.entries.size(); ++e) {
                std::string_view key = s.entries[e].key_text;
                auto it = std::lower_bound(ms.begin(), ms.end(), key,
                                           [](const store::Member& m, std::string_view k) { return m.key < k; });
                if (it != ms.end() && it->key == key) replaced.emplace_back(static_cast<size_t>(it - ms.begin()), e);
            }
            std::sort(replaced.begin(), replaced.end());
            return;
        }
        if (s.entries.size() <= 4) {
            for (size_t i = 0; i < ms.size(); ++i)
                for (size_t e = 0; e < s.entries.size(); ++e)
                    if (ms[i].key == s.entries[e].key_text) {
                        replaced.emplace_back(i, e);
                        break;
                    }
            return;
        }
        std::unordered_map<std::string_view, size_t> wanted;
        for (size_t e = 0; e < s.entries.size(); ++e) wanted.emplace(s.entries[e].key_text, e);
        for (size_t i = 0; i < ms.size(); ++i) {
            auto it = wanted.find(ms[i].key);
            if (it != wanted.end()) replaced.emplace_back(i, it->second);
        }
    });
    if (replaced.size() == s.entries.size() && ms.size() == s.entries.size()) {
        // same keys: equal when every stored value == the batch's (decoded
        // for this comparison only)
        bool same = true;
        for (size_t r = 0; r < replaced.size() && same; ++r) {
            Ref v = sections::decode(ms[replaced[r].first].value);
            same = interop::equal(v.get(), s.entries[replaced[r].second].value.get());
        }
        if (same) return Ref();
    }
    // the stored text with the replaced values spliced in and the new
    // members after it, written straight into the new str
    std::vector<std::pair<size_t, std::string_view>> changed;
    std::vector<std::pair<std::string_view, std::string_view>> added;
    std::vector<bool> placed(s.entries.size(), false);
    for (const auto& [i, e] : replaced) {
        changed.emplace_back(i, s.entries[e].value_text);
        placed[e] = true;
    }
    for (size_t e = 0; e < s.entries.size(); ++e)
        if (!placed[e]) added.emplace_back(s.entries[e].key_text, s.entries[e].value_text);
    std::vector<std::string_view> pieces;
    store::merge_pieces(sections::utf8(stored), ms, changed, added, pieces);
    size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    Ref out = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    char* to = static_cast<char*>(PyUnicode_DATA(out.get()));
    interop::run_native(size, [&] {
        for (std::string_view p : pieces) {
            std::memcpy(to, p.data(), p.size());
            to += p.size();
        }
    });
    return out;
}

// A batch section that merges into a stored one: its position in the data
// list and the merged text (empty: the stored section already holds it).
struct Merge {
    const Section* section;
    Py_ssize_t index;
    Ref text;
};

// Reads every stored section that a batch section merges into and makes its
// merged text, in batch order; false when a read failed (logged). A stored
// text that is empty, unreadable or no section raises.
bool merge_all(PyObject* reader, PyObject* file_list, const Batch& batch,
               const std::unordered_map<std::string, Py_ssize_t>& position, PyObject* tree_id,
               std::vector<Merge>& merges) {
    for (const Section& s : batch.sections) {
        auto it = position.find(s.name);
        if (it == position.end()) continue;
        Ref pos = interop::int_(it->second);
        Ref stored = read_list(kWhereWrite, reader, QOR_STR("get_data"), {file_list, pos.get(), pos.get()},
                               Answer::text);
        if (!stored) return false;
        if (empty_text(stored.get())) interop::raise(PyExc_ValueError, "a section of the node has no text");
        merges.push_back(Merge{&s, it->second, merged_text(stored.get(), s, tree_id)});
    }
    return true;
}

// Writes a prepared batch through one pair. A failed read or a refused
// append or rewrite ends it with -91 (logged); unreadable stored texts
// raise before anything is written. `out.count`: the entries of the
// sections completed before.
// `known_meta`: the node's meta text as get_all_data read it in this turn
// (null: read here).
void write_pair(PyObject* self, PyObject* index, PyObject* tree_id, PyObject* con, const Batch& batch,
                PyObject* frequency, Outcome& out, PyObject* known_meta = nullptr) {
    Lists lists(tree_id);
    Ref reader = reader_of(self, index);
    // A section's key, then its text. When the text is refused after its key
    // went in, an empty section takes its place, so that the two lists stay in
    // step for later writes (the key's section then merges into it).
    auto append_section = [&](const Section& s) {
        if (!append(con, lists.meta.get(), s.key.get())) {
            out.code = kWriteFailed;
            return false;
        }
        bool stored = interop::on_error([&] { return append(con, lists.file.get(), s.text.get()); },
                                        [&] { append(con, lists.file.get(), QOR_STR(kEmptySection)); });
        if (!stored) {
            append(con, lists.file.get(), QOR_STR(kEmptySection));
            out.code = kWriteFailed;
        }
        return stored;
    };
    auto failed = [&] { out.code = kWriteFailed; };
    // the meta list is read once per write
    Ref meta_text = known_meta ? Ref::borrow(known_meta)
                               : read_list(kWhereWrite, reader.get(), QOR_STR("get_all_data"), {lists.meta.get()},
                                           Answer::text_or_none);
    if (!meta_text) return failed();
    if (meta_text.get() == Py_None) {
        if (!append(con, lists.meta.get(), frequency)) {
            out.code = kWriteFailed;
            return;
        }
        for (const Section& s : batch.sections) {
            if (!append_section(s)) return;
            out.count += static_cast<long long>(s.entries.size());
        }
        return;
    }
    std::vector<Ref> fields = split_meta(meta_text.get());
    if (!interop::equal(fields[0].get(), frequency)) {
        out.code = kMixedFrequency;
        return;
    }
    // section keys by exact text, first occurrence
    std::unordered_map<std::string, Py_ssize_t> position;
    for (size_t i = 1; i < fields.size(); ++i)
        position.emplace(std::string(sections::utf8(fields[i].get())), static_cast<Py_ssize_t>(i - 1));
    // a data list out of step with the meta list would put new sections'
    // texts under other sections' keys: nothing is written to it
    Ref data_size = read_list(kWhereWrite, reader.get(), QOR_STR("get_size"), {lists.file.get()}, Answer::count);
    if (!data_size) return failed();
    Ref known = interop::int_(static_cast<long long>(fields.size()) - 1);
    if (!interop::equal(data_size.get(), known.get())) {
        out.code = kWriteFailed;
        return;
    }
    // every section the batch merges into is read, checked and merged before
    // the first append or rewrite: a stored text that is unreadable or no
    // section leaves the node as it was. Each stored text is dropped once its
    // merged text is made.
    std::vector<Merge> merges;
    if (!merge_all(reader.get(), lists.file.get(), batch, position, tree_id, merges)) return failed();
    size_t next = 0;
    for (const Section& s : batch.sections) {
        if (next < merges.size() && merges[next].section == &s) {
            const Merge& m = merges[next++];
            if (m.text && !rewrite(kWhereWrite, con, lists.file.get(), m.index, m.text.get())) return failed();
        } else if (!append_section(s)) {
            return;
        }
        out.count += static_cast<long long>(s.entries.size());
    }
}

// The write through pair `index` in its turn. Pair 0 reports in the reply
// table: 1 with the count, -91 (a refused append, or any failure, which is
// logged) with the count so far, -90 for a batch it cannot write, -94 for
// another frequency than the node's. Other pairs report nothing; their
// errors raise. `prepared`: the batch already checked and written.
void write_in_turn(PyObject* self, PyObject* index, PyObject* tree_id, PyObject* request_id, PyObject* con,
                   PyObject* data, PyObject* frequency, Turn& turn, const Batch* prepared = nullptr) {
    bool first = interop::equals_int(index, 0);
    Batch own;
    Outcome out;
    bool ok = prepared || sections::prepare(data, frequency, own);
    const Batch& batch = prepared ? *prepared : own;
    turn.wait();
    if (!ok) {
        out.code = kBadFormat;
    } else if (!first) {
        write_pair(self, index, tree_id, con, batch, frequency, out, turn.meta().get());
        return;
    } else {
        try {
            write_pair(self, index, tree_id, con, batch, frequency, out, turn.meta().get());
        }
        QOR_PASS_FORCED_UNWIND
        catch (interop::Error&) {
            // a failure never ends the program: the caller learns it from the record
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            interop::log_and_clear(kWhereWrite);
            out.code = kWriteFailed;
        }
    }
    turn.end();
    if (!first) return;
    Ref count = interop::int_(out.count);
    bool counted = out.code == kDone || out.code == kWriteFailed;
    Ref rec = record(self, out.code, request_id, counted ? count.get() : nullptr, tree_id, nullptr, kOpUpdate);
    store_record(self, request_id, rec.get());
}

// ---------------------------------------------------------------------------
// Tasks of the pool that hold turns taken in the caller's thread

// The turns and the client a task carries in its closure.
Turns& carried_turns(const Args& a) { return sections::carried(PyTuple_GET_ITEM(a.closure(), 0)); }
PyObject* carried_client(const Args& a) { return PyTuple_GET_ITEM(a.closure(), 1); }

// Submits a method's body to the pool as a function of the method's name
// and parameters (without self) that carries `turns`.
void submit_with_turns(PyObject* self, const Args& a, Turns turns, const char* name, std::vector<const char*> params,
                       interop::Impl body, std::initializer_list<PyObject*> args) {
    Ref capsule = sections::carry(std::move(turns));
    Ref carried = interop::tuple({capsule.get(), self});
    Ref task = interop::make_function({name, std::move(params), body}, a.globals(), "QorUserClient", nullptr,
                                      carried.get());
    Ref pool = attr(self, Attr::threadpool);
    std::vector<PyObject*> all{task.get()};
    all.insert(all.end(), args.begin(), args.end());
    Ref submit = interop::getattr(pool.get(), QOR_STR("submit"));
    interop::call(submit.get(), all);
}

// The write through a further pair, on a pool worker.
Ref pair_task(const Args& a) {
    write_in_turn(carried_client(a), a[0], a[1], a[2], a[3], a[4], a[5], carried_turns(a)[0]);
    return interop::none();
}

// Hands the write through a further pair to the pool, its turn taken now
// (or handed on by the caller).
void submit_pair(PyObject* self, const Args& a, PyObject* index, PyObject* con, PyObject* data,
                 PyObject* tree_id, PyObject* request_id, PyObject* frequency) {
    Turns turns;
    turns.push_back(sections::take_turn(tree_id, con));
    submit_with_turns(self, a, std::move(turns), "write_data_to_file",
                      {"index", "tree_id", "request_id", "file_con", "data", "frequency"}, pair_task,
                      {index, tree_id, request_id, con, data, frequency});
}

}  // namespace

Ref update_toZTC(const Args& a) {
    using P = UpdateToZtcParams;
    PyObject* self = a[P::self];
    PyObject *data = a[P::data], *request_id = a[P::request_id], *tree_id = a[P::tree_id], *frequency = a[P::frequency];
    auto answer = [&](long code) {
        Ref rec = record(self, code, request_id, nullptr, tree_id, nullptr, kOpUpdate);
        store_record(self, request_id, rec.get());
        return rec;
    };
    if (interop::len(data) == 0) return answer(kBadFormat);
    Ref writers = attr(self, Attr::file_put_con_list);
    Py_ssize_t n = interop::len(writers.get());
    if (n == 0 || closed(self)) return answer(kNoStore);
    // every section is written before the first list operation
    Batch check;
    if (!sections::prepare(data, frequency, check)) return answer(kBadFormat);
    Ref cons = Ref::check(PySequence_List(writers.get()));
    Ref first_con = Ref::borrow(PyList_GET_ITEM(cons.get(), 0));
    Turn first = sections::take_turn(tree_id, first_con.get());
    for (Py_ssize_t i = 1; i < n; ++i) {
        Ref idx = interop::int_(i);
        submit_pair(self, a, idx.get(), PyList_GET_ITEM(cons.get(), i), data, tree_id, request_id, frequency);
    }
    Ref zero = interop::int_(0);
    write_in_turn(self, zero.get(), tree_id, request_id, first_con.get(), data, frequency, first, &check);
    return interop::none();
}

Ref write_data_to_file(const Args& a) {
    using P = WriteDataToFileParams;
    PyObject* self = a[P::self];
    Turn turn = sections::take_turn(a[P::tree_id], a[P::file_con]);
    write_in_turn(self, a[P::index], a[P::tree_id], a[P::request_id], a[P::file_con], a[P::data], a[P::frequency], turn);
    return interop::none();
}

// ===========================================================================
// Range deletion

namespace {

// The text of a section of node `tree_id` with the members in range
// removed, and how many were removed; no text when nothing was.
Ref cut_section(PyObject* stored, const Bound& lo, const Bound& hi, long long& removed, PyObject* tree_id) {
    Scanned sc;
    sections::scan(stored, sc);
    if (sc.form == store::Form::kOurs && sc.facts.plain && lo.plain() && hi.plain()) {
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
        return cut ? sections::ascii_str(out) : Ref();
    }
    // the keys as the text's own dictionary gives them (a text that is no
    // object fails here, before anything is rewritten)
    Ref d = load_section(stored, tree_id);
    Ref keys = Ref::check(PySequence_List(call_method(d.get(), QOR_STR("keys")).get()));
    long long cut = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (sections::key_in_range(key, lo, hi)) {
            interop::call_method(d.get(), QOR_STR("pop"), {key});
            ++cut;
        }
    }
    removed += cut;
    return cut ? sections::json_dumps(d.get()) : Ref();
}

// Deletes the range through one write connection; the pair's record. A
// failed read or rewrite ends it with -91 and the values removed by the
// rewrites before (logged); unreadable stored texts raise.
Ref delete_through(PyObject* self, PyObject* request_id, PyObject* tree_id, PyObject* con, PyObject* start,
                   PyObject* end) {
    Lists lists(tree_id);
    auto failed = [&](long long removed) {
        Ref count = interop::int_(removed);
        return record(self, kWriteFailed, request_id, count.get(), tree_id, nullptr, kOpDelete);
    };
    Ref meta_text = read_list(kWhereDelete, con, QOR_STR("get_all_data"), {lists.meta.get()}, Answer::text_or_none);
    if (!meta_text) return failed(0);
    if (meta_text.get() == Py_None) return record(self, kNoMetadata, request_id, nullptr, tree_id, nullptr, kOpDelete);
    std::vector<Ref> fields = split_meta(meta_text.get());
    PyObject* frequency = node_frequency(fields, tree_id);
    bool high = sections::frequency_index(frequency) == timekeys::frequency::kHigh;
    Ref lo_text = sections::render_bound(start, high), hi_text = sections::render_bound(end, high);
    std::vector<Py_ssize_t> chosen =
        choose_sections(fields, lo_text.get(), hi_text.get(), sections::prefix_length(frequency));
    Bound lo(lo_text.get()), hi(hi_text.get());
    // every chosen section is read and cut before the first is rewritten
    struct Rewrite {
        Py_ssize_t index;
        Ref text;
        long long removed;
    };
    std::vector<Rewrite> rewrites;
    for (Py_ssize_t k : chosen) {
        Ref pos = interop::int_(k);
        Ref stored =
            read_list(kWhereDelete, con, QOR_STR("get_data"), {lists.file.get(), pos.get(), pos.get()}, Answer::text);
        if (!stored) return failed(0);
        if (empty_text(stored.get())) continue;
        long long cut = 0;
        Ref text = cut_section(stored.get(), lo, hi, cut, tree_id);
        if (text) rewrites.push_back(Rewrite{k, text, cut});
    }
    long long removed = 0;
    for (const Rewrite& r : rewrites) {
        if (!rewrite(kWhereDelete, con, lists.file.get(), r.index, r.text.get())) return failed(removed);
        removed += r.removed;
    }
    Ref count = interop::int_(removed);
    return record(self, kDone, request_id, count.get(), nullptr, nullptr, kOpDelete);
}

}  // namespace

Ref delete_file(const Args& a) {
    using P = DeleteFileParams;
    PyObject* self = a[P::self];
    PyObject *request_id = a[P::request_id], *tree_id = a[P::tree_id], *query_tuple = a[P::query_tuple],
             *is_sync = a[P::is_sync];
    bool sync = interop::truthy(is_sync);
    Ref writers = attr(self, Attr::file_put_con_list);
    Ref cons = Ref::check(PySequence_List(writers.get()));
    Py_ssize_t n = PyList_GET_SIZE(cons.get());
    if (n == 0 || closed(self))
        return deliver(self, request_id, record(self, kNoStore, request_id, nullptr, tree_id, nullptr, kOpDelete),
                       is_sync);
    Ref start = interop::getitem(query_tuple, interop::int_(0).get());
    Ref end = interop::getitem(query_tuple, interop::int_(1).get());
    // turns taken now (or handed on by the caller), in call order, for every
    // pair this call visits
    Turns turns;
    Py_ssize_t visits = sync ? 1 : n;
    turns.reserve(static_cast<size_t>(visits));
    for (Py_ssize_t i = 0; i < visits; ++i) turns.push_back(sections::take_turn(tree_id, PyList_GET_ITEM(cons.get(), i)));
    for (Py_ssize_t i = 0; i < visits; ++i) {
        turns[static_cast<size_t>(i)].wait();
        Ref rec = delete_through(self, request_id, tree_id, PyList_GET_ITEM(cons.get(), i), start.get(), end.get());
        turns[static_cast<size_t>(i)].end();
        if (sync) return rec;
        if (i == 0) store_record(self, request_id, rec.get());
    }
    return interop::none();
}

// ===========================================================================
// Range query

namespace {

// The resynchronisation task a query hands to the pool (below).
Ref sync_task(const Args& a);

// One member found in range: its key's text and either its raw value (a
// section in our form) or the value the json module read.
struct Found {
    std::string_view key;
    std::string_view raw;
    PyObject* value = nullptr;  // borrowed from the query's keep list
};

// The first or last `count` rows of a query (0: all of them).
struct Limit {
    size_t count = 0;
    bool from_end = false;
};

// The rows a query's count and direction keep. A count beyond a machine
// word keeps all of them, as any count larger than the rows does.
Limit limit_of(PyObject* count, PyObject* direction) {
    if (count == Py_None || !interop::truthy(count)) return Limit();
    Py_ssize_t want = PyNumber_AsSsize_t(count, nullptr);  // clipped, never an overflow
    if (want == -1 && PyErr_Occurred()) interop::throw_error();
    if (want <= 0) return Limit();
    Ref minus = interop::int_(-1);
    return Limit{static_cast<size_t>(want), interop::equal(direction, minus.get())};
}

// Room for `more` rows in `found`, grown geometrically so that a query over
// many sections copies its rows a bounded number of times.
void make_room(std::vector<Found>& found, size_t more) {
    size_t need = found.size() + more;
    if (need > found.capacity()) found.reserve(std::max(need, 2 * found.capacity()));
}

// Members of one section text of node `tree_id` in range, added to `found` in the section's
// order. Texts and values that must outlive the call are kept in `keep`.
// With a `limit`, a section whose keys ascend gives only its first or last
// `limit.count` rows in range. Returns whether the rows it added stand in
// ascending order of their key texts, no two the same.
bool collect(PyObject* tree_id, PyObject* text, const Bound& lo, const Bound& hi, std::vector<Found>& found, std::vector<Ref>& keep,
             std::deque<std::string>& key_texts, Limit limit) {
    Scanned sc;
    sections::scan(text, sc);
    size_t before = found.size();
    if (sc.form == store::Form::kOurs && sc.facts.plain && lo.plain() && hi.plain()) {
        interop::run_native(PyUnicode_GET_LENGTH(text), [&] {
            store::DecimalRange range(lo.digits(), hi.digits());
            const auto& ms = sc.members;
            if (sc.facts.ascending && sc.facts.even) {
                // the members in range stand in one run
                auto [first, last] = range.run(ms);
                if (limit.count && last - first > limit.count) {
                    if (limit.from_end)
                        first = last - limit.count;
                    else
                        last = first + limit.count;
                }
                make_room(found, last - first);
                for (size_t k = first; k < last; ++k) found.push_back(Found{ms[k].key, ms[k].value, nullptr});
                return;
            }
            if (limit.count && sc.facts.ascending) {
                // the rows kept are the first or last `count` in range, and
                // no others are taken
                for (size_t k = 0; k < ms.size() && found.size() - before < limit.count; ++k) {
                    const store::Member& m = ms[limit.from_end ? ms.size() - 1 - k : k];
                    if (range.contains(m.key)) found.push_back(Found{m.key, m.value, nullptr});
                }
                if (limit.from_end) std::reverse(found.begin() + static_cast<std::ptrdiff_t>(before), found.end());
                return;
            }
            make_room(found, ms.size());
            for (const store::Member& m : ms)
                if (range.contains(m.key)) found.push_back(Found{m.key, m.value, nullptr});
        });
        keep.push_back(sc.text);
        return sc.facts.ascending;
    }
    Ref d = load_section(text, tree_id);
    keep.push_back(d);
    Ref items = Ref::check(PyDict_Items(d.get()));
    Ref list = Ref::check(PySequence_List(items.get()));
    keep.push_back(list);
    make_room(found, static_cast<size_t>(PyList_GET_SIZE(list.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(list.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!sections::key_in_range(key, lo, hi)) continue;
        // ordered by code points: UTF-8 bytes order the same way
        Ref encoded = Ref::check(PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass"));
        key_texts.emplace_back(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
        found.push_back(Found{std::string_view(), std::string_view(), PyTuple_GET_ITEM(pair, 1)});
        found.back().key = std::string_view(key_texts.back());
    }
    return found.size() - before <= 1;
}

// The section keys of the chosen sections, when every one is a run of
// `width` digits and no two are the same; empty otherwise. Such keys order
// the sections as their stored keys, which begin with their section's key.
std::vector<std::string_view> ordering_keys(const std::vector<Ref>& fields, const std::vector<Py_ssize_t>& chosen,
                                            size_t width) {
    std::vector<std::string_view> keys;
    for (Py_ssize_t k : chosen) {
        PyObject* field = fields[static_cast<size_t>(k) + 1].get();
        if (!PyUnicode_CheckExact(field)) return {};
        std::string_view key = sections::utf8(field);
        if (key.size() != width || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {};
        keys.push_back(key);
    }
    std::vector<std::string_view> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return {};
    return keys;
}

// What a query reads of the chosen sections.
struct Reading {
    std::vector<Found> rows;
    std::vector<Ref> keep;
    std::deque<std::string> key_texts;  // keys the json module read, as UTF-8
    std::vector<Ref> texts;             // by data-list index, once read
    bool ordered = true;                // rows known to ascend, no two keys the same
    bool failed = false;                // a section could not be read (logged)
};

// One section of a query, by its data-list index; an empty Ref when the
// read failed (logged).
Ref read_section(PyObject* con, PyObject* file, Py_ssize_t k) {
    Ref pos = interop::int_(k);
    return read_list(kWhereQuery, con, QOR_STR("get_data"), {file, pos.get(), pos.get()}, Answer::text);
}

// Reads the chosen sections by section key from the wanted end, and stops
// once `wanted.count` rows are in: the sections left unread hold keys
// beyond those rows. False, with nothing kept in `r.rows`, when a section
// read holds a key in range that does not begin with its section key: the
// sections then do not order the rows, and the caller reads them all. A
// read that fails sets `r.failed` and ends it.
bool read_by_key(PyObject* tree_id, PyObject* con, PyObject* file, const std::vector<Py_ssize_t>& chosen,
                 const std::vector<std::string_view>& keys, const Bound& lo, const Bound& hi, Limit wanted,
                 Reading& r) {
    std::vector<size_t> order(chosen.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
    if (wanted.count && wanted.from_end) std::reverse(order.begin(), order.end());
    std::vector<size_t> starts;  // where each section's rows begin, in the order read
    for (size_t i : order) {
        if (wanted.count && r.rows.size() >= wanted.count) break;
        Py_ssize_t k = chosen[i];
        Ref& text = r.texts[static_cast<size_t>(k)];
        text = read_section(con, file, k);
        if (!text) {
            r.failed = true;
            return true;
        }
        if (empty_text(text.get())) continue;
        size_t before = r.rows.size();
        Limit rest = wanted.count ? Limit{wanted.count - before, wanted.from_end} : Limit();
        bool ascending = collect(tree_id, text.get(), lo, hi, r.rows, r.keep, r.key_texts, rest);
        if (!ascending) r.ordered = false;
        // rows that ascend lie between their first and last
        std::string_view key = keys[i];
        size_t end = r.rows.size();
        for (size_t j = before; j < end; j = ascending && j + 1 < end - 1 ? end - 1 : j + 1)
            if (r.rows[j].key.compare(0, key.size(), key) != 0) {
                r.rows.clear();
                r.ordered = true;
                return false;
            }
        starts.push_back(before);
    }
    if (wanted.count && wanted.from_end && starts.size() > 1) {
        // read from the last section back: put the sections' rows in key order
        std::vector<Found> ascending;
        ascending.reserve(r.rows.size());
        size_t end = r.rows.size();
        for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
            ascending.insert(ascending.end(), r.rows.begin() + static_cast<std::ptrdiff_t>(*s),
                             r.rows.begin() + static_cast<std::ptrdiff_t>(end));
            end = *s;
        }
        r.rows.swap(ascending);
    }
    return true;
}

// The frequency code of a node's word; an unknown word reads as "high".
int frequency_code(PyObject* frequency) {
    int f = sections::frequency_index(frequency);
    return f < 0 ? timekeys::frequency::kHigh : f;
}

Ref value_of(const Found& f) { return f.value ? Ref::borrow(f.value) : sections::decode(f.raw); }

// Whether the value of a row left out of the result would have read without
// an error (json.loads's own errors, such as an int beyond the interpreter's
// digit limit, are still raised when they would have been).
inline bool reads_surely(const Found& f) {
    if (f.value || f.raw.size() <= 18) return true;
    char c = f.raw.front();
    if (c == '[' || c == '{') return false;
    return c == '"' || c == 'n' || c == 't' || c == 'f' || f.raw.find_first_of(".eE") != std::string_view::npos;
}

// Adds key -> the value of row f to the result; steals nothing.
void put(PyObject* result, std::string_view key_text, const Found& f) {
    Ref key = sections::ascii_str(key_text);
    Ref value = value_of(f);
    if (PyDict_SetItem(result, key.get(), value.get()) < 0) interop::throw_error();
}

// The result mapping with converted keys, natively; the module's converter
// takes over when a key is not of the form the first one shows. Of a run of
// rows whose keys convert to one text (the rows of one second of a "high"
// node as timestamps) only the last goes in: it is the value the mapping
// keeps, under the first one's place.
Ref build_result(const interop::Args& a, const std::vector<Found>& rows, size_t from,
                 size_t to, PyObject* data_type, PyObject* frequency) {
    bool as_time = interop::equal(data_type, interop::int_(1).get());  // data_type == 1, as Python compares
    long code = frequency_code(frequency);
    size_t n = to - from;
    bool native = true;
    Ref result;
    if (as_time && code <= timekeys::frequency::kDay) {
        // "high", "low" and "day" keys each keep a text of their own
        result = interop::dict();
        std::string text;
        for (size_t i = from; i < to && native; ++i)
            if ((native = timekeys::time_text(rows[i].key, code, text))) put(result.get(), text, rows[i]);
    } else if (as_time) {
        result = interop::dict();
        std::string text, next;
        native = timekeys::time_text(rows[from].key, code, text);
        for (size_t i = from; i < to && native; ++i) {
            if (i + 1 < to) native = timekeys::time_text(rows[i + 1].key, code, next);
            if (!native) break;
            if (i + 1 < to && next == text) {
                if (!reads_surely(rows[i])) value_of(rows[i]);
            } else {
                put(result.get(), text, rows[i]);
            }
            text.swap(next);
        }
    } else {
        std::vector<long long> ms(n);
        timekeys::LocalClock clock;
        timekeys::StoredForm form = timekeys::form_of(rows[from].key);
        for (size_t i = 0; i < n && native; ++i) native = clock.stamp(rows[from + i].key, form, ms[i]);
        if (native) {
            result = interop::dict();
            char digits[24];
            for (size_t i = 0; i < n; ++i) {
                const Found& f = rows[from + i];
                if (i + 1 < n && ms[i + 1] == ms[i]) {
                    if (!reads_surely(f)) value_of(f);
                    continue;
                }
                auto r = std::to_chars(digits, digits + sizeof digits, ms[i]);
                put(result.get(), std::string_view(digits, static_cast<size_t>(r.ptr - digits)), f);
            }
        }
    }
    if (native) return result;
    // the stored keys, converted by the module's own function
    result = interop::dict();
    for (size_t i = from; i < to; ++i) {
        const Found& f = rows[i];
        Ref key = Ref::check(PyUnicode_DecodeUTF8(f.key.data(), static_cast<Py_ssize_t>(f.key.size()), "surrogatepass"));
        Ref value = value_of(f);
        interop::setitem(result.get(), key.get(), value.get());
    }
    if (as_time) {
        Ref fmt = interop::int_(code);
        return call(global(a, Global::convert_data_to_time).get(), {result.get(), fmt.get()});
    }
    return call(global(a, Global::convert_data_to_timestamp).get(), {result.get()});
}

}  // namespace

Ref query_data(const Args& a) {
    using P = QueryDataParams;
    PyObject* self = a[P::self];
    PyObject *request_id = a[P::request_id], *tree_id = a[P::tree_id], *query_tuple = a[P::query_tuple],
             *data_type = a[P::data_type], *is_sync = a[P::is_sync];
    auto item = [&](long i) { return interop::getitem(query_tuple, interop::int_(i).get()); };
    Ref start = item(0), end = item(1), count = item(2), direction = item(3);
    Ref readers = attr(self, Attr::file_get_con_list);
    Ref picked = call_method(self, Method::pick_qor_file_ztc, {readers.get()});
    Ref index = interop::getitem(picked.get(), interop::int_(0).get());
    Ref con = interop::getitem(picked.get(), interop::int_(1).get());
    // a read that fails leaves the query without a store
    auto no_store = [&] {
        return deliver(self, request_id, record(self, kNoStore, request_id, nullptr, tree_id, nullptr, kOpQuery), is_sync);
    };
    if (con.get() == Py_None || closed(self)) return no_store();
    Lists lists(tree_id);
    Ref tried = interop::list();
    auto read_meta = [&] {
        return read_list(kWhereQuery, con.get(), QOR_STR("get_all_data"), {lists.meta.get()}, Answer::text_or_none);
    };
    Ref meta_text = read_meta();
    if (!meta_text) return no_store();
    while (meta_text.get() == Py_None) {
        if (PyList_Append(tried.get(), index.get()) < 0) interop::throw_error();
        readers = attr(self, Attr::file_get_con_list);
        picked = call_method(self, Method::pick_qor_file_ztc, {readers.get(), Py_None, tried.get()});
        index = interop::getitem(picked.get(), interop::int_(0).get());
        con = interop::getitem(picked.get(), interop::int_(1).get());
        if (con.get() == Py_None)
            return deliver(self, request_id, record(self, kNoMetadata, request_id, nullptr, tree_id, nullptr, kOpQuery),
                           is_sync);
        meta_text = read_meta();
        if (!meta_text) return no_store();
    }
    // a node whose sections cannot be chosen is neither read nor copied
    std::vector<Ref> fields = split_meta(meta_text.get());
    PyObject* frequency = node_frequency(fields, tree_id);
    if (PyList_GET_SIZE(tried.get()) > 0) {
        // the read connections found without the node get its lists, later,
        // each in the turn it takes now among the node's mutations
        Ref writers = attr(self, Attr::file_put_con_list);
        Turns turns;
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tried.get()); ++t)
            turns.emplace_back(tree_id, interop::getitem(writers.get(), PyList_GET_ITEM(tried.get(), t)).get());
        submit_with_turns(self, a, std::move(turns), "_sync_data", {"file_ztc", "to_sync_list", "meta_str", "tree_id"},
                          sync_task, {con.get(), tried.get(), meta_text.get(), tree_id});
    }

    bool high = sections::frequency_index(frequency) == timekeys::frequency::kHigh;
    Ref lo_text = sections::render_bound(start.get(), high), hi_text = sections::render_bound(end.get(), high);
    std::vector<Py_ssize_t> chosen =
        choose_sections(fields, lo_text.get(), hi_text.get(), sections::prefix_length(frequency));
    Bound lo(lo_text.get()), hi(hi_text.get());

    Limit wanted = limit_of(count.get(), direction.get());
    Reading reading;
    reading.texts.resize(fields.size());
    std::vector<std::string_view> keys = ordering_keys(fields, chosen, sections::prefix_length(frequency));
    bool by_key = !keys.empty() && read_by_key(tree_id, con.get(), lists.file.get(), chosen, keys, lo, hi, wanted, reading);
    if (reading.failed) return no_store();
    if (!by_key) {
        // every chosen section, in meta order; of equal keys the last read stands
        std::vector<Ref> texts;
        for (Py_ssize_t k : chosen) {
            Ref& text = reading.texts[static_cast<size_t>(k)];
            if (!text) text = read_section(con.get(), lists.file.get(), k);
            if (!text) return no_store();
            if (!empty_text(text.get())) texts.push_back(text);
        }
        Limit one = texts.size() == 1 ? wanted : Limit();
        size_t giving = 0;  // sections that gave rows
        for (Ref& text : texts) {
            size_t before = reading.rows.size();
            bool ascending = collect(tree_id, text.get(), lo, hi, reading.rows, reading.keep, reading.key_texts, one);
            if (reading.rows.size() > before && (++giving > 1 || !ascending)) reading.ordered = false;
        }
    }
    std::vector<Found>& rows = reading.rows;
    Ref empty = interop::dict();
    if (rows.empty()) {
        Ref zero = interop::int_(0);
        return deliver(self, request_id, record(self, kDone, request_id, zero.get(), tree_id, empty.get(), kOpQuery),
                       is_sync);
    }
    // ascending key text; of equal keys the last read stands
    if (!reading.ordered) {
        interop::run_native(rows.size() * 16, [&] {
            bool sorted = true;
            for (size_t i = 1; i < rows.size() && sorted; ++i) sorted = rows[i - 1].key < rows[i].key;
            if (sorted) return;
            std::stable_sort(rows.begin(), rows.end(), [](const Found& x, const Found& y) { return x.key < y.key; });
            std::vector<Found> unique;
            unique.reserve(rows.size());
            for (size_t i = 0; i < rows.size(); ++i)
                if (i + 1 == rows.size() || rows[i].key != rows[i + 1].key) unique.push_back(rows[i]);
            rows.swap(unique);
        });
    }
    size_t first = 0, last = rows.size();
    if (wanted.count && wanted.count < rows.size()) {
        if (wanted.from_end)
            first = rows.size() - wanted.count;
        else
            last = wanted.count;
    }
    Ref result = build_result(a, rows, first, last, data_type, frequency);
    Ref n = interop::int_(interop::len(result.get()));
    return deliver(self, request_id, record(self, kDone, request_id, n.get(), tree_id, result.get(), kOpQuery), is_sync);
}

// ===========================================================================
// Read resynchronisation

namespace {

// Copies the node from `source` into the pairs `to_sync`, each in its turn
// (taken by the caller when `turns` is given, else here).
void sync_into(PyObject* self, PyObject* source, PyObject* to_sync, PyObject* meta_str, PyObject* tree_id,
               Turns* turns) {
    Lists lists(tree_id);
    std::vector<Ref> fields = split_meta(meta_str);
    Ref targets = Ref::check(PySequence_List(to_sync));
    Ref writers = attr(self, Attr::file_put_con_list);
    Ref readers = attr(self, Attr::file_get_con_list);
    std::vector<Ref> texts;  // the source's sections, read once, one entry at a time
    bool read = false;
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(targets.get()); ++t) {
        PyObject* idx = PyList_GET_ITEM(targets.get(), t);
        Ref writer = interop::getitem(writers.get(), idx);
        Ref reader = interop::getitem(readers.get(), idx);
        Turn own;
        if (!turns) own = sections::take_turn(tree_id, writer.get());
        Turn& turn = turns ? (*turns)[static_cast<size_t>(t)] : own;
        turn.wait();
        // only a centre that holds neither list of the node receives a copy
        if (!interop::equals_int(call_method(reader.get(), QOR_STR("get_size"), {lists.meta.get()}).get(), 0) ||
            !interop::equals_int(call_method(reader.get(), QOR_STR("get_size"), {lists.file.get()}).get(), 0)) {
            turn.end();
            continue;
        }
        if (!read) {
            for (size_t i = 1; i < fields.size(); ++i) {
                Ref text = read_entry(source, lists.file.get(), static_cast<Py_ssize_t>(i - 1));
                texts.push_back(empty_text(text.get()) ? interop::str(kEmptySection) : text);
            }
            read = true;
        }
        if (append(writer.get(), lists.meta.get(), fields[0].get()))
            for (size_t i = 1; i < fields.size(); ++i)
                if (!append(writer.get(), lists.meta.get(), fields[i].get()) ||
                    !append(writer.get(), lists.file.get(), texts[i - 1].get()))
                    break;
        turn.end();
    }
}

// The resynchronisation a query hands to the pool, on a worker.
Ref sync_task(const Args& a) {
    sync_into(carried_client(a), a[0], a[1], a[2], a[3], &carried_turns(a));
    return interop::none();
}

}  // namespace

Ref sync_data(const Args& a) {
    if (interop::len(a[2]) == 0) return interop::none();
    sync_into(a[0], a[1], a[2], a[3], a[4], nullptr);
    return interop::none();
}

// ===========================================================================
// Connection pairs (methods)

Ref get_file_con(const Args& a) {
    PyObject* self = a[0];
    Ref ztc = attr(self, Attr::ztc);
    Ref probe = global(a, Global::TxCon_test);
    if (!interop::truthy(interop::call(probe.get(), {ztc.get()}).get())) return interop::bool_(false);
    Ref txcon = global(a, Global::TxCon);
    Ref writer = interop::call(txcon.get(), {ztc.get(), Py_None});
    Ref reader = interop::call(txcon.get(), {ztc.get(), Py_None});
    Ref writers = attr(self, Attr::file_put_con_list);
    interop::call_method(writers.get(), QOR_STR("append"), {writer.get()});
    interop::call_method(attr(self, Attr::file_get_con_list).get(), QOR_STR("append"), {reader.get()});
    return interop::bool_(interop::len(writers.get()) > 0);
}

Ref pick_qor_file_ztc(const Args& a) { return pick_impl(a[0], a[1], a[2], a[3]); }

void release_pairs(PyObject* self) {
    for (Attr name : {Attr::file_put_con_list, Attr::file_get_con_list}) {
        Ref cons = Ref::check(PySequence_List(kAttrs.get(self, name).get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cons.get()); ++i) {
            try {
                call_method(PyList_GET_ITEM(cons.get(), i), QOR_STR("tx_close"));
            }
            QOR_PASS_FORCED_UNWIND
            catch (interop::Error&) {
                log_and_clear(kWhereRelease);
            }
        }
    }
}

}  // namespace user
