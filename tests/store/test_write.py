"""Batch writes: the layout of a node's two lists, merges, and every way a write is refused or
fails, which always leaves a record for the caller and never a half-written node."""
import collections
import enum
import json
import logging
import zlib

import pytest

from vun import tx

from conftest import wait_until

from .conftest import (CUT, CUT_IDS, DELETE, LIST_READS, LIST_WRITES, MIXED, TREE, WRITE, batch, calls,
                       contents, delete, expected, fail_call, lists, plant, query, write, write_batch)


class Text(str):
    """What a library might answer in place of a plain text."""


def written(client, record, count):
    return expected(client, record, 1, count=count, tree_id=TREE, operate=WRITE)


def refused(client, record, code):
    return expected(client, record, code, tree_id=TREE, operate=WRITE)


# ---------------------------------------------------------------------------------------------
# Layout and merge

def test_new_node_layout(client, centre):
    record = write(client, MIXED, "low")
    assert record == written(client, record, 7)
    sections = batch(MIXED, "low")
    assert lists(centre) == (["low", "20220507", "20220508"],
                             [json.dumps(sections["20220507"]), json.dumps(sections["20220508"])])


class Level(enum.IntEnum):
    HIGH = 3


class Reading(float):
    def __repr__(self):
        return "Reading()"


@pytest.mark.parametrize("value", [
    (1, "二", None), Level.HIGH, Reading(2.5), collections.OrderedDict(b=1, a=[]), {1: "a", 2.5: "b", None: 0},
    1e300 * 10, -1e-320, 2 ** 64,
], ids=["tuple", "int-enum", "float-subclass", "ordered-dict", "non-text-keys", "inf", "subnormal", "big-int"])
def test_values_written_as_the_json_writer_writes_them(client, centre, value):
    record = write(client, {"2022-01-01": value, "2022-01-02": 0})
    assert record == written(client, record, 2)
    assert lists(centre)[1] == [json.dumps({"20220101": value, "20220102": 0})]


def test_merge_keeps_stored_places_and_appends_new_keys(client, centre, faults):
    write(client, {"2022-01-01": 1, "2022-01-02": 2, "2023-01-01": 3})
    faults.record()
    record = write(client, {"2022-01-03": 30, "2022-01-01": 10, "2024-01-01": 4})
    assert record == written(client, record, 3)
    meta, data = lists(centre)
    assert meta == ["day", "2022", "2023", "2024"]
    assert data == [json.dumps({"20220101": 10, "20220102": 2, "20220103": 30}),
                    json.dumps({"20230101": 3}), json.dumps({"20240101": 4})]
    # one rewrite of the merged section, one append of each list for the new one
    assert sorted(calls(faults, *LIST_WRITES)) == [
        ("append_log_data", (TREE + "_file", data[2])),
        ("append_log_data", (TREE + "_meta", "2024")),
        ("change_log_data", (TREE + "_file", 0, data[0])),
    ]


@pytest.mark.parametrize("again", [
    {"2023-05-05": "x", "2022-01-02": 2, "2022-01-01": 1},
    {"2022-01-01": True, "2022-01-02": 2.0},  # equal values as the interpreter compares them
], ids=["reordered", "equal-values"])
def test_equal_batch_rewrites_nothing(client, centre, faults, again):
    write(client, {"2022-01-01": 1, "2022-01-02": 2, "2023-05-05": "x"})
    before = lists(centre)
    faults.record()
    record = write(client, again)
    assert record == written(client, record, len(again))
    assert calls(faults, *LIST_WRITES) == []
    assert lists(centre) == before


def test_section_key_found_by_whole_entry(client, centre):
    # an older client wrote this node at "day" and later at "low": year and date keys stand in
    # one meta list, and the year 2050 occurs inside the date 20220507
    meta = ["day", "2022", "20220507"]
    data = [json.dumps({"20220101": 1}), json.dumps({"20220507.102030": 2})]
    plant(centre, meta, data)
    record = write(client, {"2050-01-01": 3, "2022-01-02": 4})
    assert record == written(client, record, 2)
    assert lists(centre) == (meta + ["2050"], [json.dumps({"20220101": 1, "20220102": 4}), data[1],
                                               json.dumps({"20500101": 3})])


