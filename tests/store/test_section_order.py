"""Sections in the order of their keys: a counted query reads a node's sections from its wanted end
and stops once it has its rows; a section that holds another section's key makes the query read
them all as before; runs of rows that convert to one key; merges that find their keys in an
ascending section and in one whose keys stand in another order."""
import json

import pytest

from qor_user_client import convert_data_to_timestamp

from .conftest import TREE, batch, lists, plant, query, write


def section_reads(faults):
    return [c.args[1] for c in faults.calls if c.op == "get_log_data" and c.args[0] == TREE + "_file"]


# ---------------------------------------------------------------------------------------------
# Counted queries over many sections

# four "low" values on each of three days, ascending; written day 8, day 6, day 7, so that the
# meta list does not hold the sections in key order
ROWS = ["2022-05-0%d 10:00:0%d" % (day, i) for day in (6, 7, 8) for i in range(4)]


@pytest.mark.parametrize("start, end, count, direction, picked, read", [
    (None, None, 3, -1, slice(9, 12), 1),                     # within the last section
    (None, None, 4, -1, slice(8, 12), 1),                     # exactly the last section
    (None, None, 5, -1, slice(7, 12), 2),                     # across one border
    (None, None, 9, -1, slice(3, 12), 3),                     # across two borders
    (None, None, 5, 1, slice(0, 5), 2),
    (None, None, 9, 1, slice(0, 9), 3),
    (None, None, 20, -1, slice(0, 12), 3),                    # more than there are
    (None, None, None, -1, slice(0, 12), 3),
    (None, ROWS[5], 2, -1, slice(4, 6), 1),                   # day 8 not chosen, day 7 cut by the end
    (None, ROWS[5], 3, -1, slice(3, 6), 2),
    (ROWS[2], None, 3, 1, slice(2, 5), 2),                    # day 6 cut by the start
    (ROWS[2], ROWS[9], 7, 1, slice(2, 9), 3),
    (ROWS[2], ROWS[9], 7, -1, slice(3, 10), 3),
    ("2022-05-07 11:00:00", None, 2, 1, slice(8, 10), 2),     # day 7 chosen, without a row in range
])
def test_count_reads_sections_from_its_end(client, centre, faults, start, end, count, direction, picked, read):
    for day in "867":
        write(client, {t: ROWS.index(t) for t in ROWS if t[9] == day}, "low")
    assert lists(centre)[0] == ["low", "20220508", "20220506", "20220507"]
    faults.record()
    record = query(client, start, end, count, direction)
    reads = section_reads(faults)
    faults.record(False)
    assert list(record["B"]["result"].items()) == [(t, ROWS.index(t)) for t in ROWS[picked]]
    assert record["B"]["count"] == len(ROWS[picked])
    assert len(reads) == read and len(set(reads)) == read


# "low" sections as another writer may have left them: the later of two sections under one key,
# and a section that holds a key of the day before, each of whose values stands over the
# earlier one's (the last read in the meta list's order)
UNDER_ONE_KEY = (["low", "20220507", "20220508", "20220507"],
                 [{"20220507.100000": 1, "20220507.100001": 2}, {"20220508.100000": 3},
                  {"20220507.100001": 20, "20220507.100002": 30}])
HOLDS_DAY_BEFORE = (["low", "20220507", "20220508"],
                    [{"20220507.100000": 1, "20220507.120000": 7}, {"20220508.100000": 2, "20220507.100000": 5}])


@pytest.mark.parametrize("lists_, count, direction, result", [
    (UNDER_ONE_KEY, None, 1, {"2022-05-07 10:00:00": 1, "2022-05-07 10:00:01": 20, "2022-05-07 10:00:02": 30,
                              "2022-05-08 10:00:00": 3}),
    (UNDER_ONE_KEY, 2, 1, {"2022-05-07 10:00:00": 1, "2022-05-07 10:00:01": 20}),
    (UNDER_ONE_KEY, 2, -1, {"2022-05-07 10:00:02": 30, "2022-05-08 10:00:00": 3}),
    (UNDER_ONE_KEY, 3, -1, {"2022-05-07 10:00:01": 20, "2022-05-07 10:00:02": 30, "2022-05-08 10:00:00": 3}),
    # read from the end, the section of day 8 shows a key that is not its own: all are read
    (HOLDS_DAY_BEFORE, 1, -1, {"2022-05-08 10:00:00": 2}),
    (HOLDS_DAY_BEFORE, 2, -1, {"2022-05-07 12:00:00": 7, "2022-05-08 10:00:00": 2}),
    (HOLDS_DAY_BEFORE, 3, -1, {"2022-05-07 10:00:00": 5, "2022-05-07 12:00:00": 7, "2022-05-08 10:00:00": 2}),
    (HOLDS_DAY_BEFORE, None, 1, {"2022-05-07 10:00:00": 5, "2022-05-07 12:00:00": 7,
                                 "2022-05-08 10:00:00": 2}),
], ids=["one-key-all", "one-key-first", "one-key-last", "one-key-border", "day-before-1", "day-before-2",
        "day-before-3", "day-before-all"])
