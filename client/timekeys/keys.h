// Pieces of the time-key conversion that the system module's own variants
// share with the common functions.
#pragma once

#include "timekeys/expr.h"


namespace timekeys {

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
    PyObject* frequency_;
    const char* const* words_;
    int count_;
    int fixed_ = -2;  // -2: compare at each pick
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
    Py_ssize_t size = PyDict_GET_SIZE(data), pos = 0;
    PyObject *k, *v;
    for (;;) {
        check_unchanged(data, size);
        if (!PyDict_Next(data, &pos, &k, &v)) return;
        interop::Ref key = interop::Ref::borrow(k), value = interop::Ref::borrow(v);
        if (!f(key.get(), value.get())) return;
    }
}

// The clock and the fraction of a time key, shared by the "low" and "high"
// rules of both modules.
extern Expr clock_expr;
extern Expr fraction_expr;

// Appends hour, minute and second of a clock match, each zero-filled.
void put_clock(Builder& b, const Key& k, const Match& clock);

// The digits of the fraction that follows the clock's seconds (searched
// from the end of the clock match). False when there is none.
bool find_fraction(const Key& k, const Match& clock, Match& fraction);

// The docstring of convert_update_data.
extern const char kConvertUpdateDataDoc[];

// ---------------------------------------------------------------------------
// Stored keys

// Stored key rewrites: eight digits to "YYYY-MM-DD", "low" and "high" keys
// to their time texts.
extern Rewrite eight_to_date;
extern Rewrite low_to_time;
extern Rewrite high_to_time;

// Rewrites each key of the exact dict `data` in place with new_key(key),
// in the order of the keys at the start.
template <class F>
void rewrite_keys(PyObject* data, F&& new_key) {
    interop::Ref keys = interop::Ref::check(PyDict_Keys(data));
    Py_ssize_t n = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        interop::Ref nk = new_key(key);
        move_entry(data, key, nk.get());
    }
}

extern const char kConvertDataToTimeDoc[];

}  // namespace timekeys