def test_write_reaches_every_pair(client, centre, second_pair):
    record = write(client, MIXED, "low")
    assert record == written(client, record, 7)
    assert wait_until(lambda: lists(second_pair) == lists(centre))


def test_batch_is_written_once_for_every_pair(client, centre, second_pair, monkeypatch):
    value = collections.OrderedDict(n=1)  # a value the json module writes, seen each time
    seen = []
    dumps = json.dumps
    monkeypatch.setattr(json, "dumps", lambda o, *rest, **kw: (o is value and seen.append(o)) or dumps(o, *rest, **kw))
    record = write(client, {"2022-05-07 10:20:30": value}, "low")
    assert record == written(client, record, 1)
    assert wait_until(lambda: lists(second_pair) == lists(centre))
    assert seen == [value]


# ---------------------------------------------------------------------------------------------
# Batches refused before anything is written

def test_empty_batch(client, centre, faults):
    faults.record()
    record = write_batch(client, {})
    assert record == refused(client, record, -90)
    assert calls(faults, *LIST_READS, *LIST_WRITES) == []
    assert lists(centre) == ([], [])


def test_without_pair(bare_client):
    record = write(bare_client, {"2022-01-01": 1})
    assert record == refused(bare_client, record, -93)


circular = []
circular.append(circular)


@pytest.mark.parametrize("value", [object(), {1, 2}, b"bytes", {(1, 2): 0}, circular],
                         ids=["object", "set", "bytes", "tuple-key", "circular"])
@pytest.mark.parametrize("stored", [False, True], ids=["new-node", "stored-node"])
def test_value_json_cannot_write(client, centre, faults, value, stored):
    if stored:
        write(client, {"2021-01-01": 1, "2022-01-01": 2})
    before = lists(centre)
    faults.record()
    record = write_batch(client, {"2021": {"20210101": 5}, "2022": {"20220101": 6, "20220102": value}})
    assert record == refused(client, record, -90)
    assert calls(faults, *LIST_WRITES) == []
    assert lists(centre) == before


# a good first section that a careless write would store before it met the bad one
GOOD_FIRST = {
    "day": {"2021": {"20210101": 0}},
    "low": {"20210101": {"20210101.000000": 0}},
    "high": {"20210101": {"20210101000000.0": 0}},
}


@pytest.mark.parametrize("frequency, sections", [
    ("day", {"20220101": {"20220101": 1}}),                 # a date where the year belongs
    ("day", {"202": {"2022": 1}}),                          # a section key too short
    ("low", {"2022": {"2022.102030": 1}}),                  # a year where the date belongs
    ("day", {"2022": {"20230101": 1}}),                     # a stored key outside its section
    ("day", {"2022": {"2022-01-01": 1}}),                   # a key of more than digits
    ("low", {"20220507": {"20220507.10.2030": 1}}),         # two points
    ("high", {"20220507": {"2022050710203x.5": 1}}),
    ("day", {"2022": {"2022010\u00b2": 1}}),                # a digit sign that is no decimal digit
    ("day", {"２０２２": {"２０２２0101": 1}}),             # decimal digits, not ASCII ones
    ("day", {2022: {"20220101": 1}}),                       # keys that are not texts
    ("day", {"2022": {20220101: 1}}),
    ("day", {"2022": [["20220101", 1]]}),                   # a section that is no dictionary
    ("day", {"2022": {"20220101": 1}, "convert": "True"}),  # the marker left in
])
def test_converted_batch_is_validated(client, centre, faults, frequency, sections):
    faults.record()
    record = write_batch(client, {**GOOD_FIRST[frequency], **sections}, frequency)
    assert record == refused(client, record, -90)
    assert calls(faults, *LIST_WRITES) == []
    assert lists(centre) == ([], [])


