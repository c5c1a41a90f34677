"""Range queries: order, count and direction, the key forms of every frequency, exact range
bounds, nodes a query or deletion cannot find, and what stored texts the store cannot read do to
a query."""
import json
import logging
import time

import pytest

from vun import tx

from .conftest import (CUT, CUT_IDS, DELETE, HIGH_EDGE, HIGH_SECOND, MIXED, QUERY, TREE, delete,
                       expected, fail_call, lists, plant, query, raises_as, write)


def found(client, record, result):
    return expected(client, record, 1, tree_id=TREE, count=len(result), operate=QUERY, data_dict=result)


def assert_found(client, record, result):
    assert record == found(client, record, result)
    assert list(record["B"]["result"]) == list(result)


def millis(text):
    """Millisecond epoch text of a local "%Y-%m-%d %H:%M:%S" text."""
    return str(int(time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))) * 1000)


# ten "low" values over two days, in ascending order; written out of order
TEN = ["2022-05-07 10:00:0%d" % i for i in range(5)] + ["2022-05-08 09:00:0%d" % i for i in range(5)]


@pytest.fixture
def ten(client):
    write(client, {t: TEN.index(t) for t in TEN[:4:-1]}, "low")
    write(client, {TEN[i]: i for i in (3, 0, 4, 1, 2)}, "low")


@pytest.mark.parametrize("start, end, count, direction, picked", [
    (None, None, None, 1, slice(None)),
    (None, None, 0, -1, slice(None)),
    (None, None, 3, -1, slice(7, 10)),
    (None, None, 3, 1, slice(0, 3)),
    (None, None, 3, 0, slice(0, 3)),
    (None, None, 1, -1, slice(9, 10)),
    (None, None, 20, -1, slice(None)),
    (None, None, 2 ** 64, -1, slice(None)),           # beyond a machine word: still "all of them"
    (TEN[0], TEN[4], 2 ** 64, 1, slice(0, 5)),        # the same within one section
    (TEN[2], TEN[6], None, 1, slice(2, 7)),
    (TEN[2], TEN[6], 2, -1, slice(5, 7)),
    ("2022-05-07 10:00:05", "2022-05-08 08:59:59", None, 1, slice(0, 0)),
])
def test_order_count_and_direction(client, ten, start, end, count, direction, picked):
    record = query(client, start, end, count, direction)
    assert_found(client, record, {t: TEN.index(t) for t in TEN[picked]})


@pytest.mark.parametrize("frequency, data, as_time, as_millis", [
    ("year", {"2022-05-17": "y"}, {"2022": "y"}, {millis("2022-01-01 00:00:00"): "y"}),
    ("season", {"2022-02": "q", "2022-11-17": "d"}, {"2022-2": "q", "2022-4": "d"},
     {millis("2022-04-01 00:00:00"): "q", millis("2022-11-17 00:00:00"): "d"}),
    ("season", {"2022-06-01": 2, "2022-05-17": 1}, {"2022-2": 2},  # one quarter's dates become one
     {millis("2022-05-17 00:00:00"): 1, millis("2022-06-01 00:00:00"): 2}),
    ("month", {"2022-05-31": "m"}, {"2022-05": "m"}, {millis("2022-05-01 00:00:00"): "m"}),
    ("day", {"2022-05-07 10:20:30": "d"}, {"2022-05-07": "d"}, {millis("2022-05-07 00:00:00"): "d"}),
    ("low", {"2022-05-07 10:20:30.9": "l"}, {"2022-05-07 10:20:30": "l"}, {millis("2022-05-07 10:20:30"): "l"}),
    ("high", {"2022-05-07 10:20:30.9": "g", "2022-05-07 10:20:30.123": "h"},
     {"2022-05-07 10:20:30.123": "h", "2022-05-07 10:20:30.9": "g"},
     {millis("2022-05-07 10:20:30"): "g"}),  # one second's keys become one
])
@pytest.mark.parametrize("data_type", [1, 0])
def test_key_forms(client, frequency, data, as_time, as_millis, data_type):
    write(client, data, frequency)
    assert_found(client, query(client, data_type=data_type), as_time if data_type == 1 else as_millis)


@pytest.mark.parametrize("frequency, data, start, end, result", [
    ("day", {"2022-02-02": 1}, "2022-02-02 08:30:05", None, {}),
    ("day", {"2022-02-02": 1}, "2022-02-02", None, {"2022-02-02": 1}),
    ("day", {"2022-02-02": 1}, None, "2022-02-02", {"2022-02-02": 1}),
    ("month", {"2022-02": 1}, "2022-02-01 00:00:01", None, {}),
    ("year", {"2022": 1}, "2022-01-01", "2022-01-01", {"2022": 1}),
    ("low", {"2022-05-07 10:20:30": 1, "2022-05-07 10:20:31": 2}, "2022-05-07 10:20:30",
     "2022-05-07 10:20:30", {"2022-05-07 10:20:30": 1}),
    ("high", HIGH_EDGE, HIGH_SECOND, HIGH_SECOND, {"2022-05-07 10:20:30.0": "in range"}),
])
def test_range_bounds_are_exact(client, frequency, data, start, end, result):
    write(client, data, frequency)
    assert_found(client, query(client, start, end), result)


def test_values_round_trip(client):
    write(client, MIXED, "low")
    record = query(client)
    assert_found(client, record, MIXED)
    assert repr(record["B"]["result"]["2022-05-07 10:20:33"]) == "-0.0"


