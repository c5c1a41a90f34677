// Stored keys read natively; see clock.h.
#include "timekeys/clock.h"

#include <ctime>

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

// The exact shapes of stored keys: "YYYYMMDD", "YYYYMMDD.HHMMSS" and
// "YYYYMMDDHHMMSS.<digits>".
bool date_key(std::string_view k) { return k.size() == 8 && digits(k, 0, 8); }
bool low_key(std::string_view k) { return k.size() == 15 && digits(k, 0, 8) && k[8] == '.' && digits(k, 9, 6); }
bool high_key(std::string_view k) {
    return k.size() >= 16 && digits(k, 0, 14) && k[14] == '.' && digits(k, 15, k.size() - 15);
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

long days_in_month(long y, long m) {
    static const long days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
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
    switch (form) {
        case StoredForm::kDate:
            if (!date_key(s)) return false;
            break;
        case StoredForm::kLow:
            if (!low_key(s)) return false;
            break;
        case StoredForm::kHigh:
            if (!high_key(s) || s.size() > 21) return false;  // at most six digits of a fraction
            break;
    }
    LocalFields f{number(s, 0, 4), number(s, 4, 2), number(s, 6, 2), 0, 0, 0};
    if (form != StoredForm::kDate) {
        size_t t = form == StoredForm::kLow ? 9 : 8;
        f.hour = number(s, t, 2), f.minute = number(s, t + 2, 2), f.second = number(s, t + 4, 2);
    }
    // fields out of range (a second of 60, day 30 of February) are the parser's to judge
    long long secs = 0;
    if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
        f.hour > 23 || f.minute > 59 || f.second > 59 || !place(f, secs))
        return false;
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

bool time_text(std::string_view k, long code, std::string& out) {
    out.clear();
    if (code >= frequency::kDay && code <= frequency::kYear) {
        if (!date_key(k)) return false;
        out.append(k.substr(0, 4));
        if (code == frequency::kYear) return true;
        if (code == frequency::kSeason) {
            long month = number(k, 4, 2);
            out += '-';
            out += std::to_string(month == 0 ? 0 : (month - 1) / 3 + 1);
            return true;
        }
        out += '-';
        out.append(k.substr(4, 2));
        if (code == frequency::kMonth) return true;
        out += '-';
        out.append(k.substr(6, 2));
        return true;
    }
    auto date = [&] {
        out.append(k.substr(0, 4));
        out += '-';
        out.append(k.substr(4, 2));
        out += '-';
        out.append(k.substr(6, 2));
        out += ' ';
    };
    auto clock = [&](size_t at) {
        out.append(k.substr(at, 2));
        out += ':';
        out.append(k.substr(at + 2, 2));
        out += ':';
        out.append(k.substr(at + 4, 2));
    };
    if (code == frequency::kLow) {
        if (!low_key(k)) return false;
        date();
        clock(9);
        return true;
    }
    if (code == frequency::kHigh) {
        if (!high_key(k)) return false;
        date();
        clock(8);
        out += '.';
        out.append(k.substr(15));
        return true;
    }
    return false;
}

}  // namespace timekeys