@pytest.mark.parametrize("first, then", [
    ("day", "year"), ("year", "day"), ("low", "high"), ("high", "low"), ("day", "low"), ("low", "day"),
])
def test_other_frequency_is_refused(client, centre, faults, first, then):
    key = "2022-05-07 10:20:30.5"  # read by the rules of all these frequencies
    write(client, {key: 1}, first)
    before = lists(centre)
    faults.record()
    record = write(client, {key: 2}, then)
    assert record == refused(client, record, -94)
    assert record["B"]["msg"] == "写入频率不一致"
    assert calls(faults, *LIST_WRITES) == []
    assert lists(centre) == before


# ---------------------------------------------------------------------------------------------
# Failures inside a write

# sections of two, one and one entries; a new node's appends are the frequency word, then key
# and text of each section in turn
THREE = {"2021-01-01": 1, "2021-01-02": 2, "2022-01-01": 3, "2023-01-01": 4}
THREE_STORED = {"20210101": 1, "20210102": 2, "20220101": 3, "20230101": 4}


@pytest.mark.parametrize("op, n, fault, count", [
    ("append_log_data", 1, dict(result=tx.REFUSED), 0),                      # the frequency word
    ("append_log_data", 2, dict(result=tx.REFUSED), 0),                      # the first key
    ("append_log_data", 4, dict(result=tx.REFUSED), 2),                      # the second key
    ("append_log_data", 5, dict(result=tx.OFFLINE), 2),                      # the second text
    ("append_log_data", 5, dict(raises=ConnectionError("centre gone")), 2),
    ("get_log_size", 1, dict(raises=RuntimeError("centre gone")), 0),
])
def test_failed_write_of_new_node(client, centre, faults, op, n, fault, count):
    fail_call(faults, op, n, client.file_put_con_list[0] if op == "append_log_data" else None, **fault)
    record = write(client, THREE)
    assert record == expected(client, record, -91, count=count, tree_id=TREE, operate=WRITE)
    assert faults.pending() == []
    # the lists stay in step, holding the sections completed before
    assert contents(centre) == dict(list(THREE_STORED.items())[:count])
    # the same batch written again completes the node
    record = write(client, THREE)
    assert record == written(client, record, 4)
    assert lists(centre)[0][0] == "day"
    assert contents(centre) == THREE_STORED


def test_failed_rewrite_keeps_earlier_sections(client, centre, faults):
    write(client, {"2021-01-01": 1, "2022-01-01": 2})
    fail_call(faults, "change_log_data", 2, raises=ConnectionError("centre gone"))
    record = write(client, {"2021-01-01": 10, "2022-01-01": 20, "2022-01-02": 21})
    assert record == expected(client, record, -91, count=1, tree_id=TREE, operate=WRITE)
    assert contents(centre) == {"20210101": 10, "20220101": 2}


@pytest.mark.parametrize("fault", [dict(result=tx.REFUSED), dict(result=tx.OFFLINE)], ids=["refused", "offline"])
def test_refused_rewrite_fails_the_write(client, centre, faults, caplog, fault):
    write(client, {"2021-01-01": 1, "2022-01-01": 2})
    fail_call(faults, "change_log_data", 2, **fault)
    with caplog.at_level(logging.CRITICAL):
        record = write(client, {"2021-01-01": 10, "2022-01-01": 20, "2023-01-01": 30})
    # the count of the section rewritten before; the section after it is not attempted
    assert record == expected(client, record, -91, count=1, tree_id=TREE, operate=WRITE)
    assert lists(centre)[0] == ["day", "2021", "2022"]
    assert contents(centre) == {"20210101": 10, "20220101": 2}
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.CRITICAL] == [
        "异常!数据写入失败: change_data('%s_file', 1) answered %d" % (TREE, fault["result"])]


@pytest.mark.parametrize("fault", [dict(result=tx.REFUSED), dict(result=tx.OFFLINE)], ids=["refused", "offline"])
@pytest.mark.parametrize("n, name", [(1, "meta"), (2, "file")], ids=["key", "text"])
def test_refused_append_fails_the_write(client, centre, faults, caplog, fault, n, name):
    write(client, {"2021-01-01": 1})
    # the new section's key goes to the meta list, then its text to the data list
    fail_call(faults, "append_log_data", n, client.file_put_con_list[0], **fault)
    with caplog.at_level(logging.CRITICAL):
        record = write(client, {"2021-01-01": 10, "2022-01-01": 20})
    # the count of the section merged before
    assert record == expected(client, record, -91, count=1, tree_id=TREE, operate=WRITE)
    assert contents(centre) == {"20210101": 10}
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.CRITICAL] == [
        "异常!数据写入失败: append_data('%s_%s',) answered %d" % (TREE, name, fault["result"])]


