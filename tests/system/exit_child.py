"""Child process of the system client's exit and interrupt tests.

usage: exit_child.py exit|interrupt SEED ZTC_JSON
"""
import json
import sys
import threading
import time

import exit_common
import qor_system_client

mode, seed, ztc = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
client = qor_system_client.QorSystemClient(dict(ztc))

if mode == "interrupt":
    exit_common.interrupt(lambda: client._progress_response("never"))

second = qor_system_client.QorSystemClient(dict(ztc))
# a callback waiting for an answer
client.push_callback("pending", lambda r: None)
client.push_timeout("pending", 600)
# a progress wait and a synchronous wait in threads
threading.Thread(target=client._progress_response, args=("progress",), daemon=True).start()
second.push_timeout("sync", 600)
threading.Thread(target=second._pick_response, args=("sync",), daemon=True).start()
# a callback thread that is running at exit
second.push_callback("slow", lambda r: time.sleep(600))
second.push_timeout("slow", 0)


def progress_waits():
    """Progress waits that end at once, one after another: each makes a progress bar and drops
    it (its finalizer writes to stderr), so that some bar is dropped as the exit comes."""
    while True:
        second.response["done"] = {"A": {}, "B": {"code": 1, "request_id": "done"}}
        second._progress_response("done")
        time.sleep(0.001)


threading.Thread(target=progress_waits, daemon=True).start()
exit_common.exit_soon(seed, 1.5)
