// The store's range query: query_data reads the members of a node's
// sections whose keys lie in a time range, through one read connection,
// and gives them under converted keys (timestamps or time texts). Sections
// whose keys order them are read from the wanted end, so that a query for
// the first or last few rows reads only the sections that hold them. A node
// found only through another pair than the first picked is copied into the
// pairs without it on the pool (sync.cpp).
#include <algorithm>
#include <charconv>
#include <deque>

#include "store/lists.h"
#include "timekeys/clock.h"
#include "timekeys/frequency.h"
#include "user/module_tables.h"

namespace user {

using sections::Bound;
using sections::Scanned;

namespace {

const char kWhereQuery[] = "异常!数据查询失败";

// ===========================================================================
// Rows in range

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
    Py_ssize_t want = interop::as_ssize_clipped(count);  // never an overflow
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

// What a query reads of the chosen sections.
struct Reading {
    std::vector<Found> rows;
    std::vector<Ref> keep;
    std::deque<std::string> key_texts;  // keys the json module read, as UTF-8
    std::vector<Ref> texts;             // by data-list index, once read
    std::vector<std::string> left_out;  // keys that name no time, as UTF-8
    bool ordered = true;                // rows known to ascend, no two keys the same
    bool failed = false;                // a section could not be read (logged)
};

// Members of one section text of node `tree_id` in range, added to `r.rows` in the section's
// order. Texts and values that must outlive the call are kept in `r`.
// With a `limit`, a section whose keys ascend gives only its first or last
// `limit.count` rows in range. A key that reads as no number at all is left
// out. Returns whether the rows it added stand in ascending order of their
// key texts, no two the same.
bool collect(PyObject* tree_id, PyObject* text, const Bound& lo, const Bound& hi, Reading& r, Limit limit) {
    std::vector<Found>& found = r.rows;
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
        r.keep.push_back(sc.text);
        return sc.facts.ascending;
    }
    Ref d = load_section(text, tree_id);
    // (key, value) pairs of the section, the values borrowed from them; a
    // list of tuples whatever dict type the json module gave
    Ref items = Ref::check(PyDict_Items(d.get()));
    r.keep.push_back(items);
    interop::ListView pairs(items.get());
    make_room(found, static_cast<size_t>(pairs.size()));
    for (PyObject* pair : pairs) {
        interop::TupleView member(pair);
        PyObject* key = member[0];
        bool in_range = false;
        Ref read = interop::unless_raises(PyExc_ValueError, [&] {
            in_range = sections::key_in_range(key, lo, hi);
            return interop::none();
        });
        if (!read || in_range) {
            // ordered by code points: UTF-8 bytes order the same way
            Ref encoded = Ref::check(PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass"));
            std::string_view bytes = interop::as_bytes(encoded.get());
            if (!read) {
                r.left_out.emplace_back(bytes);
                continue;
            }
            r.key_texts.emplace_back(bytes);
            found.push_back(Found{std::string_view(r.key_texts.back()), std::string_view(), member[1]});
        }
    }
    return found.size() - before <= 1;
}

// ===========================================================================
// Sections read by key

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

// One section of a query, by its data-list index; an empty Ref when the
// read failed (logged).
Ref read_section(PyObject* con, PyObject* file, Py_ssize_t k) {
    Ref pos = interop::int_(k);
    return read_list(kWhereQuery, con, TxConMethod::get_data, {file, pos.get(), pos.get()}, Answer::text);
}

// Reads the chosen sections by section key from the wanted end, and stops
// once `wanted.count` rows are in: the sections left unread hold keys
// beyond those rows. False, with nothing kept in `r.rows` or `r.left_out`,
// when a section read holds a key in range that does not begin with its
// section key: the sections then do not order the rows, and the caller
// reads them all. A read that fails sets `r.failed` and ends it.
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
        bool ascending = collect(tree_id, text.get(), lo, hi, r, rest);
        if (!ascending) r.ordered = false;
        // rows that ascend lie between their first and last
        std::string_view key = keys[i];
        size_t end = r.rows.size();
        for (size_t j = before; j < end; j = ascending && j + 1 < end - 1 ? end - 1 : j + 1)
            if (r.rows[j].key.compare(0, key.size(), key) != 0) {
                r.rows.clear();
                r.left_out.clear();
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

// ===========================================================================
// The result mapping

// The frequency code of a node's word; an unknown word reads as "high".
int frequency_code(PyObject* frequency) {
    int f = sections::frequency_index(frequency);
    return f < 0 ? timekeys::frequency::kHigh : f;
}

Ref value_of(const Found& f) { return f.value ? Ref::borrow(f.value) : sections::decode(f.raw); }

// Whether the value of a row left out of the result would have read without
// an error (json.loads's own errors, such as an int beyond the interpreter's
// digit limit, are still raised when they would have been). A raw span no
// longer than an int decode reads natively reads, whatever it holds.
inline bool reads_surely(const Found& f) {
    if (f.value || f.raw.size() <= sections::kNativeIntDigits) return true;
    char c = f.raw.front();
    if (c == '[' || c == '{') return false;
    return c == '"' || c == 'n' || c == 't' || c == 'f' || f.raw.find_first_of(".eE") != std::string_view::npos;
}

// Adds key -> the value of row f to the result; steals nothing.
void put(PyObject* result, std::string_view key_text, const Found& f) {
    Ref key = interop::ascii(key_text);
    Ref value = value_of(f);
    if (PyDict_SetItem(result, key.get(), value.get()) < 0) interop::throw_error();
}

// The result mapping natively, each row's key as its time text: "high",
// "low" and "day" keys each keep a text of their own. Empty when a key is
// not of the form the rows show.
Ref time_texts_each(const std::vector<Found>& rows, size_t from, size_t to, long code) {
    Ref result = interop::dict();
    std::string text;
    for (size_t i = from; i < to; ++i) {
        if (!timekeys::time_text(rows[i].key, code, text)) return Ref();
        put(result.get(), text, rows[i]);
    }
    return result;
}

// The same for the coarser frequencies, whose keys may share a time text:
// of a run of rows with one text only the last goes in.
Ref time_texts_last(const std::vector<Found>& rows, size_t from, size_t to, long code) {
    Ref result = interop::dict();
    std::string text, next;
    bool native = timekeys::time_text(rows[from].key, code, text);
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
    return native ? result : Ref();
}

// The result mapping natively, each row's key as its millisecond timestamp
// in local time; of a run of rows with one timestamp only the last goes in.
// Empty when a key is not of the form the first one shows.
Ref timestamps(const std::vector<Found>& rows, size_t from, size_t to) {
    size_t n = to - from;
    std::vector<long long> ms(n);
    timekeys::LocalClock clock;
    timekeys::StoredForm form = timekeys::form_of(rows[from].key);
    for (size_t i = 0; i < n; ++i)
        if (!clock.stamp(rows[from + i].key, form, ms[i])) return Ref();
    Ref result = interop::dict();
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
    return result;
}

// The result mapping with the stored keys converted by the module's own
// function.
Ref converted_by_module(const interop::Args& a, const std::vector<Found>& rows, size_t from, size_t to, bool as_time,
                        long code) {
    Ref result = interop::dict();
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

// The result mapping of the rows a query keeps (the first or last
// `wanted.count` of them, or all) with converted keys, natively; when a key
// is not of the form the first one shows, the module's converter takes over
// if `by_module`, else an empty Ref comes back. Of a run of rows whose keys
// convert to one text (the rows of one second of a "high" node as
// timestamps) only the last goes in: it is the value the mapping keeps,
// under the first one's place.
Ref build_result(const interop::Args& a, const std::vector<Found>& rows, Limit wanted, PyObject* data_type,
                 PyObject* frequency, bool by_module) {
    if (rows.empty()) return interop::dict();
    size_t from = 0, to = rows.size();
    if (wanted.count && wanted.count < rows.size()) {
        if (wanted.from_end)
            from = rows.size() - wanted.count;
        else
            to = wanted.count;
    }
    bool as_time = interop::equal(data_type, interop::int_(1).get());  // data_type == 1, as Python compares
    long code = frequency_code(frequency);
    Ref result = !as_time                             ? timestamps(rows, from, to)
                 : code <= timekeys::frequency::kDay ? time_texts_each(rows, from, to, code)
                                                     : time_texts_last(rows, from, to, code);
    if (result || !by_module) return result;
    return converted_by_module(a, rows, from, to, as_time, code);
}

// ===========================================================================
// Keys that name no time

const char kWhereLeftOut[] = "异常!数据查询略去不是时间的键";
// A line names this many of them at most.
constexpr size_t kKeysNamed = 10;

// Leaves out of `r.rows` those whose key names no real time in any stored
// form (one of an older client, or written by hand: "20220230"), naming
// them in `r.left_out`; whether there were any.
bool leave_out_unreadable(Reading& r) {
    size_t kept = 0;
    for (const Found& f : r.rows) {
        if (timekeys::real_key_of_any_form(f.key))
            r.rows[kept++] = f;
        else
            r.left_out.emplace_back(f.key);
    }
    bool any = kept < r.rows.size();
    r.rows.resize(kept);
    return any;
}

// One critical line for the keys a query of node `tree_id` left out.
void log_left_out(PyObject* tree_id, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    Ref named = interop::list();
    for (size_t i = 0; i < keys.size() && i < kKeysNamed; ++i) {
        Ref key = Ref::check(
            PyUnicode_DecodeUTF8(keys[i].data(), static_cast<Py_ssize_t>(keys[i].size()), "surrogatepass"));
        interop::append(named.get(), key.get());
    }
    size_t n = keys.size();
    Ref more = n > kKeysNamed ? Ref::check(PyUnicode_FromFormat(" and %zu more", n - kKeysNamed)) : interop::str("");
    Ref line = Ref::check(PyUnicode_FromFormat("%s: node %R: %zu stored key%s that name%s no time left out of the "
                                               "result: %R%U",
                                               kWhereLeftOut, tree_id, n, n == 1 ? "" : "s", n == 1 ? "s" : "",
                                               named.get(), more.get()));
    interop::log_critical(line.get());
}

// ===========================================================================
// The node and its rows

// Reads the node's meta text through the picked reader and, while that
// reader's centre lacks the node, through another pair not tried yet
// (`tried` collects the pairs found without it). kDone with `meta_text`
// set; kNoMetadata when no pair holds the node; kNoStore when a read failed
// (logged).
long find_meta(PyObject* self, const Lists& lists, Pick& pick, PyObject* tried, Ref& meta_text) {
    meta_text = read_meta(kWhereQuery, pick.con.get(), lists);
    if (!meta_text) return kNoStore;
    while (meta_text.get() == Py_None) {
        interop::append(tried, pick.index.get());
        pick = pick_reader(self, nullptr, tried);
        if (pick.con.get() == Py_None) return kNoMetadata;
        meta_text = read_meta(kWhereQuery, pick.con.get(), lists);
        if (!meta_text) return kNoStore;
    }
    return kDone;
}

// Every chosen section, in meta order; of equal keys the last read stands.
// False when a read failed (logged).
bool read_in_meta_order(PyObject* tree_id, PyObject* con, PyObject* file, const KeyRange& range,
                        Limit wanted, Reading& r) {
    std::vector<Ref> texts;
    for (Py_ssize_t k : range.chosen) {
        Ref& text = r.texts[static_cast<size_t>(k)];
        if (!text) text = read_section(con, file, k);
        if (!text) return false;
        if (!empty_text(text.get())) texts.push_back(text);
    }
    Limit one = texts.size() == 1 ? wanted : Limit();
    size_t giving = 0;  // sections that gave rows
    for (Ref& text : texts) {
        size_t before = r.rows.size();
        bool ascending = collect(tree_id, text.get(), range.lo, range.hi, r, one);
        if (r.rows.size() > before && (++giving > 1 || !ascending)) r.ordered = false;
    }
    return true;
}

// The rows in range of the chosen sections: read by section key when the
// keys order the sections, else every chosen section in meta order. False
// when a read failed (logged).
bool read_rows(PyObject* tree_id, PyObject* con, PyObject* file, const std::vector<Ref>& fields,
               PyObject* frequency, const KeyRange& range, Limit wanted, Reading& r) {
    r.texts.resize(fields.size());
    std::vector<std::string_view> keys = ordering_keys(fields, range.chosen, sections::prefix_length(frequency));
    bool by_key =
        !keys.empty() && read_by_key(tree_id, con, file, range.chosen, keys, range.lo, range.hi, wanted, r);
    if (r.failed) return false;
    return by_key || read_in_meta_order(tree_id, con, file, range, wanted, r);
}

// What the sort of the rows reads of each: about one key text (a stored
// time key has 8 to 21 characters), for run_native's weighing of the work.
constexpr size_t kSortBytesPerRow = 16;

// Puts the rows in ascending key text; of equal keys the last read stands.
void order_rows(std::vector<Found>& rows) {
    interop::run_native(rows.size() * kSortBytesPerRow, [&] {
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

}  // namespace

// ===========================================================================
// Method

Ref query_data(const Args& a) {
    using P = QueryDataParams;
    PyObject* self = a[P::self];
    PyObject *request_id = a[P::request_id], *tree_id = a[P::tree_id], *query_tuple = a[P::query_tuple],
             *data_type = a[P::data_type], *is_sync = a[P::is_sync];
    auto item = [&](long i) { return interop::getitem(query_tuple, interop::int_(i).get()); };
    Ref start = item(0), end = item(1), count = item(2), direction = item(3);
    auto answer = [&](long code, PyObject* n = nullptr, PyObject* result = nullptr) {
        return deliver(self, request_id, op_record(self, code, request_id, n, tree_id, result, kOpQuery), is_sync);
    };
    Pick pick = pick_reader(self);
    // a read that fails leaves the query without a store
    if (pick.con.get() == Py_None || closed(self)) return answer(kNoStore);
    Lists lists(tree_id);
    Ref tried = interop::list();
    Ref meta_text;
    long found = find_meta(self, lists, pick, tried.get(), meta_text);
    if (found != kDone) return answer(found);
    // a node whose sections cannot be chosen is neither read nor copied
    std::vector<Ref> fields = split_meta(meta_text.get());
    PyObject* frequency = node_frequency(fields, tree_id);
    // the read connections found without the node get its lists, later,
    // each in the turn it takes now among the node's mutations
    if (interop::ListView(tried.get()).size() > 0)
        hand_on_sync(self, a.globals(), pick.con.get(), tried.get(), meta_text.get(), tree_id);

    KeyRange range = node_range(fields, frequency, start.get(), end.get());
    Limit wanted = limit_of(count.get(), direction.get());
    auto read_ordered = [&](Limit limit, Reading& r) {
        if (!read_rows(tree_id, pick.con.get(), lists.file.get(), fields, frequency, range, limit, r)) return false;
        if (!r.ordered) order_rows(r.rows);
        return true;
    };
    Reading reading, all;
    Reading* used = &reading;
    if (!read_ordered(wanted, reading)) return answer(kNoStore);
    Ref result = build_result(a, reading.rows, wanted, data_type, frequency, false);
    if (!result) {
        // A key the native readers do not take: one of another stored form
        // than the node's, read by the module's converter, or one that names
        // no time, which is left out. The rows read up to the count may
        // have held such keys: then they are all read.
        if (leave_out_unreadable(reading) && wanted.count) {
            if (!read_ordered(Limit(), all)) return answer(kNoStore);
            leave_out_unreadable(all);
            used = &all;
        }
        result = build_result(a, used->rows, wanted, data_type, frequency, true);
    }
    log_left_out(tree_id, used->left_out);
    Ref n = interop::int_(interop::len(result.get()));
    return answer(kDone, n.get(), result.get());
}

}  // namespace user
