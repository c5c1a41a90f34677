"""The engine: registrations, receiver, dispatcher of local results, sweeper, synchronous wait."""
import json
import logging
import threading
import time

import pytest

import qor_system_client
import qor_user_client
from conftest import Collector, run_child, wait_until

from .conftest import answer_text, deliver

RID = "ReqIdReqIdReqIdA"


def stored(client, rid=RID):
    return wait_until(lambda: rid in client.response)


# ---------------------------------------------------------------------------
# registrations

@pytest.fixture(params=["user", "system"])
def either_client(request):
    """The engine under each client: a user client on the in-memory fake, a system client on the
    session centre."""
    if request.param == "user":
        return request.getfixturevalue("client")
    c = qor_system_client.QorSystemClient(dict(request.getfixturevalue("ztc")))
    request.addfinalizer(c.close)
    return c


def test_registrations_replace(either_client):
    client = either_client
    client.push_callback(RID, print)
    client.push_callback(request_id=RID, callback=None)
    before = time.time()
    client.push_timeout(RID, 10)
    client.push_timeout(RID, 20)
    assert before + 20 <= client.timeout[RID] <= time.time() + 20
    client.push_timeout(RID, 5)  # a nearer deadline replaces a later one too
    client.push_request_id_trash(RID)
    assert client.callback == {RID: None}
    assert before + 5 <= client.timeout[RID] <= time.time() + 5
    assert before <= client.request_id_trash[RID] <= time.time()
    with pytest.raises(TypeError):
        client.push_timeout("other", "5")
    assert "other" not in client.timeout


def test_start_async_thread_once(client):
    before = set(threading.enumerate())
    first = client.async_thread
    client.start_async_thread()
    client.push_callback("x", None)
    client.push_timeout("x", 1)
    assert client.async_thread is first and set(threading.enumerate()) <= before
    prefix = "QorUserClient.start_async_thread.<locals>."
    assert first._target.__qualname__ == prefix + "async_thread"
    names = {t._target.__qualname__ for t in before if getattr(t, "_target", None) is not None}
    assert {prefix + "async_get_res_thread", prefix + "check_timeout"} <= names


# ---------------------------------------------------------------------------
# receiver

def test_answer_without_callback_is_picked(client):
    client.push_timeout(RID, 10)
    deliver(client, answer_text(RID))
    assert stored(client)
    kept = client.response[RID]
    got = client._pick_response(request_id=RID)
    assert got is kept and got["B"]["request_id"] == RID
    assert RID not in client.response and RID not in client.timeout


def test_answer_to_callback(client, collector):
    client.push_callback(RID, collector)
    client.push_timeout(RID, 10)
    deliver(client, answer_text(RID, value=1))
    got = collector.wait()
    assert got is client.response[RID]
    assert collector.threads[0] is not threading.current_thread() and collector.threads[0].daemon
    assert RID not in client.callback and RID not in client.timeout
    deliver(client, answer_text(RID, value=2))
    # the receiver takes texts in order: once the marker's callback runs, the second answer is handled
    marker = Collector()
    client.push_callback("marker", marker)
    deliver(client, answer_text("marker"))
    marker.wait()
    assert client.response[RID]["B"]["value"] == 2
    assert len(collector.calls) == 1


def test_answer_before_callback_is_only_stored(client, collector):
    deliver(client, answer_text(RID))
    assert stored(client)
    kept = client.response[RID]
    client.push_callback(RID, collector)
    client.push_timeout(RID, 0)
    # the receiver does not hand it over; the sweeper finds it stored and delivers it, never a
    # time-out
    assert collector.wait() is kept
    assert RID not in client.response and RID not in client.request_id_trash
    assert RID not in client.callback and RID not in client.timeout


def test_callback_none_is_left_alone(client, collector):
    client.push_callback(RID, None)
    client.push_timeout(RID, 0)
    deliver(client, answer_text(RID))
    assert stored(client)
    # a sweep that times the marker out has passed the earlier entry
    client.push_callback("marker", collector)
    client.push_timeout("marker", 0)
    assert collector.wait()["B"]["code"] == -99
    assert client.callback == {RID: None} and RID in client.timeout
    assert RID not in client.request_id_trash


@pytest.mark.parametrize("text", [
    "exit_me|" + json.dumps({"B": {"request_id": RID}}),
    "schedule|0.5",
    "res_check_connected |" + json.dumps({"B": {"request_id": RID}}),
    "tree_id_update|" + json.dumps({"B": {"request_id": RID}}),
])
def test_other_tags_are_dropped(client, collector, text):
    client.push_callback(RID, collector)
    client.push_timeout(RID, 30)
    deliver(client, text)
    deliver(client, answer_text("marker"))
    assert stored(client, "marker")
    assert RID not in client.response and not collector.calls


