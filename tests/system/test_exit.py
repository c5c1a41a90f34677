"""Interpreter exit with live system clients, and Ctrl-C during a progress wait."""
import json
import os
import sys

import pytest

from conftest import assert_clean_exits, assert_ctrl_c_interrupts

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_child.py")


def test_exit_with_live_clients(ztc):
    assert_clean_exits(CHILD, "exit", json.dumps(ztc))


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signal")
def test_ctrl_c_interrupts_progress_wait(ztc):
    assert_ctrl_c_interrupts(CHILD, "interrupt", "0", json.dumps(ztc))
