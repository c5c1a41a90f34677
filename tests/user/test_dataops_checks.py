"""The data operations' argument checks, their records on both paths, and what they answer at
once without reaching the store or the service."""
import copy

import pytest

import qor_user_client

from conftest import DictChild, IntChild, StrChild, type_error

from .conftest import body, without_store

NODE = "tree_id_3"

DAY = {"2022-01-01": 1}


@pytest.mark.parametrize("method, args, param, expected", [
    ("update_data", {"tree_id": StrChild(NODE), "data": DAY}, "tree_id", "str"),
    ("update_data", {"tree_id": None, "data": DAY}, "tree_id", "str"),
    ("update_data", {"tree_id": NODE, "data": DictChild(DAY)}, "data", "dict"),
    ("update_data", {"tree_id": NODE, "data": None}, "data", "dict"),
    ("query_by_ts", {"tree_id": 1}, "tree_id", "str"),
    ("query_by_ts", {"tree_id": NODE, "startTs": 1}, "startTs", "str"),
    ("query_by_ts", {"tree_id": NODE, "endTs": StrChild("x")}, "endTs", "str"),
    ("query_by_ts", {"tree_id": NODE, "count": "3"}, "count", "int"),
    ("query_by_ts", {"tree_id": NODE, "count": True}, "count", "int"),
    ("query_by_ts", {"tree_id": NODE, "direction": True}, "direction", "int"),
    ("query_by_ts", {"tree_id": NODE, "direction": None}, "direction", "int"),
    ("query_by_ts", {"tree_id": NODE, "data_type": IntChild(1)}, "data_type", "int"),
    ("delete_data", {"tree_id": b"x"}, "tree_id", "str"),
    ("delete_data", {"tree_id": NODE, "endTs": 5}, "endTs", "str"),
    ("query_dimension_data", {"tag_list": ("a",)}, "tag_list", "list"),
    ("query_dimension_data", {"tag_list": None}, "tag_list", "list"),
    ("query_dimension_data", {"tag_list": ["a"], "startTs": 1}, "startTs", "str"),
])
def test_type_errors(client, fake_centre, method, args, param, expected):
    with pytest.raises(TypeError) as e:
        getattr(client, method)(**args)
    assert str(e.value) == type_error(param, expected, type(args[param]).__name__)
    assert fake_centre.PUSHES == [] and client.timeout == {} and client.response == {}


def test_query_by_ts_declares_a_dict_result(client):
    client._query_data = lambda *args: [1]
    with pytest.raises(TypeError) as e:
        client.query_by_ts(NODE)
    assert str(e.value) == "Expected dict, got list"


def check_record(rid, code, **members):
    return {"code": code, "msg": qor_user_client.g_result_msg[code], "request_id": rid, **members}


UPDATE = {"tree_id": NODE, "operate": "update_data"}
QUERY = {"operate": "query_by_ts"}

CHECKS = [
    # update_data
    ("update_data", ("Tree_id_3", DAY), -98, {**UPDATE, "tree_id": "Tree_id_3"}),
    ("update_data", ("tree_id_", DAY), -98, {**UPDATE, "tree_id": "tree_id_"}),
    ("update_data", (NODE, DAY, "Day"), -98, UPDATE),
    ("update_data", (NODE, DAY, "week"), -98, UPDATE),
    ("update_data", (NODE, {}), -98, UPDATE),
    ("update_data", (NODE, {"not a time": 1}), -90, UPDATE),
    ("update_data", (NODE, {"2022-01-01": 1, "convert": True}), -90, UPDATE),
    ("update_data", (NODE, {"2022-01-01": 1, "convert": "true"}), -90, UPDATE),
    ("update_data", (NODE, {"convert": "True"}), -90, UPDATE),
    ("update_data", (NODE, {"2022-01-01": 1, "2022-12": 2}), -90, UPDATE),
    ("update_data", (NODE, {"2022": {"20220101": 1, "20220230": 2}, "convert": "True"}), -90, UPDATE),
    # query_by_ts
    ("query_by_ts", (NODE, None, "0"), -98, QUERY),
    ("query_by_ts", (NODE, None, "0000000000"), -98, QUERY),
    ("query_by_ts", (NODE, "1969-12-31 00:00:00"), -98, QUERY),
    ("query_by_ts", (NODE, "2000", "1000"), -97, QUERY),
    ("query_by_ts", (NODE, "2022-02-02", "2022-02-01"), -97, QUERY),
    ("query_by_ts", (NODE, None, None, 0), -96, QUERY),
    ("query_by_ts", (NODE, None, None, -3), -96, QUERY),
    ("query_by_ts", (NODE, None, None, 3, 2), -96, QUERY),
    ("query_by_ts", (NODE, None, None, 3, 0), -96, QUERY),
    # query_dimension_data
    ("query_dimension_data", ([],), -95, {"operate": "query_dimension_data"}),
]


