"""Writing, querying and deleting a node's values end to end: the store on a real centre and the
stand-in service, on the synchronous path and on the asynchronous one with and without a
callback."""
import json
import logging
import textwrap
import threading
import time

import pytest

import qor_user_client
from vun import tx

from conftest import LateStart, child_env, run_child, wait_until

from .conftest import body, without_store

NODE = "tree_id_6"       # a "day" node of the service's seed tree
JANUARY = {"2022-01-%02d" % d: d for d in range(1, 11)}


def done(rid, operate, **members):
    return {"code": 1, "msg": "操作成功", "request_id": rid, **members, "operate": operate}


def accepted(rid, operate, **members):
    return {"code": 0, "msg": "请求发送成功", "request_id": rid, **members, "operate": operate}


def run(client, collector, path, method, *args, **kwargs):
    """Runs an operation on `path`; returns its final "B" and its acceptance "B" (None when
    synchronous)."""
    if path == "sync":
        return body(getattr(client, method)(*args, **kwargs)), None
    callback = collector if path == "callback" else None
    got = body(getattr(client, method)(*args, is_sync=False, callback=callback, **kwargs))
    rid = got["request_id"]
    if callback is not None:
        final = collector.wait()
        collector.reset()
    else:
        assert wait_until(lambda: rid in client.response)
        final = client.response[rid]
        assert client.callback[rid] is None and rid in client.timeout  # never delivered
    return body(final), got


def keys_in_order(record):
    assert list(record) == list(dict(record))  # insertion order is the record's order
    return list(record)


@pytest.mark.parametrize("path", ["sync", "callback", "no_callback"])
def test_write_query_delete(live, service, collector, path):
    final, acc = run(live, collector, path, "update_data", NODE, dict(JANUARY))
    rid = final["request_id"]
    assert final == done(rid, "update_data", tree_id=NODE, count=10)
    assert keys_in_order(final) == ["code", "msg", "request_id", "tree_id", "count", "operate"]
    if acc:
        assert acc == accepted(rid, "update_data", tree_id=NODE, count=1)
        assert keys_in_order(acc) == ["code", "msg", "request_id", "tree_id", "count", "operate"]
    assert wait_until(lambda: service.bodies("tree_id_update"))
    (update,) = service.bodies("tree_id_update")
    assert list(update["value"].items()) == [("id", NODE), ("frequency", "day"), ("ifdata", True),
                                             ("type", ""), ("unit", "")]

    final, acc = run(live, collector, path, "query_by_ts", NODE)
    rid = final["request_id"]
    assert final == done(rid, "query_by_ts", tree_id=NODE, count=10, result=JANUARY)
    assert keys_in_order(final) == ["code", "msg", "request_id", "tree_id", "count", "operate", "result"]
    assert list(final["result"]) == sorted(JANUARY)
    if acc:
        assert acc == accepted(rid, "query_by_ts", tree_id=NODE)

    final, acc = run(live, collector, path, "delete_data", NODE, "2022-01-03", "2022-01-05")
    rid = final["request_id"]
    assert final == done(rid, "delete_data", count=3)
    if acc:
        assert acc == accepted(rid, "delete_data", tree_id=NODE)

    final, _ = run(live, collector, path, "query_by_ts", NODE, "2022-01-02", "2022-01-06")
    assert final["result"] == {"2022-01-02": 2, "2022-01-06": 6}
    if path != "no_callback":
        assert live.response == {} and live.callback == {} and live.timeout == {}


@pytest.mark.parametrize("count, direction, data_type, keys", [
    (3, -1, 1, ["2022-01-08", "2022-01-09", "2022-01-10"]),
    (3, 1, 1, ["2022-01-01", "2022-01-02", "2022-01-03"]),
    (20, 1, 1, sorted(JANUARY)),
    (None, 2, 1, sorted(JANUARY)),
    (2, 1, 0, None),
])
def test_query_count_direction_and_key_form(live, service, count, direction, data_type, keys):
    live.update_data(NODE, dict(JANUARY))
    got = body(live.query_by_ts(NODE, None, None, count, direction, data_type))
    if keys is None:  # millisecond timestamps of local midnight
        keys = [str(int(time.mktime(time.strptime(k, "%Y-%m-%d"))) * 1000) for k in sorted(JANUARY)[:2]]
    assert list(got["result"]) == keys and got["count"] == len(keys)


