// The system module's time-key variants: convert_update_data for "day",
// "low" and "high" data only, with its own date expressions, and
// convert_data_to_time for those three forms of stored keys.
#include "system/timekey_variants.h"

#include "timekeys/frequency.h"
#include "timekeys/keys.h"
#include "timekeys/scan.h"
#include "timekeys/timekeys.h"

namespace system_client {

using interop::Args;
using interop::Ref;
using timekeys::Builder;
using timekeys::Expr;
using timekeys::Key;
using timekeys::Match;

namespace {

// ===========================================================================
// Expressions

// (\d{4})[./-](\d{1,2})[./-](\d{1,2})
bool day_date(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    for (Py_ssize_t i = pos; i + 4 <= n; ++i)
        if (timekeys::scan::separated_date_at(s, n, i, "./-", m)) return true;
    return false;
}

// (\d{4})[/-](\d{1,2})[/-](\d{1,2})
bool date(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    // Same scan as day_date, but only "/" and "-" are passed as separators, so a dotted date such
    // as "2022.06.01" is not found here.
    for (Py_ssize_t i = pos; i + 4 <= n; ++i)
        if (timekeys::scan::separated_date_at(s, n, i, "/-", m)) return true;
    return false;
}

// Each expression keeps its pattern text beside the hand-written matcher that scans for it; 3 is
// the pattern's number of groups.
Expr day_date_expr{R"re((\d{4})[./-](\d{1,2})[./-](\d{1,2}))re", day_date, false, 3, nullptr};
Expr date_expr{R"re((\d{4})[/-](\d{1,2})[/-](\d{1,2}))re", date, false, 3, nullptr};

// The Rule values index kFrequencies, so the two must stay in the same order; kHigh + 1 is the
// count handed to the Chooser.
enum Rule { kDay, kLow, kHigh };
namespace f = timekeys::frequency;
const char* const kFrequencies[] = {f::kWords[f::kDay], f::kWords[f::kLow], f::kWords[f::kHigh]};

// Day keys are read with the wider day_date_expr, which also accepts "."; low and high keys share
// read_timed_key with date_expr, the flag telling high from low. A day key with no date returns
// false before either builder is touched.
bool read_key(int rule, const Key& k, Builder& section, Builder& stored) {
    if (rule == kDay) {
        Match d;
        if (!find(day_date_expr, k, d)) return false;
        section.copy(k, d.g[0]);
        timekeys::put_date(stored, k, d);
        return true;
    }
    return timekeys::read_timed_key(date_expr, rule == kHigh, k, section, stored);
}

// ===========================================================================
// Entry points

// The key forms that this module's convert_data_to_time's fmt names (not the
// user module's numbering).
enum KeyForm : long { kDayKeys = 1, kLowKeys = 2, kHighKeys = 3 };

Ref convert_update_data(const Args& a) {
    PyObject* data = a[0];
    interop::check_exact(data, &PyDict_Type, "data");
    // The Chooser maps the frequency argument onto one of the three words, in Rule order.
    timekeys::Chooser chooser(a[1], kFrequencies, kHigh + 1);
    return timekeys::convert_batch(data, chooser, read_key);
}

Ref convert_data_to_time(const Args& a) {
    PyObject* data = a[0];
    long code = timekeys::checked_fmt(a);
    // A fmt outside 1..3, such as 0 or 4, returns data untouched.
    if (code < kDayKeys || code > kHighKeys) return Ref::borrow(data);
    timekeys::Rewrite& rewrite = code == kDayKeys   ? timekeys::eight_to_date
                                 : code == kLowKeys ? timekeys::low_to_time
                                                    : timekeys::high_to_time;
    // The keys are rewritten inside data itself, and the same object is returned, not a copy.
    timekeys::rewrite_keys(data, [&rewrite](PyObject* key) { return timekeys::substitute(rewrite, key); });
    return Ref::borrow(data);
}

}  // namespace

// ===========================================================================
// Registration

Ref make_convert_update_data(PyObject* globals) {
    // The frequency parameter defaults to "day".
    Ref defaults = interop::tuple({QOR_STR("day")});
    return interop::make_function(
        {"convert_update_data", {"data", "frequency"}, convert_update_data, timekeys::kConvertUpdateDataDoc}, globals,
        nullptr, defaults.get());
}

Ref make_convert_data_to_time(PyObject* globals) {
    return interop::make_function(
        {"convert_data_to_time",
         {"data", "fmt"},
         convert_data_to_time,
         "Rewrites the stored time keys of data in place into time texts (fmt 1: day,\n"
         "2: low, 3: high keys) and returns data."},
        globals);
}

}  // namespace system_client
