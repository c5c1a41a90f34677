"""The tag-tree operations against the stand-in service: the request each one sends, both
paths with their records, time-outs, send failures, the roll-back's time point, and a system
client and a user client on one tree."""
import json
import threading
import time

import pytest

import qor_system_client as m
import qor_user_client
from conftest import wait_for_sweep, wait_until

from .conftest import HEADER, request_of

# operation, its own arguments, the members its request carries after operate and request_id
OPERATIONS = [
    ("tag_create", ("new_tag", "tree_id_1"), {"name": "new_tag", "tree_father_id": "tree_id_1", "extend": {}}),
    ("delete_tree_id_list", (["tree_id_9"],), {"value": ["tree_id_9"]}),
    ("recovery_timePoint", ("1668151373",), {"value": 1668151373}),
    ("qry_tree_num", (), {}),
    ("qry_tree_max", (), {}),
    ("qry_father_route", ("tree_id_3",), {"value": "tree_id_3"}),
    ("qry_tree_id", ("tree_id_3",), {"value": "tree_id_3"}),
    ("qry_tree_id_list", (["tree_id_3", "tree_id_4"],), {"value": ["tree_id_3", "tree_id_4"]}),
    ("qry_tree_data_tag", (), {}),
    ("change_tag_name", ("line_2", "line_two"), {"value": {"old_name": "line_2", "new_name": "line_two"}}),
    ("change_tree_structure", ("tree_id_5", "tree_id_7"),
     {"value": {"tree_id": "tree_id_5", "new_father_tree_id": "tree_id_7"}}),
    ("qry_dimension_available", (["temperature"],), {"value": ["temperature"], "type": 0, "limit": 10}),
    ("qry_dimension_available_data_tree_id", (["temperature"],), {"value": ["temperature"]}),
    ("qry_dimension_available_data_tree_id_info", (["temperature"],), {"value": ["temperature"]}),
]
IDS = [op[0] for op in OPERATIONS]


def sent_request(service, system, name, members):
    header, body = request_of(service, name)  # every operation is sent under its own name
    assert header == dict(HEADER, ZtUser=system.private_channel)
    assert list(body) == ["operate", "request_id"] + list(members)
    assert {k: body[k] for k in members} == members
    return body["request_id"]


@pytest.mark.parametrize("name, args, members", OPERATIONS, ids=IDS)
def test_synchronous(system, service, name, args, members):
    answer = getattr(system, name)(*args)
    rid = sent_request(service, system, name, members)
    assert answer["A"] == dict(HEADER, ZtUser=system.private_channel)
    assert answer["B"]["request_id"] == rid and answer["B"]["code"] == 0, answer
    assert (system.response, system.callback, system.timeout) == ({}, {}, {})


@pytest.mark.parametrize("name, args, members", OPERATIONS, ids=IDS)
def test_asynchronous(system, service, collector, name, args, members):
    accepted = getattr(system, name)(*args, is_sync=False, callback=collector)
    answer = collector.wait()
    rid = sent_request(service, system, name, members)
    assert accepted == {"A": {}, "B": {"code": 0, "msg": "请求发送成功", "request_id": rid}}
    assert answer["B"]["request_id"] == rid and answer["B"]["code"] == 0, answer
    assert collector.threads[0] is not threading.current_thread() and collector.threads[0].daemon
    assert system.response == {rid: answer}
    assert (system.callback, system.timeout) == ({}, {})


def test_answers_carry_the_callers_header(system):
    answer = system.qry_tree_id("tree_id_3", True, {"SystemID": "mine", "ZtUser": "x"})
    assert answer["A"] == {"SystemID": "mine", "ZtUser": system.private_channel}
    assert answer["B"]["value"]["name"] == "temperature"


