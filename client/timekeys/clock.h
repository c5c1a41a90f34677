// Stored time keys read natively: epoch milliseconds in local time, placed
// by stretches of time known to keep one offset, and time texts (digits
// regrouped), as convert_data_to_timestamp and convert_data_to_time write
// them. No interpreter objects: the store uses them while it builds a
// query's result.
#pragma once

#include <string>
#include <string_view>

namespace timekeys {

// The forms of stored keys, as the first key of a result shows them.
enum class StoredForm { kDate, kLow, kHigh };

// The form of a key, judged as the time-key functions judge the first key.
StoredForm form_of(std::string_view key);

// The local fields of a key.
struct LocalFields {
    long year, month, day, hour, minute, second;
};

// Epoch milliseconds of keys read in local time, exactly as
// time.mktime(time.strptime(key, format)) * 1000 gives them key after key,
// with far fewer mktime calls (each of which looks at the zone file anew).
//
// The first key goes to mktime, which reads the zone as the interpreter's
// own call does. After it, keys are placed by a steady span: a stretch of
// time over which samples of localtime_r, at most a day apart, all showed one
// distance between local fields and epoch seconds. Within the span local time
// runs without a change of the clocks, so a key whose neighbourhood of a day
// and a half either way lies inside it has exactly one epoch second, the one
// mktime finds. The span grows a sample at a time as keys move on, and starts
// afresh around a key far from it. This holds for zones that never leave an
// offset and come back to it within a day (the shortest such excursion in the
// zone database lasts four days).
//
// Near a change of the clocks, the first key of a local hour goes to mktime
// by itself; when the next key is of the same hour, the hour is checked once
// for keeping that key's offset throughout, and its keys reuse the offset;
// an hour at the change itself goes to mktime key by key. Keep one per query.
class LocalClock {
public:
    // false when the key is not exactly in `form` with every field in range
    // (the interpreter then reads it and raises its own errors)
    bool stamp(std::string_view key, StoredForm form, long long& ms);
    // Called before the interpreter reads a key in place of the clock:
    // leaves mktime as that reading would find it key after key.
    void hand_over();

private:
    bool place(const LocalFields& f, long long& secs);
    bool call(const LocalFields& f, long long naive, long long& secs);
    void prime();
    bool in_span(long long naive, long long& secs);
    bool fresh_span(long long naive);

    bool zone_read_ = false;     // mktime has read the zone for this query
    bool span_ = false;          // [lo_, hi_] holds a steady span
    long long lo_ = 0, hi_ = 0;  // its first and last sample, epoch seconds
    long long shift_ = 0;        // its local fields as epoch seconds, less epoch seconds

    enum class Hour { kOneKey, kSteady, kUnsteady };
    long long hour_ = -1;        // year, month, day and hour of the keys just read by mktime
    Hour state_ = Hour::kOneKey;
    long long hour_shift_ = 0;   // the shift of the hour's first key

    LocalFields last_{};         // the last key read here
    bool guess_ok_ = true;       // mktime's last call left the offset of the last key
};

// A fraction of a second written with `digits` digits (1 to 6), read as the
// number `value`, in microseconds: ".25" is 250000.
inline long fraction_micros(long value, size_t digits) {
    static const long kScale[] = {0, 100000, 10000, 1000, 100, 10, 1};
    return value * kScale[digits];
}

// Whether a key is exactly of one of the stored forms ("YYYYMMDD",
// "YYYYMMDD.HHMMSS", "YYYYMMDDHHMMSS." and one to six digits) and names a
// real calendar time: a year from 1, a month of 1 to 12, a day its month
// has, an hour of 0 to 23, a minute and a second of 0 to 59.
bool real_key_of_any_form(std::string_view key);

// The stored keys a write may keep: real times (as above) of the form of
// frequency code `code` (timekeys/frequency.h; a "year" key the first of
// January, a "month" key the first of its month), from the local time of
// epoch second `lo` to that of `hi`, both included, compared as a range
// query compares keys with its bounds.
class KeyLimits {
public:
    // Raises OverflowError when local time cannot render a bound.
    KeyLimits(long code, long long lo, long long hi);
    bool accept(std::string_view key) const;
    // The local fields (and a "high" key's microseconds) of a key known to be
    // of the code's form, as a rule read them.
    bool accept(const LocalFields& f, long micro) const;

private:
    // a time as YYYYMMDDhhmmss and microseconds: ordered as the decimal
    // texts of keys and bounds are
    struct Point {
        long long whole;
        long micro;
        bool operator<(const Point& o) const { return whole < o.whole || (whole == o.whole && micro < o.micro); }
    };
    static Point local_point(long long seconds);
    long code_;
    Point lo_, hi_;
    long long lo_year_, hi_year_;
};

// The time text of a stored key for a frequency code (timekeys/frequency.h),
// as convert_data_to_time writes it; false when the key is not exactly of
// the code's own form, or names no real time (the interpreter then rewrites
// it, or the key is left out).
bool time_text(std::string_view key, long code, std::string& out);

}  // namespace timekeys
