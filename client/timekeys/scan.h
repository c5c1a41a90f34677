// Native readings of the time-key expressions for ASCII keys.
//
// Each function returns the match the interpreter's engine finds for the
// expression named above it. In ASCII text a separator run "[^0-9]*" can
// never give back a character that "\d" would take, so the only backtracking
// left is that of the counted digit groups, worked out at each place below.
#pragma once

#include "timekeys/keys.h"

namespace timekeys::scan {

inline bool four_digits(const unsigned char* s, Py_ssize_t n, Py_ssize_t i) {
    return digit(s, n, i) && digit(s, n, i + 1) && digit(s, n, i + 2) && digit(s, n, i + 3);
}

// Greedy "\d{1,2}" at i with nothing required after it: its end, or -1.
inline Py_ssize_t one_or_two(const unsigned char* s, Py_ssize_t n, Py_ssize_t i) {
    if (!digit(s, n, i)) return -1;
    return digit(s, n, i + 1) ? i + 2 : i + 1;
}

inline bool one_of(unsigned char c, const char* seps) {
    for (const char* p = seps; *p; ++p)
        if (c == static_cast<unsigned char>(*p)) return true;
    return false;
}

// "\d{1,2}" at i that must be followed by one of `seps`: the end of the
// digits, or -1. Giving back the second digit leaves a digit where the
// separator is needed, so only the greedy count can succeed.
inline Py_ssize_t one_or_two_then(const unsigned char* s, Py_ssize_t n, Py_ssize_t i, const char* seps) {
    Py_ssize_t e = one_or_two(s, n, i);
    if (e < 0 || e >= n || !one_of(s[e], seps)) return -1;
    return e;
}

inline Py_ssize_t skip_non_digits(const unsigned char* s, Py_ssize_t n, Py_ssize_t i) {
    while (i < n && !digit(s, n, i)) ++i;
    return i;
}

// (\d{4})
inline bool year(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    for (Py_ssize_t i = pos; i + 4 <= n; ++i) {
        if (!four_digits(s, n, i)) continue;
        m.all = m.g[0] = Span{i, i + 4};
        return true;
    }
    return false;
}

// (\d{4})[^0-9]*(\d{1,2})
inline bool year_month(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    for (Py_ssize_t i = pos; i + 4 <= n; ++i) {
        if (!four_digits(s, n, i)) continue;
        Py_ssize_t k = skip_non_digits(s, n, i + 4);
        if (k >= n) continue;
        Py_ssize_t e = one_or_two(s, n, k);
        m.all = Span{i, e};
        m.g[0] = Span{i, i + 4};
        m.g[1] = Span{k, e};
        return true;
    }
    return false;
}

// (\d{4})[^0-9]*(\d{1,2})[^0-9]*(\d{1,2}) at i
inline bool date_at(const unsigned char* s, Py_ssize_t n, Py_ssize_t i, Match& m) {
    if (!four_digits(s, n, i)) return false;
    Py_ssize_t k = skip_non_digits(s, n, i + 4);
    if (k >= n) return false;
    Py_ssize_t month_end, day;
    if (digit(s, n, k + 1)) {
        // two month digits need a digit after them; else the month gives
        // back its second digit, which becomes the day
        Py_ssize_t p = skip_non_digits(s, n, k + 2);
        if (p < n) {
            month_end = k + 2;
            day = p;
        } else {
            month_end = k + 1;
            day = k + 1;
        }
    } else {
        month_end = k + 1;
        day = skip_non_digits(s, n, k + 1);
        if (day >= n) return false;
    }
    Py_ssize_t e = one_or_two(s, n, day);
    m.all = Span{i, e};
    m.g[0] = Span{i, i + 4};
    m.g[1] = Span{k, month_end};
    m.g[2] = Span{day, e};
    return true;
}

inline bool date(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    for (Py_ssize_t i = pos; i + 4 <= n; ++i)
        if (date_at(s, n, i, m)) return true;
    return false;
}

inline bool date_at_start(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    return date_at(s, n, pos, m);
}

// (\d{1,2}):(\d{1,2}):(\d{1,2})
inline bool clock(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    for (Py_ssize_t i = pos; i < n; ++i) {
        Py_ssize_t h = one_or_two_then(s, n, i, ":");
        if (h < 0) continue;
        Py_ssize_t mi = one_or_two_then(s, n, h + 1, ":");
        if (mi < 0) continue;
        Py_ssize_t se = one_or_two(s, n, mi + 1);
        if (se < 0) continue;
        m.all = Span{i, se};
        m.g[0] = Span{i, h};
        m.g[1] = Span{h + 1, mi};
        m.g[2] = Span{mi + 1, se};
        return true;
    }
    return false;
}

// \.\d{1,6}
inline bool fraction(const unsigned char* s, Py_ssize_t n, Py_ssize_t pos, Match& m) {
    for (Py_ssize_t i = pos; i + 1 < n; ++i) {
        if (s[i] != '.' || !digit(s, n, i + 1)) continue;
        Py_ssize_t e = i + 1;
        while (e < n && e - i <= 6 && digit(s, n, e)) ++e;
        m.all = Span{i, e};
        return true;
    }
    return false;
}

// (\d{4})[seps](\d{1,2})[seps](\d{1,2}) at i
inline bool separated_date_at(const unsigned char* s, Py_ssize_t n, Py_ssize_t i, const char* seps, Match& m) {
    if (!four_digits(s, n, i) || i + 4 >= n || !one_of(s[i + 4], seps)) return false;
    Py_ssize_t mo = one_or_two_then(s, n, i + 5, seps);
    if (mo < 0) return false;
    Py_ssize_t e = one_or_two(s, n, mo + 1);
    if (e < 0) return false;
    m.all = Span{i, e};
    m.g[0] = Span{i, i + 4};
    m.g[1] = Span{i + 5, mo};
    m.g[2] = Span{mo + 1, e};
    return true;
}

// ---------------------------------------------------------------------------
// Occurrences for substitution: the end of the occurrence at i, or -1.

inline bool digits(const unsigned char* s, Py_ssize_t n, Py_ssize_t i, Py_ssize_t count) {
    if (i + count > n) return false;
    for (Py_ssize_t j = i; j < i + count; ++j)
        if (s[j] < '0' || s[j] > '9') return false;
    return true;
}

// (\d{4})(\d{2})(\d{2})
inline Py_ssize_t eight_at(const unsigned char* s, Py_ssize_t n, Py_ssize_t i) {
    return digits(s, n, i, 8) ? i + 8 : -1;
}

// (\d{4})(\d{2})(\d{2}).(\d{2})(\d{2})(\d{2})  ("." is any character but a line break)
inline Py_ssize_t low_at(const unsigned char* s, Py_ssize_t n, Py_ssize_t i) {
    if (!digits(s, n, i, 8) || i + 8 >= n || s[i + 8] == '\n' || !digits(s, n, i + 9, 6)) return -1;
    return i + 15;
}

// (\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2}).(\d+)
inline Py_ssize_t high_at(const unsigned char* s, Py_ssize_t n, Py_ssize_t i) {
    if (!digits(s, n, i, 14) || i + 14 >= n || s[i + 14] == '\n' || !digit(s, n, i + 15)) return -1;
    Py_ssize_t e = i + 16;
    while (digit(s, n, e)) ++e;
    return e;
}

}  // namespace timekeys::scan
