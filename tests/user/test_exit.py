"""Interpreter exit with live clients, and Ctrl-C during a synchronous wait."""
import json
import os
import sys

import pytest

import qor_user_client
from conftest import assert_clean_exits, assert_ctrl_c_interrupts, run_child

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_child.py")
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
    assert_clean_exits(CHILD, "exit", json.dumps(ztc), BIG_NODE)


def test_exit_with_work_on_the_pool(ztc, service):
    assert_clean_exits(CHILD, "pool", json.dumps(ztc))


def test_exit_does_not_wait_for_an_unanswered_node_update(ztc, service):
    service.set_fault("no_answer", operate="tree_id_update")
    # the node update's deadline is 99 s away; the exit must not wait for it
    run = run_child(CHILD, "unanswered", "0", json.dumps(ztc), timeout=30)
    assert (run.returncode, run.stdout.splitlines()[-1]) == (0, "exiting"), run.stderr[-2000:]
    assert service.bodies("tree_id_update")


def test_exit_leaves_a_wait_in_an_application_thread_alone(ztc, service):
    service.set_fault("late", delay=2, operate="qry_tree_id")
    run = run_child(CHILD, "app_thread", "0", json.dumps(ztc), timeout=60)
    lines = [line for line in run.stdout.splitlines() if line == "exiting" or line.startswith("code")]
    # the node's answer came after the main thread had returned, and the deletion went on with
    # it to the store, which holds no data of the node (-87), instead of ending with -99
    assert (run.returncode, lines) == (0, ["exiting", "code -87"]), run.stderr[-2000:]


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signal")
def test_ctrl_c_interrupts_sync_wait(ztc):
    assert_ctrl_c_interrupts(CHILD, "interrupt", "0", json.dumps(ztc))
