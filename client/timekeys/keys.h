// Pieces of the time-key conversion that the system module's own variants
// share with the common functions.
#pragma once

#include "pattern/expr.h"
#include "timekeys/clock.h"

#include <climits>
#include <vector>


namespace timekeys {

// The pattern engine, as the key readers use it.
using pattern::AsciiOut;
using pattern::digit;
using pattern::Expr;
using pattern::find;
using pattern::Key;
using pattern::Match;
using pattern::Rewrite;
using pattern::Scan;
using pattern::Span;
using pattern::substitute;

// ---------------------------------------------------------------------------
// Building keys

// Collects the characters of a new key.
class Builder {
public:
    void lit(const char* text);
    void put(Py_UCS4 c) {
        if (n_ < kMax) buf_[n_++] = c;
        if (c > max_) max_ = c;
    }
    void copy(const Key& k, Span sp);
    // a group of one character gets a "0" in front
    void zfill(const Key& k, Span sp) {
        if (sp.size() == 1) put('0');
        copy(k, sp);
    }
    void clear() { n_ = 0, max_ = 0; }
    bool same_as(PyObject* text) const;
    // The key's characters in `out` (room for kMax); false when one is
    // beyond ASCII.
    bool ascii_text(char* out, size_t& n) const;
    static constexpr Py_ssize_t kMax = 64;  // every key we build is a few groups of at most six characters
    interop::Ref finish() const;

private:
    Py_UCS4 buf_[kMax];
    Py_ssize_t n_ = 0;
    Py_UCS4 max_ = 0;
};

// ---------------------------------------------------------------------------
// Dictionaries

// The rewrite of one entry in place: data[new_key] = data.pop(old_key).
// A new key goes to the end; an existing one keeps its place.
void move_entry(PyObject* data, PyObject* old_key, PyObject* new_key);

// The standard modules the readers call, imported once and kept.
PyObject* module_re();
PyObject* module_time();
PyObject* module_datetime();


// ---------------------------------------------------------------------------
// Write batches

// Picks the rule of a frequency: the index of the first word it equals
// (Python's ==), or -1. A str is compared once; any other object at each
// member, as the rule is chosen member by member.
class Chooser {
public:
    // `words` lives as long as the chooser (a static table)
    Chooser(PyObject* frequency, const char* const* words, int count);
    int pick();

private:
    int compare() const;
    // fixed_ while the rule is chosen member by member
    static constexpr int kCompareEachPick = -2;
    PyObject* frequency_;
    const char* const* words_;
    int count_;
    int fixed_ = kCompareEachPick;
};

// A SectionedBatch under construction: section key -> {stored key -> value},
// the marker "convert": "True" added last.
class Batch {
public:
    Batch();
    void add(const Builder& section, const Builder& stored, PyObject* value);
    interop::Ref finish();

private:
    interop::Ref result_;
    interop::Ref last_key_;
    PyObject* last_section_ = nullptr;  // borrowed from result_
};

// Calls f(key, value) for each member of the exact dict `data`, in order,
// holding both; f returns false to stop. Raises RuntimeError when the
// dictionary changes size meanwhile, as its own iterator would.
template <class F>
void each_member(PyObject* data, F&& f) {
    for (auto [k, v] : interop::DictView(data)) {
        interop::Ref key = interop::Ref::borrow(k), value = interop::Ref::borrow(v);
        if (!f(key.get(), value.get())) return;
    }
}

// Checks the arguments (data, fmt) of the stored-key rewrites, data an exact
// dict and fmt an exact int, and returns fmt; an int beyond a C long gives
// LONG_MIN, which no rewrite knows.
inline long checked_fmt(const interop::Args& a) {
    interop::check_exact(a[0], &PyDict_Type, "data");
    interop::check_exact(a[1], &PyLong_Type, "fmt");
    return interop::as_long_if_fits(a[1]).value_or(LONG_MIN);
}

// The SectionedBatch of `data` (an exact dict) under the frequency words of
// `chooser`: read(rule, key, section, stored) fills the section key and the
// stored time key of one key, false when it cannot read it. An unknown
// frequency or the first unreadable key makes the result an empty dict.
template <class Read>
interop::Ref convert_batch(PyObject* data, Chooser& chooser, Read&& read) {
    Batch batch;
    Builder section, stored;
    bool readable = true;
    each_member(data, [&](PyObject* key, PyObject* value) {
        int rule = chooser.pick();
        if (rule < 0) return readable = false;
        Key k(key);
        section.clear();
        stored.clear();
        if (!read(rule, k, section, stored)) return readable = false;
        batch.add(section, stored, value);
        return true;
    });
    if (!readable) return interop::dict();
    return batch.finish();
}

// The clock and the fraction of a time key, shared by the "low" and "high"
// rules of both modules.
extern Expr clock_expr;
extern Expr fraction_expr;

// Appends year, month and day of a date match, month and day zero-filled.
void put_date(Builder& b, const Key& k, const Match& date);

// The time a key names, as a write's check reads it off the digit groups
// that a rule read: its local fields and a "high" key's microseconds.
struct KeyTime {
    LocalFields f{};
    long micro = 0;
};

// The "low" and "high" rules of both modules, which differ only in the date
// expression: the date and the clock are searched each by itself; "high"
// also needs the fraction that follows the clock's seconds. Fills the
// section key (the date) and the stored key; false when the key is
// unreadable. With `time`: also false when a digit group it reads does not
// stand for its part of the time by itself (batch.cpp), and else the time
// the key names.
bool read_timed_key(Expr& date, bool high, const Key& k, Builder& section, Builder& stored,
                    KeyTime* time = nullptr);

// The docstring of convert_update_data.
extern const char kConvertUpdateDataDoc[];

// ---------------------------------------------------------------------------
// Stored keys

// data[new_keys[i]] = data.pop(keys[i]) for each i of new_keys, in order.
// When that cannot be told apart from building the result afresh (keys and
// new keys exact texts or integers, and no new key that is not its own old
// key already in `data`), the dictionary is refilled from a fresh one: the
// same members in the same order, without the long probe chains that a
// million deletions leave in a table; only when may_refill.
void replace_keys(PyObject* data, PyObject* keys, const std::vector<interop::Ref>& new_keys, bool may_refill);

// Stored key rewrites: eight digits to "YYYY-MM-DD", "low" and "high" keys
// to their time texts.
extern Rewrite eight_to_date;
extern Rewrite low_to_time;
extern Rewrite high_to_time;

// Rewrites each key of the exact dict `data` in place with new_key(key),
// in the order of the keys at the start; see replace_keys.
template <class F>
void rewrite_keys(PyObject* data, F&& new_key) {
    interop::Ref keys = interop::Ref::check(PyDict_Keys(data));
    std::vector<interop::Ref> new_keys;
    new_keys.reserve(static_cast<size_t>(interop::ListView(keys.get()).size()));
    // the keys before a failing one are rewritten all the same
    interop::on_error(
        [&] {
            for (PyObject* key : interop::ListView(keys.get())) new_keys.push_back(new_key(key));
        },
        [&] { replace_keys(data, keys.get(), new_keys, false); });
    replace_keys(data, keys.get(), new_keys, true);
}

extern const char kConvertDataToTimeDoc[];

}  // namespace timekeys