def test_shared_extend_and_arguments_sent_as_given(system, service, monkeypatch):
    bodies = []
    real = system._send_request
    monkeypatch.setattr(system, "_send_request", lambda body, *rest: bodies.append(body) or real(body, *rest),
                        raising=False)
    system.tag_create("a", "tree_id_1")
    system.tag_create("b", "tree_id_1")
    shared = m.QorSystemClient.tag_create.__defaults__[0]
    assert bodies[0]["extend"] is shared and bodies[1]["extend"] is shared and shared == {}
    system.qry_dimension_available([], True, "text", -1)
    system.qry_dimension_available_data_tree_id_info(("temperature",))
    system.qry_dimension_available_data_tree_id_info("temperature")
    system.delete_tree_id_list([])
    assert [(b.get("value"), b.get("type"), b.get("limit")) for b in bodies[2:]] == [
        ([], "text", -1), (("temperature",), None, None), ("temperature", None, None), ([], None, None)]


def test_service_errors_are_returned_unchanged(system):
    answer = system.qry_tree_id("tree_id_999")
    assert answer["B"]["code"] < 0 and answer["B"]["msg"]
    partial = system.qry_tree_id_list(["tree_id_3", "tree_id_999"])
    assert partial["B"]["code"] == 3


@pytest.mark.parametrize("is_sync, registered", [(0, True), (False, True), (None, False), ("", False)])
def test_is_sync_values(system, collector, is_sync, registered):
    accepted = system.qry_tree_num(is_sync, callback=collector)
    rid = accepted["B"]["request_id"]
    assert accepted["B"]["code"] == 0
    assert wait_until(lambda: rid in system.response)
    if registered:
        assert collector.wait()["B"]["request_id"] == rid
    else:
        assert system.callback == {} and rid in system.timeout and not collector.calls


def test_callback_none_leaves_its_entries(system):
    rid = system.qry_tree_num(False, timeout=0.1)["B"]["request_id"]
    assert wait_until(lambda: rid in system.response)
    deadline = system.timeout[rid]
    assert wait_until(lambda: time.time() > deadline)
    assert wait_for_sweep(system)  # a sweep past the deadline has changed nothing
    assert system.callback == {rid: None} and system.timeout == {rid: deadline}
    assert rid in system.response and rid not in system.request_id_trash


# ---------------------------------------------------------------------------------------------
# send failures and time-outs

@pytest.mark.parametrize("result, msg", [(-1, "数据发送失败"), (2, "未知")])
def test_failed_send_asynchronous(system, pushes, collector, result, msg):
    pushes.result = result
    record = system.qry_tree_max(False, callback=collector, timeout=0.2)
    rid = record["B"]["request_id"]
    assert record == {"A": {}, "B": {"code": result, "msg": msg, "request_id": rid}}
    assert collector.wait(5) == {"A": {}, "B": {"code": -99, "msg": "请求超时", "request_id": rid}}
    assert rid in system.request_id_trash and (system.callback, system.timeout) == ({}, {})


@pytest.mark.parametrize("call", [lambda s: s.qry_tree_max(), lambda s: s.change_tag_name("a", "b"),
                                  lambda s: s.tag_delete_all(), lambda s: s.recovery_timePoint("2022-06-01")])
def test_failed_send_synchronous_returns_at_once(system, pushes, call):
    pushes.result = -1
    started = time.monotonic()
    record = call(system)
    assert time.monotonic() - started < 5
    assert record == {"A": {}, "B": {"code": -1, "msg": "数据发送失败", "request_id": record["B"]["request_id"]}}
    assert (system.callback, system.timeout, system.request_id_trash) == ({}, {}, {})


@pytest.mark.parametrize("result", [None, "0", 0.5, [0]])
@pytest.mark.parametrize("is_sync", [True, False])
def test_push_result_that_is_no_int_is_a_failed_send(system, pushes, collector, result, is_sync):
    pushes.result = result
    record = system.qry_tree_max(is_sync, callback=collector, timeout=0.2)
    rid = record["B"]["request_id"]
    assert record == {"A": {}, "B": {"code": -1, "msg": "数据发送失败", "request_id": rid}}
    if is_sync:
        assert (system.callback, system.timeout) == ({}, {})
    else:
        assert collector.wait(5)["B"]["code"] == -99


