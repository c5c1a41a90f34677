"""Sections that another writer stored in its own JSON form: writes, deletions and queries read
them as the interpreter's JSON reader does, and what they rewrite is the JSON writer's own text.
Keys that are no number end a query or deletion with the number reader's own error; texts that
are no section, and a meta list that names no frequency, with an error naming the node."""
import json
import logging

import pytest

from .conftest import CUT, DELETE, TREE, WRITE, delete, expected, lists, plant, query, raises_as, write

FOREIGN = [
    '{"20220101":1,"20220102":"温度"}',
    '{ "20220101" : 1e2 , "20220102" : [1,2.50,{"a":null}] }',
    '{"20220101": 1, "20220102": 2, "20220101": 3}',
    '{"20220101": "\\u00e9\\ud83d\\ude00\\ud800", "20220102": -0}',
    '{"20220101": NaN, "20220102": -Infinity, "20220103": 1.0000000000000001}',
    '{"20220101": 12345678901234567890123, "20220102": 1.5E-7}',
    '{"2022\\u0030101": 1, "20220102": 2}',
    '{"20220101": 1e2, "20220102": 1E400}',
    '{"20220101": -0, "20220102": 1.50}',
    '{"20220101": "a\\/b", "20220102": "\\u0041"}',
]


@pytest.fixture(params=FOREIGN, ids=range(len(FOREIGN)))
def stored(request, centre):
    """The node's one section, as the other writer stored it, read by the JSON reader."""
    plant(centre, ["day", "2022"], [request.param])
    return json.loads(request.param)


def test_merge_rewrites_the_json_writers_text(client, centre, stored):
    record = write(client, {"2022-01-05": 5, "2022-01-01": 9})
    assert record["B"]["code"] == 1
    assert lists(centre)[1] == [json.dumps({**stored, "20220105": 5, "20220101": 9})]


def test_deletion_rewrites_the_json_writers_text(client, centre, stored):
    record = delete(client, "2022-01-01", "2022-01-01")
    assert record == expected(client, record, 1, count=1, operate=DELETE)
    assert lists(centre)[1] == [json.dumps({k: v for k, v in stored.items() if k != "20220101"})]


def test_query_reads_what_the_json_reader_reads(client, stored):
    record = query(client)
    assert record["B"]["count"] == len(stored) and record["B"]["tree_id"] == TREE
    want = {"%s-%s-%s" % (k[:4], k[4:6], k[6:]): v for k, v in stored.items()}
    assert json.dumps(record["B"]["result"]) == json.dumps(want)


TIME_KEY = (["day", "2021", "2022"], [{"20210101": 1}, {"20220101": 2, "2022abc": 3}], "2022abc")
SECTION_KEY = (["day", "2021", "20x2"], [{"20210101": 1}, {"20220101": 2}], "20x2")


# (a query leaves a stored time key that is no number out of its result: test_query.py)
@pytest.mark.parametrize("meta, data, bad, call", [(*TIME_KEY, delete), (*SECTION_KEY, query),
                                                   (*SECTION_KEY, delete)],
                         ids=["delete-time-key", "query-section-key", "delete-section-key"])
def test_key_that_is_no_number_raises_and_changes_nothing(client, centre, meta, data, bad, call):
    texts = [json.dumps(section) for section in data]
    plant(centre, meta, texts)
    with raises_as(float, bad):
        call(client)
    assert lists(centre) == (meta, texts)
    assert client.response == {}


# ---------------------------------------------------------------------------------------------
# Texts that are valid JSON but no section, and a meta list that names no frequency

NOT_SECTIONS = [("[1, 2]", "an array"), ('"20220101"', "a string"), ("null", "null"), ("7", "a number"),
                ("true", "a truth value")]


def no_section(kind):
    return "node %s: a stored section is %s, not a JSON object" % (TREE, kind)


@pytest.mark.parametrize("text, kind", NOT_SECTIONS, ids=[kind for _, kind in NOT_SECTIONS])
@pytest.mark.parametrize("call", [query, delete], ids=["query", "delete"])
def test_section_that_is_no_object_raises_naming_the_node(client, centre, text, kind, call):
    meta, texts = ["day", "2021", "2022"], [json.dumps({"20210101": 1}), text]
    plant(centre, meta, texts)
    with pytest.raises(ValueError) as raised:
        call(client)
    assert str(raised.value) == no_section(kind)
    assert lists(centre) == (meta, texts)
    assert client.response == {}


@pytest.mark.parametrize("text, kind", NOT_SECTIONS, ids=[kind for _, kind in NOT_SECTIONS])
def test_section_that_is_no_object_fails_the_write(client, centre, caplog, text, kind):
    meta = ["day", "2022"]
    plant(centre, meta, [text])
    with caplog.at_level(logging.CRITICAL):
        record = write(client, {"2022-01-03": 3})
    assert record == expected(client, record, -91, count=0, tree_id=TREE, operate=WRITE)
    assert lists(centre) == (meta, [text])
    assert no_section(kind) in caplog.text


@pytest.mark.parametrize("text, named", [("[1, 2]", no_section("an array")), ("null", no_section("null")),
                                         (CUT[0], None)], ids=["array", "null", "cut"])
@pytest.mark.parametrize("data", [
    {"2021-01-03": 3, "2022-01-03": 3},
    {"2023-01-01": 4, "2022-01-03": 3},
    {"2022-01-03": 3, "2021-01-03": 3, "2023-01-01": 4},
], ids=["merge-before", "new-section-before", "merge-and-new-after"])
def test_unreadable_section_fails_the_whole_write(client, centre, caplog, text, named, data):
    # every section the batch merges into is read and checked before anything is written
    meta, texts = ["day", "2021", "2022"], [json.dumps({"20210101": 1}), text]
    plant(centre, meta, texts)
    with caplog.at_level(logging.CRITICAL):
        record = write(client, data)
    assert record == expected(client, record, -91, count=0, tree_id=TREE, operate=WRITE)
    assert lists(centre) == (meta, texts)
    if named:
        assert named in caplog.text


@pytest.mark.parametrize("word", ["weekly", "High", ""])
@pytest.mark.parametrize("call", [query, delete], ids=["query", "delete"])
def test_meta_list_without_frequency_raises_naming_the_node(client, centre, word, call):
    # read with another section-key length, no section would be chosen: the node would look empty
    meta, texts = [word, "20220101"], [json.dumps({"20220101.000000": 1})]
    plant(centre, meta, texts)
    with pytest.raises(ValueError) as raised:
        call(client)
    assert str(raised.value) == "node %s: its meta list begins with %r, which is no frequency word" % (TREE, word)
    assert lists(centre) == (meta, texts)
    assert client.response == {}
