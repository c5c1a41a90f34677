// Stored time keys back to time texts (convert_data_to_time), to millisecond
// epoch texts (convert_data_to_timestamp), and millisecond keys to formatted
// dates (convert_data_timefmt). Each rewrites its dictionary in place: every
// rewritten entry is removed and stored again under its new key.
#include "timekeys/clock.h"
#include "timekeys/frequency.h"
#include "timekeys/keys.h"
#include "timekeys/scan.h"
#include "timekeys/timekeys.h"

#include <charconv>
#include <ctime>

namespace timekeys {

using interop::Args;
using interop::Ref;

// ===========================================================================
// Rewrites of stored keys

namespace {

void append(AsciiOut& out, const unsigned char* s, Py_ssize_t i, Py_ssize_t n) { out.append(s + i, n); }

void emit_year(const unsigned char* s, Py_ssize_t i, Py_ssize_t, AsciiOut& out) { append(out, s, i, 4); }

void emit_year_month(const unsigned char* s, Py_ssize_t i, Py_ssize_t, AsciiOut& out) {
    append(out, s, i, 4);
    out.put('-');
    append(out, s, i + 4, 2);
}

void emit_date(const unsigned char* s, Py_ssize_t i, Py_ssize_t, AsciiOut& out) {
    emit_year_month(s, i, 0, out);
    out.put('-');
    append(out, s, i + 6, 2);
}

void emit_clock(const unsigned char* s, Py_ssize_t at, AsciiOut& out) {
    append(out, s, at, 2);
    out.put(':');
    append(out, s, at + 2, 2);
    out.put(':');
    append(out, s, at + 4, 2);
}

void emit_low(const unsigned char* s, Py_ssize_t i, Py_ssize_t, AsciiOut& out) {
    emit_date(s, i, 0, out);
    out.put(' ');
    emit_clock(s, i + 9, out);
}

void emit_high(const unsigned char* s, Py_ssize_t i, Py_ssize_t e, AsciiOut& out) {
    emit_date(s, i, 0, out);
    out.put(' ');
    emit_clock(s, i + 8, out);
    out.put('.');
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

// The key forms that convert_data_to_time's fmt names: the frequency codes.
enum KeyForm : long {
    kHighKeys = frequency::kHigh,
    kLowKeys = frequency::kLow,
    kDayKeys = frequency::kDay,
    kMonthKeys = frequency::kMonth,
    kQuarterKeys = frequency::kSeason,
    kYearKeys = frequency::kYear,
};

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

// The calendar formats of the stored key forms (StoredForm), in order.
const char* const kFormats[] = {"%Y%m%d", "%Y%m%d.%H%M%S", "%Y%m%d%H%M%S.%f"};

Expr form_date{R"re(^\d{8}$)re", nullptr, true, 0, nullptr};
Expr form_low{R"re(^\d{8}.\d{6}$)re", nullptr, true, 0, nullptr};
Expr form_high{R"re(^\d{14}.\d+$)re", nullptr, true, 0, nullptr};

bool test_form(Expr& e, PyObject* key) {
    Key k(key);  // a text that is not ASCII, or no text
    Match m;
    return find(e, k, m);
}

// The form of a stored key, as the first key of a dictionary shows it.
StoredForm form_of(PyObject* key) {
    Key k(key);
    if (!k.ascii) {
        if (test_form(form_date, key)) return StoredForm::kDate;
        if (test_form(form_low, key)) return StoredForm::kLow;
        if (test_form(form_high, key)) return StoredForm::kHigh;
        return StoredForm::kDate;
    }
    return timekeys::form_of(std::string_view(reinterpret_cast<const char*>(k.s), static_cast<size_t>(k.n)));
}

// str() of an integer. Returns a new reference.
Ref decimal_text(long long v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return interop::ascii(std::string_view(buf, static_cast<size_t>(end - buf)));
}

// str(int(time.mktime(time.strptime(key, format)) * 1000))
// The clock reads keys of exactly the form with every field in range, as
// the calendar parser reads them without a question; the interpreter reads
// anything else and raises its own errors.
Ref stamp(PyObject* key, StoredForm form, LocalClock& clock) {
    Key k(key);
    long long ms = 0;
    if (k.ascii && clock.stamp(std::string_view(reinterpret_cast<const char*>(k.s), static_cast<size_t>(k.n)),
                               form, ms)) {
        return decimal_text(ms);
    }
    clock.hand_over();
    Ref fmt = interop::str(kFormats[static_cast<size_t>(form)]);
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
Ref stamp_with_fallback(PyObject* key, StoredForm first, LocalClock& clock) {
    try {
        return stamp(key, first, clock);
    } catch (interop::Error&) {
        if (!interop::error_is(PyExc_ValueError)) throw;
        interop::PendingError first_error;
        Ref own_stamp;
        try {
            StoredForm own = form_of(key);
            if (own != first)
                own_stamp = interop::unless_raises(PyExc_ValueError, [&] { return stamp(key, own, clock); });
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
    interop::ListView listed(keys.get());
    if (listed.size() == 0) return Ref::borrow(data);
    StoredForm first = form_of(listed[0]);
    LocalClock clock;
    if (PyDict_CheckExact(data)) {
        rewrite_keys(data, [first, &clock](PyObject* key) { return stamp_with_fallback(key, first, clock); });
        return Ref::borrow(data);
    }
    for (PyObject* key : listed) {
        Ref nk = stamp_with_fallback(key, first, clock);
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
        for (PyObject* key : interop::ListView(keys.get())) local_time(key);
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
