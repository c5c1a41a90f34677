"""Interpreter exit with live clients, and Ctrl-C during a synchronous wait."""
import concurrent.futures
import json
import os
import signal
import subprocess
import sys

import pytest

import qor_user_client
from conftest import child_env

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_child.py")
RUNS = 20


def run_exit(seed, extra):
    return subprocess.run([sys.executable, CHILD, "exit", str(seed), *extra], env=child_env(),
                          capture_output=True, text=True, timeout=120)


BIG_NODE = "tree_id_31337"


def plant_large_section(ztc):
    """A "high" node of one section of 200,000 values (about 6 MB of text)."""
    client = qor_user_client.QorUserClient(dict(ztc))
    try:
        values = {"20220507%06d.%d" % (s // 10 // 3600 * 10000 + s // 10 % 3600 // 60 * 100 + s // 10 % 60, s % 10):
                  s * 0.5 for s in range(200000)}
        client.update_toZTC({"20220507": values}, "plant", BIG_NODE, "high")
        assert client.response.pop("plant")["B"]["code"] == 1
    finally:
        client.close()


def test_exit_with_live_clients(ztc):
    plant_large_section(ztc)
    extra = [json.dumps(ztc), BIG_NODE]
    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        results = list(pool.map(lambda s: run_exit(s, extra), range(RUNS)))
    failures = [(r.returncode, r.stderr[-2000:]) for r in results if r.returncode != 0]
    assert failures == []
    assert all("exiting" in r.stdout for r in results)
    assert [r.stderr[-2000:] for r in results if "Traceback" in r.stderr or "Fatal" in r.stderr] == []


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signal")
def test_ctrl_c_interrupts_sync_wait(ztc):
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
