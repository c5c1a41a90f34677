// A node's two lists and the records of the store's operations; see
// lists.h.
#include "store/lists.h"

#include <string>

#include "timekeys/frequency.h"
#include "user/operation.h"

namespace user {

const char kWhereWrite[] = "异常!数据写入失败";
const char kOpUpdate[] = "update_data";
const char kOpQuery[] = "query_by_ts";
const char kOpDelete[] = "delete_data";
const char kEmptySection[] = "{}";

using sections::Bound;

namespace {

// "<where>: <method>(<args>)", a call of a node list as the log names it;
// `where` alone when it cannot be made.
std::string call_named(const char* where, TxConMethod method, std::initializer_list<PyObject*> args) {
    std::string named = where;
    interop::unless_raises(PyExc_Exception, [&] {
        Ref shown = interop::tuple(args);
        Ref text = Ref::check(PyUnicode_FromFormat("%s: %U%R", where, connection::kMethods[method], shown.get()));
        named = interop::to_utf8(text.get());
        return interop::none();
    });
    return named;
}

// Logs "<where>: <method>(<args>) answered <answer>" at critical level; a
// failure of the logging itself is dropped.
void log_answer(const char* where, TxConMethod method, std::initializer_list<PyObject*> args, PyObject* answer) {
    std::string named = call_named(where, method, args);
    interop::unless_raises(PyExc_Exception, [&] {
        Ref text = Ref::check(PyUnicode_FromFormat("%s answered %R", named.c_str(), answer));
        interop::log_critical(text.get());
        return interop::none();
    });
}

// What is noted of a node's lists on a centre that the process's lost
// appends may have left out of step: the least and the most entries of
// each list they can have left there.
struct Note {
    Py_ssize_t meta_least, meta_most, file_least, file_most;

