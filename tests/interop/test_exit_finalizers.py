"""A value dropped by a client's daemon thread while the interpreter exits: its finalizer may
give up the GIL, and the exit must neither abort nor cut the finalizer short."""
import json
import os

import pytest

from conftest import run_child

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "finalizer_child.py")


@pytest.mark.parametrize("mode", ["bar", "request_id", "lock", "report"])
def test_finalizer_that_lets_the_gil_go_at_exit(ztc, mode):
    run = run_child(CHILD, mode, json.dumps(ztc), timeout=60)
    # the finalizer ends before the interpreter finalizes (the connection prints lines of its own)
    lines = [line for line in run.stdout.splitlines() if line in ("exiting", "finalized")]
    assert (run.returncode, lines) == (0, ["exiting", "finalized"]), run.stderr[-2000:]
