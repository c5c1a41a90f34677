"""Interpreter exit with live system clients, and Ctrl-C during a progress wait."""
import concurrent.futures
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import child_env

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_child.py")
RUNS = 20


def test_exit_with_live_clients(ztc):
    def run(seed):
        return subprocess.run([sys.executable, CHILD, "exit", str(seed), json.dumps(ztc)], env=child_env(),
                              capture_output=True, text=True, timeout=120)

    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        results = list(pool.map(run, range(RUNS)))
    assert [(r.returncode, r.stderr[-2000:]) for r in results if r.returncode != 0] == []
    assert all("exiting" in r.stdout for r in results)
    assert not any("Traceback" in r.stderr or "Fatal" in r.stderr for r in results)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signal")
def test_ctrl_c_interrupts_progress_wait(ztc):
    proc = subprocess.Popen([sys.executable, CHILD, "interrupt", "0", json.dumps(ztc)], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = ""
        while line != "waiting\n":
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, out) == (0, "interrupted\n"), err