@pytest.mark.parametrize("method, args, code, members", CHECKS)
@pytest.mark.parametrize("is_sync", [True, False])
def test_check_records(client, fake_centre, collector, method, args, code, members, is_sync):
    args = copy.deepcopy(args)  # a marked batch loses its marker
    if method == "update_data" and len(args) == 3:
        args, kwargs = args[:2], {"frequency": args[2]}
    else:
        kwargs = {}
    got = body(getattr(client, method)(*args, is_sync=is_sync, callback=collector, **kwargs))
    assert got == check_record(got["request_id"], code, **members)
    assert list(got) == list(check_record(got["request_id"], code, **members))
    # nothing registered: the callback can never be called
    assert client.callback == {} and client.timeout == {} and client.response == {}
    assert client.res_queue.empty() and fake_centre.PUSHES == []


@pytest.mark.parametrize("day, code", [("20220101", -93), ("20220230", -90)], ids=["passed", "refused"])
def test_marker_removed_from_callers_batch_once_it_passes(client, day, code):
    batch = {"2022": {day: 1}, "convert": "True"}
    without_store(client)
    got = body(client.update_data(NODE, batch))
    assert got == check_record(got["request_id"], code, **UPDATE)
    assert batch == ({"2022": {day: 1}} if code == -93 else {"2022": {day: 1}, "convert": "True"})


def test_a_converter_in_the_modules_place_makes_the_batch_and_the_batch_is_judged(client, fake_centre,
                                                                                  monkeypatch):
    calls = []

    def convert(data, frequency="day"):
        calls.append((data, frequency))
        return {"2022": {"20220230": 1}, "convert": "True"}

    monkeypatch.setattr(qor_user_client, "convert_update_data", convert)
    got = body(client.update_data(NODE, {"2022-02-28": 1}))
    assert got == check_record(got["request_id"], -90, **UPDATE)
    assert calls == [({"2022-02-28": 1}, "day")] and fake_centre.PUSHES == []


@pytest.mark.parametrize("is_sync", [True, False])
def test_update_without_store_answers_at_once(client, fake_centre, is_sync):
    without_store(client)
    got = body(client.update_data(NODE, {"2022-01-01": 1}, is_sync, timeout=600))
    assert got == check_record(got["request_id"], -93, **UPDATE)
    assert client.timeout == {} and fake_centre.PUSHES == []


def test_bounds_handed_to_the_store(client):
    seen = []
    client._query_data = lambda *args: seen.append(args) or {"B": {}}
    client.query_by_ts(NODE)
    client.query_by_ts(NODE, "", "9999999999", None, 2, 0, is_sync=1)
    client.query_by_ts(NODE, "0", "2022", 3, -1)
    client.query_by_ts(NODE, "12.5", "x", 3, 1)
    spans = [args[2] for args in seen]
    assert spans == [(0, 9999999999, None, 1), (0, 9999999999, None, 2), (0, 2022, 3, -1),
                     (0, 9999999999, 3, 1)]
    assert [args[3:] for args in seen] == [(1, True), (0, 1), (1, True), (1, True)]
    assert all(type(v) is int for v in spans[2][:2])


def test_invalid_calendar_date_raises(client):
    with pytest.raises(ValueError):
        client.query_by_ts(NODE, "2022-13-01")
