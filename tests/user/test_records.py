"""Records the client builds, request ids and the exact text of requests."""
import collections
import copy
import json
import random
import string
import sys

import pytest

from qor_user_client import QorUserClient

from conftest import run_child

from .conftest import ZTC


def header(client):
    return {"SystemID": "SystemID01", "UserID": "UserID01", "OrderRef": "OrderRef01",
            "ZtUser": client.private_channel}


def test_state_after_construction(client):
    assert list(vars(client)) == [
        "ztc", "server_channel", "private_channel", "response", "callback", "timeout", "request_id_trash",
        "file_put_con_list", "file_get_con_list", "file_list_lock", "dimension_data_dict", "mb", "lock",
        "tx_con", "async_thread_exit", "async_thread", "res_queue", "threadpool"]
    assert client.server_channel == "system_management"
    assert client.mb == {"A": header(client), "B": {}}
    assert client.async_thread.daemon and client.async_thread.is_alive()
    assert client.threadpool._max_workers == 1024
    assert len(client.file_put_con_list) == len(client.file_get_con_list) == 1
    assert (client.response, client.callback, client.timeout, client.request_id_trash) == ({}, {}, {}, {})


def test_constructor_by_keyword(fake_centre):
    c = QorUserClient(ztc=dict(ZTC), server_channel="other")
    try:
        assert c.server_channel == "other"
        assert c.ztc == ZTC
    finally:
        c.close()


@pytest.mark.parametrize("args, body", [
    ((0, "abc"), {"code": 0, "msg": "请求发送成功", "request_id": "abc"}),
    ((7, "abc"), {"code": 7, "msg": "未知错误", "request_id": "abc"}),
    ((-93, ""), {"code": -93, "msg": "没有可用的内部数据库", "request_id": ""}),
    ((1, "r", 0, "", {}, "op"),
     {"code": 1, "msg": "操作成功", "request_id": "r", "tree_id": "", "count": 0, "operate": "op", "result": {}}),
    ((-99, "r", None, None, None, "op"), {"code": -99, "msg": "请求超时", "request_id": "r", "operate": "op"}),
    (([-93], "r"), {"code": [-93], "msg": "未知错误", "request_id": "r"}),
])
def test_gen_operate_result(client, args, body):
    record = client.gen_operate_result(*args)
    assert list(record) == ["A", "B"]
    assert record["A"] == header(client)
    assert record["B"] == body and list(record["B"]) == list(body)


def test_record_result_is_the_given_object(client):
    data = {"k": 1}
    assert client.gen_operate_result(1, "r", data_dict=data)["B"]["result"] is data


def test_record_header_is_a_copy(client, fake_centre):
    a = client.gen_operate_result(0, "r")
    b = client.gen_operate_result(0, "r")
    assert a["A"] is not b["A"] and a["A"] is not client.mb["A"]
    a["A"]["ZtUser"] = "hijacked"
    assert client.mb["A"]["ZtUser"] == client.private_channel
    client._send_request({"operate": "qry_tree_id", "request_id": "x"})
    assert json.loads(fake_centre.PUSHES[-1][1])["A"]["ZtUser"] == client.private_channel


@pytest.mark.parametrize("size, length", [(0, 0), (-3, 0), (1, 1), (16, 16), (200, 200), (True, 1)])
def test_random_string(client, size, length):
    s = client.random_string_generator(size)
    assert type(s) is str and len(s) == length
    assert set(s) <= set(string.ascii_letters)


def test_random_string_refuses_non_integer(client):
    with pytest.raises(TypeError) as e:
        client.random_string_generator(1.5)
    with pytest.raises(TypeError) as expected:
        range(1.5)
    assert str(e.value) == str(expected.value)


def test_random_strings_ignore_application_seed(client, fake_centre):
    random.seed(7)
    a = client.random_string_generator(16)
    random.seed(7)
    b = client.random_string_generator(16)
    assert a != b
    random.seed(7)
    c1 = QorUserClient(dict(ZTC))
    random.seed(7)
    c2 = QorUserClient(dict(ZTC))
    try:
        assert c1.private_channel != c2.private_channel
    finally:
        c1.close()
        c2.close()


class Watched:
    """Stands for a standard module in sys.modules: whatever is looked up on it (by an import,
    or by the code that imported it) is noted in ``looked`` and taken from the module."""

    def __init__(self, module):
        self._module = module
        self.looked = []

    def __getattr__(self, name):
        self.looked.append(name)
        return getattr(self._module, name)


@pytest.mark.parametrize("module, function, use", [
    ("os", "urandom", lambda c: c.random_string_generator(16)),
    ("json", "dumps", lambda c: c._send_request({"operate": "qry_tree_id", "request_id": "x"})),
    ("copy", "deepcopy",
     lambda c: c._send_request({"operate": "qry_tree_id", "value": collections.OrderedDict()})),
])
def test_standard_modules_are_kept_once(client, monkeypatch, module, function, use):
    kept = sys.modules[module]
    use(client)
    # a call that imported the module would get it from sys.modules, where a stand-in now is; the
    # client's calls go to the module it kept
    stand_in = Watched(kept)
    monkeypatch.setitem(sys.modules, module, stand_in)
    calls = []
    real = getattr(kept, function)
    monkeypatch.setattr(kept, function, lambda *args: calls.append(args) or real(*args))
    before = sys.getrefcount(kept)
    for _ in range(200):
        use(client)
    assert stand_in.looked == [] and len(calls) >= 200
    # and no call keeps a reference to it
    assert sys.getrefcount(kept) - before < 100