def test_batch_already_converted(live, service, collector):
    days = {"%d-%02d-%02d" % (y, m, d): y + m + d for y in (2022, 2023) for m in range(1, 13)
            for d in range(1, 18)}
    batch = qor_user_client.convert_update_data(days)
    got = body(live.update_data(NODE, batch, False, callback=collector))
    assert got["count"] == 2 and "convert" not in batch
    assert body(collector.wait())["count"] == len(days)


def node_lists(centre, node=NODE):
    """[meta entries, data entries] of a node as the centre holds them."""
    r = centre.admin()
    return [r.lrange(tx.LIST_PREFIX + node + suffix, 0, -1) for suffix in ("_meta", "_file")]


# a stored value and another good key of each frequency
STORED_FIRST = {"day": "2022-01-02", "month": "2022-01", "season": "2022-01", "year": "2021-06-01",
                "low": "2022-01-02 00:00:00", "high": "2022-01-02 00:00:00.5"}
GOOD_TOO = {"day": "2022-01-03", "month": "2022-02", "season": "2022-05-17", "year": "2023-01-01",
            "low": "2022-01-03 00:00:00", "high": "2022-01-03 00:00:00.5"}


@pytest.mark.parametrize("frequency, key", [
    ("day", "2022-12"),                    # month 1 and day 2 out of one run: 2022-01-02's place
    ("day", "2022-0a-01"),                 # month 0
    ("day", "2022-03-0x"),                 # day 0
    ("day", "2022-02-30"),
    ("day", "2022-03-011"),                # a day out of a longer run
    ("day", "1646092800"),                 # a text of epoch seconds, its head read as 1646-09-28
    ("year", "1646092800"),
    ("day", "1969-12-31"),                 # before the first second a query can name
    ("day", "2286-11-22"),                 # after the last one
    ("month", "2022-13"),
    ("season", "2022-13-01"),
    ("low", "2022-03-01 25:00:00"),
    ("low", "2022-03-01 10:61:00"),
    ("low", "2022-03-01 110:00:00"),       # an hour out of a longer run
    ("high", "2022-03-01 10:00:60.5"),
])
def test_a_key_that_names_no_time_a_query_reaches_refuses_the_batch(live, centre, service, frequency, key):
    assert body(live.update_data(NODE, {STORED_FIRST[frequency]: "stored"}, frequency=frequency))["code"] == 1
    before = node_lists(centre)
    got = body(live.update_data(NODE, {GOOD_TOO[frequency]: "good", key: "bad"}, frequency=frequency))
    assert got == {"code": -90, "msg": "数据格式错误", "request_id": got["request_id"], "tree_id": NODE,
                   "operate": "update_data"}
    assert node_lists(centre) == before


@pytest.mark.parametrize("frequency, key, stored", [
    ("day", "2022-3-1", "20220301"),
    ("day", "20220301", "20220301"),
    ("day", "2022/03/01", "20220301"),
    ("day", "2022-03-01 10:30:00", "20220301"),
    ("day", "1970-01-02", "19700102"),       # the first day a query can name in every zone
    ("month", "2022-12", "20221201"),
    ("month", "202212", "20221201"),
    ("month", "2022-11-30", "20221101"),
    ("season", "2022-02", "20220401"),       # quarter 2
    ("season", "202203", "20220701"),        # quarter 3
    ("season", "2022-05-17", "20220517"),
    ("year", "2022-05-17", "20220101"),
    ("year", "FY2023", "20230101"),
    ("low", "2022-03-01 10:30:00.25", "20220301.103000"),
    ("low", "10:30:00 2022-03-01", "20220301.103000"),
    ("high", "2022-03-01 10:30:00.25", "20220301103000.25"),
    ("high", "2022/3/1 9:5:7.000001", "20220301090507.000001"),
])
def test_the_forms_of_a_time_write_where_they_name(live, centre, service, frequency, key, stored):
    got = body(live.update_data(NODE, {key: "v"}, frequency=frequency))
    assert (got["code"], got["count"]) == (1, 1)
    section = stored[:8] if frequency in ("low", "high") else stored[:4]
    assert node_lists(centre) == [[frequency, section], [json.dumps({stored: "v"})]]


