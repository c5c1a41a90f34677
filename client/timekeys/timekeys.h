// Time-key conversion, carried by both client modules: reading of callers'
// time texts, cutting data keyed by time into sections under stored time
// keys, turning stored keys back into time texts and timestamps.
#pragma once

#include "interop/interop.h"

namespace timekeys {

// Binds the eighteen time-pattern texts, then pattern_format_dict, in order.
void bind_patterns(PyObject* module);

// The module function of this public name, made for the module whose
// namespace is `globals`: convert_ts, strtime_to_ts, strtime_to_us,
// is_valid_ts, convert_update_data, convert_data_to_time,
// convert_data_to_timestamp and convert_data_timefmt.
interop::Ref make_function(const char* name, PyObject* globals);
// Binds the module functions of these names, in order.
void bind(PyObject* module, PyObject* globals, std::initializer_list<const char*> names);

// Whether `fn` is the user module's own convert_update_data, not one that an
// application put in its place.
bool is_convert_update_data(PyObject* fn);

class KeyLimits;

// convert_update_data(data, frequency) as a write takes it: the same
// SectionedBatch, or an empty dict also when a key was read from digit
// groups that do not each stand for their part of the time (a group split
// out of a longer run of digits, or a run read for two parts), or when
// `limits` refuses its stored time key.
interop::Ref convert_for_write(PyObject* data, PyObject* frequency, const KeyLimits& limits);

}  // namespace timekeys