# The client on the in-memory library looks the name sys.argv[1] up 200 times, then 200 more with
# a key of its own standing for the name where it lives, which notes the name each lookup came
# with; the child prints the references the name gained, how many lookups the key saw, and whether
# each came with the one interned name. In a child: the key moves the name to the end of its
# namespace, and the module's order is held by other tests.
NAMES_CHILD = """
import json, os, sys
import qor_user_client
from user import fake_tx
qor_user_client.tx = fake_tx
client = qor_user_client.QorUserClient({"ip": "127.0.0.1", "port": 1, "token": "secret"})
record = lambda: client.gen_operate_result(0, "r")
push = lambda: client.tx_con.push("m", "p", "elsewhere")
namespace, use = {"mb": (vars(client), record), "g_result_msg": (vars(qor_user_client), record),
                  "reconnecting_flag": (vars(client.tx_con), push),
                  "tx_con": (vars(client.tx_con), push)}[sys.argv[1]]
kept = sys.intern(sys.argv[1])
use()
before = sys.getrefcount(kept)
for _ in range(200):
    use()
gained = sys.getrefcount(kept) - before
looked = []

class Key(str):
    # a lookup of the name compares the name it was given with this key
    __hash__ = str.__hash__

    def __eq__(self, other):
        equal = str.__eq__(self, other)
        if equal is True:
            looked.append(other)
        return equal

namespace[Key(kept)] = namespace.pop(kept)
for _ in range(200):
    use()
print(json.dumps([gained, len(looked), all(name is kept for name in looked)]), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("name", ["mb", "g_result_msg", "reconnecting_flag", "tx_con"])
def test_attribute_names_are_interned_once(name):
    run = run_child("-c", NAMES_CHILD, name, timeout=60)
    assert run.returncode == 0, run.stderr
    gained, looked, interned = json.loads(run.stdout.splitlines()[-1])
    # every lookup comes with the one interned name, none made anew at a call, and none keeps a
    # reference to it
    assert looked >= 200 and interned
    assert gained < 100


def test_random_string_letters_all_drawn(client):
    # every letter turns up: the draw covers the whole alphabet
    assert set(client.random_string_generator(5000)) == set(string.ascii_letters)


REQUEST = {"operate": "qry_tree_id", "request_id": "abcdefghijklmnop", "tree_id": ["树", 1.5, None, True]}


@pytest.mark.parametrize("res_channel", [None, "replyhere"])
def test_send_request_text(client, fake_centre, res_channel):
    request = json.loads(json.dumps(REQUEST))
    result = client._send_request(request, res_channel)
    assert result == 0
    method, packet, channel = fake_centre.PUSHES[-1]
    assert (method, channel) == ("qry_tree_id", "system_management")
    expected_header = dict(header(client), ZtUser=res_channel or client.private_channel)
    assert packet == json.dumps({"A": expected_header, "B": REQUEST})
    assert client.mb == {"A": header(client), "B": {}}
    assert request == REQUEST


class Tag(str):
    """A text whose deep copy reads otherwise."""

    def __deepcopy__(self, memo):
        return "copied"


# request bodies of plain dicts, lists, texts, numbers and none, and some that are not
SENT = [
    ({"operate": "qry_tree_id", "request_id": "r", "value": {"id": "tree_id_1", "ifdata": True, "n": [1, (2, None)]}},
     True),
    ({"operate": "qry_tree_id", "value": {1: "a", 2.5: "b", None: 0}}, True),
    ({"operate": "qry_tree_id", "value": collections.OrderedDict(b=1, a=2)}, False),
    ({"operate": "qry_tree_id", "value": Tag("own")}, False),
    ({"operate": "qry_tree_id", "value": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["deep"]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]},
     False),
]


@pytest.mark.parametrize("res_channel", [None, "replyhere"])
@pytest.mark.parametrize("request_, plain", SENT, ids=["plain", "non-text-keys", "ordered-dict", "own-copy", "deep"])
def test_send_request_sends_the_deep_copy_text_and_copies_only_what_it_must(client, fake_centre, monkeypatch,
                                                                             request_, plain, res_channel):
    shown = json.dumps({"A": dict(header(client), ZtUser=res_channel or client.private_channel),
                        "B": copy.deepcopy(request_)})
    before = repr(request_)
    copies = []
    real = copy.deepcopy
    monkeypatch.setattr(copy, "deepcopy", lambda o, *rest: copies.append(o) or real(o, *rest))
    assert client._send_request(request_, res_channel) == 0
    assert fake_centre.PUSHES[-1][1] == shown
    assert repr(request_) == before and client.mb == {"A": header(client), "B": {}}
    # a message made only of plain parts is written as it stands
    assert (copies == []) == plain


def test_send_request_uses_server_channel(fake_centre):
    c = QorUserClient(dict(ZTC), "svc")
    try:
        c._send_request({"operate": "check_connected"}, request_id="ignored")
        assert fake_centre.PUSHES[-1][2] == "svc"
    finally:
        c.close()


def test_send_request_returns_push_result(client, fake_centre):
    fake_centre.push_result = -5
    assert client._send_request({"operate": "x"}) == -5


@pytest.mark.parametrize("request_, error", [({"request_id": "x"}, KeyError), ({"operate": "x", "v": {1, 2}}, TypeError)])
def test_send_request_errors_send_nothing(client, fake_centre, request_, error):
    before = len(fake_centre.PUSHES)
    with pytest.raises(error):
        client._send_request(request_)
    assert len(fake_centre.PUSHES) == before