# the open bounds are epoch seconds: in a zone 8 hours east, a key stands at its local time
BOUNDS_CHILD = textwrap.dedent("""
    import json, sys
    import qor_user_client
    client = qor_user_client.QorUserClient(json.loads(sys.argv[1]))
    codes = [client.update_data("tree_id_%d" % i, {key: 1}, frequency=frequency)["B"]["code"]
             for i, (frequency, key) in enumerate(json.loads(sys.argv[2]))]
    client.close()
    print(json.dumps(codes))
""")


def test_the_bounds_of_a_write_are_local_times(ztc):
    keys = [("low", "1970-01-01 07:59:59"), ("low", "1970-01-01 08:00:00"), ("day", "1970-01-01"),
            ("high", "2286-11-21 01:46:39.0"), ("high", "2286-11-21 01:46:39.5"), ("low", "2286-11-21 01:46:40")]
    run = run_child("-c", BOUNDS_CHILD, json.dumps(ztc), json.dumps(keys), env=dict(child_env(), TZ="CST-8"))
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == [-90, 1, -90, 1, -90, -90]


def test_other_frequency_is_refused_before_the_node_update(live, service):
    live.update_data(NODE, dict(JANUARY))
    assert wait_until(lambda: len(service.bodies("tree_id_update")) == 1)
    got = body(live.update_data(NODE, {"2022-01-01 10:00:00.5": 1}, frequency="high"))
    assert got == {"code": -94, "msg": "写入频率不一致", "request_id": got["request_id"], "tree_id": NODE,
                   "operate": "update_data"}
    live.update_data(NODE, {"2022-01-11": 11})  # a later update is the marker that the queue moved on
    assert wait_until(lambda: len(service.bodies("tree_id_update")) == 2)
    assert [b["value"]["frequency"] for b in service.bodies("tree_id_update")] == ["day", "day"]
    assert service.node(NODE)["frequency"] == "day"


@pytest.mark.parametrize("prepare, code", [(without_store, -93), (lambda c: c, -87)])
def test_query_store_failures(live, prepare, code):
    got = body(prepare(live).query_by_ts("tree_id_4"))
    assert got == {"code": code, "msg": qor_user_client.g_result_msg[code], "request_id": got["request_id"],
                   "tree_id": "tree_id_4", "operate": "query_by_ts"}


# ---------------------------------------------------------------------------------------------
# time-outs and failing workers

def stores_nothing(*args):
    return None


WORKERS = [
    ("update_data", "update_toZTC", (NODE, JANUARY)),
    ("query_by_ts", "_query_data", (NODE,)),
    ("delete_data", "_delete_file", (NODE,)),
]


@pytest.mark.parametrize("method, worker, args", WORKERS)
def test_async_worker_that_stores_nothing_times_out(live, service, collector, method, worker, args):
    setattr(live, worker, stores_nothing)
    got = body(getattr(live, method)(*args, is_sync=False, callback=collector, timeout=0.2))
    # the dispatcher waits for the result until the deadline
    assert body(collector.wait(5)) == {"code": -99, "msg": "请求超时", "request_id": got["request_id"], "count": 0}


def test_sync_write_that_stores_nothing_times_out(live, service):
    live.update_toZTC = stores_nothing
    got = body(live.update_data(NODE, dict(JANUARY), timeout=0.2))
    assert got == {"code": -99, "msg": "请求超时", "request_id": got["request_id"], "count": 0}


