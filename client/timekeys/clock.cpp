// Stored keys read natively; see clock.h.
#include "timekeys/clock.h"

#include <cstring>
#include <ctime>

#include "interop/interop.h"
#include "timekeys/frequency.h"

namespace timekeys {

namespace {

inline bool digits(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

long number(std::string_view s, size_t at, size_t n) {
    long v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

long days_in_month(long y, long m) {
    static const long days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// The local fields of a key exactly of one of the stored shapes, read in one
// pass, and its shape: "YYYYMMDD", "YYYYMMDD.HHMMSS", or "YYYYMMDDHHMMSS."
// with one to six digits of a fraction (as "%f" reads it); false for any
// other text.
bool read_fields(std::string_view s, StoredForm& form, LocalFields& f) {
    size_t n = s.size();
    if (n == 8)
        form = StoredForm::kDate;
    else if (n == 15)
        form = StoredForm::kLow;
    else if (n >= 16 && n <= 21)
        form = StoredForm::kHigh;
    else
        return false;
    // the digits of the date and the clock, and the point between them or after them
    size_t clock = form == StoredForm::kLow ? 9 : 8, end = form == StoredForm::kDate ? 8 : clock + 6;
    if (!digits(s, 0, 8) || (form != StoredForm::kDate && !digits(s, clock, 6))) return false;
    if ((form == StoredForm::kLow && s[8] != '.') ||
        (form == StoredForm::kHigh && (s[14] != '.' || !digits(s, 15, n - 15))))
        return false;
    auto two = [&](size_t at) { return (s[at] - '0') * 10L + (s[at + 1] - '0'); };
    f = LocalFields{two(0) * 100 + two(2), two(4), two(6), 0, 0, 0};
    if (end > 8) f.hour = two(clock), f.minute = two(clock + 2), f.second = two(clock + 4);
    return true;
}

// Fields that name a real calendar time (no second 60: the clocks that read
// keys count none).
bool real_fields(const LocalFields& f) {
    if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 23 || f.minute > 59 || f.second > 59)
        return false;
    return f.day <= 28 || f.day <= days_in_month(f.year, f.month);
}

// mktime of local fields; false when it fails
bool local_seconds(const LocalFields& f, long long& out) {
    struct tm t = {};
    t.tm_year = static_cast<int>(f.year - 1900);
    t.tm_mon = static_cast<int>(f.month - 1);
    t.tm_mday = static_cast<int>(f.day);
    t.tm_hour = static_cast<int>(f.hour);
    t.tm_min = static_cast<int>(f.minute);
    t.tm_sec = static_cast<int>(f.second);
    t.tm_isdst = -1;
    t.tm_wday = -1;  // stays -1 only when mktime fails
    time_t tt = mktime(&t);
    if (tt == static_cast<time_t>(-1) && t.tm_wday == -1) return false;
    out = static_cast<long long>(tt);
    return true;
}

// Local fields as if they were universal time: seconds since 1970-01-01 in
// the proleptic Gregorian calendar, for any year.
long long fields_seconds(long long y, long long mo, long long d, long long h, long long mi, long long se) {
    y -= mo <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    return ((days * 24 + h) * 60 + mi) * 60 + se;
}

long long fields_seconds(const LocalFields& f) {
    return fields_seconds(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// The shift of local time at epoch second t: its local fields as seconds,
// less t. localtime_r uses the zone as mktime last read it.
bool shift_at(long long t, long long& shift) {
    time_t tt = static_cast<time_t>(t);
    struct tm f;
    if (!localtime_r(&tt, &f)) return false;
    shift = fields_seconds(f.tm_year + 1900LL, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec) - t;
    return true;
}

// A key is placed by the span when the span reaches this far on either side
// of it: beyond the greatest distance between two offsets of any zone (under
// 31 hours), so no other second with the key's local fields can lie outside.
constexpr long long kReach = 36 * 3600;
// Samples of a span are at most this far apart.
constexpr long long kStep = 24 * 3600;
// A key further than this from the span starts a fresh span.
constexpr long long kFar = 4 * kStep;

}  // namespace

bool LocalClock::fresh_span(long long naive) {
    long long guess = shift_;
    for (int attempt = 0; attempt < 2; ++attempt) {
        long long t = naive - guess, shift = 0;
        if (!shift_at(t, shift)) return false;
        if (shift != guess) {
            guess = shift;  // the key lies under another offset than the last
            continue;
        }
        for (long long at = t - kReach;; at += kStep) {
            if (at > t + kReach) at = t + kReach;
            if (!shift_at(at, shift) || shift != guess) return false;
            if (at == t + kReach) break;
        }
        span_ = true;
        lo_ = t - kReach;
        hi_ = t + kReach;
        shift_ = guess;
        return true;
    }
    return false;
}

bool LocalClock::in_span(long long naive, long long& secs) {
    long long t = naive - shift_;
    if (span_ && t - kReach >= lo_ && t + kReach <= hi_) {
        secs = t;
        return true;
    }
    bool grown = span_ && t - kReach >= lo_ - kFar && t + kReach <= hi_ + kFar;
    long long shift = 0;
    while (grown && hi_ < t + kReach) {
        grown = shift_at(hi_ + kStep, shift) && shift == shift_;
        if (grown) hi_ += kStep;
    }
    while (grown && lo_ > t - kReach) {
        grown = shift_at(lo_ - kStep, shift) && shift == shift_;
        if (grown) lo_ -= kStep;
    }
    if (!grown && !fresh_span(naive)) {
        span_ = false;
        return false;
    }
    secs = naive - shift_;
    return true;
}

StoredForm form_of(std::string_view s) {
    size_t n = s.size();
    if (n > 0 && s[n - 1] == '\n') --n;  // "$" also matches before a final line break
    if (n == 8 && digits(s, 0, 8)) return StoredForm::kDate;
    if (n == 15 && digits(s, 0, 8) && s[8] != '\n' && digits(s, 9, 6)) return StoredForm::kLow;
    if (n >= 16 && digits(s, 0, 14) && s[14] != '\n' && digits(s, 15, n - 15)) return StoredForm::kHigh;
    return StoredForm::kDate;
}

bool LocalClock::stamp(std::string_view s, StoredForm form, long long& ms) {
    StoredForm own;
    LocalFields f;
    // fields out of range (a second of 60, day 30 of February) are the parser's to judge
    long long secs = 0;
    if (!read_fields(s, own, f) || own != form || !real_fields(f) || !place(f, secs)) return false;
    ms = secs * 1000;
    return true;
}

void LocalClock::hand_over() {
    prime();
    // its mktime call, if it makes one, is the latest
    hour_ = -1;
}

void LocalClock::prime() {
    // mktime starts from the offset its last call found, which decides
    // which of two readings it gives at a change of the clocks; the
    // interpreter calls it once for each key. A key the span placed has one
    // reading: calling it again leaves mktime as the interpreter would.
    if (!guess_ok_) {
        long long ignored = 0;
        local_seconds(last_, ignored);
    }
    guess_ok_ = true;
}

bool LocalClock::place(const LocalFields& f, long long& secs) {
    long long hour = ((f.year * 100LL + f.month) * 100 + f.day) * 100 + f.hour;
    long long naive = fields_seconds(f);
    if (hour == hour_) {
        if (state_ == Hour::kOneKey) {
            // the hour keeps the offset its first key was read under from its
            // first second to its last
            long long start = naive - f.minute * 60 - f.second - hour_shift_, shift = 0;
            bool steady = shift_at(start, shift) && shift == hour_shift_ && shift_at(start + 3599, shift) &&
                          shift == hour_shift_;
            state_ = steady ? Hour::kSteady : Hour::kUnsteady;
        }
        if (state_ == Hour::kUnsteady) return call(f, naive, secs);
        // mktime, starting from the offset the hour's first key left it,
        // finds this key there at its first try
        secs = naive - hour_shift_;
        last_ = f;
        return true;
    }
    if (zone_read_ && in_span(naive, secs)) {
        hour_ = -1;
        last_ = f;
        guess_ok_ = false;
        return true;
    }
    hour_ = -1;
    if (!call(f, naive, secs)) return false;
    // most hours of date keys hold one key: the hour is checked when a
    // second one comes
    hour_ = hour;
    state_ = Hour::kOneKey;
    hour_shift_ = naive - secs;
    return true;
}

bool LocalClock::call(const LocalFields& f, long long naive, long long& secs) {
    prime();
    if (!local_seconds(f, secs)) return false;
    if (!zone_read_) {
        // the first key's offset is the first guess for the span
        zone_read_ = true;
        shift_ = naive - secs;
    }
    last_ = f;
    return true;
}

namespace {

// Whether a key of shape `form` is of the form of frequency code `code`.
bool of_code(std::string_view k, StoredForm form, long code) {
    switch (code) {
        case frequency::kHigh: return form == StoredForm::kHigh;
        case frequency::kLow: return form == StoredForm::kLow;
        case frequency::kDay:
        case frequency::kSeason: return form == StoredForm::kDate;
        case frequency::kMonth: return form == StoredForm::kDate && k.substr(6, 2) == "01";
        case frequency::kYear: return form == StoredForm::kDate && k.substr(4, 4) == "0101";
    }
    return false;
}

}  // namespace

bool real_key_of_any_form(std::string_view k) {
    StoredForm form;
    LocalFields f;
    return read_fields(k, form, f) && real_fields(f);
}

KeyLimits::KeyLimits(long code, long long lo, long long hi)
    : code_(code), lo_(local_point(lo)), hi_(local_point(hi)), lo_year_(lo_.whole / 10000000000LL),
      hi_year_(hi_.whole / 10000000000LL) {}

KeyLimits::Point KeyLimits::local_point(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm f;
    // localtime_r, as the query's rendering of its bounds reads the zone
    if (static_cast<long long>(t) != seconds || !localtime_r(&t, &f))
        interop::raise_format(PyExc_OverflowError, "timestamp %lld out of range for platform time_t", seconds);
    long long date = (f.tm_year + 1900LL) * 10000 + (f.tm_mon + 1) * 100 + f.tm_mday;
    return Point{date * 1000000 + f.tm_hour * 10000 + f.tm_min * 100 + f.tm_sec, 0};
}

bool KeyLimits::accept(std::string_view k) const {
    StoredForm form;
    LocalFields f;
    if (!read_fields(k, form, f) || !of_code(k, form, code_)) return false;
    long micros = 0;
    if (form == StoredForm::kHigh) micros = fraction_micros(number(k, 15, k.size() - 15), k.size() - 15);
    return accept(f, micros);
}

bool KeyLimits::accept(const LocalFields& f, long micro) const {
    if (!real_fields(f)) return false;
    // most keys lie years away from both bounds
    if (f.year > lo_year_ && f.year < hi_year_) return true;
    long long date = (f.year * 100LL + f.month) * 100 + f.day;
    Point p{((date * 100 + f.hour) * 100 + f.minute) * 100 + f.second, micro};
    return !(p < lo_) && !(hi_ < p);
}

bool time_text(std::string_view k, long code, std::string& out) {
    StoredForm form;
    LocalFields f;
    if (!read_fields(k, form, f) || !real_fields(f)) return false;
    bool date_code = code >= frequency::kDay && code <= frequency::kYear;
    StoredForm own;
    if (date_code)
        own = StoredForm::kDate;
    else if (code == frequency::kLow)
        own = StoredForm::kLow;
    else if (code == frequency::kHigh)
        own = StoredForm::kHigh;
    else
        return false;
    if (form != own) return false;
    // "YYYY-MM-DD hh:mm:ss.f..." as far as the code writes it, each piece
    // copied from the key
    char text[32];
    size_t n = 0;
    auto copy = [&](size_t at, size_t count) {
        std::memcpy(text + n, k.data() + at, count);
        n += count;
    };
    auto put = [&](char c) { text[n++] = c; };
    copy(0, 4);
    if (code == frequency::kSeason) {
        put('-');
        put(static_cast<char>('0' + (f.month - 1) / 3 + 1));
    } else if (code != frequency::kYear) {
        put('-'), copy(4, 2);
        if (code != frequency::kMonth) put('-'), copy(6, 2);
        if (!date_code) {
            size_t clock = code == frequency::kLow ? 9 : 8;
            put(' '), copy(clock, 2), put(':'), copy(clock + 2, 2), put(':'), copy(clock + 4, 2);
            if (code == frequency::kHigh) put('.'), copy(15, k.size() - 15);
        }
    }
    out.assign(text, n);
    return true;
}

}  // namespace timekeys
