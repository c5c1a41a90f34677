// convert_update_data: a caller's data keyed by time texts cut into a
// SectionedBatch under section keys and stored time keys, by frequency.
// Keys are only cut into digit groups and joined again: no calendar check.
#include "timekeys/clock.h"
#include "timekeys/frequency.h"
#include "timekeys/keys.h"
#include "timekeys/scan.h"
#include "timekeys/timekeys.h"

namespace timekeys {

using interop::Ref;

// ===========================================================================
// Expressions

namespace {

Expr year_expr{R"re((\d{4}))re", scan::year, false, 1, nullptr};
Expr year_month_expr{R"re((\d{4})[^0-9]*(\d{1,2}))re", scan::year_month, false, 2, nullptr};
Expr date_expr{R"re((\d{4})[^0-9]*(\d{1,2})[^0-9]*(\d{1,2}))re", scan::date, false, 3, nullptr};
Expr date_at_start_expr{R"re((\d{4})[^0-9]*(\d{1,2})[^0-9]*(\d{1,2}))re", scan::date_at_start, true, 3, nullptr};

}  // namespace

Expr clock_expr{R"re((\d{1,2}):(\d{1,2}):(\d{1,2}))re", scan::clock, false, 3, nullptr};
Expr fraction_expr{R"re(\.\d{1,6})re", scan::fraction, false, 0, nullptr};

const char kConvertUpdateDataDoc[] =
    "\n"
    "    1.检查data的key是不是合法的时间\n"
    "    2.将key转成时间字符串\n"
    "    3.将data切分\n"
    "    ";

// ===========================================================================
// Helpers

Chooser::Chooser(PyObject* frequency, const char* const* words, int count)
    : frequency_(frequency), words_(words), count_(count) {
    if (PyUnicode_CheckExact(frequency)) fixed_ = compare();
}

int Chooser::compare() const {
    for (int i = 0; i < count_; ++i) {
        if (PyUnicode_CheckExact(frequency_)) {
            if (PyUnicode_CompareWithASCIIString(frequency_, words_[i]) == 0) return i;
            continue;
        }
        // the frequency is no exact str here, so never the word made here:
        // taking identity first changes nothing
        Ref word = interop::str(words_[i]);
        if (interop::equal(frequency_, word.get())) return i;
    }
    return -1;
}

int Chooser::pick() { return fixed_ != kCompareEachPick ? fixed_ : compare(); }

Batch::Batch() : result_(interop::dict()) {}

void Batch::add(const Builder& section, const Builder& stored, PyObject* value) {
    // consecutive keys mostly share their section
    if (!section.same_as(last_key_.get())) {
        Ref key = section.finish();
        PyObject* sec = interop::DictView(result_.get()).get(key.get());
        if (!sec) {
            Ref fresh = interop::dict();
            interop::setitem(result_.get(), key.get(), fresh.get());
            sec = fresh.get();
        }
        last_key_ = key;
        last_section_ = sec;
    }
    Ref skey = stored.finish();
    if (PyDict_SetItem(last_section_, skey.get(), value) < 0) interop::throw_error();
}

Ref Batch::finish() {
    interop::setitem(result_.get(), QOR_STR("convert"), QOR_STR("True"));
    return result_;
}

void put_date(Builder& b, const Key& k, const Match& d) {
    b.copy(k, d.g[0]);
    b.zfill(k, d.g[1]);
    b.zfill(k, d.g[2]);
}

// ---------------------------------------------------------------------------
// Groups that stand for their part of the time
//
// A group of the date stands for its part by itself when it is a run of
// digits by itself, or the date is written as one run "YYYYMM" or
// "YYYYMMDD" with its groups in their places; a group of the clock when it
// is a run by itself, apart from the date's. "2022-12" read under "day" as
// month 1 and day 2, and the date at the head of a text of epoch seconds,
// do not. The expressions put only non-digits (or nothing) between the
// groups of the date, and ":" between those of the clock: a group that
// follows another with nothing between is the only inner one that can lie
// in a longer run.

namespace {

// "\d" at i, as the expressions read it.
bool digit_at(const Key& k, Py_ssize_t i) {
    if (i < 0 || i >= k.n) return false;
    return k.ascii ? digit(k.s, k.n, i) : Py_UNICODE_ISDECIMAL(k.at(i));
}

// The date's groups g[0] (the year) to g[last] (as far as the rule reads).
bool whole_date(const Key& k, const Span* g, int last) {
    if (digit_at(k, g[0].b - 1)) return false;
    Py_ssize_t run_end = g[0].e;
    while (digit_at(k, run_end)) ++run_end;
    if (run_end == g[0].e) {
        for (int i = 1; i <= last; ++i)
            if (g[i].b == g[i - 1].e) return false;
        return last == 0 || !digit_at(k, g[last].e);
    }
    Py_ssize_t width = run_end - g[0].b;
    if (width != 6 && width != 8) return false;
    for (int i = 1; i <= last; ++i)
        if (g[i].b != g[0].b + 2 + 2 * i || g[i].e != g[0].b + 4 + 2 * i || g[i].e > run_end) return false;
    return true;
}

bool whole_clock(const Key& k, const Match& clock, const Match& date) {
    if (digit_at(k, clock.all.b - 1) || digit_at(k, clock.all.e)) return false;
    return clock.all.e <= date.all.b || clock.all.b >= date.all.e;
}

}  // namespace

bool read_timed_key(Expr& date, bool high, const Key& k, Builder& section, Builder& stored, KeyTime* time) {
    Match d, c, f;
    if (!find(date, k, d) || !find(clock_expr, k, c)) return false;
    if (time && !(whole_date(k, d.g, 2) && whole_clock(k, c, d))) return false;
    // the fraction belongs to the seconds: a point and digits earlier in the
    // key (a date written with points) are no fraction
    if (high && !find(fraction_expr, k, f, c.all.e)) return false;
    if (time) {
        time->f = LocalFields{k.number(d.g[0]), k.number(d.g[1]), k.number(d.g[2]),
                              k.number(c.g[0]), k.number(c.g[1]), k.number(c.g[2])};
        if (high) {
            Span digits{f.all.b + 1, f.all.e};
            time->micro = fraction_micros(k.number(digits), static_cast<size_t>(digits.size()));
        }
    }
    put_date(section, k, d);
    put_date(stored, k, d);
    if (!high) stored.put('.');
    stored.zfill(k, c.g[0]);
    stored.zfill(k, c.g[1]);
    stored.zfill(k, c.g[2]);
    if (high) stored.copy(k, f.all);
    return true;
}

// ===========================================================================
// Rules

namespace {

enum Rule { kYear, kSeason, kMonth, kDay, kLow, kHigh };
// the words in the order of the rules, which is the order they are compared in
namespace f = frequency;
const char* const kFrequencies[] = {f::kWords[f::kYear], f::kWords[f::kSeason], f::kWords[f::kMonth],
                                    f::kWords[f::kDay],  f::kWords[f::kLow],    f::kWords[f::kHigh]};
const char* const kQuarterDays[] = {"0101", "0401", "0701", "1001"};

// The date a write's check reads off groups g[0] (the year) to g[last]; the
// month and day it does not read are the first.
void date_time(const Key& k, const Span* g, int last, KeyTime* time) {
    time->f = LocalFields{k.number(g[0]), last > 0 ? k.number(g[1]) : 1, last > 1 ? k.number(g[2]) : 1, 0, 0, 0};
}

// Reads one key under its frequency's rule into its section key and stored
// key; false when the rule cannot read it. With `time`: also false when a
// group it reads does not stand for its part of the time (the quarter form
// of "season" is read as its rule reads it), and else the time the key names.
bool read_key(int rule, const Key& k, Builder& section, Builder& stored, KeyTime* time = nullptr) {
    Match m;
    // the date groups g[0] to g[last] stand for their parts; the time they name
    auto whole = [&](const Span* g, int last) {
        if (!time) return true;
        if (!whole_date(k, g, last)) return false;
        date_time(k, g, last, time);
        return true;
    };
    switch (rule) {
        case kYear:
            if (!find(year_expr, k, m) || !whole(m.g, 0)) return false;
            section.copy(k, m.g[0]);
            stored.copy(k, m.g[0]);
            stored.lit("0101");
            return true;
        case kSeason: {
            // the whole key is one date; a month of 0 or 00 marks the
            // quarter form, where the digits after the year are the quarter
            if (!find(date_at_start_expr, k, m) || m.all.e != k.n) return false;
            if (k.number(m.g[1]) != 0) {
                if (!whole(m.g, 2)) return false;
                section.copy(k, m.g[0]);
                put_date(stored, k, m);
                return true;
            }
            Match q;
            if (!find(year_month_expr, k, q)) return false;
            long quarter = k.number(q.g[1]);
            if (quarter < 1 || quarter > 4) return false;
            section.copy(k, q.g[0]);
            stored.copy(k, q.g[0]);
            stored.lit(kQuarterDays[quarter - 1]);
            if (time) {
                date_time(k, q.g, 0, time);
                time->f.month = 3 * quarter - 2;
            }
            return true;
        }
        case kMonth:
            if (!find(year_month_expr, k, m) || !whole(m.g, 1)) return false;
            section.copy(k, m.g[0]);
            stored.copy(k, m.g[0]);
            stored.zfill(k, m.g[1]);
            stored.lit("01");
            return true;
        case kDay:
            if (!find(date_expr, k, m) || !whole(m.g, 2)) return false;
            section.copy(k, m.g[0]);
            put_date(stored, k, m);
            return true;
        case kLow:
        case kHigh:
            return read_timed_key(date_expr, rule == kHigh, k, section, stored, time);
    }
    return false;
}

// ===========================================================================
// Entry point

Ref convert_update_data(const interop::Args& a) {
    PyObject* data = a[0];
    interop::check_exact(data, &PyDict_Type, "data");
    Chooser chooser(a[1], kFrequencies, kHigh + 1);
    return convert_batch(data, chooser, [](int rule, const Key& k, Builder& section, Builder& stored) {
        return read_key(rule, k, section, stored);
    });
}

}  // namespace

bool is_convert_update_data(PyObject* fn) { return interop::runs(fn, convert_update_data); }

Ref convert_for_write(PyObject* data, PyObject* frequency, const KeyLimits& limits) {
    interop::check_exact(data, &PyDict_Type, "data");
    Chooser chooser(frequency, kFrequencies, kHigh + 1);
    return convert_batch(data, chooser, [&](int rule, const Key& k, Builder& section, Builder& stored) {
        KeyTime time;
        if (!read_key(rule, k, section, stored, &time)) return false;
        if (k.ascii) return limits.accept(time.f, time.micro);
        // digits of other scripts make no stored key
        char text[Builder::kMax];
        size_t n = 0;
        return stored.ascii_text(text, n) && limits.accept(std::string_view(text, n));
    });
}

Ref make_convert_update_data(PyObject* globals) {
    Ref defaults = interop::tuple({QOR_STR("day")});
    return interop::make_function({"convert_update_data", {"data", "frequency"}, convert_update_data,
                                  kConvertUpdateDataDoc},
                                 globals, nullptr, defaults.get());
}

}  // namespace timekeys