@pytest.mark.parametrize("method, worker, args", WORKERS)
def test_failing_worker_ends_its_request_at_once(live, service, collector, caplog, method, worker, args):
    def fails(*a):
        raise RuntimeError("worker broke")

    setattr(live, worker, fails)
    with pytest.raises(RuntimeError):
        getattr(live, method)(*args)
    with caplog.at_level(logging.CRITICAL):
        got = body(getattr(live, method)(*args, is_sync=False, callback=collector, timeout=600))
        assert body(collector.wait()) == {"code": -99, "msg": "请求超时", "request_id": got["request_id"],
                                          "count": 0}
    assert "worker broke" in caplog.text


# every operation whose result is stored in the reply table for delivery, with arguments that
# reach that store
STORED_RESULTS = [
    ("update_data", (NODE, JANUARY)),
    ("query_by_ts", (NODE,)),
    ("delete_data", (NODE,)),
    ("query_dimension_data", (["temperature"],)),
    ("get_tree_id_lock", (NODE,)),
    ("release_tree_id_lock", (NODE,)),
]


def time_out_before_the_work(live, collector, method, args):
    """Calls `method` asynchronously with timeout=0, its work on the pool held until the request
    has ended with the time-out record (at once, for the dimension query whose node list did not
    come in time; else in the callback), then let go; returns once every task handed to the pool
    has returned and the answers the service sent meanwhile have been handled."""
    late = live.threadpool = LateStart(live.threadpool)
    got = body(getattr(live, method)(*args, is_sync=False, callback=collector, timeout=0))
    ended = body(collector.wait()) if got["code"] == 0 else got
    assert (ended["code"], ended["request_id"]) == (-99, got["request_id"])
    late.release()
    assert late.finished()
    # answered after every answer the service sent before it
    assert body(live._qry_tree_id(NODE))["code"] == 0


@pytest.mark.parametrize("method, args", STORED_RESULTS)
def test_a_result_after_the_time_out_is_dropped(live, service, collector, method, args):
    assert body(live.update_data(NODE, dict(JANUARY)))["code"] == 1
    time_out_before_the_work(live, collector, method, args)
    assert live.response == {}


@pytest.mark.parametrize("method, worker, args", WORKERS)
def test_a_worker_failing_after_the_time_out_leaves_nothing(live, service, collector, caplog, method, worker,
                                                           args):
    def fails(*a):
        raise RuntimeError("worker broke")

    setattr(live, worker, fails)
    with caplog.at_level(logging.CRITICAL):
        time_out_before_the_work(live, collector, method, args)
    assert "worker broke" in caplog.text
    assert live.response == {}


def test_a_write_in_its_centre_operations_holds_up_no_other_request(live, service, faults):
    slow = faults.set("append_log_data", delay=1, times=1)
    done = threading.Event()
    first = threading.Thread(target=lambda: (live.update_data("tree_id_4", {"2022-01-01 00:00:00": 1}, True, "low"),
                                             done.set()))
    first.start()
    assert wait_until(lambda: slow.fired == 1)  # the first write is inside the store
    # the engine lock is free, so the receiver stores other answers and the waits go on
    assert live.lock.acquire(blocking=False)
    live.lock.release()
    assert body(live._qry_tree_id(NODE))["code"] == 0
    assert body(live.update_data(NODE, dict(JANUARY)))["code"] == 1
    assert not done.is_set()
    first.join(10)
    assert body(live.query_by_ts("tree_id_4"))["count"] == 1


