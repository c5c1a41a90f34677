"""Per-key cost of the time-key conversions, native against plain Python.

Runs convert_update_data ("day", "low", "high"), convert_data_to_time and
convert_data_to_timestamp of qor_user_client on the same keys as the plain
Python version of tests/timekeys/oracle.py, in this process, and prints the
cost per key and the ratio, one row as soon as it is measured (with the default
10^6 keys a row takes up to a minute). Each figure is the median of --repeat
runs, the native and the Python version taking turns, each on a fresh copy of
the data.

    python bench/timekeys.py [--keys 1000000] [--repeat 3]   (with the modules installed)
"""
import argparse
import os
import statistics
import sys
import time
from datetime import date, datetime, timedelta

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))

from timekeys import oracle  # noqa: E402
import qor_user_client as user  # noqa: E402


def write_keys(n, fraction):
    # consecutive seconds from 2022-01-01, as an application writes them
    keys = []
    for i in range(n):
        day, rest = divmod(i, 86400)
        h, rest = divmod(rest, 3600)
        mi, s = divmod(rest, 60)
        key = "2022-%02d-%02d %02d:%02d:%02d" % (1 + day // 28 % 12, 1 + day % 28, h, mi, s)
        keys.append(key + ".%03d" % (i % 1000) if fraction else key)
    return keys


def stored_keys(n, frequency):
    # n distinct stored keys of one form: successive days from 1 January of
    # year 1, or successive seconds from 2022-01-01
    if frequency == "day":
        return [date.fromordinal(1 + i).strftime("%Y%m%d").zfill(8) for i in range(n)]
    start = datetime(2022, 1, 1)
    keys = []
    for i in range(n):
        t = start + timedelta(seconds=i)
        if frequency == "low":
            keys.append(t.strftime("%Y%m%d.%H%M%S"))
        else:
            keys.append(t.strftime("%Y%m%d%H%M%S") + ".%d" % (i % 1000))
    return keys


def timed(f, data, *args):
    data = dict(data)
    start = time.perf_counter()
    f(data, *args)
    return time.perf_counter() - start


def compare(repeat, native, plain, data, *args):
    # median cost of each, the two taking turns
    runs = [(timed(native, data, *args), timed(plain, data, *args)) for _ in range(repeat)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n, repeat = args.keys, args.repeat

    print("%d keys, Python %s, median of %d runs, TZ %s" % (n, sys.version.split()[0], repeat,
                                                            os.environ.get("TZ", "unset")))
    print("%-40s %12s %12s %8s" % ("function", "native ns", "Python ns", "ratio"), flush=True)

    def row(name, native, plain, data, *args):
        native_s, plain_s = compare(repeat, native, plain, data, *args)
        print("%-40s %12.0f %12.0f %7.1fx" % (name, native_s / n * 1e9, plain_s / n * 1e9, plain_s / native_s),
              flush=True)

    plain_keys = write_keys(n, False)
    fraction_keys = write_keys(n, True)
    for frequency, keys in (("day", plain_keys), ("low", plain_keys), ("high", fraction_keys)):
        row("convert_update_data %s" % frequency, user.convert_update_data, oracle.convert_update_data,
            dict.fromkeys(keys, 1.5), frequency)

    for code, frequency in ((2, "day"), (1, "low"), (0, "high")):
        stored = dict.fromkeys(stored_keys(n, frequency), 1.5)
        row("convert_data_to_time %d (%s keys)" % (code, frequency),
            user.convert_data_to_time, oracle.convert_data_to_time, stored, code)
        row("convert_data_to_timestamp (%s keys)" % frequency,
            user.convert_data_to_timestamp, oracle.convert_data_to_timestamp, stored)


if __name__ == "__main__":
    main()