def test_equal_keys_at_section_borders(client, centre, lists_, count, direction, result):
    meta, sections = lists_
    plant(centre, meta, [json.dumps(s) for s in sections])
    assert list(query(client, count=count, direction=direction)["B"]["result"].items()) == list(result.items())


# ---------------------------------------------------------------------------------------------
# Rows that convert to one key

# tenths of two seconds of a "high" node, over a day's end: one section per day
SECONDS = ["2022-05-07 23:59:58.%d" % i for i in (1, 5, 9)] + ["2022-05-07 23:59:59.%d" % i for i in (0, 4, 8)] + \
          ["2022-05-08 00:00:00.%d" % i for i in (0, 3)]


@pytest.mark.parametrize("count, direction", [(None, 1), (1, -1), (2, -1), (3, -1), (4, -1), (7, -1),
                                              (1, 1), (3, 1), (4, 1), (7, 1)])
def test_runs_of_one_timestamp(client, count, direction):
    data = {t: i for i, t in enumerate(SECONDS)}
    write(client, data, "high")
    stored = sorted((k, v) for section in batch(data, "high").values() for k, v in section.items())
    if count:
        stored = stored[-count:] if direction == -1 else stored[:count]
    record = query(client, count=count, direction=direction, data_type=0)
    assert list(record["B"]["result"].items()) == list(convert_data_to_timestamp(dict(stored)).items())
    assert record["B"]["count"] == len(record["B"]["result"])


@pytest.mark.parametrize("first", ["1" + "0" * 5000, "[" + "1" * 5000 + "]"], ids=["int", "list"])
@pytest.mark.parametrize("data_type", [0, 1])
def test_value_of_a_row_left_out_still_reads_as_json_reads_it(client, centre, first, data_type):
    # the first of a second's rows is left out of a timestamp result, yet its value is read
    text = '{"20220507102030.1": %s, "20220507102030.2": 2}' % first
    plant(centre, ["high", "20220507"], [text])
    try:
        json.loads(text)
    except ValueError as exc:
        with pytest.raises(type(exc)) as raised:
            query(client, data_type=data_type)
        assert str(raised.value) == str(exc)
    else:
        assert list(query(client, data_type=data_type)["B"]["result"].values())[-1] == 2


# ---------------------------------------------------------------------------------------------
# Merges by the order of a section's keys

STORED = {"2022010%d" % d: d for d in range(1, 8)}


@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled"])
@pytest.mark.parametrize("batch_", [
    {"20220101": 10},                                          # first key
    {"20220104": 40},                                          # middle key
    {"20220107": 70},                                          # last key
    {"20220101": 10, "20220107": 70},
    {"20220100": 0},                                           # new, before every stored key
    {"20220109": 90, "20220104": 40},                          # new and stored
    {"20220103": 30, "20220101": 10, "20220107": 70, "20220105": 50, "20220108": 80, "20220102": 20},
    {"20220104": 4},                                           # one value as it is stored
    dict(STORED),                                              # the whole section as stored
], ids=["first", "middle", "last", "both-ends", "new-first", "new-and-middle", "many", "one-same", "same"])
def test_merge_at_places_of_a_section(client, centre, faults, order, batch_):
    keys = sorted(STORED)
    if order == "descending":
        keys.reverse()
    elif order == "shuffled":
        keys = [keys[i] for i in (3, 0, 6, 2, 5, 1, 4)]
    stored = {k: STORED[k] for k in keys}
    plant(centre, ["day", "2022"], [json.dumps(stored)])
    faults.record()
    rid = client.random_string_generator(16)
    client.update_toZTC({"2022": dict(batch_)}, rid, TREE, "day")
    rewrites = [c for c in faults.calls if c.op == "change_log_data"]
    faults.record(False)
    assert client.response.pop(rid)["B"]["code"] == 1
    merged = {**stored, **batch_}
    assert lists(centre)[1] == [json.dumps(merged)]
    assert len(rewrites) == (0 if batch_ == stored else 1)


@pytest.mark.parametrize("stored", ["{}", json.dumps({"20220102": [1, {"a": "b"}]})], ids=["empty", "one"])
def test_merge_into_small_sections(client, centre, stored):
    plant(centre, ["day", "2022"], [stored])
    rid = client.random_string_generator(16)
    client.update_toZTC({"2022": {"20220103": "c", "20220101": None}}, rid, TREE, "day")
    assert client.response.pop(rid)["B"]["code"] == 1
    assert lists(centre)[1] == [json.dumps({**json.loads(stored), "20220103": "c", "20220101": None})]