# a write's reads of an existing node: the meta list (its size, then its entries), the data
# list's size, then each merged section
@pytest.mark.parametrize("op, n, fault", [
    ("get_log_size", 1, dict(result=tx.OFFLINE)),
    ("get_log_data", 1, dict(result=tx.OFFLINE)),
    ("get_log_size", 2, dict(result=tx.OFFLINE)),
    ("get_log_data", 2, dict(result=tx.OFFLINE)),
    ("get_log_data", 2, dict(result=None)),
    # answers TxCon refuses are failed reads too, never taken as a node without lists or as text
    ("get_log_data", 1, dict(result=None)),
    ("get_log_data", 2, dict(result=Text('{"20220101": 2}'))),
], ids=["meta-size", "meta", "data-size", "section", "section-none", "meta-none", "section-str-subclass"])
def test_failed_read_fails_the_write(client, centre, faults, caplog, op, n, fault):
    write(client, {"2021-01-01": 1, "2022-01-01": 2})
    before = lists(centre)
    fail_call(faults, op, n, **fault)
    with caplog.at_level(logging.CRITICAL):
        record = write(client, {"2022-01-01": 20, "2023-01-01": 30})
    assert record == expected(client, record, -91, count=0, tree_id=TREE, operate=WRITE)
    assert lists(centre) == before
    assert [r.getMessage().split(":")[0] for r in caplog.records if r.levelno == logging.CRITICAL] == [
        "异常!数据写入失败"]


def test_failure_in_a_worker_is_reported(client, centre, faults):
    fail_call(faults, "append_log_data", 1, raises=ConnectionError("centre gone"))
    rid = client.random_string_generator(16)
    task = client.threadpool.submit(client.update_toZTC, batch({"2022-01-01": 1}), rid, TREE, "day")
    assert task.result(timeout=30) is None
    assert client.response.pop(rid) == client.gen_operate_result(-91, rid, count=0, tree_id=TREE, operate=WRITE)


@pytest.mark.parametrize("text", CUT, ids=CUT_IDS)
def test_truncated_section_is_not_merged_into(client, centre, text):
    meta = ["day", "2022"]
    plant(centre, meta, [text])
    record = write(client, {"2022-01-03": 3})
    assert record == expected(client, record, -91, count=0, tree_id=TREE, operate=WRITE)
    assert lists(centre) == (meta, [text])
    # a later write of another section is stored in step
    record = write(client, {"2023-01-01": 4})
    assert record == written(client, record, 1)
    assert lists(centre) == (meta + ["2023"], [text, json.dumps({"20230101": 4})])


# ---------------------------------------------------------------------------------------------
# Lists out of step

S2021, S2022 = json.dumps({"20210101": 1}), json.dumps({"20220101": 2})
# a node another writer left out of step: a key without its text, or a text without its key
OUT_OF_STEP = [(["day", "2021", "2022"], [S2021]), (["day", "2021"], [S2021, S2022])]
OUT_OF_STEP_IDS = ["key-without-text", "text-without-key"]


@pytest.fixture
def node(request):
    """A node of this test's own: no other test's lost answer is noted for it in the process."""
    return "tree_id_%d" % zlib.crc32(request.node.nodeid.encode())


def out_of_step(node, keys, texts, done):
    """What a write logs of a node's lists out of step: the counts it found, and what it did."""
    return "异常!节点列表不同步: node %r: %d section keys, %d sections: %s" % (node, keys, texts, done)


def out_of_step_logs(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.CRITICAL and r.getMessage().startswith("异常!节点列表不同步")]


