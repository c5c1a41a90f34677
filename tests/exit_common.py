"""What the clients' exit children share (each runs as ``exit_child.py MODE SEED ...``): the
Ctrl-C round trip's side of the child, and the exit at a varying moment.

Children find it on the PYTHONPATH of ``conftest.child_env()``.
"""
import random
import signal
import sys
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
