"""The example scripts run as the README tells: each against a centre started from a folder
and the service on its channel, to its last line, in a child interpreter."""

import json
import os

import pytest

from conftest import ROOT, run_child

EXAMPLES = sorted(p for p in (ROOT / "examples").glob("*.py"))


@pytest.fixture
def centre_dir(centre, tmp_path):
    """A folder as ``centre.py start --dir`` leaves it for the session centre: its state file."""
    fd = os.open(tmp_path / "centre.json", os.O_WRONLY | os.O_CREAT, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(centre.info(), f)
    return str(tmp_path)


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.stem)
def test_example_runs_to_its_end(script, centre_dir, service):
    done = run_child(str(script), centre_dir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip().endswith("done"), done.stdout
    assert "Traceback" not in done.stderr
    if script.stem == "logging_setup":
        assert "anomalies the clients reported: 1\n" in done.stdout
