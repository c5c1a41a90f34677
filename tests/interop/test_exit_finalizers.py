"""A value dropped by a client's daemon thread while the interpreter exits: its finalizer may
give up the GIL, and the exit must not abort. A finalizer that ends within the exit's wait for
cleanups is not cut short; one that outlasts the wait is ended with its thread, as a pure-Python
daemon thread's would be."""
import json
import os

import pytest

from conftest import run_child, said

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "finalizer_child.py")


@pytest.mark.parametrize("variant, lines", [
    pytest.param("within", ["exiting", "finalized"], id="within"),
    # the thread takes the GIL back while the interpreter finalizes, and ends there
    pytest.param("outlasts", ["exiting"], id="outlasts"),
])
@pytest.mark.parametrize("mode", ["bar", "request_id", "lock", "report"])
def test_finalizer_that_lets_the_gil_go_at_exit(ztc, mode, variant, lines):
    run = run_child(CHILD, mode, variant, json.dumps(ztc), timeout=60)
    # the connection prints lines of its own
    printed = said(run.stdout, "exiting", "finalized")
    assert (run.returncode, printed) == (0, lines), run.stderr[-2000:]
