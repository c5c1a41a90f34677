"""Loaded into every interpreter of the sanitizer run (scripts/test --sanitize).

At exit the interpreter abandons daemon threads that are still running: their frames, and the
references our threads hold (which are not released without the GIL while the interpreter
finalizes), are never dropped, so the leak check of such a process reports what those threads
held. A process that exits with daemon threads alive names them in the report folder; the run
does not count its leak report, and still counts every other report of it.
"""
import atexit
import os
import threading


def _name_live_threads():
    live = [t.name for t in threading.enumerate() if t.daemon and t.is_alive()]
    if live:
        path = os.path.join(os.environ["QOR_SANITIZER_REPORTS"], "threads.%d" % os.getpid())
        with open(path, "w") as f:
            f.write("\n".join(live) + "\n")


if os.environ.get("QOR_SANITIZER_REPORTS"):
    atexit.register(_name_live_threads)
