"""The user client's data operations end to end: the extension module against plain Python.

In one run, against one private centre and the stand-in service: update_data of 1, 100,
1,000 and 10,000 values of a "high" node, query_by_ts of a 1-hour and a full-day range of a
"high" node holding one value per second, and node-lock take-and-release round trips; each by
qor_user_client and by the plain-Python implementation in py_dataops.py, both synchronous.
Both must give the same records (the request ids aside); the medians and their ratio are
printed.

    python bench/dataops.py [--repeat 7]         (with the modules installed)
"""
import argparse
import contextlib
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import py_dataops  # noqa: E402  (puts standins/ on the path)
import qor_user_client  # noqa: E402
from user_roundtrip import start_local  # noqa: E402

DAY = "2022-02-02"


def high_values(n, start_second=0):
    out = {}
    for i in range(start_second, start_second + n):
        h, rest = divmod(i % 86400, 3600)
        m, s = divmod(rest, 60)
        out["%s %02d:%02d:%02d.%06d" % (DAY, h, m, s, i % 1000000)] = i * 0.5
    return out


def timed(fn, repeat):
    times, last = [], None
    for i in range(repeat):
        t0 = time.perf_counter()
        last = fn(i)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), last


def same(a, b):
    a, b = dict(a["B"]), dict(b["B"])
    for member in ("request_id", "tree_id"):
        a.pop(member, None), b.pop(member, None)
    return a == b


def compare(name, ours, theirs, repeat):
    t_ours, r_ours = timed(ours, repeat)
    t_theirs, r_theirs = timed(theirs, repeat)
    if not same(r_ours, r_theirs):
        raise SystemExit("%s: the two implementations disagree:\n%r\n%r" % (name, r_ours["B"], r_theirs["B"]))
    print("%-36s %10.3f ms %10.3f ms %8.1fx" % (name, t_ours * 1000, t_theirs * 1000, t_theirs / t_ours))
    return t_theirs / t_ours


def run(ztc, repeat):
    ours = qor_user_client.QorUserClient(dict(ztc))
    theirs = py_dataops.PyUserClient(ztc)
    try:
        print("python %s, median of %d runs" % (sys.version.split()[0], repeat))
        print("%-36s %13s %13s %9s" % ("operation", "module", "plain Python", "ratio"))
        for n in (1, 100, 1000, 10000):
            batch = high_values(n)
            compare("update_data, %d values" % n,
                    lambda i: ours.update_data("tree_id_%d" % (100000 + 2 * i + n), dict(batch), frequency="high"),
                    lambda i: theirs.update_data("tree_id_%d" % (200000 + 2 * i + n), dict(batch),
                                                 frequency="high"),
                    repeat)
        node = "tree_id_999"
        full = ours.update_data(node, high_values(86400), frequency="high")
        assert full["B"]["code"] == 1, full
        compare("query_by_ts, 1 hour of a high node",
                lambda i: ours.query_by_ts(node, DAY + " 08:00:00", DAY + " 08:59:59"),
                lambda i: theirs.query_by_ts(node, DAY + " 08:00:00", DAY + " 08:59:59"), repeat)
        compare("query_by_ts, full day of a high node",
                lambda i: ours.query_by_ts(node, DAY + " 00:00:00", DAY + " 23:59:59"),
                lambda i: theirs.query_by_ts(node, DAY + " 00:00:00", DAY + " 23:59:59"), repeat)

        def round_trip(client):
            def one(i):
                client.get_tree_id_lock(node)
                return client.release_tree_id_lock(node)
            return one

        compare("lock take and release", round_trip(ours), round_trip(theirs), 200 * repeat)
    finally:
        ours.close()
        theirs.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    with contextlib.ExitStack() as stack:
        run(start_local(stack), args.repeat)


if __name__ == "__main__":
    main()
