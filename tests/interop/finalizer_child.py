"""Child process of the finalizer-at-exit tests.

usage: finalizer_child.py bar|request_id|lock|report within|outlasts ZTC_JSON

A daemon thread of a client drops the last reference to an object whose finalizer gives up the
GIL (it waits for the interpreter's exit to begin, then sleeps); the main thread exits meanwhile.
The finalizer prints "finalized" when it is done; the exit must end with status 0.

- within: the finalizer sleeps 0.1 s, well within the exit's wait for cleanups; the main
  thread's finalization then takes 1 s;
- outlasts: the finalizer sleeps 7 s, past the exit's wait, and the main thread's finalization
  takes 6 s: the finalizer's thread takes the GIL back while the interpreter finalizes.

- bar: the system client's progress wait drops its progress bar (``tqdm`` of the module);
- request_id: the user client's dispatcher drops a request id it took from ``res_queue``;
- lock: the user client's engine lock is the application's, and its release lets the GIL go;
- report: that lock's release fails, and the application's sys.unraisablehook, which reports
  the failure, lets the GIL go.
"""
import atexit
import gc
import json
import sys
import threading
import time

import qor_system_client
import qor_user_client

mode, variant, ztc = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
# seconds the finalizer sleeps once the exit has begun, and the main thread's finalization takes
cleanup_seconds, finalization_seconds = {"within": (0.1, 1.0), "outlasts": (7.0, 6.0)}[variant]
entered = threading.Event()  # the finalizer has begun, in a thread of the client
exiting = threading.Event()  # the interpreter's exit has begun (the main thread runs atexit)


def let_go():
    """What each finalizer does: gives up the GIL until the exit has begun, and a while more."""
    entered.set()
    exiting.wait(30)
    time.sleep(cleanup_seconds)
    print("finalized", flush=True)


class Finalizer:
    def __del__(self):
        let_go()


class Bar(Finalizer):
    def __init__(self, total):
        pass

    def update(self, step):
        pass


class ApplicationLock:
    """An RLock of the application's whose first release by a thread other than the main one
    gives up the GIL while it runs."""

    def __init__(self, fails=False):
        self.lock = threading.RLock()
        self.first = True
        self.fails = fails

    def acquire(self, *args):
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()
        if self.first and threading.current_thread() is not threading.main_thread():
            self.first = False
            if self.fails:
                raise RuntimeError("release failed")
            let_go()


class KeepsFinalizing:
    """Collected while the interpreter finalizes, in the main thread: keeps the process alive a
    while, so that a thread that retakes the GIL meanwhile is ended while the process runs."""

    def __del__(self):
        time.sleep(finalization_seconds)


if mode == "bar":
    client = qor_system_client.QorSystemClient(dict(ztc))
    qor_system_client.tqdm = Bar
    client.response["done"] = {"A": {}, "B": {"code": 1, "request_id": "done"}}
    threading.Thread(target=client._progress_response, args=("done",), daemon=True).start()
elif mode == "request_id":
    client = qor_user_client.QorUserClient(dict(ztc))
    client.res_queue.put(Finalizer())
elif mode == "lock":
    client = qor_user_client.QorUserClient(dict(ztc))
    client.lock = ApplicationLock()
    client.res_queue.put("no callback")
elif mode == "report":
    client = qor_user_client.QorUserClient(dict(ztc))
    sys.unraisablehook = lambda unraisable: let_go()
    client.lock = ApplicationLock(fails=True)
    client.res_queue.put("no callback")
else:
    sys.exit("unknown mode " + mode)

# registered after the client modules' own: runs before them
atexit.register(exiting.set)
assert entered.wait(30), "the finalizer did not begin"
gc.disable()
cycle = [KeepsFinalizing()]
cycle.append(cycle)
del cycle
print("exiting", flush=True)
sys.exit(0)
