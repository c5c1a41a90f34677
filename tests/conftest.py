"""Fixtures shared by every suite: a private server centre, its address record, the service,
and the messaging library's fault hooks; and the helpers every suite imports from here
(``from conftest import wait_until``): waiting (also for a sweep of the time-out sweeper, and
for the TxCon heartbeats of earlier tests to end), the type-error text, subclasses for
exact-type checks, a callback that records what it gets, a worker pool whose tasks start when
the test lets them, a child interpreter's environment and its run (``run_child``), and the
runs of the exit children: many exits at once, and the Ctrl-C round trip (``interrupt_child``).

standins/ goes on sys.path (``import vun.tx``, ``import centre``, ``import service``) and on
PYTHONPATH, so that subprocesses started by tests find the same modules.
"""

import concurrent.futures
import itertools
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
STANDINS = str(ROOT / "standins")

if STANDINS not in sys.path:
    sys.path.insert(0, STANDINS)
if STANDINS not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (STANDINS, os.environ.get("PYTHONPATH")) if p)

from vun import tx  # noqa: E402
from centre import Centre  # noqa: E402
from service.process import ServiceProcess  # noqa: E402


def wait_until(predicate, timeout=15.0, step=0.01):
    """Polls predicate until it is true or `timeout` seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def wait_for_sweep(client, timeout=15.0):
    """Waits until the client's time-out sweeper has run a whole sweep begun after this call;
    whether it has. The proof: an abandoned request id as old as can be, put into the trash
    table under the engine lock, which a sweep forgets."""
    marker = "sweep-marker-%d" % next(_sweep_markers)
    with client.lock:
        client.request_id_trash[marker] = 0.0
    return wait_until(lambda: marker not in client.request_id_trash, timeout)


_sweep_markers = itertools.count()


HEARTBEAT_BODY = "TxCon.start_heart_beat.<locals>.heartbeat"


def heartbeat_threads():
    """The TxCon heartbeat threads running in this process now."""
    return [t for t in threading.enumerate()
            if getattr(getattr(t, "_target", None), "__qualname__", None) == HEARTBEAT_BODY]


def type_error(param, expected, got):
    """The text of the TypeError of an exact-type argument check."""
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (param, expected, got)


class StrChild(str):
    """A str subclass, refused where exactly str is taken."""


class DictChild(dict):
    """A dict subclass, refused where exactly dict is taken."""


class IntChild(int):
    """An int subclass, refused where exactly int is taken."""


class Collector:
    """A callback that records what it receives and on which thread."""

    def __init__(self):
        self.calls = []
        self.threads = []
        self.event = threading.Event()

    def __call__(self, record):
        self.calls.append(record)
        self.threads.append(threading.current_thread())
        self.event.set()

    def wait(self, timeout=10.0):
        assert self.event.wait(timeout), "callback not called"
        return self.calls[0]

    def reset(self):
        """Ready for the next call."""
        self.event.clear()
        self.calls.clear()
        self.threads.clear()


@pytest.fixture
def collector():
    """A fresh Collector."""
    return Collector()


class LateStart:
    """A worker pool whose tasks wait to start until the test lets them go: by ``release()``,
    by handing over task number ``start_at`` (that one and all before it start then), or by a
    later call testing the truth of its ``releasing(is_sync)`` flag, which a mutation does once
    it has taken its place in line. A task still held after ``PATIENCE`` seconds fails instead
    of starting, so that a test that never lets its tasks go fails rather than hangs.
    ``finished()`` waits until every task handed over has returned."""

    PATIENCE = 60.0

    def __init__(self, pool, start_at=None):
        self.pool = pool
        self.released = threading.Event()
        self._start_at = start_at
        self._handed = 0
        self._lock = threading.Lock()
        self._futures = []

    def submit(self, fn, *args):
        with self._lock:
            self._handed += 1
            if self._start_at is not None and self._handed >= self._start_at:
                self.released.set()

        def late():
            if not self.released.wait(self.PATIENCE):
                raise RuntimeError("a task held by LateStart was never let go")
            return fn(*args)
        future = self.pool.submit(late)
        with self._lock:
            self._futures.append(future)
        return future

    def finished(self, timeout=30.0):
        """Whether every task handed over so far has returned, waiting up to `timeout` seconds."""
        with self._lock:
            futures = list(self._futures)
        return not concurrent.futures.wait(futures, timeout).not_done

    def release(self):
        """The tasks held and those handed over from now on start at once."""
        self.released.set()

    def releasing(self, value):
        """A flag that is true when ``value`` is and lets the tasks go when tested."""
        late = self

        class Flag:
            def __bool__(self):
                late.release()
                return bool(value)

            def __repr__(self):
                return "releasing(%r)" % (value,)

        return Flag()


# What the sanitizer run (scripts/test --sanitize) sets for every interpreter. Its runtime,
# without which a child cannot load the modules at all, is preloaded by the interpreter itself
# (sys.executable is the run's python-sanitized).
SANITIZER_VARIABLES = ("PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def bare_env(**variables):
    """An environment of just these variables for a child interpreter, plus the sanitizer
    run's own where they are set."""
    env = {k: os.environ[k] for k in SANITIZER_VARIABLES if k in os.environ}
    env.update(variables)
    return env