    // What the lost appends of a tally can have left: any number of them
    // ran on the centre.
    static Note of(const Tally& t) { return Note{t.meta, t.meta + t.meta_lost, t.file, t.file + t.file_lost}; }
    bool explains(Py_ssize_t meta, Py_ssize_t file) const {
        return meta_least <= meta && meta <= meta_most && file_least <= file && file <= file_most;
    }
};

// (tree_id, centre) -> the Note of every node whose lists the process's
// lost appends may have left out of step, as a tuple of its bounds in
// member order; lives as long as the process (leaked on purpose).
PyObject* lost_answers = nullptr;

Ref stored_note(const Note& n) {
    return interop::tuple({interop::int_(n.meta_least).get(), interop::int_(n.meta_most).get(),
                           interop::int_(n.file_least).get(), interop::int_(n.file_most).get()});
}

Note read_note(PyObject* stored) {
    auto at = [&](Py_ssize_t i) { return interop::as_ssize(PyTuple_GET_ITEM(stored, i)); };
    return Note{at(0), at(1), at(2), at(3)};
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

}  // namespace

Lists::Lists(PyObject* tree_id) {
    node = Ref::borrow(tree_id);
    meta = Ref::check(PyUnicode_Concat(tree_id, QOR_STR("_meta")));
    file = Ref::check(PyUnicode_Concat(tree_id, QOR_STR("_file")));
}

// ===========================================================================
// Records

Ref op_record(PyObject* self, long code, PyObject* request_id, PyObject* count, PyObject* tree_id, PyObject* result,
              const char* operate) {
    Ref op = interop::str(operate);
    return user::record(self, code, request_id, RecordFields{tree_id, count, op.get(), result});
}

Ref deliver(PyObject* self, PyObject* request_id, Ref rec, PyObject* is_sync) {
    if (interop::truthy(is_sync)) return rec;
    store_record(self, request_id, rec.get());
    return interop::none();
}

// ===========================================================================
// Lists and sections

Ref read_list(const char* where, PyObject* con, TxConMethod method, std::initializer_list<PyObject*> args, Answer want) {
    // a read that raises is logged with its name; a text read hands back
    // what the library answered (a failure code where a text was due), so
    // that the answer is logged, not the check of its type
    std::string logged_as = where;
    Ref answer;
    try {
        connection::AnswerAsIs as_is;
        answer = interop::on_error([&] { return call_tx(con, method, args); },
                                   [&] { logged_as = call_named(where, method, args); });
    } catch (interop::Error&) {
        interop::log_and_clear(logged_as.c_str());
        return Ref();
    }
    PyObject* r = answer.get();
    bool fits = false;
    if (want == Answer::count) {
        fits = PyLong_Check(r) && !interop::compare_int(r, 0, Py_LT);
    } else {
        fits = PyUnicode_CheckExact(r);  // exactly a str, as TxCon's own check asks
    }
    if (fits) return answer;
    log_answer(where, method, args, r);
    return Ref();
}

Ref read_meta(const char* where, PyObject* con, const Lists& lists) {
    Ref size = read_list(where, con, TxConMethod::get_size, {lists.meta.get()}, Answer::count);
    if (!size) return Ref();
    if (interop::equals_int(size.get(), 0)) return interop::none();
    Ref zero = interop::int_(0);
    Ref text = read_list(where, con, TxConMethod::get_data, {lists.meta.get(), zero.get(), size.get()}, Answer::text);
    if (!text) return Ref();
    return empty_text(text.get()) ? interop::none() : text;
}

bool append(const char* where, PyObject* con, const Lists& lists, List which, PyObject* text, Tally& tally) {
    bool meta = which == List::meta;
    PyObject* name = meta ? lists.meta.get() : lists.file.get();
    Py_ssize_t& lost = meta ? tally.meta_lost : tally.file_lost;
    Ref answer = interop::on_error([&] { return call_tx(con, TxConMethod::append_data, {name, text}); },
                                   [&] { ++lost; });
    if (interop::equals_int(answer.get(), 0)) {
        ++(meta ? tally.meta : tally.file);
        return true;
    }
    ++lost;
    if (where) log_answer(where, TxConMethod::append_data, {name}, answer.get());
    return false;
}

namespace {

// Log prefix of a failed count of a node's lists after a lost append.
const char kWhereRecount[] = "异常!追加应答丢失后节点列表计数失败";

// The entries of list `name` through `reader`, counted after a lost append:
// negative when the read fails or answers no count, which is logged (as by
// read_list), since every count the lost appends could have made is then
// noted.
Py_ssize_t count_again(PyObject* reader, PyObject* name) {
    Ref n = read_list(kWhereRecount, reader, TxConMethod::get_size, {name}, Answer::count);
    return n ? interop::as_ssize(n.get()) : -1;
}

}  // namespace

void note_tally(PyObject* reader, PyObject* con, const Lists& lists, Tally t) {
    if (!t.known) return;
    bool lost = t.lost();
    if (lost) {
        // the lists read again: which of the lost appends the centre ran
        Py_ssize_t meta = count_again(reader, lists.meta.get());
        Py_ssize_t file = meta < 0 ? -1 : count_again(reader, lists.file.get());
        if (file >= 0) {
            // anything the lost appends cannot explain is another writer's doing
            if (!Note::of(t).explains(meta, file)) return;
            t = Tally::read(meta, file);
            lost = false;
        }
    }
    if (!lost && t.in_step()) {
        // the common case: nothing to look up while nothing is noted
        if (!lost_answers || PyDict_GET_SIZE(lost_answers) == 0) return;
        Ref key = node_order::node_key(lists.node.get(), con);
        discard(lost_answers, key.get());
        return;
    }
    PyObject* table = interop::made_once(lost_answers, interop::dict);
    Ref key = node_order::node_key(lists.node.get(), con);
    interop::setitem(table, key.get(), stored_note(Note::of(t)).get());
}

bool lost_answers_explain(PyObject* tree_id, PyObject* con, Py_ssize_t meta, Py_ssize_t file) {
    if (!lost_answers || PyDict_GET_SIZE(lost_answers) == 0) return false;
    Ref key = node_order::node_key(tree_id, con);
    Ref stored;
    if (!lookup(lost_answers, key.get(), stored)) return false;
    return read_note(stored.get()).explains(meta, file);
}

void forget_lost_answers() {
    if (lost_answers) PyDict_Clear(lost_answers);
}

bool rewrite(const char* where, PyObject* con, PyObject* name, Py_ssize_t index, PyObject* text) {
    Ref pos = interop::int_(index);
    Ref answer =
        interop::unless_logged(where, [&] { return call_tx(con, TxConMethod::change_data, {name, pos.get(), text}); });
    if (!answer) return false;
    if (interop::equals_int(answer.get(), 0)) return true;
    log_answer(where, TxConMethod::change_data, {name, pos.get()}, answer.get());
    return false;
}

std::vector<Ref> split_meta(PyObject* meta_text) {
    Ref parts = call_method(meta_text, QOR_STR("split"), {QOR_STR("|")});
    std::vector<Ref> out;
    for (PyObject* field : interop::ListView(parts.get())) out.push_back(Ref::borrow(field));
    return out;
}

PyObject* node_frequency(const std::vector<Ref>& fields, PyObject* tree_id) {
    PyObject* frequency = fields[0].get();
    if (sections::frequency_index(frequency) < 0)
        interop::raise_format(PyExc_ValueError, "node %S: its meta list begins with %R, which is no frequency word",
                              tree_id, frequency);
    return frequency;
}

KeyRange node_range(const std::vector<Ref>& fields, PyObject* frequency, PyObject* start, PyObject* end) {
    KeyRange r;
    bool high = sections::frequency_index(frequency) == timekeys::frequency::kHigh;
    r.lo_text = sections::render_bound(start, high);
    r.hi_text = sections::render_bound(end, high);
    r.chosen = choose_sections(fields, r.lo_text.get(), r.hi_text.get(), sections::prefix_length(frequency));
    r.lo = Bound(r.lo_text.get());
    r.hi = Bound(r.hi_text.get());
    return r;
}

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

}  // namespace user
