"""The system client's construction, its own records, sending, centre variables,
connection check and close."""
import json
import logging
import math
import random
import threading

import pytest

import qor_system_client as m
from conftest import wait_until

from .conftest import HEADER, Pushes

RID = "ReqIdReqIdReqIdA"


def test_construction(system, ztc):
    assert list(vars(system)) == ["ztc", "private_channel", "response", "callback", "timeout",
                                  "request_id_trash", "progress_queue", "lock", "server_channel",
                                  "tx_con", "async_thread", "async_thread_exit", "mb"]
    channel = system.private_channel
    assert len(channel) == 16 and channel.isascii() and channel.isalpha()
    assert system.ztc == ztc and system.server_channel == "system_management"
    assert system.mb == {"A": dict(HEADER, ZtUser=channel), "B": {}}
    assert system.progress_queue.qsize() == 0 and system.async_thread_exit is False
    prefix = "QorSystemClient.start_async_thread.<locals>."
    assert system.async_thread.daemon and system.async_thread.is_alive()
    assert system.async_thread._target.__qualname__ == prefix + "async_thread"
    bodies = [t._target.__qualname__ for t in threading.enumerate()
              if getattr(getattr(t, "_target", None), "__qualname__", "").startswith(prefix)]
    assert sorted(set(bodies)) == [prefix + "async_thread", prefix + "check_timeout"]


def test_start_async_thread_starts_nothing_more(system):
    before = set(threading.enumerate())
    first = system.async_thread
    system.start_async_thread()
    system.push_callback(RID, None)
    system.push_timeout(RID, 1)
    assert system.async_thread is first and set(threading.enumerate()) <= before


def test_channels_and_ids_ignore_the_applications_seed(ztc, service):
    clients = []
    try:
        for _ in range(2):
            random.seed(7)
            clients.append(m.QorSystemClient(dict(ztc)))
        assert clients[0].private_channel != clients[1].private_channel
        random.seed(7)
        first = clients[0].random_string_generator(16)
        random.seed(7)
        assert clients[0].random_string_generator(str_size=16) != first
    finally:
        for c in clients:
            c.close()


def test_random_string_generator(system):
    text = system.random_string_generator(16)
    assert len(text) == 16 and text.isascii() and text.isalpha()
    assert system.random_string_generator(0) == "" and system.random_string_generator(-3) == ""
    with pytest.raises(TypeError):
        system.random_string_generator(1.5)


@pytest.mark.parametrize("code, msg", [(0, "请求发送成功"), (0.0, "请求发送成功"), (-9, "参数不正确"),
                                       (-99, "请求超时"), (-1, "数据发送失败"), (-98, "数据发送失败"),
                                       (1, "未知"), (3, "未知"), (True, "未知")])
def test_gen_operate_result(system, code, msg):
    record = system.gen_operate_result(code, RID)
    assert record == {"A": {}, "B": {"code": code, "msg": msg, "request_id": RID}}
    assert list(record) == ["A", "B"] and list(record["B"]) == ["code", "msg", "request_id"]
    assert system.gen_operate_result(code, RID, count=7) == record
    record["A"]["x"] = 1
    assert system.gen_operate_result(code, RID)["A"] == {}


@pytest.mark.parametrize("code, error", [(math.nan, ValueError), ("0", TypeError), (None, TypeError)])
def test_gen_operate_result_refuses_codes_without_a_message(system, code, error):
    with pytest.raises(error):
        system.gen_operate_result(code, RID)


# ---------------------------------------------------------------------------------------------
# sending

@pytest.mark.parametrize("mb_a, res_channel, expected", [
    (None, None, "template"),
    (None, "reply_here", dict(HEADER, ZtUser="reply_here")),
    ({"SystemID": "S"}, "reply_here", {"SystemID": "S", "ZtUser": "reply_here"}),
    ({"SystemID": "S"}, None, {"SystemID": "S"}),
    ({}, "reply_here", {"ZtUser": "reply_here"}),
    ({}, None, {}),
    ({"ZtUser": "x", "UserID": "U"}, "reply_here", {"ZtUser": "reply_here", "UserID": "U"}),
])
def test_send_request_headers(system, pushes, mb_a, res_channel, expected):
    body = {"operate": "not_an_operation", "request_id": RID, "value": [1, "é"]}
    given = json.dumps([mb_a, body])
    assert system._send_request(body, mb_a, res_channel, reqeust_id="ignored") == 0
    ((method, packet, channel),) = pushes.sent
    if expected == "template":
        expected = system.mb["A"]
    assert (method, channel) == ("not_an_operation", "system_management")
    assert packet == json.dumps({"A": expected, "B": body})
    assert json.dumps([mb_a, body]) == given and system.mb["A"]["ZtUser"] == system.private_channel