@pytest.mark.parametrize("first", ["write", "delete"])
def test_an_asynchronous_mutation_keeps_its_place_before_a_later_one(live, service, first):
    assert body(live.update_data(NODE, {"2022-01-01": "stored"}))["code"] == 1
    late = live.threadpool = LateStart(live.threadpool)
    # the asynchronous call's work starts on the pool only once the synchronous write has taken
    # its place in line
    if first == "write":
        got = live.update_data(NODE, {"2022-01-01": "older"}, is_sync=False)
    else:
        got = live.delete_data(NODE, is_sync=False)
    assert body(got)["code"] == 0
    assert body(live.update_data(NODE, {"2022-01-01": "newer"}, is_sync=late.releasing(True)))["code"] == 1
    rid = body(got)["request_id"]
    assert wait_until(lambda: rid in live.response)
    assert body(live.response[rid])["code"] == 1
    assert body(live.query_by_ts(NODE))["result"] == {"2022-01-01": "newer"}


@pytest.mark.parametrize("data, frequency, is_sync, code", [
    # refused for another frequency than the node's, before its work was handed to the pool
    ({"2022-01-01 00:00:00": 1}, "low", False, -94),
    # the same refusal after waiting for the earlier write
    ({"2022-01-01 00:00:00": 1}, "low", True, -94),
    # refused by the store on the pool: a value the writer cannot write
    ({"2022-01-02": {1}}, "day", False, -90),
], ids=["refused-async", "refused-sync", "unwritable"])
def test_a_call_refused_in_its_turn_keeps_a_later_write_behind_an_earlier_one(live, service, faults, data,
                                                                              frequency, is_sync, code):
    assert body(live.update_data(NODE, {"2022-01-01": "stored"}))["code"] == 1
    late = live.threadpool = LateStart(live.threadpool)
    slow = faults.set("change_log_data", delay=1, times=1)
    older = body(live.update_data(NODE, {"2022-01-01": "older"}, is_sync=False))
    assert older["code"] == 0
    # the earlier write's work starts once the refused call has taken its place in line
    refused = body(live.update_data(NODE, data, is_sync=late.releasing(is_sync), frequency=frequency))
    if refused["code"] == 0:
        assert wait_until(lambda: refused["request_id"] in live.response)
        refused = body(live.response[refused["request_id"]])
    assert refused["code"] == code
    assert wait_until(lambda: slow.fired == 1)  # the earlier write is rewriting its section
    assert body(live.update_data(NODE, {"2022-01-01": "newer"}))["code"] == 1
    assert wait_until(lambda: older["request_id"] in live.response)
    assert body(live.response[older["request_id"]])["code"] == 1
    assert body(live.query_by_ts(NODE))["result"] == {"2022-01-01": "newer"}


# a synchronous write reads the node's meta list once: its size, then, when it has entries, the
# whole list in one read (from 0 up to the size read, as every whole-list read goes); a new node's
# empty list is not read beyond its size. What else the write reads or writes is not this test's
# concern.
@pytest.mark.parametrize("stored", [False, True], ids=["new-node", "stored-node"])
def test_sync_write_reads_the_meta_list_once(live, centre, service, faults, stored):
    meta = NODE + "_meta"
    if stored:
        live.update_data(NODE, dict(JANUARY))
    size = centre.admin().llen(tx.LIST_PREFIX + meta)
    assert (size > 0) == stored
    faults.record()
    assert body(live.update_data(NODE, {"2022-01-11": 11}))["code"] == 1
    faults.record(False)
    reads = [(c.op, c.args) for c in faults.calls
             if c.op in ("get_log_size", "get_log_data") and c.args[0] == meta]
    assert reads == [("get_log_size", (meta,))] + [("get_log_data", (meta, 0, size))] * stored


# the read connection a write checks the node's frequency through is the one it writes through
@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_a_write_picks_its_read_connection_once(live, service, is_sync):
    live.update_data(NODE, dict(JANUARY))
    picks = []
    pick = live.pick_qor_file_ztc
    live.pick_qor_file_ztc = lambda *args: picks.append(args) or pick(*args)
    got = body(live.update_data(NODE, {"2022-01-11": 11}, is_sync=is_sync))
    if not is_sync:
        assert wait_until(lambda: got["request_id"] in live.response)
        got = body(live.response[got["request_id"]])
    assert got["code"] == 1
    assert picks == [(live.file_get_con_list, 0)]


