"""Loaded into every interpreter of the sanitizer environment (.venv/asan-*, scripts/setup
--sanitize puts this folder on its path).

The sanitizers' runtime is preloaded into interpreters only: bin/python-sanitized preloads it,
and each interpreter takes the preload out of its own environment here, so that a program it
starts (the server centre, `date`) runs without it. Its Python children are started as
sys.executable, that same script, and get it again.

In the sanitizer run (scripts/test --sanitize, which sets QOR_SANITIZER_REPORTS to the report
folder), each interpreter also leaves in that folder, under its process id as its reports are:
- process.PID: the test that started it and its command line, which name the process wherever
  the run lists a report of it;
- threads.PID: the daemon threads still running when it exits. At exit the interpreter
  abandons them: their frames, and the references our threads hold (which are not released
  without the GIL while the interpreter finalizes), are never dropped, so the leak check of
  such a process reports what those threads held. The run does not count that leak report,
  and still counts every other report of the process.
"""
import atexit
import os
import threading

os.environ.pop("LD_PRELOAD", None)


def _report_path(kind):
    return os.path.join(os.environ["QOR_SANITIZER_REPORTS"], "%s.%d" % (kind, os.getpid()))


def _name_process():
    with open("/proc/self/cmdline", "rb") as f:
        command = " ".join(f.read().replace(b"\0", b" ").decode(errors="replace").split())
    with open(_report_path("process"), "w") as f:
        f.write("%s\n%s\n" % (os.environ.get("PYTEST_CURRENT_TEST", "-"), command[:200]))


def _name_live_threads():
    live = [t.name for t in threading.enumerate() if t.daemon and t.is_alive()]
    if live:
        with open(_report_path("threads"), "w") as f:
            f.write("\n".join(live) + "\n")


if os.environ.get("QOR_SANITIZER_REPORTS"):
    _name_process()
    atexit.register(_name_live_threads)