@pytest.mark.parametrize("text", [
    answer_text(RID) + "|and more|fields",
    "res_qry_tree_id|" + json.dumps({"A": {}, "B": {"request_id": RID, "name": "a|b"}}),
    "res_qry_tree_id|" + json.dumps({"A": {}, "B": {"request_id": RID, "name": "a|b|"}}),
])
def test_payload_fields(client, text):
    deliver(client, text)
    assert stored(client)
    assert client.response[RID]["B"]["request_id"] == RID


@pytest.mark.parametrize("text", [
    "res_check_connected",
    "res_check_connected|",
    "res_check_connected|{not json",
    "res_check_connected|{\"A\": {}}",
    "res_check_connected|{\"B\": {\"code\": 0}}",
    "res_check_connected|[1, 2]",
    "res_check_connected|{\"B\": [1]}",
    "res_check_connected|{\"B\": {\"request_id\": [1]}}",
    "res_check_connected|{bad|{\"B\": 1}",
])
def test_bad_answers_are_logged_and_skipped(client, caplog, text):
    with caplog.at_level(logging.CRITICAL):
        deliver(client, text)
        deliver(client, answer_text(RID))
        assert stored(client)
    assert any("回包" in r.getMessage() for r in caplog.records)


def test_receive_error_is_logged_and_skipped(client, caplog, monkeypatch):
    con = client.tx_con
    failures = []

    def failing_get():
        if not failures:
            failures.append(1)
            raise OSError("receive failed")
        return type(con).Q_get(con)

    with caplog.at_level(logging.CRITICAL):
        monkeypatch.setattr(con, "Q_get", failing_get, raising=False)
        deliver(client, answer_text("first"))  # wakes the pending receive
        deliver(client, answer_text(RID))
        assert stored(client)
    assert failures
    assert any("receive failed" in r.getMessage() for r in caplog.records)


def test_abandoned_answer_is_dropped(client, collector):
    client.push_callback(RID, collector)
    client.push_request_id_trash(RID)
    deliver(client, answer_text(RID))
    deliver(client, answer_text("marker"))
    assert stored(client, "marker")
    assert RID not in client.response and not collector.calls


def test_missing_deadline_never_loses_an_answer(client, collector):
    client.push_callback(RID, collector)  # no deadline
    deliver(client, answer_text(RID))
    assert collector.wait()["B"]["request_id"] == RID
    threading.Timer(0.2, deliver, (client, answer_text("other"))).start()
    assert client._pick_response("other")["B"]["request_id"] == "other"


# ---------------------------------------------------------------------------
# synchronous wait

@pytest.mark.parametrize("seconds", [0, -1])
def test_sync_wait_times_out(client, seconds):
    client.push_timeout(RID, seconds)
    got = client._pick_response(RID)
    assert got["B"] == {"code": -99, "msg": "请求超时", "request_id": RID, "count": 0}
    assert got["A"] == client.mb["A"]
    assert RID not in client.timeout and RID in client.request_id_trash
    deliver(client, answer_text(RID))
    deliver(client, answer_text("marker"))
    assert stored(client, "marker") and RID not in client.response


def test_stored_none_is_no_answer(client):
    client.response[RID] = None
    client.push_timeout(RID, 30)
    threading.Timer(0.2, deliver, (client, answer_text(RID))).start()
    assert client._pick_response(RID)["B"]["request_id"] == RID


def test_sync_wait_wakes_on_answer(client):
    client.push_timeout(RID, 30)
    threading.Timer(0.2, deliver, (client, answer_text(RID))).start()
    assert client._pick_response(RID)["B"]["request_id"] == RID
    assert RID not in client.response and RID not in client.timeout


def test_sync_wait_before_engine_starts(client):
    # a wait that begins before the engine runs yields until it does
    client.async_thread = None
    client.response[RID] = "ready"
    threading.Timer(0.3, client.start_async_thread).start()
    assert client._pick_response(RID) == "ready"


