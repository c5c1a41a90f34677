"""The sectioned data store on a full day of "high" data, against pure Python.

One node holds 864,000 values (one every 0.1 s of 7 May 2022, local time) in one section. Each
operation runs through QorUserClient's store methods and through a pure-Python implementation
of the same algorithms (json, sorted, float comparisons, time.strptime and time.mktime for the
keys), on the same centre:

- full-range query (keys as millisecond timestamps), and the same with time texts;
- count-10 query (the last ten values);
- one-point merge (one changed value);
- range deletion (one hour), the section restored before each run;
- and, as the floors, a raw read of the same lists through TxCon, and a raw read and rewrite of
  the section (what a merge cannot do without).

For each: the best time of a few runs, the ratio to pure Python, the bytes moved between client
and centre, and the peak of extra memory (resident set, reset before each run). Then the
figures against their floors: the merge against the read and rewrite, the peak memory of the
time-text query against the text plus its result.

A node of "low" data over 30 days (one value a second, one section a day) and a node of its last
day alone then give a count-10 query (the last ten values) and a full-range query on each, and
json.loads of the same sections into one dict (the pure-Python core of a full query), without
and with the reads of the sections; their ratios, 30 days to one day, are printed.

    python bench/store.py                 # starts a private centre
    python bench/store.py --runs 5
    python bench/store.py --ztc '{"ip": "127.0.0.1", "port": 6390, "token": "..."}'
    python bench/store.py --days 0         # without the 30-day node

Run with the modules installed (for example with .venv/py3.11/bin/python).
"""
import argparse
import contextlib
import json
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import qor_user_client  # noqa: E402

TREE = "tree_id_4242"
META, FILE = TREE + "_meta", TREE + "_file"
DAY = "20220507"
START = int(time.mktime(time.strptime("2022-05-07", "%Y-%m-%d")))
END = START + 86399


# ---------------------------------------------------------------------------
# memory: peak resident set since the last reset (Linux)

def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure(fn, runs):
    """(best seconds, peak extra MiB of the first run in this process)."""
    import gc
    gc.collect()
    can_reset = reset_peak()
    before = rss_kib("VmRSS:")
    t = time.perf_counter()
    result = fn()
    best = time.perf_counter() - t
    peak = (rss_kib("VmHWM:") - before) / 1024 if can_reset else float("nan")
    del result
    for _ in range(runs - 1):
        gc.collect()
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
        del result
    return best, peak


# ---------------------------------------------------------------------------
# pure Python: the same algorithms

def pure_bounds(start, end, high):
    import datetime
    fmt = "%Y%m%d%H%M%S.%f" if high else "%Y%m%d.%H%M%S"
    return (datetime.datetime.fromtimestamp(start).strftime(fmt),
            datetime.datetime.fromtimestamp(end).strftime(fmt))


def pure_stamp(data):
    first = next(iter(data))
    fmt = "%Y%m%d%H%M%S.%f" if len(first) > 15 else ("%Y%m%d.%H%M%S" if len(first) == 15 else "%Y%m%d")
    out = {}
    for k, v in data.items():
        out[str(int(time.mktime(time.strptime(k, fmt)) * 1000))] = v
    return out


HIGH_TIME = None


def pure_time(data):
    """convert_data_to_time for "high" keys: the regular-expression rewrite."""
    import re
    global HIGH_TIME
    HIGH_TIME = HIGH_TIME or re.compile(r"(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2}).(\d+)")
    return {HIGH_TIME.sub(r"\1-\2-\3 \4:\5:\6.\7", k): v for k, v in data.items()}


