// What the store's methods share (methods.h says where each one lives): a
// node's two lists, the records of store operations and their delivery,
// list reads, appends and rewrites on a connection, the meta text split and
// the choice of sections, the read connection of a pair (pairs.cpp), and
// the copy of a node that a query hands to the pool (sync.cpp). All of it
// needs the GIL.
#pragma once

#include <utility>
#include <vector>

#include "connection/txcon.h"
#include "interop/interop.h"
#include "store/methods.h"
#include "store/node_order.h"
#include "store/sections.h"
#include "user/names.h"
#include "user/operation.h"

namespace user {

namespace sections = store::sections;

// TxCon's methods, as the store calls them on a pair's connections.
using TxConMethod = connection::Method;
// con.<method>(*args)
inline Ref call_tx(PyObject* con, TxConMethod m, std::initializer_list<PyObject*> args = {}) {
    return connection::kMethods.call(con, m, args);
}

// Log prefix of a failed write.
extern const char kWhereWrite[];

// Names of the store's operations in their records.
extern const char kOpUpdate[];
extern const char kOpQuery[];
extern const char kOpDelete[];
// The text of a section with no members.
extern const char kEmptySection[];

// A node and the names of its two lists.
struct Lists {
    Ref node, meta, file;
    explicit Lists(PyObject* tree_id);
};

// ---------------------------------------------------------------------------
// Records

// The record of a store operation named `operate` (operation.h's record).
Ref op_record(PyObject* self, long code, PyObject* request_id, PyObject* count, PyObject* tree_id, PyObject* result,
              const char* operate);
// Returns the record to a synchronous caller, stores it for an asynchronous one.
Ref deliver(PyObject* self, PyObject* request_id, Ref rec, PyObject* is_sync);

// ---------------------------------------------------------------------------
// Lists and sections

// What a read of a node list answers when it works: a text (get_data), a
// count (get_size).
enum class Answer { text, count };

// con.method(*args), one read of a node list: its answer, or an empty Ref
// when the read failed (it raised an ordinary error, or gave something else
// than `want`, such as the library's error code of an unreachable centre).
// The failure is logged at critical level under `where`, with the read
// named: an answer that is not `want` as "<where>: get_size('<node>_file',)
// answered -1" (a text read's too: TxCon's get_data hands it back here, see
// connection::AnswerAsIs), an error the read raised as "<where>:
// get_data('<node>_file', 0, 0): ConnectionError: ...".
Ref read_list(const char* where, PyObject* con, connection::Method method,
              std::initializer_list<PyObject*> args, Answer want);

// A node's whole meta text through `con`, read as get_all_data reads a
// list, its count and then the range from 0 to the count, except that a
// node without a meta list (count 0) is None at once: a write of a new node
// needs only the count. An empty Ref when a read failed (logged as by
// read_list under `where`).
Ref read_meta(const char* where, PyObject* con, const Lists& lists);

inline bool empty_text(PyObject* text) { return PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) == 0; }

// ---------------------------------------------------------------------------
// Appends, and lists out of step

// A node's two lists on a centre are in step when the data list holds one
// text per section key (or neither list exists). An append whose answer is
// lost (a link that timed out after the centre ran it, or a refusal the
// centre ran all the same) can leave them out of step: a key whose text was
// never sent, or a text the centre took while the write put an empty section
// in its place.

// What a write or copy through one connection knows of a node's two lists
// there: their entries as it read them or saw them appended, and the
// appends of each that were not answered 0 (the centre may have run them or
// not). `known`: the entries were read (or the lists found missing), so
// that the tally says something of them.
struct Tally {
    Py_ssize_t meta = 0, file = 0;
    Py_ssize_t meta_lost = 0, file_lost = 0;
    bool known = false;

    // Lists read (or counted) with `meta` entries (the frequency word and
    // the section keys) and `file` texts.
    static Tally read(Py_ssize_t meta, Py_ssize_t file) { return Tally{meta, file, 0, 0, true}; }
    // Lists found missing: a new node, or a centre a copy goes to.
    static Tally missing() { return read(0, 0); }
    bool lost() const { return meta_lost > 0 || file_lost > 0; }
    // Whether the entries counted are in step: one text per section key,
    // or neither list.
    bool in_step() const { return meta == file + 1 || (meta == 0 && file == 0); }
};