@pytest.mark.parametrize("meta, data", OUT_OF_STEP, ids=OUT_OF_STEP_IDS)
@pytest.mark.parametrize("batch_", [{"2021-01-03": 3}, {"2023-01-01": 4}], ids=["keyed-section", "new-section"])
def test_lists_out_of_step_are_refused_and_logged(client, centre, caplog, node, meta, data, batch_):
    # a new section's text would land under another section's key: nothing is written
    plant(centre, meta, data, node)
    with caplog.at_level(logging.CRITICAL):
        record = write(client, batch_, tree_id=node)
    assert record == expected(client, record, -91, count=0, tree_id=node, operate=WRITE)
    assert lists(centre, node) == (meta, data)
    assert out_of_step_logs(caplog) == [out_of_step(
        node, len(meta) - 1, len(data), "write refused; the holder of the node's lock (get_tree_id_lock) may "
                                        "write it, which brings the lists back in step")]


@pytest.mark.parametrize("meta, data", OUT_OF_STEP, ids=OUT_OF_STEP_IDS)
def test_lock_holder_brings_the_lists_back_in_step(client, centre, node, meta, data):
    plant(centre, meta, data, node)
    assert client.get_tree_id_lock(node)["B"]["code"] == 1
    try:
        first = write(client, {"2021-01-02": 12, "2023-01-01": 4}, tree_id=node)
        second = write(client, {"2022-01-03": 23, "2024-01-01": 5}, tree_id=node)
    finally:
        assert client.release_tree_id_lock(node)["B"]["code"] == 1
    assert [first["B"]["code"], second["B"]["code"]] == [1, 1]
    # every key names its own section's text; the text without a key was taken by a new section
    assert contents(centre, node) == {"20210101": 1, "20210102": 12, "20230101": 4, "20220103": 23, "20240101": 5}
    # in step now: a write without the lock goes through
    third = write(client, {"2025-01-01": 6}, tree_id=node)
    assert third["B"]["code"] == 1


def another_writers_section(centre, node, key):
    """Another process's write of a new section of ``node``, as far as it has come: its key is in,
    its text on the way; the second call of the result puts the text in."""
    admin = centre.admin()
    admin.rpush(tx.LIST_PREFIX + node + "_meta", key)
    return lambda: admin.rpush(tx.LIST_PREFIX + node + "_file", json.dumps({key + "0101": key}))


@pytest.mark.parametrize("before", ["nothing", "append-refused"])
def test_another_writers_section_under_way_is_never_mended(client, centre, faults, node, before):
    assert write(client, {"2021-01-01": 1}, tree_id=node)["B"]["code"] == 1
    if before == "append-refused":
        # refused outright: the lists stay in step, and nothing of it is left to mend
        fail_call(faults, "append_log_data", 1, client.file_put_con_list[0], result=tx.OFFLINE)
        assert write(client, {"2022-01-01": 2}, tree_id=node)["B"]["code"] == -91
    finish = another_writers_section(centre, node, "2023")
    record = write(client, {"2024-01-01": 4}, tree_id=node)
    finish()
    assert record == expected(client, record, -91, count=0, tree_id=node, operate=WRITE)
    assert contents(centre, node) == {"20210101": 1, "20230101": "2023"}


def test_a_lock_whose_release_was_asked_mends_nothing(client, centre, faults, node, ztc):
    # the release ran, its answer was lost: the lock is noted still, but another may hold it now
    assert write(client, {"2021-01-01": 1}, tree_id=node)["B"]["code"] == 1
    assert client.get_tree_id_lock(node)["B"]["code"] == 1
    faults.set("release_lock", ran=True, result=tx.OFFLINE, times=1)
    assert client.release_tree_id_lock(node)["B"]["code"] == -92
    other = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    assert other.start_tx() == 0
    try:
        assert other.get_lock(node + "_file") == tx.OK
        finish = another_writers_section(centre, node, "2023")
        record = write(client, {"2024-01-01": 4}, tree_id=node)
        finish()
    finally:
        other.release_lock(node + "_file")
        other.tx_close()
    assert record == expected(client, record, -91, count=0, tree_id=node, operate=WRITE)
    assert contents(centre, node) == {"20210101": 1, "20230101": "2023"}


# what a write logs when it gives a key without its text an empty section
ONE_EMPTY = "1 empty section appended, one for each key without one"