@pytest.mark.parametrize("request_body, mb_a, error", [
    ({"request_id": RID}, None, KeyError),
    ({"operate": "x", "value": {1, 2}}, None, TypeError),
    ({"operate": "x"}, ["not a header"], TypeError),
])
def test_send_request_failures_push_nothing(system, pushes, request_body, mb_a, error):
    with pytest.raises(error):
        system._send_request(request_body, mb_a, "reply_here")
    assert pushes.sent == []


# ---------------------------------------------------------------------------------------------
# connection check, variables, close

def test_is_ztc_connected(system, service):
    assert system.is_ztc_connected() is True
    (text,) = service.requests()
    body = json.loads(text.split("|", 1)[1])["B"]
    assert list(body) == ["operate", "request_id", "tree_id"] and body["operate"] == "check_connected"
    assert 0 <= int(body["tree_id"][len("tree_id_"):]) <= 100
    assert (system.response, system.timeout) == ({}, {})


@pytest.mark.parametrize("mode", ["wrong_tree_id", "code"])
def test_is_ztc_connected_refuses_wrong_answers(system, service, mode):
    service.set_fault(mode, times=1)
    assert system.is_ztc_connected() is False
    assert system.is_ztc_connected() is True


def test_is_ztc_connected_without_connection_sends_nothing(system, pushes, monkeypatch):
    monkeypatch.setattr(system.tx_con, "is_connected", lambda: False, raising=False)
    assert system.is_ztc_connected() is False
    assert pushes.sent == [] and system.timeout == {}


def test_is_ztc_connected_failed_send_leaves_no_deadline(system, pushes):
    pushes.result = -1
    assert system.is_ztc_connected() is False
    assert len(pushes.sent) == 1 and system.timeout == {}


def test_centre_variables(system):
    assert system.zt_get("system_test_missing") is None
    assert system.zt_put("system_test_var", "值 1") == 0
    assert system.zt_get(val_name="system_test_var") == "值 1"
    assert system.zt_put(name="system_test_var", value="") == 0
    assert system.zt_get("system_test_var") is None


def sweepers():
    return {t for t in threading.enumerate()
            if getattr(getattr(t, "_target", None), "__qualname__", "").endswith(".check_timeout")}


def test_close(ztc, service):
    before = sweepers()
    client = m.QorSystemClient(dict(ztc))
    (sweeper,) = sweepers() - before
    pushes = Pushes(client.tx_con)
    client.tx_con.push = pushes
    assert client.close() is None
    assert client.async_thread_exit is True
    assert pushes.sent == [("exit_me", json.dumps(client.mb), client.private_channel)]
    client.async_thread.join(10)
    sweeper.join(10)
    assert not client.async_thread.is_alive() and not sweeper.is_alive()
    assert not client.tx_con.heart_beat_th.is_alive()
    client.close()  # again: pushes again, the connection's close returns at once
    assert len(pushes.sent) == 2
    thread = client.async_thread
    client.start_async_thread()
    assert client.async_thread is thread


# ---------------------------------------------------------------------------------------------
# receiver

@pytest.mark.parametrize("mode", ["no_payload", "bad_json", "no_b", "no_request_id", "wrong_tag"])
def test_receiver_outlives_bad_texts(system, service, caplog, mode):
    service.set_fault(mode, times=1)
    with caplog.at_level(logging.CRITICAL):
        assert system.qry_tree_num(timeout=0.5)["B"]["code"] == -99
        assert system.qry_tree_num(timeout=20)["B"]["code"] == 0
    assert system.async_thread.is_alive()


def test_answer_with_a_bar_inside_its_json(system, service):
    service.set_fault("pipe_in_payload", times=1)
    answer = system.qry_tree_num(timeout=20)
    assert answer["B"]["msg"] == "ok|fine" and answer["B"]["code"] == 0


def test_progress_texts_are_queued_unconverted(system):
    for payload in ("0.5|x", "", "abc"):  # bus texts schedule|0.5|x, schedule|, schedule|abc
        system.tx_con.push("schedule", payload, system.private_channel)
    assert wait_until(lambda: system.progress_queue.qsize() == 3)
    assert [system.progress_queue.get_nowait() for _ in range(3)] == ["0.5", "", "abc"]
    assert system.response == {}


def test_token_never_shown(system, ztc, capsys, caplog, pushes):
    with caplog.at_level(logging.DEBUG):
        system.qry_tree_num(timeout=0.2)
        pushes.result = -1
        for call in (system.qry_tree_num, system.is_ztc_connected, system.tag_delete_all,
                     lambda: system.change_tag_name("a", "b", False), system.close):
            call()
        with pytest.raises(TypeError) as e:
            system.zt_put("x", 1)
    out, err = capsys.readouterr()
    assert ztc["token"] not in out + err + caplog.text + str(e.value) + repr(system)
