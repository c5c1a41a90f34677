"""Range deletions: counts, emptied sections, what is rewritten, exact bounds and stored texts the
store cannot read."""
import json
import logging

import pytest

from vun import tx

from conftest import wait_until

from .conftest import (CUT, CUT_IDS, DELETE, HIGH_EDGE, HIGH_SECOND, LIST_WRITES, TREE, batch,
                       calls, contents, delete, expected, fail_call, in_time, lists, plant, raises_as,
                       write)

DAYS = {"2021-12-31": 0, "2022-01-01": 1, "2022-01-02": 2, "2022-06-30": 3, "2023-01-01": 4}
STORED = {"20211231": 0, "20220101": 1, "20220102": 2, "20220630": 3, "20230101": 4}


def removed(client, record, count):
    return expected(client, record, 1, count=count, operate=DELETE)


def without(*keys):
    return {k: v for k, v in STORED.items() if k not in keys}


@pytest.mark.parametrize("start, end, count, left", [
    (None, None, 5, {}),
    ("2022-01-01", "2022-01-02", 2, without("20220101", "20220102")),
    ("2022-01-01 00:00:01", "2022-06-30", 2, without("20220102", "20220630")),
    ("2021-12-31", "2022-01-01", 2, without("20211231", "20220101")),
    ("2022-07-01", "2022-12-31 23:59:59", 0, STORED),
    ("2024-01-01", None, 0, STORED),
])
def test_counts(client, centre, start, end, count, left):
    write(client, DAYS)
    record = delete(client, start, end)
    assert record == removed(client, record, count)
    assert contents(centre) == left


def test_emptied_sections_stay(client, centre):
    write(client, DAYS)
    delete(client)
    assert lists(centre) == (["day", "2021", "2022", "2023"], ["{}", "{}", "{}"])
    record = write(client, {"2022-03-03": 7})
    assert record["B"]["code"] == 1
    assert lists(centre)[1] == ["{}", json.dumps({"20220303": 7}), "{}"]


def test_rewrites_only_sections_it_removed_from(client, centre, faults):
    write(client, DAYS)
    faults.record()
    record = delete(client, "2022-07-01", "2023-06-01")  # chooses 2022 and 2023, removes from 2023
    assert record == removed(client, record, 1)
    assert calls(faults, *LIST_WRITES) == [("change_log_data", (TREE + "_file", 2, "{}"))]


@pytest.mark.parametrize("tree_info", [{"frequency": "day"}, {"frequency": "low"}, {"frequency": "high"},
                                       {"frequency": None}, {}])
def test_frequency_comes_from_the_node_lists(client, centre, tree_info):
    write(client, DAYS)
    record = delete(client, "2022-01-01", "2022-01-02", tree_info=tree_info)
    assert record == removed(client, record, 2)
    assert contents(centre) == without("20220101", "20220102")


@pytest.mark.parametrize("frequency, data, left", [
    ("low", {"2022-05-07 10:20:29": 0, "2022-05-07 10:20:30": 1, "2022-05-07 10:20:31": 2},
     {"20220507.102029": 0, "20220507.102031": 2}),
    ("high", HIGH_EDGE, {k: v for k, v in batch(HIGH_EDGE, "high")["20220507"].items() if v != "in range"}),
])
def test_range_bounds_are_exact(client, centre, frequency, data, left):
    write(client, data, frequency)
    record = delete(client, HIGH_SECOND, HIGH_SECOND, frequency)
    assert record == removed(client, record, 1)
    assert contents(centre) == left


def test_asynchronous_delete_leaves_the_record(client, centre):
    write(client, DAYS)
    record = delete(client, "2022-01-01", "2022-01-02", is_sync=False)
    assert record == removed(client, record, 2)
    assert client.response == {}


@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_every_pair(client, centre, second_pair, is_sync):
    write(client, DAYS)
    assert wait_until(lambda: lists(second_pair) == lists(centre))
    record = delete(client, "2022-01-01", "2022-01-02", is_sync=is_sync)
    assert record == removed(client, record, 2)
    assert contents(centre) == without("20220101", "20220102")
    if is_sync:  # through the first pair only
        assert contents(second_pair) == STORED
    else:
        assert wait_until(lambda: contents(second_pair) == without("20220101", "20220102"))


@pytest.mark.parametrize("fault", [dict(result=tx.REFUSED), dict(result=tx.OFFLINE),
                                   dict(raises=ConnectionError("centre gone"))],
                         ids=["refused", "offline", "raises"])
@pytest.mark.parametrize("is_sync", [True, False], ids=["sync", "async"])
def test_refused_rewrite_fails_the_deletion(client, centre, faults, caplog, fault, is_sync):
    write(client, DAYS)  # sections 2021, 2022 and 2023, rewritten in this order
    fail_call(faults, "change_log_data", 2, **fault)
    with caplog.at_level(logging.CRITICAL):
        record = delete(client, is_sync=is_sync)
    # the values of the section rewritten before; the section after it is not attempted
    assert record == expected(client, record, -91, count=1, tree_id=TREE, operate=DELETE)
    assert contents(centre) == without("20211231")
    assert [r.getMessage()[:10] for r in caplog.records if r.levelno == logging.CRITICAL] == ["异常!数据删除失败:"]


@pytest.mark.parametrize("text", CUT, ids=CUT_IDS)
def test_truncated_section_raises_and_changes_nothing(client, centre, text):
    stored = ["day", "2021", "2022", "2023"], [json.dumps({"20210101": 1}), text, json.dumps({"20230101": 3})]
    plant(centre, *stored)
    with raises_as(json.loads, text):
        delete(client)
    assert lists(centre) == stored
    assert client.response == {}
    # the node is free for the next call
    assert in_time(write, client, {"2023-01-02": 4})["B"]["code"] == 1


def test_data_list_shorter_than_meta_list(client, centre):
    plant(centre, ["day", "2021", "2022"], [json.dumps({"20210101": 1, "20210102": 2})])
    record = delete(client, None, "2022-12-31")
    assert record == removed(client, record, 2)
    assert lists(centre) == (["day", "2021", "2022"], ["{}"])
