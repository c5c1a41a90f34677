"""The dimension query end to end: the service's node list, one range query per node, one
record."""
import json
import secrets
import threading

import pytest

import qor_user_client
from vun import tx

from conftest import Collector, wait_until

from .conftest import ZTC, body, release

OPERATE = "qry_dimension_available_data_tree_id"
JANUARY = {"2022-01-%02d" % d: d for d in range(1, 11)}
PRESSURE = {"2022-01-01 08:00:0%d" % s: s for s in range(3)}

# In the service's seed tree "temperature" meets tree_id_3 ("high", never written here),
# tree_id_6 ("day") and tree_id_9 (no data).


@pytest.fixture
def written(live, service):
    assert body(live.update_data("tree_id_6", dict(JANUARY)))["code"] == 1
    assert body(live.update_data("tree_id_4", dict(PRESSURE), frequency="low"))["code"] == 1
    return live


def dimension_record(rid, result):
    return {"code": 1, "msg": "操作成功", "request_id": rid, "operate": "query_dimension_data", "result": result}


@pytest.mark.parametrize("path", ["sync", "callback", "no_callback"])
def test_dimension_query(written, service, collector, path):
    live = written
    callback = collector if path == "callback" else None
    is_sync = True if path == "sync" else None  # read by its truth: None is asynchronous
    got = body(live.query_dimension_data(["temperature"], "2022-01-02", None, is_sync, callback, 30))
    rid = got["request_id"]
    (request,) = service.bodies(OPERATE)
    assert list(request.items()) == [("operate", OPERATE), ("request_id", rid), ("value", ["temperature"])]
    if path != "sync":
        assert got == {"code": 0, "msg": "请求发送成功", "request_id": rid}
        if callback is None:
            assert wait_until(lambda: rid in live.response)
            got = body(live.response[rid])
        else:
            got = body(collector.wait())
    later = {k: v for k, v in JANUARY.items() if k >= "2022-01-02"}
    assert got == dimension_record(rid, {"tree_id_6": {"count": 9, "value": later}})
    assert list(got["result"]["tree_id_6"]) == ["count", "value"]
    assert live.dimension_data_dict == got["result"] and live.dimension_data_dict is not got["result"]


@pytest.fixture
def own_service(ztc):
    """A hand-written service on a channel of its own: answers the node list request with
    `answer["value"]`; yields (channel, answer)."""
    channel = "dimension_" + secrets.token_hex(4)
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    assert link.start_tx() == 0 and link.start_txg(channel) == 0
    answer = {"value": []}
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                text = link.Q.get(timeout=0.1)
            except Exception:
                continue
            tag, _, payload = text.partition("|")
            message = json.loads(payload)
            reply = {"A": message["A"], "B": {"code": 0, "msg": "ok", "request_id": message["B"]["request_id"],
                                               **answer}}
            link.push("res_" + tag, json.dumps(reply), message["A"]["ZtUser"])

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield channel, answer
    stop.set()
    t.join(5)
    link.tx_close()


def test_node_listed_twice_and_node_without_data(written, ztc, own_service):
    channel, answer = own_service
    answer["value"] = ["tree_id_6", "tree_id_3", "tree_id_4", "tree_id_6"]
    client = qor_user_client.QorUserClient(dict(ztc), channel)
    try:
        got = body(client.query_dimension_data(["any"]))
    finally:
        client.close()
    assert list(got["result"]) == ["tree_id_6", "tree_id_4"]
    assert got["result"]["tree_id_4"] == {"count": 3, "value": PRESSURE}
    assert got["result"]["tree_id_6"]["count"] == 10


