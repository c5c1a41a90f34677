"""The node requests to the service, and the steps of delete_data that end before the store:
against the stand-in service on a real centre."""
import gc
import json
import threading
import time
import weakref

import pytest

import qor_user_client

from conftest import wait_for_sweep, wait_until

from .conftest import body, without_store

DATA_NODE = "tree_id_6"      # "day" data in the service's seed tree
NO_DATA_NODE = "tree_id_9"
DELETED_NODE = "tree_id_11"


def sent_text(service, operate):
    """The last request text of `operate` that the service received."""
    texts = [t for t in service.requests() if t.startswith(operate + "|")]
    return json.loads(texts[-1].partition("|")[2])


def test_node_query(live, service):
    got = live._qry_tree_id(DATA_NODE)
    message = sent_text(service, "qry_tree_id")
    rid = message["B"]["request_id"]
    assert list(message["B"].items()) == [("operate", "qry_tree_id"), ("request_id", rid), ("value", DATA_NODE)]
    assert message["A"]["ZtUser"] == live.private_channel
    assert body(got)["code"] == 0 and body(got)["request_id"] == rid
    assert body(got)["value"] == service.node(DATA_NODE)
    assert live.timeout == {} and live.response == {}


def test_node_update(live, service):
    record = {"id": NO_DATA_NODE, "frequency": "low", "ifdata": True, "type": "t", "unit": "u"}
    got = live.tree_id_update(tree_info=record)
    message = sent_text(service, "tree_id_update")
    assert list(message["B"]) == ["operate", "request_id", "value"]
    assert message["B"]["value"] == record and body(got)["code"] == 0
    node = service.node(NO_DATA_NODE)
    assert (node["ifdata"], node["frequency"]) == (True, "low")


def test_service_refusal_is_returned_unchanged(live, service):
    got = body(live._qry_tree_id("tree_id_999"))
    assert got["code"] == -3 and got["msg"].startswith("no node")


@pytest.mark.parametrize("method, argument, members", [
    ("_qry_tree_id", DATA_NODE, {"tree_id": DATA_NODE}),
    ("tree_id_update", {"id": NO_DATA_NODE, "frequency": "day"}, {"tree_id": NO_DATA_NODE}),
    ("tree_id_update", {"frequency": "day"}, {}),
])
def test_push_failure(live, service, faults, method, argument, members):
    faults.set("push", result=-1, times=1)
    got = body(getattr(live, method)(argument))
    assert got == {"code": -1, "msg": "未知错误", "request_id": got["request_id"], **members}
    assert live.timeout == {}  # nothing will answer it: its deadline is gone


def end_wait_now(client):
    """Moves the deadline of the one request under way to the past, once it is registered."""
    assert wait_until(lambda: len(client.timeout) == 1)
    (rid,) = client.timeout
    client.timeout[rid] = 0.0
    return rid


def test_node_query_time_out(live, service):
    service.set_fault("no_answer", operate="qry_tree_id")
    got = []
    t = threading.Thread(target=lambda: got.append(live._qry_tree_id(DATA_NODE)))
    t.start()
    rid = end_wait_now(live)
    t.join(10)
    assert body(got[0]) == {"code": -99, "msg": "请求超时", "request_id": rid, "count": 0}
    assert rid in live.request_id_trash and live.timeout == {}


# ---------------------------------------------------------------------------------------------
# delete_data up to the store

@pytest.mark.parametrize("is_sync", [True, False])
@pytest.mark.parametrize("tree_id, start, end, code", [
    (DELETED_NODE, None, None, -88),
    (NO_DATA_NODE, None, None, -89),
    (DATA_NODE, None, "0", -98),
    (DATA_NODE, "2022-02-02", "2022-02-01", -97),
])
def test_delete_checks(live, service, collector, is_sync, tree_id, start, end, code):
    got = body(live.delete_data(tree_id, start, end, is_sync, collector, 5))
    msg = qor_user_client.g_result_msg[code]
    assert got == {"code": code, "msg": msg, "request_id": got["request_id"], "operate": "delete_data"}
    # the node was asked first, under a request id of its own
    assert sent_text(service, "qry_tree_id")["B"]["request_id"] != got["request_id"]
    assert live.callback == {} and live.timeout == {} and live.response == {}


@pytest.mark.parametrize("is_sync", [True, False])
def test_delete_of_unknown_node_returns_the_node_answer(live, service, collector, is_sync):
    got = body(live.delete_data("tree_id_999", is_sync=is_sync, callback=collector))
    assert got["code"] == -3
    assert got["request_id"] == sent_text(service, "qry_tree_id")["B"]["request_id"]
    assert live.callback == {} and live.timeout == {}


def test_delete_without_store(live, service, collector):
    without_store(live)
    expected = {"code": -93, "msg": "没有可用的内部数据库", "tree_id": DATA_NODE, "operate": "delete_data"}
    got = body(live.delete_data(DATA_NODE))
    assert got == {**expected, "request_id": got["request_id"]} and list(got)[2] == "request_id"
    accepted = body(live.delete_data(DATA_NODE, is_sync=False, callback=collector))
    assert accepted == {"code": 0, "msg": "请求发送成功", "request_id": accepted["request_id"],
                        "tree_id": DATA_NODE, "operate": "delete_data"}
    assert body(collector.wait()) == {**expected, "request_id": accepted["request_id"]}


# ---------------------------------------------------------------------------------------------
# the node update of a write, sent one way

class Trash(dict):
    """An abandoned-id table that can be watched going away."""


@pytest.mark.parametrize("end", ["deadline", "close"])
def test_unanswered_node_update_is_abandoned(live, service, monkeypatch, end):
    """Nobody waits for the node update of a write: once its 99 s are over (or its client
    closes), its id moves to the client's abandoned-id table, with no later write needed, and
    nothing of the process keeps that table for it."""
    service.set_fault("no_answer", operate="tree_id_update")
    live.request_id_trash = Trash()
    clock = [time.time()]
    monkeypatch.setattr(time, "time", lambda: clock[0])
    assert body(live.update_data(DATA_NODE, {"2022-01-01": 1}))["code"] == 1
    assert wait_until(lambda: service.bodies("tree_id_update"))
    (update,) = service.bodies("tree_id_update")
    rid = update["request_id"]
    if end == "deadline":
        clock[0] += 99
        assert wait_for_sweep(live)
        assert rid not in live.request_id_trash  # exactly 99 s: not over yet
        clock[0] += 0.001
        assert wait_for_sweep(live)
        assert live.request_id_trash[rid] == clock[0]
        return
    live.close()
    assert rid in live.request_id_trash
    trash = weakref.ref(live.request_id_trash)
    live.request_id_trash = {}
    gc.collect()
    assert trash() is None
