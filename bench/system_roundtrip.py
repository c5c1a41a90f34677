"""The system client's request engine and progress wait.

Measures the synchronous round trip of qry_tree_num (median, 90th percentile), and a rename of
10,000 nodes with progress: how long it takes and the CPU time the waiting thread spends while
the progress bar follows the service's work.

    python bench/system_roundtrip.py          # starts a private centre and the stand-in service

Run with the modules installed (or the build directory on PYTHONPATH).
"""
import argparse
import contextlib
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
sys.path.insert(0, HERE)

import qor_system_client  # noqa: E402
from service.process import ServiceProcess  # noqa: E402
from service.tree import wide_tree  # noqa: E402
from user_roundtrip import start_local  # noqa: E402


def sync_round_trips(client, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        answer = client.qry_tree_num()
        times.append(time.perf_counter() - t0)
        if answer["B"]["code"] != 0:
            raise SystemExit("the service did not answer qry_tree_num: %r" % (answer,))
    return times


def rename_with_progress(client, service, nodes, pace):
    service.load_tree(wide_tree("sensor", nodes))
    # the service's own progress reports, spread out as long work would send them
    service.set_fault("normal", pace=pace, operate="change_tag_name")
    with open(os.devnull, "w") as devnull, contextlib.redirect_stderr(devnull):
        wall0, cpu0 = time.perf_counter(), time.thread_time()
        answer = client.change_tag_name("sensor", "probe")
        wall, cpu = time.perf_counter() - wall0, time.thread_time() - cpu0
    service.reset()
    if answer["B"]["code"] != 0:
        raise SystemExit("the rename failed: %r" % (answer,))
    return wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sync", type=int, default=300)
    ap.add_argument("--nodes", type=int, default=10000)
    ap.add_argument("--pace", type=float, default=0.2, help="seconds between progress texts")
    args = ap.parse_args()
    version = sys.version.split()[0]
    with contextlib.ExitStack() as stack:
        ztc = start_local(stack)
        # a service of the benchmark's own, which it steers
        service = stack.enter_context(ServiceProcess(ztc, channel="bench_service"))
        client = qor_system_client.QorSystemClient(ztc, "bench_service")
        try:
            sync_round_trips(client, 10)  # warm up
            ms = sorted(t * 1000 for t in sync_round_trips(client, args.sync))
            print("python %s  synchronous round trip (qry_tree_num), %d calls: median %.2f ms, p90 %.2f ms, "
                  "max %.2f ms" % (version, len(ms), statistics.median(ms), ms[int(len(ms) * 0.9)], ms[-1]))
            wall, cpu = rename_with_progress(client, service, args.nodes, args.pace)
            print("python %s  rename of %d nodes with progress: %.2f s, waiting thread's CPU %.3f s (%.1f %% of "
                  "one core)" % (version, args.nodes, wall, cpu, 100 * cpu / wall))
        finally:
            client.close()


if __name__ == "__main__":
    main()
