// Stored time keys read natively: epoch milliseconds in local time with the
// offset of each local hour worked out once, and time texts (digits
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

// Epoch milliseconds of keys read in local time, exactly as
// time.mktime(time.strptime(key, format)) * 1000 gives them. The first key of
// a local hour goes to mktime by itself; when a second key of that hour
// comes, the hour is checked once for one offset throughout (two mktime
// calls), and its later keys reuse that offset. An hour at a daylight-saving
// change goes to mktime key by key. Keep one per query: the zone is read
// when an hour is first met.
class LocalClock {
public:
    // false when the key is not exactly in `form` with every field in range
    // (the interpreter then reads it and raises its own errors)
    bool stamp(std::string_view key, StoredForm form, long long& ms);

private:
    enum class Hour { kOneKey, kSteady, kUnsteady };
    long long hour_ = -1;        // year, month, day and hour of the last key
    Hour state_ = Hour::kOneKey;
    long long base_ = 0;         // epoch seconds of that hour's start, when steady
};

// The time text of a stored key for a frequency code (5 year, 4 season,
// 3 month, 2 day, 1 low, 0 high), as convert_data_to_time writes it; false
// when the key is not exactly of the code's own form (the interpreter then
// rewrites it).
bool time_text(std::string_view key, long code, std::string& out);

}  // namespace timekeys
