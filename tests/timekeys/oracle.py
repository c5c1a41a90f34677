"""The time-key functions written plainly in Python.

The tests hold the extension modules against these functions, and the
benchmark runs them beside the native ones. Each follows the documented
behaviour literally, with the interpreter's own re, time and datetime.
"""
import re
import time
from datetime import datetime

from conftest import type_error

second_pattern1 = r"(^[12]\d{3}-\d{1,2}-\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9]$)"
second_pattern1_format = "%Y-%m-%d %H:%M:%S"
second_pattern2 = r"(^[12]\d{3}/\d{1,2}/\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9]$)"
second_pattern2_format = "%Y/%m/%d %H:%M:%S"
day_pattern1 = r"(\d{4})-(\d{1,2})-(\d{1,2})"
day_pattern1_format = "%Y-%m-%d"
day_pattern2 = r"(^[12]\d{3}/\d{1,2}/\d{1,2}$)"
day_pattern2_format = "%Y/%m/%d"
month_pattern1 = r"(^[12]\d{3}-\d{1,2}$)"
month_pattern1_format = "%Y-%m"
month_pattern2 = r"(^[12]\d{3}/\d{1,2}$)"
month_pattern2_format = "%Y/%m"
year_pattern = r"(^[12]\d{3}$)"
year_pattern_format = "%Y"
ms_pattern1 = r"(^[12]\d{3}-\d{1,2}-\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9][.]\d{1,6}$)"
ms_pattern1_format = "%Y-%m-%d %H:%M:%S.%f"
ms_pattern2 = r"(^[12]\d{3}/\d{1,2}/\d{1,2}\s\d{1,2}:[0-5][0-9]:[0-5][0-9][.]\d{1,6}$)"
ms_pattern2_format = "%Y/%m/%d %H:%M:%S.%f"

PATTERN_NAMES = [
    "second_pattern1", "second_pattern1_format", "second_pattern2", "second_pattern2_format",
    "day_pattern1", "day_pattern1_format", "day_pattern2", "day_pattern2_format",
    "month_pattern1", "month_pattern1_format", "month_pattern2", "month_pattern2_format",
    "year_pattern", "year_pattern_format", "ms_pattern1", "ms_pattern1_format",
    "ms_pattern2", "ms_pattern2_format",
]

pattern_format_dict = {
    second_pattern1: second_pattern1_format,
    second_pattern2: second_pattern2_format,
    day_pattern1: day_pattern1_format,
    day_pattern2: day_pattern2_format,
    month_pattern1: month_pattern1_format,
    month_pattern2: month_pattern2_format,
    year_pattern: year_pattern_format,
    ms_pattern1: ms_pattern1_format,
    ms_pattern2: ms_pattern2_format,
}


def _check(value, typ, name):
    if type(value) is not typ:
        raise TypeError(type_error(name, typ.__name__, type(value).__name__))


# ---------------------------------------------------------------------------
# time texts

def strtime_to_us(time_string):
    _check(time_string, str, "time_string")
    if time_string.isdigit():
        return time_string
    for pattern, fmt in pattern_format_dict.items():
        if re.fullmatch(pattern, time_string):
            return str(int(time.mktime(time.strptime(time_string, fmt))))
    return ""


def strtime_to_ts(time_string):
    _check(time_string, str, "time_string")
    try:
        dt = datetime.strptime(time_string, "%Y-%m-%d %H:%M:%S.%f")
        return time.mktime(dt.timetuple()) + dt.microsecond / 1000000.0
    except Exception:
        return -1


def is_valid_ts(time_string):
    _check(time_string, str, "time_string")
    if time_string.isdigit() and len(time_string) > 9:
        return True
    if "." in time_string:
        parts = time_string.split(".")
        if len(parts) != 2:
            return False
        int_part, frac_part = parts
        return int_part.isdigit() and frac_part.isdigit() and len(int_part) > 9
    return False


def convert_ts(time_string):
    if not isinstance(time_string, str):
        return ""
    if is_valid_ts(time_string):
        return float(time_string)
    return strtime_to_ts(time_string)


# ---------------------------------------------------------------------------
# write batches

_YEAR = r"(\d{4})"
_YEAR_MONTH = r"(\d{4})[^0-9]*(\d{1,2})"
_DATE = r"(\d{4})[^0-9]*(\d{1,2})[^0-9]*(\d{1,2})"
_CLOCK = r"(\d{1,2}):(\d{1,2}):(\d{1,2})"
_FRACTION = re.compile(r"\.\d{1,6}")
_QUARTERS = {1: "0101", 2: "0401", 3: "0701", 4: "1001"}


def _z(group):
    return "0" + group if len(group) == 1 else group


def _fraction_after(key, clock):
    m = _FRACTION.search(key, clock.end())
    return m.group()[1:] if m else None


def _read_user(freq, key):
    if freq == "year":
        m = re.search(_YEAR, key)
        return (m.group(1), m.group(1) + "0101") if m else None
    if freq == "season":
        m = re.match(_DATE, key)
        if not m or m.group() != key:
            return None
        year, month, day = m.groups()
        if int(month) == 0:
            q = re.search(_YEAR_MONTH, key)
            quarter = _QUARTERS.get(int(q.group(2)))
            return (q.group(1), q.group(1) + quarter) if quarter else None
        return year, year + _z(month) + _z(day)
    if freq == "month":
        m = re.search(_YEAR_MONTH, key)
        return (m.group(1), m.group(1) + _z(m.group(2)) + "01") if m else None
    if freq == "day":
        m = re.search(_DATE, key)
        return (m.group(1), m.group(1) + _z(m.group(2)) + _z(m.group(3))) if m else None
    return _read_timed(freq, key, _DATE)


