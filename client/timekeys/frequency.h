// The frequency words of a node's data, shared by both modules. A word's
// code is its place in the table: the store's section keys, the stored key
// forms and their time texts all follow it.
#pragma once

namespace timekeys::frequency {

enum Code : int { kHigh, kLow, kDay, kMonth, kSeason, kYear, kCount };
constexpr const char* kWords[] = {"high", "low", "day", "month", "season", "year"};
static_assert(sizeof kWords / sizeof kWords[0] == kCount, "one word per code");

}  // namespace timekeys::frequency