@pytest.mark.parametrize("is_sync", [True, False])
def test_service_failures_end_before_the_nodes(live, service, collector, faults, is_sync):
    tags = ["temperature"]
    service.set_fault("code", code=-2, operate=OPERATE, times=1)
    refused = body(live.query_dimension_data(tags, is_sync=is_sync, callback=collector))
    assert refused["code"] == -2 and refused["msg"] == "failed"

    service.set_fault("no_answer", operate=OPERATE, times=1)
    late = body(live.query_dimension_data(tags, is_sync=is_sync, callback=collector, timeout=0.2))
    assert late == {"code": -99, "msg": "请求超时", "request_id": late["request_id"], "count": 0}

    empty = body(live.query_dimension_data(["no such tag"], is_sync=is_sync, callback=collector))
    assert empty == {"code": -89, "msg": "没有目标数据", "request_id": empty["request_id"],
                     "operate": "query_dimension_data"}

    faults.set("push", result=-1, times=1)
    unsent = body(live.query_dimension_data(tags, is_sync=is_sync, callback=collector))
    assert unsent == {"code": -1, "msg": "未知错误", "request_id": unsent["request_id"]}
    # nothing was registered for delivery: the callback can never be called
    assert live.callback == {} and live.timeout == {} and live.res_queue.empty()
    assert collector.calls == []


def test_async_delivery_waits_for_the_node_queries(written, collector, faults):
    # the node queries take longer than the deadline: the record still reaches the callback
    faults.set("get_log_data", delay=0.3)
    got = body(written.query_dimension_data(["temperature"], None, None, False, collector, 0.5))
    assert body(collector.wait())["code"] == 1
    assert body(collector.wait())["result"]["tree_id_6"]["count"] == 10
    assert body(collector.wait())["request_id"] == got["request_id"]


def test_concurrent_dimension_queries_keep_their_own_tables(written, service):
    results = []

    def ask(tags):
        results.append((tags[0], list(body(written.query_dimension_data(tags))["result"])))

    threads = [threading.Thread(target=ask, args=(tags,)) for tags in (["temperature"], ["pressure"]) * 5]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    expected = {"temperature": ["tree_id_6"], "pressure": ["tree_id_4"]}
    assert len(results) == 10 and all(nodes == expected[tag] for tag, nodes in results)


def test_node_step_on_its_own_fills_the_clients_table(written):
    written.get_tree_id_data("tree_id_3", None, None, "stepByItselfAbc", 1)  # no data: no entry
    assert "stepByItselfAbc" not in written.response
    written.get_tree_id_data("tree_id_6", "2022-01-10", None, "stepByItselfAbc", 0)
    entry = {"count": 1, "value": {"2022-01-10": 10}}
    assert written.dimension_data_dict == {"tree_id_6": entry}
    assert body(written.response["stepByItselfAbc"]) == dimension_record("stepByItselfAbc", {"tree_id_6": entry})


def test_async_record_wakes_a_dispatcher_that_holds_another_request(fake_centre, collector, monkeypatch):
    # the dispatcher sleeps on its event while it holds a request without a result; a queued
    # dimension record must wake it, not wait for that other request (or the poll interval,
    # which these events never let pass)
    made, pausing, warm = [], threading.Event(), Collector()

    class Unpolled(threading.Event):
        def __init__(self):
            super().__init__()
            made.append(self)

        def wait(self, timeout=None):
            if timeout is None:  # a thread's start
                return super().wait()
            pausing.set()  # only the dispatcher pauses here
            return super().wait(60)

    monkeypatch.setattr(threading, "Event", Unpolled)
    client = qor_user_client.QorUserClient(dict(ZTC))
    try:
        # the dispatcher's first round may begin before the client has its table of waits,
        # and then nothing wakes it: the test works in a later round
        client.push_callback("warm", warm)
        client.response["warm"] = "warm"
        client.res_queue.put("warm")
        assert warm.wait() == "warm"
        client.push_callback("slow", lambda record: None)
        client.push_timeout("slow", 60)
        client.res_queue.put("slow")
        assert pausing.wait(10)  # the dispatcher has taken "slow" and sleeps
        # the service lists one node, whose step stores the query's record
        client._send_request = lambda request, res_channel=None, request_id=None: 0
        client._pick_response = lambda rid: {"A": {}, "B": {"code": 0, "value": ["tree_id_6"]}}
        client.get_tree_id_data = lambda tree_id, start, end, rid, left: client.response.__setitem__(rid, "record")
        sent = body(client.query_dimension_data(["temperature"], None, None, False, collector, 30))
        assert sent["code"] == 0
        assert collector.wait() == "record"
    finally:
        release(client)
        for event in made:
            event.set()
