// Stored keys read natively; see clock.h.
#include "timekeys/clock.h"

#include <ctime>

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
bool local_seconds(long y, long mo, long d, long h, long mi, long se, long long& out, struct tm* result = nullptr) {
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
    out = static_cast<long long>(tt);
    if (result) *result = t;
    return true;
}

}  // namespace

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
    long y = number(s, 0, 4), mo = number(s, 4, 2), d = number(s, 6, 2), h = 0, mi = 0, se = 0;
    if (form != StoredForm::kDate) {
        size_t t = form == StoredForm::kLow ? 9 : 8;
        h = number(s, t, 2), mi = number(s, t + 2, 2), se = number(s, t + 4, 2);
    }
    // fields out of range (a second of 60, day 30 of February) are the parser's to judge
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59) return false;
    long long hour = ((y * 100 + mo) * 100 + d) * 100 + h;
    long long secs = 0;
    if (hour != hour_) {
        // most hours of date keys hold one key: checking the offset would
        // cost two more calls than reading the key
        hour_ = hour;
        state_ = Hour::kOneKey;
    } else if (state_ == Hour::kOneKey) {
        // one offset for the whole hour when its first and last second agree
        // on it and neither is moved by a change of the clocks
        struct tm first, last;
        long long t0 = 0, t1 = 0;
        bool steady = local_seconds(y, mo, d, h, 0, 0, t0, &first) && local_seconds(y, mo, d, h, 59, 59, t1, &last) &&
                      t1 - t0 == 3599 && first.tm_isdst == last.tm_isdst && first.tm_hour == h &&
                      last.tm_hour == h && first.tm_mday == d && last.tm_mday == d;
        state_ = steady ? Hour::kSteady : Hour::kUnsteady;
        base_ = t0;
    }
    if (state_ == Hour::kSteady) {
        secs = base_ + mi * 60 + se;
    } else if (!local_seconds(y, mo, d, h, mi, se, secs)) {
        return false;
    }
    ms = secs * 1000;
    return true;
}

bool time_text(std::string_view k, long code, std::string& out) {
    out.clear();
    if (code >= 2 && code <= 5) {
        if (!date_key(k)) return false;
        out.append(k.substr(0, 4));
        if (code == 5) return true;
        if (code == 4) {
            long month = number(k, 4, 2);
            out += '-';
            out += std::to_string(month == 0 ? 0 : (month - 1) / 3 + 1);
            return true;
        }
        out += '-';
        out.append(k.substr(4, 2));
        if (code == 3) return true;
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
    if (code == 1) {
        if (!low_key(k)) return false;
        date();
        clock(9);
        return true;
    }
    if (code == 0) {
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