def test_sync_wait_gives_up_on_an_engine_never_started(either_client):
    # the wait yields to a start that never comes for a while, not for good; it runs on a
    # thread of its own, which putting the receiver back ends in any case
    client = either_client
    receiver = client.async_thread
    client.async_thread = None
    client.response[RID] = "ready"
    outcome = []

    def wait():
        try:
            outcome.append(client._pick_response(RID))
        except RuntimeError as e:
            outcome.append(e)

    waiter = threading.Thread(target=wait, daemon=True)
    waiter.start()
    try:
        waiter.join(30)
    finally:
        client.async_thread = receiver
        waiter.join(30)
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError), outcome
    assert "never started" in str(outcome[0])
    assert client.response[RID] == "ready"


def test_concurrent_waits(client):
    ids = [f"id{i:02d}" for i in range(20)]
    results = {}

    def wait(rid):
        client.push_timeout(rid, 30)
        results[rid] = client._pick_response(rid)

    threads = [threading.Thread(target=wait, args=(rid,)) for rid in ids]
    for t in threads:
        t.start()
    for rid in reversed(ids):
        deliver(client, answer_text(rid))
    for t in threads:
        t.join(30)
    assert {rid: r["B"]["request_id"] for rid, r in results.items()} == {rid: rid for rid in ids}


# ---------------------------------------------------------------------------
# sweeper

def test_sweeper_times_out_callbacks(client, collector):
    client.push_callback(RID, collector)
    client.push_timeout(RID, 0)
    later = []
    client.push_callback("later", later.append)
    client.push_timeout("later", 60)
    got = collector.wait()
    assert got["B"] == {"code": -99, "msg": "请求超时", "request_id": RID}
    assert RID not in client.callback and RID not in client.timeout and RID in client.request_id_trash
    assert "later" in client.callback and not later


def test_sweeper_skips_bad_entries(client, collector, caplog):
    client.push_callback("bad", print)
    client.timeout["bad"] = "not a time"
    client.push_callback("nodeadline", print)
    client.push_callback(RID, collector)
    client.push_timeout(RID, 0)
    with caplog.at_level(logging.CRITICAL):
        collector.wait()
    assert "nodeadline" in client.callback and "bad" in client.callback


@pytest.mark.parametrize("waiter", ["sync", "sweeper"])
def test_deadline_equal_to_the_clock_has_not_passed(client, collector, monkeypatch, waiter):
    now = time.time()
    monkeypatch.setattr(time, "time", lambda: now)
    client.push_timeout(RID, 0)
    assert client.timeout[RID] == now
    if waiter == "sync":
        threading.Timer(0.3, deliver, (client, answer_text(RID))).start()
        assert client._pick_response(RID)["B"]["code"] == 0
        return
    client.push_callback(RID, collector)
    client.request_id_trash["swept"] = now - 3601
    assert wait_until(lambda: "swept" not in client.request_id_trash)  # a whole sweep at that reading
    assert not collector.calls and RID in client.callback
    monkeypatch.setattr(time, "time", lambda: now + 0.001)
    assert collector.wait()["B"]["code"] == -99


def test_sweeper_forgets_old_abandoned_ids(client, monkeypatch):
    now = time.time()
    monkeypatch.setattr(time, "time", lambda: now)
    client.request_id_trash.update({"exact": now - 3600, "older": now - 3600.5, "young": now - 10,
                                    "none": None})
    assert wait_until(lambda: "older" not in client.request_id_trash)
    assert set(client.request_id_trash) == {"exact", "young", "none"}


# ---------------------------------------------------------------------------
# dispatcher of local results

def test_local_result_to_callback(client, collector):
    client.push_callback(RID, collector)
    client.push_timeout(RID, 30)
    client.res_queue.put(RID)
    record = client.gen_operate_result(1, RID, count=3)
    threading.Timer(0.2, client.response.__setitem__, (RID, record)).start()
    assert collector.wait() is record
    assert RID not in client.response and RID not in client.callback


def test_local_result_times_out(client, collector):
    client.push_callback(RID, collector)
    client.push_timeout(RID, 0.3)
    client.res_queue.put(RID)
    got = collector.wait()
    assert got["B"] == {"code": -99, "msg": "请求超时", "request_id": RID, "count": 0}
    assert RID in client.request_id_trash


def test_local_result_wait_does_not_stall_engine(client, collector):
    # a local result that takes long holds up neither answers nor other waits
    client.push_callback("slow", lambda r: None)
    client.push_timeout("slow", 60)
    client.res_queue.put("slow")
    assert wait_until(lambda: "slow" not in client.callback)
    client.push_callback(RID, collector)
    client.push_timeout(RID, 30)
    deliver(client, answer_text(RID))
    collector.wait(5)
    client.push_timeout("sync", 30)
    threading.Timer(0.1, deliver, (client, answer_text("sync"))).start()
    assert client._pick_response("sync")["B"]["request_id"] == "sync"
    client.push_callback("expired", print)
    client.push_timeout("expired", 0)
    assert wait_until(lambda: "expired" in client.request_id_trash, 5)
    client.response["slow"] = "done"