def test_back_to_back_writes_hold_no_pool_thread(live, service):
    for i in range(300):
        assert body(live.update_data(NODE, {"2022-01-01": i}))["code"] == 1
    assert len(live.threadpool._threads) <= 2
    assert wait_until(lambda: len(service.bodies("tree_id_update")) == 300)
    # answered after every node update: their answers have all been handled when it returns
    assert body(live._qry_tree_id(NODE))["code"] == 0
    assert live.response == {} and live.timeout == {} and live.request_id_trash == {}


# ---------------------------------------------------------------------------------------------
# a closed client, an unreachable centre, a deletion bound that is no time

def no_store(rid, **members):
    return {"code": -93, "msg": qor_user_client.g_result_msg[-93], "request_id": rid, **members}


CLOSED = [
    ("update_data", (NODE, {"2022-01-11": 11}), dict(tree_id=NODE, operate="update_data")),
    ("query_by_ts", (NODE,), dict(tree_id=NODE, operate="query_by_ts")),
    ("delete_data", (NODE,), dict(tree_id=NODE, operate="delete_data")),
    ("get_tree_id_lock", (NODE,), dict(tree_id=NODE, operate="get_lock")),
    ("release_tree_id_lock", (NODE,), dict(tree_id=NODE, operate="release_lock")),
    ("query_dimension_data", (["温度"],), dict(operate="query_dimension_data")),
]


@pytest.mark.parametrize("method, args, members", CLOSED, ids=[c[0] for c in CLOSED])
@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_closed_client_answers_no_store(live, service, collector, method, args, members, is_sync):
    live.update_data(NODE, dict(JANUARY))
    live.close()
    got = body(getattr(live, method)(*args, is_sync=is_sync, callback=collector))
    assert got == no_store(got["request_id"], **members)
    # answered at once on both paths: nothing is left for the engine, which has ended
    rid = got["request_id"]
    assert rid not in live.callback and rid not in live.timeout and rid not in live.response
    assert live.res_queue.empty()


@pytest.mark.parametrize("path", ["sync", "callback"])
def test_unreachable_centre_ends_with_failure_records(live, service, collector, faults, caplog, path):
    live.update_data(NODE, dict(JANUARY))
    faults.set("get_log_data", result=tx.OFFLINE)
    faults.set("get_log_size", result=tx.OFFLINE)
    with caplog.at_level(logging.CRITICAL):
        is_sync = path == "sync"
        got = body(live.update_data(NODE, {"2022-01-11": 11}, is_sync, callback=collector))
        assert got == {"code": -91, "msg": "数据写入失败", "request_id": got["request_id"], "tree_id": NODE,
                       "count": 0, "operate": "update_data"}
        final, _ = run(live, collector, path, "query_by_ts", NODE)
        assert final == no_store(final["request_id"], tree_id=NODE, operate="query_by_ts")
    assert [r.getMessage().split(":")[0] for r in caplog.records if r.levelno == logging.CRITICAL] == [
        "异常!数据写入失败", "异常!数据查询失败"]
    faults.clear()
    assert body(live.query_by_ts(NODE))["result"] == JANUARY


@pytest.mark.parametrize("start, end", [("not a time", "neither"), ("not a time", None), (None, "2022-01-0x"),
                                        ("2022-01-03", "12:00")])
@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_deletion_refuses_a_bound_that_is_no_time(live, service, collector, start, end, is_sync):
    live.update_data(NODE, dict(JANUARY))
    got = body(live.delete_data(NODE, start, end, is_sync, collector))
    # refused as the other bound checks are, after the node query: at once on both paths
    assert got == {"code": -98, "msg": qor_user_client.g_result_msg[-98], "request_id": got["request_id"],
                   "operate": "delete_data"}
    rid = got["request_id"]
    assert rid not in live.callback and rid not in live.timeout and live.res_queue.empty()
    assert [b["value"] for b in service.bodies("qry_tree_id")] == [NODE]
    assert body(live.query_by_ts(NODE))["result"] == JANUARY
