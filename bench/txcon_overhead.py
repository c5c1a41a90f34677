"""Per-operation overhead of TxCon over calling the messaging library directly.

    python bench/txcon_overhead.py [--rounds N]

Starts a private server centre, then times get, append_data and get_data through a TxCon
and the same library operations (get, append_log_data, get_log_data) on a link of its
own, interleaved in rounds so that both see the same centre load. Prints the median cost
of each and the overhead in percent. Goal: under 5 % on loopback.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

from centre import Centre  # noqa: E402
from vun import tx  # noqa: E402

import qor_user_client  # noqa: E402


def timed(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--batch", type=int, default=200)
    args = parser.parse_args()

    with Centre(tempfile.mkdtemp(prefix="bench-centre-")) as centre:
        ztc = centre.ztc
        con = qor_user_client.TxCon(ztc, None)
        link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
        link.start_tx()
        link.put("v", "value")
        for i in range(100):
            link.append_log_data("l", "entry %d" % i)
        cases = [
            ("get", lambda: con.get("v"), lambda: link.get("v")),
            ("append_data", lambda: con.append_data("a", "x"), lambda: link.append_log_data("a", "x")),
            ("get_data", lambda: con.get_data("l", 10, 20), lambda: link.get_log_data("l", 10, 20)),
        ]
        print("%-12s %12s %12s %9s" % ("operation", "TxCon us", "direct us", "overhead"))
        for name, through, direct in cases:
            a, b = [], []
            for _ in range(args.rounds):
                a.append(timed(through, args.batch))
                b.append(timed(direct, args.batch))
            ma, mb = statistics.median(a), statistics.median(b)
            print("%-12s %12.2f %12.2f %8.1f%%" % (name, ma * 1e6, mb * 1e6, (ma - mb) / mb * 100))
        con.tx_close()
        link.tx_close()


if __name__ == "__main__":
    main()
