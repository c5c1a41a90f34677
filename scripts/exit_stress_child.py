"""One exit of scripts/exit-stress: a process with user and system clients mid-work exits.

usage: exit_stress_child.py SEED ZTC_JSON BIG_NODE

Mid-work: progress waits in daemon threads (their bars made and dropped one after another, and
one that waits on), queries of a large section on the worker pool and in a daemon thread,
writes, queries, deletions and lock operations on the pool with their callbacks, callbacks
waiting for answers and running, synchronous waits, and values with finalizers that give up the
GIL, dropped by the clients' threads. Prints "exiting" and exits at a moment drawn from SEED.
"""
import json
import sys
import threading
import time

import exit_common
import qor_system_client
import qor_user_client

seed, ztc, big_node = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]


def forever(step, period=0.001):
    def run():
        while True:
            step()
            time.sleep(period)

    threading.Thread(target=run, daemon=True).start()


# --- the user client
user = qor_user_client.QorUserClient(dict(ztc))
reader = qor_user_client.QorUserClient(dict(ztc))
whole = (0, 9999999999, None, 1)
user.threadpool.submit(user._query_data, "big", big_node, whole, 0, True)
forever(lambda: reader._query_data("big", big_node, whole, 1, True))
node = "tree_id_stress_%d" % seed
days = {"2022-%02d-%02d" % (m, d): m * d for m in range(1, 13) for d in range(1, 29)}
for _ in range(3):
    user.update_data(node, days, is_sync=False, callback=exit_common.GivesUpTheGil())
    user.query_by_ts(node, is_sync=False, callback=exit_common.GivesUpTheGil())
    user.delete_data(node, "2022-03-01", "2022-03-05", is_sync=False, callback=exit_common.GivesUpTheGil())
    user.get_tree_id_lock(node, False, exit_common.GivesUpTheGil())
    user.release_tree_id_lock(node, False)
user.push_callback("pending", exit_common.GivesUpTheGil())
user.push_timeout("pending", 600)
reader.push_timeout("sync", 600)
threading.Thread(target=reader._pick_response, args=("sync",), daemon=True).start()
exit_common.keep_handing(user.res_queue.put)

# --- the system client
system = qor_system_client.QorSystemClient(dict(ztc))
waiter = qor_system_client.QorSystemClient(dict(ztc))
threading.Thread(target=waiter._progress_response, args=("progress",), daemon=True).start()


def progress_wait():
    system.response["done"] = {"A": {}, "B": {"code": 1, "request_id": "done"}}
    system._progress_response("done")


forever(progress_wait)
# a progress wait that the service answers (the tag is unknown to it)
forever(lambda: system.change_tag_name("stress_%d" % seed, "stress_%d_b" % seed), 0.01)
waiter.push_callback("slow", lambda r: time.sleep(600))
waiter.push_timeout("slow", 0)

exit_common.exit_soon(seed, 1.5)
print("exit at %f" % time.monotonic(), flush=True)  # the driver measures the exit from here
sys.exit(0)
