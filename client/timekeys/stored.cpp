// Stored time keys back to time texts (convert_data_to_time), to millisecond
// epoch texts (convert_data_to_timestamp), and millisecond keys to formatted
// dates (convert_data_timefmt). Each rewrites its dictionary in place: every
// rewritten entry is removed and stored again under its new key.
#include "timekeys/keys.h"
#include "timekeys/scan.h"
#include "timekeys/timekeys.h"

#include <cstdio>
#include <ctime>

namespace timekeys {

using interop::Args;
using interop::Ref;

// ===========================================================================
// Rewrites of stored keys

namespace {

void append(std::string& out, const unsigned char* s, Py_ssize_t i, Py_ssize_t n) {
    out.append(reinterpret_cast<const char*>(s) + i, static_cast<size_t>(n));
}

void emit_year(const unsigned char* s, Py_ssize_t i, Py_ssize_t, std::string& out) { append(out, s, i, 4); }

void emit_year_month(const unsigned char* s, Py_ssize_t i, Py_ssize_t, std::string& out) {
    append(out, s, i, 4);
    out += '-';
    append(out, s, i + 4, 2);
}

void emit_date(const unsigned char* s, Py_ssize_t i, Py_ssize_t, std::string& out) {
    emit_year_month(s, i, 0, out);
    out += '-';
    append(out, s, i + 6, 2);
}

void emit_clock(const unsigned char* s, Py_ssize_t at, std::string& out) {
    append(out, s, at, 2);
    out += ':';
    append(out, s, at + 2, 2);
    out += ':';
    append(out, s, at + 4, 2);
}

void emit_low(const unsigned char* s, Py_ssize_t i, Py_ssize_t, std::string& out) {
    emit_date(s, i, 0, out);
    out += ' ';
    emit_clock(s, i + 9, out);
}

void emit_high(const unsigned char* s, Py_ssize_t i, Py_ssize_t e, std::string& out) {
    emit_date(s, i, 0, out);
    out += ' ';
    emit_clock(s, i + 8, out);
    out += '.';
    append(out, s, i + 15, e - (i + 15));
}

const char kEight[] = R"re((\d{4})(\d{2})(\d{2}))re";
const char kLow[] = R"re((\d{4})(\d{2})(\d{2}).(\d{2})(\d{2})(\d{2}))re";
const char kHigh[] = R"re((\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2}).(\d+))re";

Rewrite eight_to_year{kEight, R"(\1)", scan::eight_at, emit_year, nullptr, nullptr};
Rewrite eight_to_month{kEight, R"(\1-\2)", scan::eight_at, emit_year_month, nullptr, nullptr};

bool quarter_head(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    if (!scan::digits(s, n, pos, 6)) return false;
    m.all = Span{pos, pos + 6};
    m.g[0] = Span{pos, pos + 4};
    m.g[1] = Span{pos + 4, pos + 6};
    return true;
}

Expr quarter_expr{R"re((\d{4})(\d{2}))re", quarter_head, true, 2, nullptr};

// "YYYY-q" from a key that starts with year and month; a key that does not
// start with six digits stays as it is.
Ref to_quarter(PyObject* key) {
    Key k(key);
    Match m;
    if (!find(quarter_expr, k, m)) return Ref::borrow(key);
    long month = k.number(m.g[1]);
    long quarter = month == 0 ? 0 : (month - 1) / 3 + 1;  // Python's floor division: 00 gives 0
    Builder b;
    b.copy(k, m.g[0]);
    b.put('-');
    b.lit(std::to_string(quarter).c_str());
    return b.finish();
}

}  // namespace

Rewrite eight_to_date{kEight, R"(\1-\2-\3)", scan::eight_at, emit_date, nullptr, nullptr};
Rewrite low_to_time{kLow, R"(\1-\2-\3 \4:\5:\6)", scan::low_at, emit_low, nullptr, nullptr};
Rewrite high_to_time{kHigh, R"(\1-\2-\3 \4:\5:\6.\7)", scan::high_at, emit_high, nullptr, nullptr};

const char kConvertDataToTimeDoc[] =
    "Rewrites the stored time keys of data in place into time texts, by the\n"
    "frequency code fmt, and returns data.";

namespace {

// The key forms that convert_data_to_time's fmt names.
enum KeyForm : long { kHighKeys = 0, kLowKeys = 1, kDayKeys = 2, kMonthKeys = 3, kQuarterKeys = 4, kYearKeys = 5 };

Ref convert_data_to_time(const Args& a) {
    PyObject* data = a[0];
    long code = checked_fmt(a);
    if (code < kHighKeys || code > kYearKeys) return Ref::borrow(data);
    rewrite_keys(data, [code](PyObject* key) -> Ref {
        switch (code) {
            case kYearKeys: return substitute(eight_to_year, key);
            case kQuarterKeys: return to_quarter(key);
            case kMonthKeys: return substitute(eight_to_month, key);
            case kDayKeys: return substitute(eight_to_date, key);
            case kLowKeys: return substitute(low_to_time, key);
            default: return substitute(high_to_time, key);
        }
    });
    return Ref::borrow(data);
}

// ===========================================================================
// Millisecond epoch keys

// The forms of stored keys, as the first key of a dictionary shows them.
enum Form { kDate, kLowForm, kHighForm };
const char* const kFormats[] = {"%Y%m%d", "%Y%m%d.%H%M%S", "%Y%m%d%H%M%S.%f"};

Expr form_date{R"re(^\d{8}$)re", nullptr, true, 0, nullptr};
Expr form_low{R"re(^\d{8}.\d{6}$)re", nullptr, true, 0, nullptr};
Expr form_high{R"re(^\d{14}.\d+$)re", nullptr, true, 0, nullptr};

bool test_form(Expr& e, PyObject* key) {
    Key k(key);  // a text that is not ASCII, or no text
    Match m;
    return find(e, k, m);
}

Form form_of(PyObject* key) {
    Key k(key);
    if (!k.ascii) {
        if (test_form(form_date, key)) return kDate;
        if (test_form(form_low, key)) return kLowForm;
        if (test_form(form_high, key)) return kHighForm;
        return kDate;
    }
    // "$" also matches before a line break that ends the key
    const unsigned char* s = k.s;
    Py_ssize_t n = k.n;
    if (n > 0 && s[n - 1] == '\n') --n;
    if (n == 8 && scan::digits(s, n, 0, 8)) return kDate;
    if (n == 15 && scan::digits(s, n, 0, 8) && s[8] != '\n' && scan::digits(s, n, 9, 6)) return kLowForm;
    if (n >= 16 && scan::digits(s, n, 0, 14) && s[14] != '\n' && scan::digits(s, n, 15, n - 15)) return kHighForm;
    return kDate;
}

long number(const unsigned char* s, Py_ssize_t i, Py_ssize_t count) {
    long v = 0;
    for (Py_ssize_t j = i; j < i + count; ++j) v = v * 10 + (s[j] - '0');
    return v;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

long days_in_month(long y, long m) {
    static const long days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// The epoch milliseconds of an ASCII key of exactly the given form, read as
// the calendar parser reads it and converted as time.mktime converts it.
// False for anything the parser would not read without a question (the
// interpreter then reads the key and raises its own errors).
bool stamp_native(const Key& k, Form form, long long& ms) {
    const unsigned char* s = k.s;
    Py_ssize_t n = k.n;
    switch (form) {
        case kDate:
            if (n != 8 || !scan::digits(s, n, 0, 8)) return false;
            break;
        case kLowForm:
            if (n != 15 || !scan::digits(s, n, 0, 8) || s[8] != '.' || !scan::digits(s, n, 9, 6)) return false;
            break;
        case kHighForm:
            if (n < 16 || n > 21 || !scan::digits(s, n, 0, 14) || s[14] != '.' || !scan::digits(s, n, 15, n - 15))
                return false;
            break;
    }
    long y = number(s, 0, 4), mo = number(s, 4, 2), d = number(s, 6, 2), h = 0, mi = 0, se = 0;
    if (form != kDate) {
        Py_ssize_t t = form == kLowForm ? 9 : 8;
        h = number(s, t, 2), mi = number(s, t + 2, 2), se = number(s, t + 4, 2);
    }
    // two digits of each field in range are read as they stand; anything
    // else (a second of 60, day 30 of February) is left to the parser
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59) return false;
    struct tm t = {};
    t.tm_year = static_cast<int>(y - 1900);
    t.tm_mon = static_cast<int>(mo - 1);
    t.tm_mday = static_cast<int>(d);
    t.tm_hour = static_cast<int>(h);
    t.tm_min = static_cast<int>(mi);
    t.tm_sec = static_cast<int>(se);
    t.tm_isdst = -1;
    t.tm_wday = -1;  // stays -1 only when mktime fails
    time_t tt = mktime(&t);
    if (tt == static_cast<time_t>(-1) && t.tm_wday == -1) return false;
    ms = static_cast<long long>(tt) * 1000;
    return true;
}

// str(int(time.mktime(time.strptime(key, format)) * 1000))
Ref stamp(PyObject* key, Form form) {
    Key k(key);
    long long ms = 0;
    if (k.ascii && stamp_native(k, form, ms)) {
        char buf[32];
        int len = std::snprintf(buf, sizeof buf, "%lld", ms);
        return ascii_text(buf, len);
    }
    Ref fmt = interop::str(kFormats[form]);
    Ref st = interop::call(interop::getattr(module_time(), QOR_STR("strptime")).get(), {key, fmt.get()});
    Ref secs = interop::call(interop::getattr(module_time(), QOR_STR("mktime")).get(), {st.get()});
    Ref thousand = interop::int_(1000);
    Ref product = Ref::check(PyNumber_Multiply(secs.get(), thousand.get()));
    Ref whole = Ref::check(PyNumber_Long(product.get()));
    return Ref::check(PyObject_Str(whole.get()));
}

// A key is read in the form of the first key; when that fails to read it,
// in its own form, so that keys written at two frequencies stay readable.
// When both fail, the first error stands.
Ref stamp_with_fallback(PyObject* key, Form first) {
    try {
        return stamp(key, first);
    } catch (interop::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
        interop::PendingError first_error;
        Ref own_stamp;
        try {
            Form own = form_of(key);
            if (own != first)
                own_stamp = interop::unless_raises(PyExc_ValueError, [&] { return stamp(key, own); });
        } catch (interop::Error&) {
            first_error.discard();  // an error of another kind stands
            throw;
        }
        if (!own_stamp) throw;  // the first error is restored as it leaves
        first_error.discard();
        return own_stamp;
    }
}

Ref convert_data_to_timestamp(const Args& a) {
    PyObject* data = a[0];
    Ref keys;
    if (PyDict_CheckExact(data)) {
        keys = Ref::check(PyDict_Keys(data));
    } else {
        Ref view = interop::call_method(data, QOR_STR("keys"));
        keys = Ref::check(PySequence_List(view.get()));
    }
    Py_ssize_t n = PyList_GET_SIZE(keys.get());
    if (n == 0) return Ref::borrow(data);
    Form first = form_of(PyList_GET_ITEM(keys.get(), 0));
    if (PyDict_CheckExact(data)) {
        rewrite_keys(data, [first](PyObject* key) { return stamp_with_fallback(key, first); });
        return Ref::borrow(data);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref nk = stamp_with_fallback(key, first);
        move_entry(data, key, nk.get());
    }
    return Ref::borrow(data);
}

// ===========================================================================
// Millisecond keys to formatted dates

const char* const kDateFormats[] = {"%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f",
                                    "%Y/%m/%d", "%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M:%S.%f"};

Ref convert_data_timefmt(const Args& a) {
    PyObject* data = a[0];
    long code = checked_fmt(a);
    const char* format = (code >= 1 && code <= 6) ? kDateFormats[code - 1] : nullptr;
    Ref datetime = interop::getattr(module_datetime(), QOR_STR("datetime"));
    Ref from_ts = interop::getattr(datetime.get(), QOR_STR("fromtimestamp"));
    Ref thousand = interop::int_(1000);
    Ref fmt = format ? interop::str(format) : Ref();
    auto local_time = [&](PyObject* key) {
        Ref ms = Ref::check(PyNumber_Long(key));
        Ref secs = Ref::check(PyNumber_TrueDivide(ms.get(), thousand.get()));
        return interop::call(from_ts.get(), {secs.get()});
    };
    if (!format) {
        // the keys are read all the same: one that is no integer raises
        Ref keys = Ref::check(PyDict_Keys(data));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) local_time(PyList_GET_ITEM(keys.get(), i));
        return Ref::borrow(data);
    }
    rewrite_keys(data, [&](PyObject* key) {
        Ref when = local_time(key);
        return interop::call_method(when.get(), QOR_STR("strftime"), {fmt.get()});
    });
    return Ref::borrow(data);
}

}  // namespace

Ref make_convert_data_to_time(PyObject* globals) {
    return interop::make_function({"convert_data_to_time", {"data", "fmt"}, convert_data_to_time, kConvertDataToTimeDoc},
                                  globals);
}

Ref make_convert_data_to_timestamp(PyObject* globals) {
    return interop::make_function({"convert_data_to_timestamp",
                                   {"data"},
                                   convert_data_to_timestamp,
                                   "Rewrites the stored time keys of data in place into epoch milliseconds\n"
                                   "(decimal texts, local time) and returns data."},
                                  globals);
}

Ref make_convert_data_timefmt(PyObject* globals) {
    return interop::make_function({"convert_data_timefmt",
                                   {"data", "fmt"},
                                   convert_data_timefmt,
                                   "Rewrites the epoch-millisecond keys of data in place into local date\n"
                                   "texts of the form chosen by fmt (1 to 6) and returns data."},
                                  globals);
}

}  // namespace timekeys