def test_synchronous_time_out_and_late_answer(system, service):
    service.set_fault("late", delay=0.6, times=1)
    record = system.qry_tree_num(timeout=0.2)
    rid = record["B"]["request_id"]
    assert record == {"A": {}, "B": {"code": -99, "msg": "请求超时", "request_id": rid}}
    assert system.timeout == {} and rid in system.request_id_trash
    assert wait_until(lambda: service.ping()["pending_answers"] == 0)
    assert system.qry_tree_num()["B"]["code"] == 0  # answered after the late one
    assert rid not in system.response


def test_asynchronous_time_out(system, service, collector):
    service.set_fault("no_answer", times=1)
    rid = system.qry_tree_data_tag(False, callback=collector, timeout=0)["B"]["request_id"]
    assert collector.wait(5) == {"A": {}, "B": {"code": -99, "msg": "请求超时", "request_id": rid}}
    assert rid in system.request_id_trash and (system.callback, system.timeout) == ({}, {})


# ---------------------------------------------------------------------------------------------
# roll-back to a time point

def local_seconds(*fields):
    return int(time.mktime(tuple(fields) + (0,) * (6 - len(fields)) + (0, 0, -1)))


@pytest.mark.parametrize("time_point, seconds", [
    ("1668151373", 1668151373),
    ("2022-06-01", local_seconds(2022, 6, 1)),
    ("2022/06/01 08:30:15", local_seconds(2022, 6, 1, 8, 30, 15)),
    ("2022-06-01 08:30:15.5", local_seconds(2022, 6, 1, 8, 30, 15)),
    ("9007199254740992", 9007199254740992),
])
def test_time_point_sent_in_seconds(system, service, time_point, seconds):
    assert system.recovery_timePoint(time_point)["B"]["code"] == 0
    (body,) = service.bodies("recovery_timePoint")
    assert body["value"] == seconds and type(body["value"]) is int


@pytest.mark.parametrize("time_point", ["2022", "", "abc", "1668151373.5", "1999-01-01",
                                        "999999999", "9007199254740993", "123456789012345678901",
                                        "9" * 309, "1" + "0" * 400])
@pytest.mark.parametrize("is_sync", [True, False])
def test_time_point_refused(system, service, collector, time_point, is_sync):
    record = system.recovery_timePoint(time_point, is_sync, callback=collector)
    rid = record["B"]["request_id"]
    assert record == {"A": {}, "B": {"code": -98, "msg": "数据发送失败", "request_id": rid}}
    assert (system.callback, system.timeout) == ({}, {}) and not collector.calls
    assert system.qry_tree_num()["B"]["code"] == 0  # the service got nothing before this
    assert service.bodies("recovery_timePoint") == []


def test_time_point_that_is_no_date_raises(system, service):
    with pytest.raises(ValueError):
        system.recovery_timePoint("2022-13-01")
    assert system.timeout == {}


# ---------------------------------------------------------------------------------------------
# one tree, two clients

def test_system_and_user_client_on_one_tree(system, service, ztc):
    made = system.tag_create("sensor", "tree_id_2", {"unit": "°C"})["B"]["value"]
    new_id = made["id"]
    assert made["name"] == "sensor" and made["extend"] == {"unit": "°C"}
    assert system.change_tag_name("sensor", "probe")["B"]["code"] == 0
    assert system.change_tree_structure(new_id, "tree_id_5")["B"]["code"] == 0
    route = system.qry_father_route(new_id)["B"]["value"]
    assert route[-2:] == [{"name": "line_2", "id": "tree_id_5"}, {"name": "probe", "id": new_id}]

    user = qor_user_client.QorUserClient(dict(ztc))
    try:
        rid = user.random_string_generator(16)
        user.push_timeout(rid, 10)
        user._send_request({"operate": "qry_tree_id", "request_id": rid, "value": new_id})
        seen = user._pick_response(rid)["B"]["value"]
        assert (seen["name"], seen["father"]["id"]) == ("probe", "tree_id_5")
    finally:
        user.close()
        for con in user.file_put_con_list + user.file_get_con_list:
            con.heart_beat_exit = True

    gone = system.delete_tree_id_list([new_id, "tree_id_999"])
    assert gone["B"]["code"] == 3 and new_id in gone["B"]["value"]
    assert service.node(new_id) is None or service.node(new_id).get("ifdelete") is True