def child_env():
    """This environment for a child interpreter that imports the installed client modules, the
    stand-ins and the exit children's shared part (exit_common)."""
    import qor_user_client
    paths = [os.path.dirname(qor_user_client.__file__), STANDINS, str(ROOT / "tests"),
             os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def said(output, *markers):
    """The markers a child printed, in order. Found anywhere in its output, not line by line:
    another thread's print (a connection's "heartbeat thread start") can fall between a
    marker and its newline."""
    pattern = "|".join(re.escape(m) for m in sorted(markers, key=len, reverse=True))
    return re.findall(pattern, output)


def run_child(*argv, env=None, timeout=120):
    """Runs a child interpreter with the arguments `argv` (a script and its arguments, or "-c",
    code and its arguments, after any options of the interpreter) in `env`, ``child_env()``
    unless given; its CompletedProcess, with the output as text."""
    return subprocess.run([sys.executable, *argv], env=child_env() if env is None else env,
                          capture_output=True, text=True, timeout=timeout)


def assert_clean_exits(script, mode, *args, runs=20):
    """Runs ``script mode SEED *args`` for `runs` seeds at once; each must print "exiting" and end
    with status 0, without a traceback or a fatal error."""
    with concurrent.futures.ThreadPoolExecutor(runs) as pool:
        results = list(pool.map(lambda seed: run_child(script, mode, str(seed), *args), range(runs)))
    failures = [(r.returncode, r.stderr[-2000:]) for r in results if r.returncode != 0]
    assert failures == []
    assert all("exiting" in r.stdout for r in results)
    assert [r.stderr[-2000:] for r in results if "Traceback" in r.stderr or "Fatal" in r.stderr] == []


def interrupt_child(script, *args, ready="waiting"):
    """Starts ``script *args``, reads its output up to the line `ready`, sends it SIGINT; its
    CompletedProcess once it has ended (60 s at most), with the output after that line."""
    proc = subprocess.Popen([sys.executable, script, *args], env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = ""
        # print() writes the text and its newline apart, so the connection's heartbeat thread
        # may write its own line in between: `ready` is looked for anywhere in a line
        while ready not in line:
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def assert_ctrl_c_interrupts(script, *args):
    """Interrupts ``script *args`` once it has printed "waiting"; it must print "interrupted" and
    end with status 0."""
    r = interrupt_child(script, *args)
    assert (r.returncode, [l for l in r.stdout.splitlines() if l]) == (0, ["interrupted"]), r.stderr


@pytest.fixture(scope="session")
def centre(tmp_path_factory):
    """The session's server centre (a private redis-server); a ``centre.Centre``."""
    c = Centre(tmp_path_factory.mktemp("centre")).start()
    yield c
    c.stop()


@pytest.fixture
def ztc(centre):
    """A fresh address record {"ip", "port", "token"} of the session centre, emptied of every
    variable, list and lock left by earlier tests."""
    centre.flushall()
    return centre.ztc


@pytest.fixture
def restartable_centre(tmp_path):
    """A centre of this test's own, which it may kill(), restart() (same port and token),
    pause() and resume(); its address record is ``.ztc``."""
    c = Centre(tmp_path / "centre").start()
    yield c
    c.stop()


@pytest.fixture(autouse=True)
def faults():
    """``vun.tx.faults``, with no rule set; whatever the test sets is cleared after it."""
    tx.faults.clear()
    yield tx.faults
    tx.faults.clear()


@pytest.fixture
def no_other_heartbeats():
    """For a test that counts what the whole process does (links made, fault rules fired, calls
    recorded, lines printed or logged): waits until every heartbeat of an earlier test's TxCon
    has ended (those let go without a join end within a few seconds), so that none of them
    probes or reconnects during the test. One that never ends is a TxCon left open by an
    earlier test of this worker: the test fails naming it rather than count its calls."""
    assert wait_until(lambda: not heartbeat_threads()), (
        "heartbeats of earlier tests still running: %r" % heartbeat_threads())


@pytest.fixture(scope="session")
def _service_process(centre, tmp_path_factory):
    log = tmp_path_factory.mktemp("service") / "service.log"
    svc = ServiceProcess(centre.ztc, log_path=str(log)).start()
    yield svc
    svc.stop()


@pytest.fixture
def service(_service_process):
    """The service answering on "system_management" of the session centre; a
    ``service.process.ServiceProcess``: ``set_fault(mode, delay=, code=, times=, operate=,
    progress=, pace=)``, ``clear_fault()``, ``requests()``, ``bodies(operate)``,
    ``wait_for_requests(n)``, ``node(tree_id)``, ``load_tree(tree)``. Reset (seed tree back)
    before and after."""
    if not _service_process.alive:
        pytest.fail("the service process has ended; see its log")
    _service_process.reset()
    yield _service_process
    _service_process.reset()


@pytest.fixture
def start_service(tmp_path):
    """Factory: ``start_service(ztc, channel="system_management", fault=None, seed_path=None)``
    starts one more service process and returns its ServiceProcess; all are stopped after the
    test."""
    started = []

    def start(ztc, channel="system_management", fault=None, seed_path=None):
        svc = ServiceProcess(ztc, channel=channel, fault=fault, seed_path=seed_path,
                             log_path=str(tmp_path / ("service-%d.log" % len(started))))
        started.append(svc)
        return svc.start()

    yield start
    for svc in started:
        svc.stop()

