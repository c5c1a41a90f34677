import json
import os
import subprocess
import sys
import textwrap

import pytest

# the tests folder, from which a child imports `timekeys.oracle` as the suite does
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def user():
    import qor_user_client
    return qor_user_client


@pytest.fixture(scope="session")
def system():
    import qor_system_client
    return qor_system_client


@pytest.fixture(params=["user", "system"])
def module(request):
    """Each of the two modules, for what they share."""
    return request.getfixturevalue(request.param)


def run_in_tz(tz, code):
    """Runs `code` in a fresh interpreter with TZ set; the code prints one
    JSON document, which is returned."""
    env = dict(os.environ)
    env["TZ"] = tz
    env["PYTHONPATH"] = os.pathsep.join([TESTS] + [p for p in sys.path if p])
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def raised(f, *args):
    """(type, text) of the exception f(*args) raises, or ('ok', result)."""
    try:
        return "ok", f(*args)
    except Exception as e:  # noqa: BLE001 - the exception is the result
        return type(e), str(e)
