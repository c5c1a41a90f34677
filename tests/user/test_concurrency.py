"""Writes, queries and deletions of one node from 20 threads at once, in a child process."""
import json
import os

import pytest

from conftest import run_child

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "concurrency_child.py")


def replay(log):
    """The states of the node after each locked operation, checking each one's record."""
    state, states = {}, [{}]
    for kind, *args, code, count in log:
        assert code == 1, (kind, args, code)
        if kind == "write":
            (values,) = args
            state.update(values)
            assert count == len(values)
        else:
            first, last = ("2022-01-%02d" % d for d in args)
            removed = [k for k in state if first <= k <= last]
            for k in removed:
                del state[k]
            assert count == len(removed), (args, count, removed)
        states.append(dict(state))
    return states


@pytest.mark.parametrize("seed", [1, 2])
def test_twenty_threads_on_one_node(ztc, service, seed):
    run = run_child(CHILD, str(seed), json.dumps(ztc), timeout=240)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["errors"] == [] and out["alive"] == 0
    states = replay(out["log"])
    assert out["final"] == states[-1]
    # every query saw the node as it stood between two locked operations
    assert all(result in states for result in out["queries"])
    assert out["left"] == [0, 0, 0]  # no answer left undelivered, no request left waiting