def test_dispatcher_ignores_request_already_timed_out(client, collector):
    client.res_queue.put("gone")
    client.response["gone"] = "result"
    client.res_queue.put(RID)
    client.push_callback(RID, None)
    # the dispatcher takes ids in order: once the marker's result is handed on, both were seen
    client.push_callback("marker", collector)
    client.response["marker"] = "marked"
    client.res_queue.put("marker")
    assert collector.wait() == "marked"
    assert client.response["gone"] == "result"
    assert client.callback == {RID: None}


def test_stored_local_result_is_not_timed_out_behind_a_slower_one(client):
    slow, quick = Collector(), Collector()
    client.push_callback("slow", slow)
    client.push_timeout("slow", 60)
    client.res_queue.put("slow")
    client.push_callback(RID, quick)
    client.push_timeout(RID, 1)
    client.res_queue.put(RID)
    record = client.gen_operate_result(1, RID, count=1)
    client.response[RID] = record
    assert quick.wait() is record
    assert not slow.calls and RID not in client.response and RID not in client.request_id_trash
    client.response["slow"] = "done"
    assert slow.wait() == "done"


def test_dispatcher_times_out_each_result_at_its_own_deadline(client):
    # the one due first is timed out first, whatever the order of the queue
    late, early = Collector(), Collector()
    for rid, callback, seconds in (("late", late, 60), ("early", early, 0.2)):
        client.push_callback(rid, callback)
        client.push_timeout(rid, seconds)
        client.res_queue.put(rid)
    assert early.wait()["B"] == {"code": -99, "msg": "请求超时", "request_id": "early", "count": 0}
    assert not late.calls and "early" in client.request_id_trash
    client.response["late"] = "done"
    assert late.wait() == "done"


# The dispatcher held in its first round, in a child: the constructor goes on only once the
# dispatcher waits on res_queue, and the dispatcher's first pause (with "slow" taken) lasts until
# something wakes it. A result queued by an operation then must wake it.
FIRST_ROUND_CHILD = r"""
import concurrent.futures, queue, sys, threading
import qor_user_client
from user import fake_tx

def in_dispatcher():
    target = getattr(threading.current_thread(), "_target", None)
    return getattr(target, "__name__", "") == "async_get_res_thread"

waiting, pausing = threading.Event(), threading.Event()

class Queue(queue.Queue):
    def get(self, block=True, timeout=None):
        if block and in_dispatcher():
            waiting.set()
        return super().get(block, timeout)

class Event(threading.Event):
    def wait(self, timeout=None):
        if timeout is not None and in_dispatcher() and not pausing.is_set():
            pausing.set()
            timeout = 60
        return super().wait(timeout)

pool_type = concurrent.futures.ThreadPoolExecutor

def pool(*args, **kwargs):
    assert waiting.wait(30)
    return pool_type(*args, **kwargs)

queue.Queue, threading.Event, concurrent.futures.ThreadPoolExecutor = Queue, Event, pool
qor_user_client.tx = fake_tx
client = qor_user_client.QorUserClient({"ip": "127.0.0.1", "port": 1, "token": "secret"})
client.file_put_con_list = []  # the lock's record comes at once: no write connection
client.push_callback("slow", print)
client.push_timeout("slow", 60)
client.res_queue.put("slow")
assert pausing.wait(30)
delivered = threading.Event()
client.get_tree_id_lock("tree_id_1", False, lambda record: delivered.set())
print("woken" if delivered.wait(10) else "not woken")
sys.stdout.flush()
"""


def test_result_queued_in_the_dispatchers_first_round_wakes_it():
    run = run_child("-c", FIRST_ROUND_CHILD, timeout=60)
    assert run.stdout.splitlines()[-1:] == ["woken"], run.stderr[-2000:]


# ---------------------------------------------------------------------------
# close

def _user_wait(c):
    c.push_timeout(RID, 99)
    return c._pick_response(RID)


def _system_wait(c):
    c.push_timeout(RID, 99)
    return c._pick_response(RID)