def lose_key_append(client, faults, node, ran=True):
    """A write of a new section 2022 of ``node`` whose key append loses its answer, the centre
    having run it (``ran``) or not: its text is never sent."""
    fail_call(faults, "append_log_data", 1, client.file_put_con_list[0], ran=ran, result=tx.OFFLINE)
    lost = write(client, {"2022-01-01": 2}, tree_id=node)
    assert lost == expected(client, lost, -91, count=0, tree_id=node, operate=WRITE)


# by the append whose answer was lost: the section keys and texts it leaves, what the next write
# does with them, and the lost write's values that read back (those of its text, if it went in)
LOST = {
    1: (2, 1, ONE_EMPTY, {}),
    2: (2, 3, "the write's new sections take the sections without a key", {"20220101": 2}),
}


@pytest.mark.parametrize("fault", [dict(result=tx.OFFLINE), dict(raises=TimeoutError("timed out"))],
                         ids=["answered-failure", "raised"])
@pytest.mark.parametrize("n", [1, 2], ids=["key-append", "text-append"])
def test_lost_append_answer_is_mended_by_the_next_write(client, centre, faults, caplog, node, fault, n):
    write(client, {"2021-01-01": 1}, tree_id=node)  # in step: no answer lost before counts
    # the new section's key, then its text: the centre runs the append, its answer is lost
    fail_call(faults, "append_log_data", n, client.file_put_con_list[0], ran=True, **fault)
    lost = write(client, {"2022-01-01": 2}, tree_id=node)
    assert lost == expected(client, lost, -91, count=0, tree_id=node, operate=WRITE)
    keys, texts, done, lost_values = LOST[n]
    meta, data = lists(centre, node)
    assert (len(meta) - 1, len(data)) == (keys, texts)
    with caplog.at_level(logging.CRITICAL):
        answers = [write(client, {"2022-01-02": 22, "2023-01-01": 3}, tree_id=node),
                   write(client, {"2024-01-01": 4}, tree_id=node)]
    assert [a["B"]["code"] for a in answers] == [1, 1]
    assert out_of_step_logs(caplog) == [out_of_step(node, keys, texts, done)]
    # every value answered 1 reads back, each under its own key (contents checks that)
    assert contents(centre, node) == {"20210101": 1, "20220102": 22, "20230101": 3, "20240101": 4, **lost_values}
    # back in step, the node is another writer's to keep in step again: a key it left without
    # its text refuses the next write
    centre.admin().rpush(tx.LIST_PREFIX + node + "_meta", "2030")
    refused_ = write(client, {"2025-01-01": 5}, tree_id=node)
    assert refused_ == expected(client, refused_, -91, count=0, tree_id=node, operate=WRITE)


@pytest.mark.parametrize("fault", [dict(result=tx.REFUSED), dict(raises=ConnectionError("centre gone"))],
                         ids=["refused", "raised"])
def test_a_failed_empty_section_is_logged_as_failed(client, centre, faults, caplog, node, fault):
    write(client, {"2021-01-01": 1}, tree_id=node)
    lose_key_append(client, faults, node)
    # the key without its text is to get an empty section; that append fails
    fail_call(faults, "append_log_data", 1, client.file_put_con_list[0], **fault)
    with caplog.at_level(logging.CRITICAL):
        record = write(client, {"2023-01-01": 3}, tree_id=node)
    assert record == expected(client, record, -91, count=0, tree_id=node, operate=WRITE)
    assert out_of_step_logs(caplog) == [out_of_step(
        node, 2, 1, "0 of 1 empty sections appended, one for each key without one: an append failed, "
                    "the write ends")]
    assert lists(centre, node) == (["day", "2021", "2022"], [S2021])
    # what the failed append may have left is noted as the lost key was: the next write mends
    assert write(client, {"2023-01-01": 3}, tree_id=node)["B"]["code"] == 1
    assert contents(centre, node) == {"20210101": 1, "20230101": 3}


RECOUNT_FAILED = "异常!追加应答丢失后节点列表计数失败"