def pure_query(con, start, end, count=None, direction=1, as_time=False):
    meta = con.get_all_data(META).split("|")
    frequency, keys = meta[0], meta[1:]
    lo, hi = pure_bounds(start, end, frequency == "high")
    width = 8 if frequency in ("high", "low") else 4
    chosen = [i for i, k in enumerate(keys) if float(lo[:width]) <= float(k) <= float(hi[:width])]
    result = {}
    for i in chosen:
        text = con.get_data(FILE, i, i)
        if text:
            result.update(json.loads(text))
    for k in list(result):
        if not float(lo) <= float(k) <= float(hi):
            del result[k]
    items = sorted(result.items())
    if count:
        items = items[-count:] if direction == -1 else items[:count]
    return pure_time(dict(items)) if as_time else pure_stamp(dict(items))


def pure_merge(read_con, write_con, batch):
    read_con.get_size(META)
    keys = read_con.get_all_data(META).split("|")[1:]
    for section, values in batch.items():
        i = keys.index(section)
        stored = json.loads(read_con.get_data(FILE, i, i))
        if stored != values:
            stored.update(values)
            write_con.change_data(FILE, i, json.dumps(stored))


def pure_delete(con, start, end):
    meta = con.get_all_data(META).split("|")
    lo, hi = pure_bounds(start, end, meta[0] == "high")
    removed = 0
    for i, k in enumerate(meta[1:]):
        if float(lo[:8]) <= float(k) <= float(hi[:8]):
            stored = json.loads(con.get_data(FILE, i, i))
            for key in list(stored):
                if float(lo) <= float(key) <= float(hi):
                    del stored[key]
                    removed += 1
            con.change_data(FILE, i, json.dumps(stored))
    return removed


# ---------------------------------------------------------------------------

def full_day(seed=1):
    rng = random.Random(seed)
    section = {}
    for tenth in range(864000):
        s, d = divmod(tenth, 10)
        h, rest = divmod(s, 3600)
        m, sec = divmod(rest, 60)
        section["%s%02d%02d%02d.%d" % (DAY, h, m, sec, d)] = round(rng.uniform(-100, 100), 3)
    return section


