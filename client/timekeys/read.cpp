// Reading of callers' time texts: the eighteen pattern texts and
// pattern_format_dict, strtime_to_us, strtime_to_ts, is_valid_ts and
// convert_ts. Calendar texts are read by the interpreter's own calendar
// parser and converted in local time, so results and errors are its own.
#include "timekeys/keys.h"
#include "timekeys/timekeys.h"

namespace timekeys {

using interop::Args;
using interop::Ref;

// ===========================================================================
// Tables

namespace {

struct NamedText {
    const char* name;
    const char* value;
};

// In binding order; each expression is followed by the format that reads
// the texts it matches.
const NamedText kPatterns[] = {
    {"second_pattern1", R"re((^[12]\d{3}-\d{1,2}-\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9]$))re"},
    {"second_pattern1_format", "%Y-%m-%d %H:%M:%S"},
    {"second_pattern2", R"re((^[12]\d{3}/\d{1,2}/\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9]$))re"},
    {"second_pattern2_format", "%Y/%m/%d %H:%M:%S"},
    {"day_pattern1", R"re((\d{4})-(\d{1,2})-(\d{1,2}))re"},
    {"day_pattern1_format", "%Y-%m-%d"},
    {"day_pattern2", R"re((^[12]\d{3}/\d{1,2}/\d{1,2}$))re"},
    {"day_pattern2_format", "%Y/%m/%d"},
    {"month_pattern1", R"re((^[12]\d{3}-\d{1,2}$))re"},
    {"month_pattern1_format", "%Y-%m"},
    {"month_pattern2", R"re((^[12]\d{3}/\d{1,2}$))re"},
    {"month_pattern2_format", "%Y/%m"},
    {"year_pattern", R"re((^[12]\d{3}$))re"},
    {"year_pattern_format", "%Y"},
    {"ms_pattern1", R"re((^[12]\d{3}-\d{1,2}-\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9][.]\d{1,6}$))re"},
    {"ms_pattern1_format", "%Y-%m-%d %H:%M:%S.%f"},
    {"ms_pattern2", R"re((^[12]\d{3}/\d{1,2}/\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9][.]\d{1,6}$))re"},
    {"ms_pattern2_format", "%Y/%m/%d %H:%M:%S.%f"},
};

// pattern_format_dict, in the order strtime_to_us tries its entries
const char* const kTableOrder[] = {"second_pattern1", "second_pattern2", "day_pattern1", "day_pattern2",
                                   "month_pattern1",  "month_pattern2",  "year_pattern", "ms_pattern1",
                                   "ms_pattern2"};

const char kFractionFormat[] = "%Y-%m-%d %H:%M:%S.%f";

}  // namespace

void bind_patterns(PyObject* module) {
    for (const NamedText& p : kPatterns) interop::bind(module, p.name, interop::str(p.value).get());
    PyObject* globals = PyModule_GetDict(module);
    Ref table = interop::dict();
    for (const char* name : kTableOrder) {
        Ref pattern = interop::getitem(globals, name);
        Ref format = interop::getitem(globals, (std::string(name) + "_format").c_str());
        interop::setitem(table.get(), pattern.get(), format.get());
    }
    interop::bind(module, "pattern_format_dict", table.get());
}

// ===========================================================================
// Helpers

namespace {

// str.isdigit(): not empty, and every character a digit of some script
bool all_digits(PyObject* text) {
    if (interop::unicode_ready(text) < 0) interop::throw_error();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

Ref time_call(const char* name, std::initializer_list<PyObject*> args) {
    return interop::call(interop::getattr(module_time(), name).get(), args);
}

// Epoch seconds (float) of "%Y-%m-%d %H:%M:%S.%f" in local time, fraction
// included: time.mktime(dt.timetuple()) + dt.microsecond / 1e6.
Ref read_fraction_time(PyObject* text) {
    Ref datetime = interop::getattr(module_datetime(), QOR_STR("datetime"));
    Ref format = interop::str(kFractionFormat);
    Ref when = interop::call_method(datetime.get(), QOR_STR("strptime"), {text, format.get()});
    Ref tuple = interop::call_method(when.get(), QOR_STR("timetuple"));
    Ref secs = time_call("mktime", {tuple.get()});
    Ref micro = interop::getattr(when.get(), QOR_STR("microsecond"));
    Ref million = interop::float_(1000000.0);
    Ref fraction = Ref::check(PyNumber_TrueDivide(micro.get(), million.get()));
    return Ref::check(PyNumber_Add(secs.get(), fraction.get()));
}

// strtime_to_ts after its argument check: a float, or -1 when the text
// cannot be read.
Ref to_ts(PyObject* text) {
    if (Ref ts = interop::unless_raises(PyExc_Exception, [&] { return read_fraction_time(text); })) return ts;
    return interop::int_(-1);
}

// is_valid_ts after its argument check: ten or more digits, optionally
// followed by a point and digits. A text with two or more points is no
// timestamp.
bool valid_ts(PyObject* text) {
    if (interop::unicode_ready(text) < 0) interop::throw_error();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (all_digits(text)) return n > 9;
    Py_ssize_t point = PyUnicode_FindChar(text, '.', 0, n, 1);
    if (point == -2) interop::throw_error();  // the search failed: an error is set
    if (point < 0) return false;
    if (PyUnicode_FindChar(text, '.', point + 1, n, 1) >= 0) return false;
    Ref whole = Ref::check(PyUnicode_Substring(text, 0, point));
    Ref fraction = Ref::check(PyUnicode_Substring(text, point + 1, n));
    return all_digits(whole.get()) && all_digits(fraction.get()) && point > 9;
}

// ===========================================================================
// Entry points

Ref strtime_to_us(const Args& a) {
    PyObject* text = a[0];
    interop::check_exact(text, &PyUnicode_Type, "time_string");
    if (all_digits(text)) return Ref::borrow(text);
    // the table is the module's current one: an application may replace or
    // extend it
    Ref table = a.global(QOR_STR("pattern_format_dict"));
    Ref fullmatch = interop::getattr(module_re(), QOR_STR("fullmatch"));
    Ref items = interop::call_method(table.get(), QOR_STR("items"));
    interop::Iter entries(items.get());
    while (Ref entry = entries.next()) {
        Ref pattern = interop::getitem(entry.get(), interop::int_(0).get());
        Ref format = interop::getitem(entry.get(), interop::int_(1).get());
        Ref m = interop::call(fullmatch.get(), {pattern.get(), text});
        if (m.get() == Py_None) continue;
        Ref st = time_call("strptime", {text, format.get()});
        Ref secs = time_call("mktime", {st.get()});
        Ref whole = Ref::check(PyNumber_Long(secs.get()));
        return Ref::check(PyObject_Str(whole.get()));
    }
    return interop::str("");
}

Ref strtime_to_ts(const Args& a) {
    interop::check_exact(a[0], &PyUnicode_Type, "time_string");
    return to_ts(a[0]);
}

Ref is_valid_ts(const Args& a) {
    interop::check_exact(a[0], &PyUnicode_Type, "time_string");
    return interop::bool_(valid_ts(a[0]));
}

Ref convert_ts(const Args& a) {
    PyObject* text = a[0];
    if (!PyUnicode_Check(text)) return interop::str("");
    interop::check_exact(text, &PyUnicode_Type, "time_string");
    if (valid_ts(text)) return Ref::check(PyFloat_FromString(text));
    return to_ts(text);
}

}  // namespace

// ===========================================================================
// Registration

Ref make_convert_update_data(PyObject* globals);
Ref make_convert_data_to_time(PyObject* globals);
Ref make_convert_data_to_timestamp(PyObject* globals);
Ref make_convert_data_timefmt(PyObject* globals);

Ref make_function(const char* name, PyObject* globals) {
    using Maker = Ref (*)(PyObject*);
    struct Entry {
        const char* name;
        interop::Impl impl;
        Maker maker;
    };
    static const Entry entries[] = {
        {"convert_ts", convert_ts, nullptr},
        {"strtime_to_ts", strtime_to_ts, nullptr},
        {"strtime_to_us", strtime_to_us, nullptr},
        {"is_valid_ts", is_valid_ts, nullptr},
        {"convert_update_data", nullptr, make_convert_update_data},
        {"convert_data_to_time", nullptr, make_convert_data_to_time},
        {"convert_data_to_timestamp", nullptr, make_convert_data_to_timestamp},
        {"convert_data_timefmt", nullptr, make_convert_data_timefmt},
    };
    for (const Entry& e : entries) {
        if (std::string(e.name) != name) continue;
        if (e.maker) return e.maker(globals);
        return interop::make_function({e.name, {"time_string"}, e.impl}, globals);
    }
    interop::raise_format(PyExc_SystemError, "no time-key function %s", name);
}

void bind(PyObject* module, PyObject* globals, std::initializer_list<const char*> names) {
    for (const char* name : names) interop::bind(module, name, make_function(name, globals).get());
}

}  // namespace timekeys