@pytest.mark.parametrize("meta, data, result", [
    (["day"], [], {}),
    (["day", "2022"], ["{}"], {}),
    (["day", "2021", "2022"], [json.dumps({"20210101": 1})], {"2021-01-01": 1}),  # a key without its text
])
def test_sections_without_values(client, centre, meta, data, result):
    plant(centre, meta, data)
    assert_found(client, query(client), result)


# a "day" section holding keys that name no time, as an older client wrote them ("2022-02-30" under
# "day") or a hand did; the keys left out, in the order the query meets them
@pytest.mark.parametrize("section, left_out", [
    ({"20220301": "a", "20220230": "x", "20220302": "b", "20220001": "y"}, ["20220001", "20220230"]),
    ({"20220301": "a", "20220230": "x", "20220302": "b", "abc": "y"}, ["abc", "20220230"]),
], ids=["digits", "no-number"])
@pytest.mark.parametrize("data_type", [1, 0])
def test_keys_that_name_no_time_are_left_out_and_named(client, centre, caplog, section, left_out, data_type):
    plant(centre, ["day", "2022"], [json.dumps(section)])
    readable = {"2022-03-01": "a", "2022-03-02": "b"} if data_type == 1 else {
        millis("2022-03-01 00:00:00"): "a", millis("2022-03-02 00:00:00"): "b"}
    with caplog.at_level(logging.CRITICAL):
        assert_found(client, query(client, data_type=data_type), readable)
        # the count is of the values the query can read
        assert_found(client, query(client, count=2, data_type=data_type), readable)
    line = "异常!数据查询略去不是时间的键: node '%s': 2 stored keys that name no time left out of the result: %r" % (
        TREE, left_out)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.CRITICAL] == [line, line]


@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_asynchronous_query_keeps_the_record(client, is_sync):
    write(client, {"2022-01-01": 1})
    assert_found(client, query(client, is_sync=is_sync), {"2022-01-01": 1})
    assert client.response == {}


@pytest.mark.parametrize("which, code", [("client", -87), ("bare_client", -93)],
                         ids=["never-written", "without-pair"])
@pytest.mark.parametrize("call, operate", [(query, QUERY), (delete, DELETE)], ids=["query", "delete"])
@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_node_not_found(request, which, code, call, operate, is_sync):
    c = request.getfixturevalue(which)
    record = call(c, is_sync=is_sync)
    assert record == expected(c, record, code, tree_id=TREE, operate=operate)


# reads of an unreachable centre: the library answers its error code, or raises
READ_FAILURES = [
    ("get_log_size", 1, dict(result=tx.OFFLINE)),                       # the meta list's size
    ("get_log_data", 1, dict(result=tx.OFFLINE)),                       # the meta list
    ("get_log_data", 2, dict(result=tx.OFFLINE)),                       # a section
    ("get_log_data", 2, dict(raises=ConnectionError("centre gone"))),   # a section
]


@pytest.mark.parametrize("op, n, fault", READ_FAILURES, ids=["meta-size", "meta", "section", "section-raises"])
@pytest.mark.parametrize("call, code, members, where", [
    (query, -93, dict(operate=QUERY), "异常!数据查询失败"),
    (delete, -91, dict(count=0, operate=DELETE), "异常!数据删除失败"),
], ids=["query", "delete"])
@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_failed_read_ends_with_a_failure_record(client, centre, faults, caplog, op, n, fault, call, code,
                                                members, where, is_sync):
    write(client, {"2021-01-01": 1, "2022-01-01": 2})
    before = lists(centre)
    fail_call(faults, op, n, **fault)
    with caplog.at_level(logging.CRITICAL):
        record = call(client, is_sync=is_sync)
    assert record == expected(client, record, code, tree_id=TREE, **members)
    assert lists(centre) == before
    assert [r.getMessage().split(":")[0] for r in caplog.records if r.levelno == logging.CRITICAL] == [where]


# a text read the library answers with its error code: the log names the read and the answer
@pytest.mark.parametrize("call, where, n, read", [
    (query, "异常!数据查询失败", 1, "get_data('%s_meta', 0, 3)"),
    (query, "异常!数据查询失败", 2, "get_data('%s_file', 0, 0)"),
    (delete, "异常!数据删除失败", 1, "get_data('%s_meta', 0, 3)"),
    (delete, "异常!数据删除失败", 2, "get_data('%s_file', 0, 0)"),
    (lambda c: write(c, {"2022-01-01": 20}), "异常!数据写入失败", 1, "get_data('%s_meta', 0, 3)"),
    (lambda c: write(c, {"2022-01-01": 20}), "异常!数据写入失败", 2, "get_data('%s_file', 1, 1)"),
], ids=["query-meta", "query-section", "delete-meta", "delete-section", "write-meta", "write-section"])
def test_read_answered_with_the_error_code_is_logged(client, faults, caplog, call, where, n, read):
    write(client, {"2021-01-01": 1, "2022-01-01": 2})
    fail_call(faults, "get_log_data", n, result=tx.OFFLINE)
    with caplog.at_level(logging.CRITICAL):
        call(client)
    [message] = [r.getMessage() for r in caplog.records if r.levelno == logging.CRITICAL]
    assert message == "%s: %s answered %d" % (where, read % TREE, tx.OFFLINE)


@pytest.mark.parametrize("text", CUT, ids=CUT_IDS)
@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_truncated_section_raises_the_json_error(client, centre, text, is_sync):
    plant(centre, ["day", "2021", "2022"], [json.dumps({"20210101": 1}), text])
    with raises_as(json.loads, text):
        query(client, is_sync=is_sync)
    assert client.response == {}
