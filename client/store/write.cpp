// The store's batch write and section merge: update_toZTC writes a batch
// through every pair (the first in the caller's thread, the others on the
// pool, each in its turn among the node's mutations), write_data_to_file
// through one. A batch section whose key the node holds merges into the
// stored section; the others are appended to both lists.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/lists.h"
#include "user/locks.h"
#include "user/module_tables.h"
#include "user/operation.h"

namespace user {

using node_order::Turn;
using sections::Batch;
using sections::Scanned;
using sections::Section;

namespace {

// ===========================================================================
// Section merge

// (member index, entry index) of every batch entry whose key a stored
// section holds, in the members' order.
using Replaced = std::vector<std::pair<size_t, size_t>>;

// The merged text of a stored section that is no text of our writer's
// form, through the json module; empty when the stored dictionary equals
// the batch's.
Ref merged_loaded(PyObject* stored, const Section& s, PyObject* tree_id) {
    Ref d = load_section(stored, tree_id);
    if (interop::equal(d.get(), s.members.get())) return Ref();
    call_method(d.get(), QOR_STR("update"), {s.members.get()});
    return sections::json_dumps(d.get());
}

// Up to this many batch keys, comparing each stored key with every one of
// them costs less than hashing every stored key to look it up in a table.
constexpr size_t kKeysComparedDirectly = 4;

// The batch's keys against the stored members, by their written text:
// searched for when the stored keys ascend, else a few keys compared
// directly and more through a table.
Replaced match_keys(const Scanned& sc, const Section& s, Py_ssize_t stored_length) {
    Replaced replaced;
    const auto& ms = sc.members;
    interop::run_native(stored_length, [&] {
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
        if (s.entries.size() <= kKeysComparedDirectly) {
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
    return replaced;
}

// Whether the stored section already holds the batch's: the same keys, and
// every stored value == the batch's (decoded for this comparison only).
bool holds_batch(const Scanned& sc, const Section& s, const Replaced& replaced) {
    if (replaced.size() != s.entries.size() || sc.members.size() != s.entries.size()) return false;
    for (const auto& [i, e] : replaced) {
        Ref v = sections::decode(sc.members[i].value);
        if (!interop::equal(v.get(), s.entries[e].value.get())) return false;
    }
    return true;
}

// The stored text with the replaced values spliced in and the new members
// after it, written straight into the new str.
Ref spliced_text(PyObject* stored, const Scanned& sc, const Section& s, const Replaced& replaced) {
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
    store::merge_pieces(sections::utf8(stored), sc.members, changed, added, pieces);
    size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    char* to = nullptr;
    Ref out = interop::ascii(static_cast<Py_ssize_t>(size), to);
    interop::run_native(size, [&] {
        for (std::string_view p : pieces) {
            std::memcpy(to, p.data(), p.size());
            to += p.size();
        }
    });
    return out;
}

// The merged text of a stored section of node `tree_id` and a batch
// section, or an empty Ref when the stored dictionary equals the batch's
// (nothing to write).
Ref merged_text(PyObject* stored, const Section& s, PyObject* tree_id) {
    Scanned sc;
    sections::scan(stored, sc);
    if (sc.form == store::Form::kOther) return merged_loaded(stored, s, tree_id);
    Replaced replaced = match_keys(sc, s, PyUnicode_GET_LENGTH(stored));
    if (holds_batch(sc, s, replaced)) return Ref();
    return spliced_text(stored, sc, s, replaced);
}

// A batch section that merges into a stored one: its position in the data
// list and the merged text (empty: the stored section already holds it).
struct Merge {
    const Section* section;
    Py_ssize_t index;
    Ref text;
};

// Section keys by exact text, first occurrence: their data-list indices.
using Positions = std::unordered_map<std::string, Py_ssize_t>;

Positions section_positions(const std::vector<Ref>& fields) {
    Positions position;
    for (size_t i = 1; i < fields.size(); ++i)
        position.emplace(std::string(sections::utf8(fields[i].get())), static_cast<Py_ssize_t>(i - 1));
    return position;
}

// Reads every stored section that a batch section merges into and makes its
// merged text, in batch order; false when a read failed (logged). A stored
// text that is empty, unreadable or no section raises.
bool merge_all(PyObject* reader, PyObject* file_list, const Batch& batch, const Positions& position,
               PyObject* tree_id, std::vector<Merge>& merges) {
    for (const Section& s : batch.sections) {
        auto it = position.find(s.name);
        if (it == position.end()) continue;
        Ref pos = interop::int_(it->second);
        Ref stored = read_list(kWhereWrite, reader, TxConMethod::get_data, {file_list, pos.get(), pos.get()}, Answer::text);
        if (!stored) return false;
        if (empty_text(stored.get())) interop::raise(PyExc_ValueError, "a section of the node has no text");
        merges.push_back(Merge{&s, it->second, merged_text(stored.get(), s, tree_id)});
    }
    return true;
}

// What a write through one pair came to.
struct Outcome {
    long code = kDone;
    long long count = 0;  // entries of the sections completed
};

// The lists of one node written through one pair's write connection.
struct PairWrite {
    PyObject* con;
    Lists lists;
    Outcome& out;
    Tally tally;  // the lists' entries, as this write knows them
    // data-list entries past the last section key (texts whose keys never
    // went in) that the next new sections take, in order: [spare, spare_end)
    Py_ssize_t spare = 0, spare_end = 0;

    // A section's key, then its text. When the text is refused after its
    // key went in, an empty section takes its place, so that the two lists
    // stay in step for later writes (the key's section then merges into it).
    // A text without a key is rewritten to the section's text before the
    // key goes in, so that no key ever names another section's text.
    bool append_section(const Section& s) {
        if (spare < spare_end) {
            bool taken = rewrite(kWhereWrite, con, lists.file.get(), spare, s.text.get()) &&
                         append(kWhereWrite, con, lists, List::meta, s.key.get(), tally);
            if (!taken) out.code = kWriteFailed;
            ++spare;
            return taken;
        }
        if (!append(kWhereWrite, con, lists, List::meta, s.key.get(), tally)) {
            out.code = kWriteFailed;
            return false;
        }
        PyObject* empty = QOR_STR(kEmptySection);
        bool stored = interop::on_error([&] { return append(kWhereWrite, con, lists, List::file, s.text.get(), tally); },
                                        [&] { append(kWhereWrite, con, lists, List::file, empty, tally); });
        if (!stored) {
            append(kWhereWrite, con, lists, List::file, empty, tally);
            out.code = kWriteFailed;
        }
        return stored;
    }
};

// ===========================================================================
// Lists out of step

const char kOutOfStep[] = "异常!节点列表不同步";

// Logs "<kOutOfStep>: node '<node>': <keys> section keys, <texts> sections:
// <done>" at critical level.
void log_out_of_step(PyObject* tree_id, Py_ssize_t keys, Py_ssize_t texts, const char* done) {
    Ref text = Ref::check(PyUnicode_FromFormat("%s: node %R: %zd section keys, %zd sections: %s", kOutOfStep, tree_id,
                                               keys, texts, done));
    interop::log_critical(text.get());
}

// Before a write of a node whose meta list holds `keys` section keys and
// whose data list holds `texts` texts (counted in the write's tally): true
// when the write may go on. Lists out of step are brought back in step when
// that is safe: they are as this process's own lost appends may have left
// them (nobody else's append came in since), or the client holds the node's
// lock there (no other writer is between a key and its text). Keys without
// texts get empty sections, as a refused text does; texts without keys are
// taken by the write's new sections (PairWrite::spare). Otherwise the write
// is refused. Either is logged; empty sections once their appends are done,
// with how many went in and whether one failed (which ends the write).
bool bring_in_step(PyObject* self, PairWrite& w, Py_ssize_t keys, Py_ssize_t texts) {
    PyObject* node = w.lists.node.get();
    w.tally = Tally::read(keys + 1, texts);
    if (w.tally.in_step()) return true;
    if (!lost_answers_explain(node, w.con, keys + 1, texts) && !holds_node_lock(self, node, w.con)) {
        // the lists are another writer's doing: this write leaves their note as it is
        w.tally.known = false;
        log_out_of_step(node, keys, texts,
                        "write refused; the holder of the node's lock (get_tree_id_lock) may write it, "
                        "which brings the lists back in step");
        return false;
    }
    if (texts > keys) {
        log_out_of_step(node, keys, texts, "the write's new sections take the sections without a key");
        w.spare = keys;
        w.spare_end = texts;
        return true;
    }
    // logged once the appends are done: how many went in, and whether one failed
    Py_ssize_t wanted = keys - texts, appended = 0;
    auto log_appended = [&](bool failed) {
        std::string done = failed ? std::to_string(appended) + " of " + std::to_string(wanted) + " empty sections"
                                  : std::to_string(wanted) + (wanted == 1 ? " empty section" : " empty sections");
        done += " appended, one for each key without one";
        if (failed) done += ": an append failed, the write ends";
        log_out_of_step(node, keys, texts, done.c_str());
    };
    bool all = interop::on_error(
        [&] {
            for (; appended < wanted; ++appended)
                if (!append(kWhereWrite, w.con, w.lists, List::file, QOR_STR(kEmptySection), w.tally)) return false;
            return true;
        },
        [&] { log_appended(true); });
    log_appended(!all);
    return all;
}

// ===========================================================================
// Batch write through one pair

// A node without lists: the frequency word, then every section.
void write_new_node(PairWrite& w, const Batch& batch, PyObject* frequency) {
    // the meta list was found missing; the data list is taken to be missing too
    w.tally = Tally::missing();
    if (!append(kWhereWrite, w.con, w.lists, List::meta, frequency, w.tally)) {
        w.out.code = kWriteFailed;
        return;
    }
    for (const Section& s : batch.sections) {
        if (!w.append_section(s)) return;
        w.out.count += static_cast<long long>(s.entries.size());
    }
}

// A node that has lists (meta fields `fields`, of the batch's frequency):
// sections it holds merge, the others are appended.
void write_into_node(PyObject* self, PairWrite& w, PyObject* reader, const Batch& batch,
                     const std::vector<Ref>& fields, PyObject* tree_id) {
    Outcome& out = w.out;
    Positions position = section_positions(fields);
    // a data list out of step with the meta list would put new sections'
    // texts under other sections' keys: it is brought back in step first,
    // or nothing is written to it
    Ref data_size = read_list(kWhereWrite, reader, TxConMethod::get_size, {w.lists.file.get()}, Answer::count);
    if (!data_size ||
        !bring_in_step(self, w, static_cast<Py_ssize_t>(fields.size()) - 1, interop::as_ssize(data_size.get()))) {
        out.code = kWriteFailed;
        return;
    }
    // every section the batch merges into is read, checked and merged before
    // the first append or rewrite: a stored text that is unreadable or no
    // section leaves the node as it was. Each stored text is dropped once its
    // merged text is made.
    std::vector<Merge> merges;
    if (!merge_all(reader, w.lists.file.get(), batch, position, tree_id, merges)) {
        out.code = kWriteFailed;
        return;
    }
    size_t next = 0;
    for (const Section& s : batch.sections) {
        if (next < merges.size() && merges[next].section == &s) {
            const Merge& m = merges[next++];
            if (m.text && !rewrite(kWhereWrite, w.con, w.lists.file.get(), m.index, m.text.get())) {
                out.code = kWriteFailed;
                return;
            }
        } else if (!w.append_section(s)) {
            return;
        }
        out.count += static_cast<long long>(s.entries.size());
    }
}

// Writes a prepared batch through one pair in `turn`, whose wait has
// passed. A failed read or a refused append or rewrite ends it with
// kWriteFailed (logged); unreadable stored texts raise before anything is
// written. `out.count`: the entries of the sections completed before. What
// the caller of the write kept in the turn (Turn::reader, Turn::meta) is
// not read again.
void write_pair(PyObject* self, PyObject* index, PyObject* tree_id, PyObject* con, const Batch& batch,
                PyObject* frequency, Outcome& out, const Turn& turn) {
    PairWrite w{con, Lists(tree_id), out};
    Ref reader = turn.reader() ? turn.reader() : pick_reader(self, index).con;
    // the meta list is read once per write
    const Ref& kept = turn.meta();
    Ref meta_text = kept ? kept : read_meta(kWhereWrite, reader.get(), w.lists);
    if (!meta_text) {
        out.code = kWriteFailed;
        return;
    }
    // what the write leaves known of the lists is noted, also when it raises
    if (meta_text.get() == Py_None) {
        noting_tally(reader.get(), con, w.lists, w.tally, [&] { write_new_node(w, batch, frequency); });
        return;
    }
    std::vector<Ref> fields = split_meta(meta_text.get());
    // A meta text kept in the turn had its frequency compared by the caller.
    // One read here needs the comparison: a write handed to the pool finds
    // the node as the mutations before it in line left it, a further pair's
    // centre holds lists of its own, and write_data_to_file is called alone.
    if (!kept && !interop::equal(fields[0].get(), frequency)) {
        out.code = kMixedFrequency;
        return;
    }
    noting_tally(reader.get(), con, w.lists, w.tally,
                 [&] { write_into_node(self, w, reader.get(), batch, fields, tree_id); });
}

// The write through pair `index` in its turn. Pair 0 reports in the reply
// table: kDone with the count, kWriteFailed (a refused append, or any
// failure, which is logged) with the count so far, kBadFormat for a batch it
// cannot write, kMixedFrequency for another frequency than the node's. Other
// pairs report nothing; their errors raise. `batch`: the batch checked and
// written (null: the data is no batch the store can write).
void write_in_turn(PyObject* self, PyObject* index, PyObject* tree_id, PyObject* request_id, PyObject* con,
                   PyObject* frequency, Turn& turn, const Batch* batch) {
    bool first = interop::equals_int(index, 0);
    Outcome out;
    turn.wait();
    if (!batch) {
        out.code = kBadFormat;
    } else if (!first) {
        write_pair(self, index, tree_id, con, *batch, frequency, out, turn);
        return;
    } else if (!interop::log_and_go_on(kWhereWrite,
                                       [&] { write_pair(self, index, tree_id, con, *batch, frequency, out, turn); })) {
        // a failure never ends the program: the caller learns it from the record
        out.code = kWriteFailed;
    }
    turn.end();
    if (!first) return;
    Ref count = interop::int_(out.count);
    bool counted = out.code == kDone || out.code == kWriteFailed;
    Ref rec = op_record(self, out.code, request_id, counted ? count.get() : nullptr, tree_id, nullptr, kOpUpdate);
    store_record(self, request_id, rec.get());
}

// ===========================================================================
// Further pairs, on the pool

// Hands the write of `batch` (the one the first pair writes) through
// further pair `index` to the pool, its turn taken now (or handed on by the
// caller).
void submit_pair(PyObject* self, PyObject* globals, Py_ssize_t index, PyObject* con,
                 std::shared_ptr<const Batch> batch, PyObject* tree_id, PyObject* request_id, PyObject* frequency) {
    PoolTask task{Ref::borrow(self), {}, nullptr};
    task.turns.push_back(node_order::take_turn(tree_id, con));
    Ref pair = interop::int_(index), writer = Ref::borrow(con), node = Ref::borrow(tree_id),
        request = Ref::borrow(request_id), word = Ref::borrow(frequency);
    task.body = [pair, writer, batch, node, request, word](PoolTask& on_pool) {
        write_in_turn(on_pool.self.get(), pair.get(), node.get(), request.get(), writer.get(), word.get(),
                      on_pool.turns[0], batch.get());
    };
    hand_to_pool(globals, "write_data_to_file", std::move(task));
}

}  // namespace

// ===========================================================================
// Before a write

Ref stored_frequency(PyObject* self, PyObject* tree_id, Turn* first, bool in_turn) {
    assert(first || !in_turn);
    Ref zero = interop::int_(0);
    Ref reader = pick_reader(self, zero.get()).con;
    if (first) first->keep_reader(reader);
    if (reader.get() == Py_None) return interop::none();
    Lists lists(tree_id);
    if (!in_turn) {
        Ref word = read_list(kWhereWrite, reader.get(), TxConMethod::get_data, {lists.meta.get(), zero.get(), zero.get()},
                             Answer::text);
        if (!word) return Ref();
        if (!interop::truthy(word.get())) return interop::none();
        return word;
    }
    Ref text = read_meta(kWhereWrite, reader.get(), lists);
    if (!text) return Ref();
    if (text.get() == Py_None) {
        first->keep_meta(text);
        return text;
    }
    Ref word = split_meta(text.get())[0];
    // a list without a word keeps nothing: the write reads it again and
    // compares the frequency itself
    if (!interop::truthy(word.get())) return interop::none();
    first->keep_meta(text);
    return word;
}

// ===========================================================================
// Methods

Ref update_toZTC(const Args& a) {
    using P = UpdateToZtcParams;
    PyObject* self = a[P::self];
    PyObject *data = a[P::data], *request_id = a[P::request_id], *tree_id = a[P::tree_id], *frequency = a[P::frequency];
    auto answer = [&](long code) {
        Ref rec = op_record(self, code, request_id, nullptr, tree_id, nullptr, kOpUpdate);
        store_record(self, request_id, rec.get());
        return rec;
    };
    // update_data answers an empty batch before it gets here; this is the
    // answer to update_toZTC's own callers
    if (interop::len(data) == 0) return answer(kBadFormat);
    // a copy of the client's list, which may change while the write runs
    Ref cons = Ref::check(PySequence_List(attr(self, Attr::file_put_con_list).get()));
    interop::ListView pairs(cons.get());
    if (pairs.size() == 0 || closed(self)) return answer(kNoStore);
    // every section is written once, before the first list operation, for
    // every pair
    auto batch = std::make_shared<Batch>();
    if (!sections::prepare(data, frequency, *batch)) return answer(kBadFormat);
    Ref first_con = Ref::borrow(pairs[0]);
    interop::keeping_lines_aside([&] {
        Turn first = node_order::take_turn(tree_id, first_con.get());
        for (Py_ssize_t i = 1; i < pairs.size(); ++i)
            submit_pair(self, a.globals(), i, pairs[i], batch, tree_id, request_id, frequency);
        Ref zero = interop::int_(0);
        write_in_turn(self, zero.get(), tree_id, request_id, first_con.get(), frequency, first, batch.get());
    });
    return interop::none();
}

Ref write_data_to_file(const Args& a) {
    using P = WriteDataToFileParams;
    PyObject* self = a[P::self];
    interop::keeping_lines_aside([&] {
        Turn turn = node_order::take_turn(a[P::tree_id], a[P::file_con]);
        Batch batch;
        bool writable = sections::prepare(a[P::data], a[P::frequency], batch);
        write_in_turn(self, a[P::index], a[P::tree_id], a[P::request_id], a[P::file_con], a[P::frequency], turn,
                      writable ? &batch : nullptr);
    });
    return interop::none();
}

}  // namespace user
