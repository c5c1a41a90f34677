import json
import textwrap

import pytest

from conftest import child_env, run_child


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
    """Runs `code` in a fresh interpreter with TZ set (which imports `timekeys.oracle` as the
    suite does); the code prints one JSON document, which is returned."""
    out = run_child("-c", textwrap.dedent(code), env=dict(child_env(), TZ=tz))
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def raised(f, *args):
    """(type, text) of the exception f(*args) raises, or ('ok', result)."""
    try:
        return "ok", f(*args)
    except Exception as e:  # noqa: BLE001 - the exception is the result
        return type(e), str(e)