def low_days(days, last=DAY):
    """{section key: section} of "low" values, one a second, over `days` days up to `last`."""
    import datetime
    end = datetime.date(int(last[:4]), int(last[4:6]), int(last[6:]))
    rng = random.Random(days)
    out = {}
    for d in range(days - 1, -1, -1):
        day = (end - datetime.timedelta(days=d)).strftime("%Y%m%d")
        out[day] = {"%s.%02d%02d%02d" % (day, s // 3600, s // 60 % 60, s % 60): round(rng.uniform(-100, 100), 2)
                    for s in range(86400)}
    return out


def deep_size(result):
    """Bytes of a result mapping, its keys and values."""
    return sys.getsizeof(result) + sum(sys.getsizeof(k) + sys.getsizeof(v) for k, v in result.items())


def loads_into_one(texts):
    """The sections' JSON texts parsed by the json module into one dict."""
    values = {}
    for text in texts:
        values.update(json.loads(text))
    return values


def read_sections(reader, tree, count):
    """The texts of a node's first `count` sections, one read each, as a query reads them."""
    return [reader.get_data(tree + "_file", i, i) for i in range(count)]


def many_days(client, days, runs):
    """The count-10 and full-range queries on `days` days of "low" data and on the last day,
    and what the json module takes to parse the same sections into one dict: with the texts
    read beforehand (no centre time in that row), and with the reads."""
    sections = low_days(days)
    last = {DAY: sections[DAY]}
    reader, writer = client.file_get_con_list[0], client.file_put_con_list[0]
    start = int(time.mktime(time.strptime(min(sections), "%Y%m%d")))
    rows = ("count-10 query, timestamps", "full query, timestamps", "json.loads into one dict",
            "reads + json.loads into one dict")
    figures = {}
    for tree, data in (("tree_id_4243", sections), ("tree_id_4244", last)):
        writer.del_data(tree + "_meta")
        writer.del_data(tree + "_file")
        client.update_toZTC(data, "w", tree, "low")
        assert client.response.pop("w")["B"]["code"] == 1
        first = start if data is sections else START
        for name, count in zip(rows, (10, None)):
            figures[name, data is sections] = measure(
                lambda: client._query_data("q", tree, (first, END, count, -1), 0), runs)[0]
        texts = read_sections(reader, tree, len(data))
        figures[rows[2], data is sections] = measure(lambda: loads_into_one(texts), runs)[0]
        del texts
        figures[rows[3], data is sections] = measure(
            lambda: loads_into_one(read_sections(reader, tree, len(data))), runs)[0]
        writer.del_data(tree + "_meta")
        writer.del_data(tree + "_file")
    print("\n\"low\" node, one value a second: %d days (%d sections) against its last day" % (days, len(sections)))
    print("%-34s %10s %10s %8s" % ("operation", "%d days s" % days, "1 day s", "ratio"))
    for name in rows:
        many, one = figures[name, True], figures[name, False]
        print("%-34s %10.4f %10.4f %8.1f" % (name, many, one, many / one))


def peak_in_child(ztc, op):
    """Peak extra resident memory (MiB) of one operation, run in a fresh process."""
    import subprocess
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--ztc", json.dumps(ztc), "--child", op],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def child(ztc, op):
    client = qor_user_client.QorUserClient(dict(ztc))
    reader = client.file_get_con_list[0]
    runs = {
        "floor": lambda: (reader.get_all_data(META), reader.get_data(FILE, 0, 0)),
        "full": lambda: client._query_data("q", TREE, (START, END, None, 1), 0),
        "count": lambda: client._query_data("q", TREE, (START, END, 10, -1), 0),
        "merge": lambda: client.update_toZTC({DAY: {"%s120000.0" % DAY: -1.5}}, "m", TREE, "high"),
        "pure": lambda: pure_query(reader, START, END),
    }
    import gc
    gc.collect()
    reset_peak()
    before = rss_kib("VmRSS:")
    result = runs[op]()
    print((rss_kib("VmHWM:") - before) / 1024, flush=True)
    del result
    os._exit(0)  # the client's threads need not be waited for


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ztc", help="address record of a running centre (JSON)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--days", type=int, default=30, help="days of the \"low\" node (0: none)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(json.loads(args.ztc), args.child)
    with contextlib.ExitStack() as stack:
        if args.ztc:
            ztc = json.loads(args.ztc)
        else:
            from centre import Centre
            centre = Centre(stack.enter_context(tempfile.TemporaryDirectory())).start()
            stack.callback(centre.stop)
            ztc = centre.ztc
        client = qor_user_client.QorUserClient(dict(ztc))
        stack.callback(client.close)
        reader, writer = client.file_get_con_list[0], client.file_put_con_list[0]
        writer.del_data(META)
        writer.del_data(FILE)
        section = full_day()
        t = time.perf_counter()
        client.update_toZTC({DAY: section}, "w", TREE, "high")
        write_time = time.perf_counter() - t
        assert client.response.pop("w")["B"]["code"] == 1
        text = reader.get_data(FILE, 0, 0)
        size = len(text)
        print("section: %d values, %.1f MB of JSON; first write %.3f s" % (len(section), size / 1e6, write_time))
        del section

        one_key = "%s120000.0" % DAY
        stored_value = json.loads(text)[one_key]
        hour = (START + 12 * 3600, START + 13 * 3600 - 1)

        def restore():
            writer.change_data(FILE, 0, text)

        counter = iter(range(10 ** 9))

        def ours_merge():
            client.update_toZTC({DAY: {one_key: stored_value + next(counter) + 1}}, "m", TREE, "high")
            assert client.response.pop("m")["B"]["code"] == 1

        def pure_merge_once():
            pure_merge(reader, writer, {DAY: {one_key: stored_value - next(counter) - 1}})

        def ours_delete():
            restore()
            t = time.perf_counter()
            record = client._delete_file("d", TREE, {"frequency": "high"}, hour, True)
            assert record["B"]["count"] == 35991, record  # 12:59:59.1 to .9 lie after the end
            return time.perf_counter() - t

        def pure_delete_once():
            restore()
            t = time.perf_counter()
            assert pure_delete(writer, *hour) == 35991
            return time.perf_counter() - t

        def floor():
            reader.get_all_data(META)
            return reader.get_data(FILE, 0, 0)

        def read_write():
            writer.change_data(FILE, 0, reader.get_data(FILE, 0, 0))

        cases = [
            ("raw read through TxCon (floor)", floor, None, 2 * size),
            ("full-range query, timestamps", lambda: client._query_data("q", TREE, (START, END, None, 1), 0),
             lambda: pure_query(reader, START, END), size),
            ("full-range query, time texts", lambda: client._query_data("q", TREE, (START, END, None, 1), 1),
             lambda: pure_query(reader, START, END, as_time=True), size),
            ("count-10 query", lambda: client._query_data("q", TREE, (START, END, 10, -1), 0),
             lambda: pure_query(reader, START, END, 10, -1), size),
            ("one-point merge", ours_merge, pure_merge_once, 2 * size),
            ("raw read and rewrite (merge floor)", read_write, None, 2 * size),
        ]
        ours_full = client._query_data("q", TREE, (START, END, None, 1), 0)["B"]["result"]
        assert ours_full == pure_query(reader, START, END)
        ours_full = client._query_data("q", TREE, (START, END, None, 1), 1)["B"]["result"]
        assert list(ours_full.items()) == list(pure_query(reader, START, END, as_time=True).items())
        del ours_full
        print("%-34s %10s %10s %8s %10s %12s" % ("operation", "ours s", "python s", "ratio", "MB moved", "peak MiB"))
        floor_time = None
        times, peaks = {}, {}
        for name, ours, pure, moved in cases:
            t_ours, peak = measure(ours, args.runs)
            times[name], peaks[name] = t_ours, peak
            if floor_time is None:
                floor_time = t_ours
            # a floor has no pure-Python version, so no ratio either
            pure_columns = ("-", "-")
            if pure:
                t_pure = measure(pure, max(1, args.runs - 1))[0]
                pure_columns = ("%.4f" % t_pure, "%.1f" % (t_pure / t_ours))
            print("%-34s %10.4f %10s %8s %10.1f %12.1f" % (name, t_ours, *pure_columns, moved / 1e6, peak))
        d_ours = min(ours_delete() for _ in range(args.runs))
        d_pure = min(pure_delete_once() for _ in range(max(1, args.runs - 1)))
        print("%-34s %10.4f %10.4f %8.1f %10.1f %12s" % ("range deletion (one hour)", d_ours, d_pure, d_pure / d_ours,
                                                          2 * size / 1e6, "-"))
        print("full-range query / floor: %.2f; section text %.1f MiB" %
              (measure(cases[1][1], args.runs)[0] / floor_time, size / 2 ** 20))
        print("one-point merge / raw read and rewrite: %.2f" %
              (times["one-point merge"] / times["raw read and rewrite (merge floor)"]))
        result_bytes = deep_size(client._query_data("q", TREE, (START, END, None, 1), 1)["B"]["result"])
        print("time-text query: peak %.1f MiB / (text %.1f MiB + result %.1f MiB) = %.2f" % (
            peaks["full-range query, time texts"], size / 2 ** 20, result_bytes / 2 ** 20,
            peaks["full-range query, time texts"] * 2 ** 20 / (size + result_bytes)))
        restore()
        print("peak extra resident memory of one operation in a fresh process (MiB): " + ", ".join(
            "%s %.1f" % (op, peak_in_child(ztc, op)) for op in ("floor", "full", "count", "merge", "pure")))
        writer.del_data(META)
        writer.del_data(FILE)
        if args.days:
            many_days(client, args.days, args.runs)


if __name__ == "__main__":
    main()