@pytest.mark.parametrize("kind, wait, sends", [
    ("user", _user_wait, False),
    ("user", lambda c: c._qry_tree_id("tree_id_6"), True),
    ("system", _system_wait, False),
    ("system", lambda c: c.qry_tree_num(), True),
], ids=["user-pick", "user-node-query", "system-pick", "system-operation"])
def test_close_ends_a_synchronous_wait_at_once(request, ztc, service, kind, wait, sends):
    service.set_fault("no_answer")
    if kind == "user":
        c = request.getfixturevalue("live")
    else:
        c = qor_system_client.QorSystemClient(dict(ztc))
    got = []
    waiter = threading.Thread(target=lambda: got.append(wait(c)), daemon=True)
    waiter.start()
    # under way: its deadline registered and, for a request, its text with the service
    assert wait_until(lambda: c.timeout and (not sends or service.requests()))
    c.close()
    waiter.join(30)  # the deadline is 99 s away
    assert got and got[0]["B"]["code"] == -99
    assert c.timeout == {} and got[0]["B"]["request_id"] in c.request_id_trash


@pytest.mark.parametrize("kind, stored", [
    ("user", None),
    ("user", {"A": {}, "B": {"code": 1, "msg": "操作成功", "request_id": RID}}),
    ("system", None),
], ids=["user-registered", "user-result-stored", "system-unanswered"])
def test_close_ends_a_registered_asynchronous_request_at_once(request, ztc, service, kind, stored):
    # registered and not yet handed to the dispatcher (or, in the system client, sent and
    # unanswered): close ends it with its stored result, else with the time-out record
    service.set_fault("no_answer")
    got = Collector()
    if kind == "user":
        c = request.getfixturevalue("client")
        c.push_timeout(RID, 99)
        if stored is not None:
            c.response[RID] = stored
        c.push_callback(RID, got)
    else:
        c = qor_system_client.QorSystemClient(dict(ztc))
        request.addfinalizer(c.close)
        assert c.qry_tree_num(is_sync=False, callback=got, timeout=99)["B"]["code"] == 0
    rid = RID if kind == "user" else next(iter(c.callback))
    assert wait_until(lambda: kind == "user" or service.requests())
    c.close()
    record = got.wait(30)
    if stored is not None:
        assert record is stored
    else:
        # the user client's form is its synchronous wait's; the system client's has no count
        expected = {"code": -99, "msg": "请求超时", "request_id": rid}
        if kind == "user":
            expected["count"] = 0
        assert record["B"] == expected
        assert rid in c.request_id_trash
    assert c.callback == {} and c.timeout == {}


def test_close_ends_every_asynchronous_lock_request(request, ztc, service):
    # many requests under way at close, some taken by the dispatcher, some still queued
    before = set(threading.enumerate())
    c = request.getfixturevalue("live")
    engine = [t for t in threading.enumerate() if t not in before and getattr(
        getattr(t, "_target", None), "__qualname__", "").startswith("QorUserClient.start_async_thread")]
    assert len(engine) == 3
    collectors = [Collector() for _ in range(20)]
    for i, got in enumerate(collectors):
        assert c.get_tree_id_lock("n%d" % i, is_sync=False, callback=got, timeout=99)["B"]["code"] == 0
    c.close()
    assert all(got.event.wait(30) for got in collectors)  # the deadlines are 99 s away
    # once the engine is done, nothing calls any of them again
    assert wait_until(lambda: not any(t.is_alive() for t in engine))
    for got in collectors:
        for t in list(got.threads):
            t.join(10)
    assert [len(got.calls) for got in collectors] == [1] * 20
    # taken, refused as the client closed (no store any more), or ended by close
    assert {got.calls[0]["B"]["code"] for got in collectors} <= {1, -92, -93, -99}
    assert c.callback == {}


# ---------------------------------------------------------------------------
# subclasses

@pytest.mark.parametrize("kind", ["user", "system"])
def test_subclass_with_eq_and_no_hash(ztc, service, kind):
    base = qor_user_client.QorUserClient if kind == "user" else qor_system_client.QorSystemClient

    class Client(base):
        def __eq__(self, other):
            return self is other

    assert Client.__hash__ is None
    c = Client(dict(ztc))
    try:
        if kind == "user":
            assert c._qry_tree_id("tree_id_6")["B"]["code"] == 0
            got = Collector()
            c.get_tree_id_lock("tree_id_6", False, got)
            assert got.wait()["B"]["code"] == 1
        else:
            assert c.qry_tree_num()["B"]["code"] == 0
        assert c.is_ztc_connected()
    finally:
        c.close()
        for con in getattr(c, "file_put_con_list", []) + getattr(c, "file_get_con_list", []):
            con.tx_close()