def _read_timed(freq, key, date_pattern):
    """The "low" and "high" rules: date and clock searched each by itself."""
    d = re.search(date_pattern, key)
    c = re.search(_CLOCK, key)
    if not d or not c:
        return None
    key_date = d.group(1) + _z(d.group(2)) + _z(d.group(3))
    key_time = _z(c.group(1)) + _z(c.group(2)) + _z(c.group(3))
    if freq == "low":
        return key_date, key_date + "." + key_time
    us = _fraction_after(key, c)
    if us is None:
        return None
    return key_date, key_date + key_time + "." + us


def _batch(data, frequency, rules, read):
    result = {}
    for key, value in data.items():
        rule = next((r for r in rules if frequency == r), None)
        if rule is None:
            return {}
        got = read(rule, key)
        if got is None:
            return {}
        section, stored = got
        result.setdefault(section, {})[stored] = value
    result["convert"] = "True"
    return result


def convert_update_data(data, frequency="day"):
    _check(data, dict, "data")
    return _batch(data, frequency, ("year", "season", "month", "day", "low", "high"), _read_user)


_SYS_DAY = r"(\d{4})[./-](\d{1,2})[./-](\d{1,2})"
_SYS_DATE = r"(\d{4})[/-](\d{1,2})[/-](\d{1,2})"


def _read_system(freq, key):
    if freq == "day":
        m = re.search(_SYS_DAY, key)
        return (m.group(1), m.group(1) + _z(m.group(2)) + _z(m.group(3))) if m else None
    return _read_timed(freq, key, _SYS_DATE)


def system_convert_update_data(data, frequency="day"):
    _check(data, dict, "data")
    return _batch(data, frequency, ("day", "low", "high"), _read_system)


# ---------------------------------------------------------------------------
# stored keys

_EIGHT = r"(\d{4})(\d{2})(\d{2})"
_LOW = r"(\d{4})(\d{2})(\d{2}).(\d{2})(\d{2})(\d{2})"
_HIGH = r"(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2}).(\d+)"


def _quarter(key):
    m = re.match(r"(\d{4})(\d{2})", key)
    if not m:
        return key
    return m.group(1) + "-" + str((int(m.group(2)) - 1) // 3 + 1)


_TO_TIME = {
    5: lambda k: re.sub(_EIGHT, r"\1", k),
    4: _quarter,
    3: lambda k: re.sub(_EIGHT, r"\1-\2", k),
    2: lambda k: re.sub(_EIGHT, r"\1-\2-\3", k),
    1: lambda k: re.sub(_LOW, r"\1-\2-\3 \4:\5:\6", k),
    0: lambda k: re.sub(_HIGH, r"\1-\2-\3 \4:\5:\6.\7", k),
}


def _rewrite(data, new_key):
    for k in list(data.keys()):
        nk = new_key(k)
        data[nk] = data.pop(k)
    return data


def _to_time(forms):
    """convert_data_to_time over the key forms `forms` (fmt -> rewrite of one key)."""
    def convert(data, fmt):
        _check(data, dict, "data")
        _check(fmt, int, "fmt")
        if fmt not in forms:
            return data
        return _rewrite(data, forms[fmt])
    return convert


convert_data_to_time = _to_time(_TO_TIME)
system_convert_data_to_time = _to_time({1: _TO_TIME[2], 2: _TO_TIME[1], 3: _TO_TIME[0]})


def _form(key):
    if re.match(r"^\d{8}$", key):
        return "%Y%m%d"
    if re.match(r"^\d{8}.\d{6}$", key):
        return "%Y%m%d.%H%M%S"
    if re.match(r"^\d{14}.\d+$", key):
        return "%Y%m%d%H%M%S.%f"
    return "%Y%m%d"


def _stamp(key, fmt):
    return str(int(time.mktime(time.strptime(key, fmt)) * 1000))


def convert_data_to_timestamp(data):
    keys = list(data.keys())
    if not keys:
        return data
    first = _form(keys[0])

    def new_key(k):
        try:
            return _stamp(k, first)
        except ValueError as e:
            own = _form(k)
            if own == first:
                raise
            try:
                return _stamp(k, own)
            except ValueError:
                raise e from None

    return _rewrite(data, new_key)


_DATE_FORMATS = {1: "%Y-%m-%d", 2: "%Y-%m-%d %H:%M:%S", 3: "%Y-%m-%d %H:%M:%S.%f",
                 4: "%Y/%m/%d", 5: "%Y/%m/%d %H:%M:%S", 6: "%Y/%m/%d %H:%M:%S.%f"}


def convert_data_timefmt(data, fmt):
    _check(data, dict, "data")
    _check(fmt, int, "fmt")
    for k in list(data.keys()):
        when = datetime.fromtimestamp(int(k) / 1000)
        if fmt in _DATE_FORMATS:
            data[when.strftime(_DATE_FORMATS[fmt])] = data.pop(k)
    return data


# ---------------------------------------------------------------------------
# checks

def check_tree_id(s):
    return bool(re.match(r"tree_id_\d+", s))