enum class List { meta, file };

// con.append_data(<which list of `lists`>, text): whether the centre took
// it, counted in `tally` either way. A refusal is logged under `where`
// (null: not logged); an error raises.
bool append(const char* where, PyObject* con, const Lists& lists, List which, PyObject* text, Tally& tally);

// After a write or copy through `con`, still in its turn, what its tally
// leaves noted for the node and centre, in the whole process (every
// client's mutations of a node on a centre take their turns one after the
// other). With appends lost, the lists are counted again through `reader`
// (their pair's read connection): counts the lost appends explain are noted
// as they are; counts they cannot explain are another writer's doing, and
// nothing is noted; when the centre cannot be read (logged at critical
// level, with the count that failed and its answer or error), every count
// the lost appends could have made is noted. Lists in step need no note;
// lists out of step (texts without keys not taken yet) are noted as they
// are. Nothing when the tally knows nothing.
void note_tally(PyObject* reader, PyObject* con, const Lists& lists, Tally tally);

// Runs `work`, whose appends to `lists` through `con` are counted in
// `tally`, then notes what the tally leaves (note_tally), also when `work`
// raises; the error goes on unwinding.
template <class Work>
void noting_tally(PyObject* reader, PyObject* con, const Lists& lists, Tally& tally, Work&& work) {
    auto note = [&] { note_tally(reader, con, lists, tally); };
    interop::on_error(std::forward<Work>(work), note);
    note();
}

// Whether node `tree_id`'s lists on the centre of `con`, holding `meta` and
// `file` entries, are as the appends of them that this process lost may have
// left them (the last write or copy through that centre noted them): then
// the lists are out of step by this process's own doing, and no other
// writer's append has come in since.
bool lost_answers_explain(PyObject* tree_id, PyObject* con, Py_ssize_t meta, Py_ssize_t file);

// Rewrites entry `index` of list `name` through `con`; false when the
// centre refused it or the call failed, which is logged under `where`.
bool rewrite(const char* where, PyObject* con, PyObject* name, Py_ssize_t index, PyObject* text);

// The meta text split: field 0 the frequency word, then the section keys.
std::vector<Ref> split_meta(PyObject* meta_text);

// The frequency word of a node's meta fields. A word the store does not
// know would choose no section, so that the node would read as empty: it
// raises ValueError naming the node instead.
PyObject* node_frequency(const std::vector<Ref>& fields, PyObject* tree_id);

// A range as a node's keys read it: its bounds rendered for the node's
// frequency, and the sections they choose.
struct KeyRange {
    Ref lo_text, hi_text;
    sections::Bound lo, hi;
    std::vector<Py_ssize_t> chosen;
};
// The range [start, end] (epoch seconds) over a node of meta fields
// `fields` and frequency word `frequency`: its bounds as the node's keys
// read, and the sections whose keys lie within the bounds' prefixes.
KeyRange node_range(const std::vector<Ref>& fields, PyObject* frequency, PyObject* start, PyObject* end);

// json.loads of a stored section text that is no text of our writer's form.
// Valid JSON that is no object (an array, a string, null...) is no section:
// it raises ValueError naming the node.
Ref load_section(PyObject* text, PyObject* tree_id);

// ---------------------------------------------------------------------------
// Connection pairs and pool tasks

// The pair a read goes through, as the client's pick_qor_file_ztc (looked
// up at each call) gives it: its index and its read connection, None when
// there is no pair to give.
struct Pick {
    Ref index, con;
};
// Pair `index` (null: the method's own default, the first) of the client's
// read connections; with `tried`, one drawn among the pairs not in it.
Pick pick_reader(PyObject* self, PyObject* index = nullptr, PyObject* tried = nullptr);

// Hands to the pool the copy of the node (meta text `meta_text`, read
// through `source`) into the pairs `tried`, whose read connections were
// found without it; their turns among the node's mutations are taken now.
// `globals`: the module's namespace.
void hand_on_sync(PyObject* self, PyObject* globals, PyObject* source, PyObject* tried, PyObject* meta_text,
                  PyObject* tree_id);

}  // namespace user
