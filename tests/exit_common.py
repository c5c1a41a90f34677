"""What the clients' exit children share (each runs as ``exit_child.py MODE SEED ...``): the
Ctrl-C round trip's side of the child, the exit at a varying moment, and values with finalizers
for the clients to drop.

Children find it on the PYTHONPATH of ``conftest.child_env()``.
"""
import random
import signal
import sys
import threading
import time


def interrupt(wait):
    """Announces "waiting" and runs ``wait()`` until Ctrl-C: prints "interrupted" and exits with
    status 0 on KeyboardInterrupt, prints "not interrupted" and exits with status 3 if the wait
    ends."""
    # Ctrl-C raises KeyboardInterrupt even when the parent was started with SIGINT ignored (as a
    # background job of a shell script is), which the child would otherwise inherit
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        # announced inside the try: a signal that lands while the line is written is caught too
        print("waiting", flush=True)
        wait()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("not interrupted", flush=True)
    sys.exit(3)


def exit_soon(seed, longest):
    """Waits up to `longest` seconds (a time drawn from `seed`), so that the exit comes at varying
    moments of the threads' cycles, and prints "exiting"."""
    random.seed(seed)
    time.sleep(random.uniform(0.0, longest))
    print("exiting", flush=True)


class GivesUpTheGil:
    """A value with a finalizer that gives up the GIL for a moment, as a progress bar's writes to
    stderr or an application's own clean-up may: a client that drops the last reference to one
    in a daemon thread while the interpreter exits must not abort it. Calling it does nothing, so
    that it also serves as a callback."""

    def __call__(self, *args):
        pass

    def __del__(self, sleep=time.sleep):  # time may be torn down when a late one is dropped
        sleep(0.0005)


def keep_handing(put, period=0.002):
    """Starts a daemon thread that hands ``put`` a new GivesUpTheGil every `period` seconds, for
    the client to drop."""
    def run():
        while True:
            put(GivesUpTheGil())
            time.sleep(period)

    threading.Thread(target=run, daemon=True).start()