@pytest.mark.parametrize("ran", [True, False], ids=["ran", "not-run"])
@pytest.mark.parametrize("count, fault, logged", [
    (3, dict(result=tx.OFFLINE), "get_size('{node}_meta',) answered -1"),
    (4, dict(raises=RuntimeError("centre gone")), "get_size('{node}_file',): RuntimeError: centre gone"),
], ids=["meta-count-answered", "data-count-raised"])
def test_lost_append_whose_lists_cannot_be_counted(client, centre, faults, caplog, node, ran, count, fault,
                                                  logged):
    write(client, {"2021-01-01": 1}, tree_id=node)
    # the write's counts of the meta and data lists, then the lists counted again after the loss
    fail_call(faults, "get_log_size", count, client.file_get_con_list[0], **fault)
    with caplog.at_level(logging.CRITICAL):
        lose_key_append(client, faults, node, ran=ran)
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith(RECOUNT_FAILED)] == [
        RECOUNT_FAILED + ": " + logged.format(node=node)]
    assert faults.pending() == []
    # every count the lost key could have left is noted: the next write goes on, giving the key
    # an empty section where it went in
    caplog.clear()
    with caplog.at_level(logging.CRITICAL):
        record = write(client, {"2022-01-02": 22, "2023-01-01": 3}, tree_id=node)
    assert record["B"]["code"] == 1
    assert out_of_step_logs(caplog) == ([out_of_step(node, 2, 1, ONE_EMPTY)] if ran else [])
    assert contents(centre, node) == {"20210101": 1, "20220102": 22, "20230101": 3}
    # in step again, nothing is noted: another writer's key without its text refuses a write
    centre.admin().rpush(tx.LIST_PREFIX + node + "_meta", "2030")
    assert write(client, {"2024-01-01": 4}, tree_id=node)["B"]["code"] == -91


def test_a_range_deletion_keeps_what_lost_appends_left_noted(client, centre, faults, node):
    write(client, {"2021-01-01": 1}, tree_id=node)
    lose_key_append(client, faults, node)
    # a deletion of every value rewrites the sections in place: both lists keep their entries,
    # and the key the lost append left without its text is still this process's to mend
    record = delete(client, tree_id=node)
    assert record == expected(client, record, 1, count=1, operate=DELETE)
    assert lists(centre, node) == (["day", "2021", "2022"], ["{}"])
    assert write(client, {"2022-01-02": 22}, tree_id=node)["B"]["code"] == 1
    assert contents(centre, node) == {"20220102": 22}


# the appends of a copy into a centre without the node: the frequency word, then the key and the
# text of each section
@pytest.mark.parametrize("n, ran", [(4, True), (5, False)], ids=["key-append-ran", "text-append-not-run"])
def test_lost_append_of_a_copy_is_mended_by_the_next_write(client, centre, faults, caplog, node, empty_first,
                                                          restartable_centre, n, ran):
    write(client, {"2021-01-01": 1, "2022-01-01": 2}, tree_id=node)
    fail_call(faults, "append_log_data", n, empty_first.file_put_con_list[0], ran=ran, result=tx.OFFLINE)
    # the query finds the node on the second pair and copies it into the first on the pool
    assert query(empty_first, tree_id=node)["B"]["count"] == 2
    # the write waits for the copy in line, and finds the second section's key without its text
    with caplog.at_level(logging.CRITICAL):
        record = write(empty_first, {"2022-01-02": 22, "2023-01-01": 3}, tree_id=node)
    assert faults.pending() == []
    assert record["B"]["code"] == 1
    assert out_of_step_logs(caplog) == [out_of_step(node, 2, 1, ONE_EMPTY)]
    # the copy's lost section is empty on the first pair's centre; its values stay on the second's
    assert contents(restartable_centre, node) == {"20210101": 1, "20220102": 22, "20230101": 3}
    assert wait_until(lambda: contents(centre, node) == {"20210101": 1, "20220101": 2, "20220102": 22,
                                                         "20230101": 3})


def test_write_of_a_new_node_reads_only_its_meta_count(client, faults):
    faults.record()
    record = write(client, {"2021-01-01": 1})
    assert record == written(client, record, 1)
    assert calls(faults, *LIST_READS) == [("get_log_size", (TREE + "_meta",))]
