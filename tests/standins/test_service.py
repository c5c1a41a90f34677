"""The service stand-in: the answers and the misbehaviour that client tests rely on."""

import json
import time
import uuid

import pytest

from vun import tx

from service.results import BAD_REQUEST, NAME_TAKEN, NO_NODE, NOT_ALLOWED, OK, PART_MISSING
from service.tree import wide_tree

CHANNEL = "system_management"
TAG = "res_check_connected"

# operation -> reply tag, as the clients expect them
REPLY_TAGS = {
    "check_connected": "res_check_connected",
    "qry_tree_id": "res_qry_tree_id",
    "tree_id_update": "res_tree_id_update",
    "qry_dimension_available_data_tree_id": "res_qry_dimension_available_data_tree_id",
    "tag_create": "res_tag_create",
    "tag_delete_all": "res_tag_delete_all",
    "delete_tree_id_list": "res_delete_tree_id_list",
    "recovery_timePoint": "res_recovery_timePoint",
    "qry_tree_num": "res_tree_num",
    "qry_tree_max": "res_tree_max",
    "qry_father_route": "res_father_route",
    "qry_tree_id_list": "res_qry_tree_id_list",
    "qry_tree_data_tag": "res_qry_tree_data_tag",
    "qry_dimension_available": "res_qry_dimension_available",
    "qry_dimension_available_data_tree_id_info": "res_qry_dimension_available_data_tree_id_info",
    "change_tag_name": "res_change_tag_name",
    "change_tree_structure": "res_change_tree_structure",
}


class Asker:
    """Sends requests the way the clients do and reads what comes back."""

    def __init__(self, ztc, channel=CHANNEL):
        self.reply = "reply-" + uuid.uuid4().hex[:16]
        self.channel = channel
        self.link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
        assert self.link.start_tx() == 0
        assert self.link.start_txg(self.reply) == 0

    def send(self, operate="check_connected", request_id=None, header=None, **members):
        request_id = request_id or uuid.uuid4().hex[:16]
        body = {"operate": operate, "request_id": request_id}
        body.update(members)
        if header is None:
            header = {"SystemID": "SystemID01", "UserID": "UserID01",
                      "OrderRef": "OrderRef01", "ZtUser": self.reply}
        message = {"A": header, "B": body}
        text = json.dumps(message)
        assert self.link.push(operate, text, self.channel) == 0
        return message, text

    def receive(self):
        return self.link.Q.get(timeout=10)

    def ask(self, operate, **members):
        """One request; returns the B of its answer, having checked the answer's tag, header,
        request id and operate. The progress texts that came first are left in .progress."""
        message, _ = self.send(operate, **members)
        self.progress = []
        tag, _, payload = self.receive().partition("|")
        while tag == "schedule":
            self.progress.append(payload)
            tag, _, payload = self.receive().partition("|")
        answer = json.loads(payload)
        assert tag == REPLY_TAGS[operate]
        assert answer["A"] == message["A"] and list(answer["A"]) == list(message["A"])
        assert answer["B"]["request_id"] == message["B"]["request_id"]
        assert answer["B"]["operate"] == operate
        return answer["B"]

    def value(self, operate, **members):
        """The value of a successful answer."""
        body = self.ask(operate, **members)
        assert body["code"] == OK, body
        return body["value"]

    def close(self):
        self.link.tx_close()


@pytest.fixture
def asker(ztc):
    a = Asker(ztc)
    yield a
    a.close()


def test_check_connected_echoes_header_request_id_and_tree_id(service, asker):
    message, text = asker.send(request_id="RID", tree_id="tree_id_7")
    tag, payload = asker.receive().split("|", 1)
    assert tag == TAG
    answer = json.loads(payload)
    assert list(answer) == ["A", "B"]
    assert answer["A"] == message["A"]
    assert list(answer["A"]) == list(message["A"])
    assert answer["B"]["code"] == 0
    assert answer["B"]["request_id"] == "RID"
    assert answer["B"]["tree_id"] == "tree_id_7"
    assert service.requests() == ["check_connected|" + text]


def _tree_id(payload):
    return json.loads(payload)["B"]["tree_id"]


# what the answer to a faulted request (request_id "RID", tree_id "t1") looks like
FAULTS = [
    ("wrong_tree_id", {}, lambda tag, p: tag == TAG and _tree_id(p) not in ("t1", None)),
    ("code", {"code": 7}, lambda tag, p: json.loads(p)["B"]["code"] == 7),
    ("code", {}, lambda tag, p: json.loads(p)["B"]["code"] == 3),
    ("wrong_request_id", {}, lambda tag, p: json.loads(p)["B"]["request_id"] != "RID"),
    ("no_request_id", {}, lambda tag, p: "request_id" not in json.loads(p)["B"]),
    ("no_b", {}, lambda tag, p: tag == TAG and "B" not in json.loads(p)),
    ("no_payload", {}, lambda tag, p: tag == TAG and p == ""),
    ("wrong_tag", {}, lambda tag, p: tag != TAG and json.loads(p)["B"]["request_id"] == "RID"),
]


@pytest.mark.parametrize("mode, options, check", FAULTS,
                         ids=[f[0] + "-" + ",".join(f[1]) for f in FAULTS])
def test_fault_shapes_the_next_answer_only(service, asker, mode, options, check):
    service.set_fault(mode, times=1, **options)
    asker.send(request_id="RID", tree_id="t1")
    tag, _, payload = asker.receive().partition("|")
    assert check(tag, payload)
    asker.send(request_id="NEXT", tree_id="t2")
    tag, _, payload = asker.receive().partition("|")
    assert tag == TAG and json.loads(payload)["B"]["code"] == 0


def test_bad_json_is_cut_json(service, asker):
    service.set_fault("bad_json", times=1)
    asker.send()
    tag, _, payload = asker.receive().partition("|")
    assert tag == TAG and payload.startswith("{")
    with pytest.raises(ValueError):
        json.loads(payload)


def test_pipe_in_payload_breaks_a_split_at_every_bar(service, asker):
    service.set_fault("pipe_in_payload", times=1)
    asker.send(request_id="RID")
    text = asker.receive()
    whole = json.loads(text.partition("|")[2])
    assert whole["B"]["request_id"] == "RID"
    with pytest.raises(ValueError):
        json.loads(text.split("|")[1])


def test_no_answer_and_late_answer_are_overtaken(service, asker):
    service.set_fault("no_answer", times=1)
    asker.send(request_id="DROPPED")
    service.set_fault("late", delay=0.3, times=1)
    asker.send(request_id="LATE")
    asker.send(request_id="PROMPT")
    ids = [json.loads(asker.receive().partition("|")[2])["B"]["request_id"] for _ in range(2)]
    assert ids == ["PROMPT", "LATE"]
    assert asker.link.Q.empty()


def test_twice_sends_the_same_answer_twice(service, asker):
    service.set_fault("twice", times=1)
    asker.send(request_id="RID")
    first, second = asker.receive(), asker.receive()
    assert first == second and first.startswith(TAG + "|")


def test_fault_limited_to_another_operation_leaves_this_one(service, asker):
    service.set_fault("no_answer", operate="tag_query")
    asker.send(request_id="RID")
    assert json.loads(asker.receive().partition("|")[2])["B"]["request_id"] == "RID"


def test_reset_drops_pending_late_answers(service, asker):
    service.set_fault("late", delay=60)
    asker.send(request_id="LATE")
    service.wait_for_requests(1)
    assert service.ping()["pending_answers"] == 1
    service.reset()
    assert service.ping()["pending_answers"] == 0
    assert service.requests() == []
    asker.send(request_id="AFTER")
    assert json.loads(asker.receive().partition("|")[2])["B"]["request_id"] == "AFTER"


@pytest.mark.parametrize("text", [
    "check_connected|not json",
    "check_connected|[]",
    "check_connected|{}",
    'check_connected|{"A": {"ZtUser": 5}, "B": {}}',
    'check_connected|{"A": {"ZtUser": "x"}, "B": []}',
    "no_bar_at_all",
    'unknown_op|{"A": {"ZtUser": "x"}, "B": {"request_id": "r"}}',
])
def test_malformed_requests_are_dropped_and_serving_goes_on(centre, service, asker, text):
    centre.admin().publish(tx.CHANNEL_PREFIX + CHANNEL, text)
    asker.send(request_id="AFTER")
    assert json.loads(asker.receive().partition("|")[2])["B"]["request_id"] == "AFTER"
    assert service.requests()[0] == text


def test_unknown_fault_mode_is_refused(service):
    from service.process import ServiceError
    with pytest.raises(ServiceError):
        service.set_fault("no_such_mode")


def test_fault_given_at_start_on_own_channel(ztc, start_service):
    start_service(ztc, channel="svc-own", fault='{"mode": "code", "code": 9}')
    asker = Asker(ztc, channel="svc-own")
    try:
        asker.send()
        assert json.loads(asker.receive().partition("|")[2])["B"]["code"] == 9
    finally:
        asker.close()


# -- the tag tree ---------------------------------------------------------------------------------

def tid(number):
    return "tree_id_%d" % number


def rec(number, name, father, children=(), ifdata=False, ifdelete=False, frequency="",
        extend=None):
    """A node record; ``father`` and each child are (name, number)."""
    return {"name": name, "id": tid(number),
            "father": {"name": father[0], "id": tid(father[1])} if father
            else {"name": "", "id": ""},
            "children": {child: tid(n) for child, n in children},
            "children_id_list": [tid(n) for _, n in children],
            "ifdata": ifdata, "ifdelete": ifdelete, "frequency": frequency,
            "extend": {} if extend is None else extend}


# records of the seed tree's nodes that the cases below read
SEED = {
    3: rec(3, "temperature", ("line_1", 2), ifdata=True, frequency="high"),
    4: rec(4, "pressure", ("line_1", 2), ifdata=True, frequency="low"),
    6: rec(6, "temperature", ("line_2", 5), ifdata=True, frequency="day"),
    7: rec(7, "plant_b", ("root", 0), [("line_1", 8), ("能耗", 10)], extend={"site": "north"}),
    9: rec(9, "temperature", ("line_1", 8)),
    10: rec(10, "能耗", ("plant_b", 7), ifdata=True, frequency="month"),
    11: rec(11, "retired", ("plant_b", 7), ifdata=True, ifdelete=True, frequency="year"),
}
DATA = {tid(n): SEED[n] for n in (3, 4, 6, 10)}
UPDATE_9 = {"id": "tree_id_9", "frequency": "month", "ifdata": True, "type": "float", "unit": "C"}
ROUTE_4 = [{"name": "root", "id": "tree_id_0"}, {"name": "plant_a", "id": "tree_id_1"},
           {"name": "line_1", "id": "tree_id_2"}, {"name": "pressure", "id": "tree_id_4"}]
DELETED_4 = dict(SEED[4], ifdelete=True)
LINE_3 = rec(12, "line_3", ("plant_a", 1), extend={"k": [1]})

# operate, request members, code, "value", further members of the answer (on the seed tree)
SHAPES = [
    ("qry_tree_id", {"value": "tree_id_3"}, OK, SEED[3], {}),
    ("qry_tree_id", {"value": "tree_id_7"}, OK, SEED[7], {}),
    ("qry_tree_id", {"value": "tree_id_11"}, OK, SEED[11], {}),
    ("qry_tree_id", {"value": "tree_id_99"}, NO_NODE, {}, {}),
    ("qry_tree_id", {"value": "tree_id_03"}, NO_NODE, {}, {}),
    ("qry_tree_id", {"value": 3}, BAD_REQUEST, {}, {}),
    ("tree_id_update", {"value": UPDATE_9}, OK,
     dict(SEED[9], ifdata=True, frequency="month"), {}),
    ("tree_id_update", {"value": dict(UPDATE_9, id="tree_id_11")}, NO_NODE, {}, {}),
    ("tree_id_update", {"value": dict(UPDATE_9, id="tree_id_99")}, NO_NODE, {}, {}),
    ("tree_id_update", {"value": dict(UPDATE_9, frequency="week")}, BAD_REQUEST, {}, {}),
    ("qry_dimension_available_data_tree_id", {"value": ["temperature"]}, OK,
     ["tree_id_3", "tree_id_6"], {}),
    ("qry_dimension_available_data_tree_id", {"value": ["line_1", "temperature"]}, OK,
     ["tree_id_3"], {}),
    ("qry_dimension_available_data_tree_id", {"value": ["plant_b"]}, OK, ["tree_id_10"], {}),
    ("qry_dimension_available_data_tree_id", {"value": ["plant_a", "plant_b"]}, OK, [], {}),
    ("qry_dimension_available_data_tree_id", {"value": []}, OK, [], {}),
    ("qry_dimension_available_data_tree_id", {"value": "temperature"}, BAD_REQUEST, [], {}),
    ("qry_dimension_available_data_tree_id_info", {"value": ["line_1", "temperature"]}, OK,
     {"tree_id_3": SEED[3]}, {}),
    ("qry_dimension_available", {"value": ["line_1", "temperature"], "type": 0, "limit": 10},
     OK, ["root", "plant_a", "line_1", "temperature", "plant_b"], {}),
    ("qry_dimension_available", {"value": ["line_1", "temperature"], "type": 1, "limit": 3},
     OK, ["tree_id_0", "tree_id_1", "tree_id_2"], {}),
    ("qry_dimension_available", {"value": ["temperature"], "type": "0", "limit": -1},
     BAD_REQUEST, [], {}),
    ("qry_tree_num", {}, OK, {}, {"count": 11}),
    ("qry_tree_max", {}, OK, {}, {"tree_id": "tree_id_11"}),
    ("qry_father_route", {"value": "tree_id_4"}, OK, ROUTE_4, {}),
    ("qry_father_route", {"value": "tree_id_99"}, NO_NODE, [], {}),
    ("qry_tree_id_list", {"value": ["tree_id_3", "tree_id_11"]}, OK,
     {"tree_id_3": SEED[3], "tree_id_11": SEED[11]}, {}),
    ("qry_tree_id_list", {"value": ["tree_id_3", "tree_id_99", 5]}, PART_MISSING,
     {"tree_id_3": SEED[3]}, {}),
    ("qry_tree_id_list", {"value": []}, OK, {}, {}),
    ("qry_tree_data_tag", {}, OK,
     {"tree_id_3": "temperature", "tree_id_4": "pressure", "tree_id_6": "temperature",
      "tree_id_10": "能耗"}, {}),
    ("recovery_timePoint", {"value": 1668151373}, OK, DATA, {}),
    ("recovery_timePoint", {"value": "1668151373"}, BAD_REQUEST, {}, {}),
    ("tag_create", {"name": "line_3", "tree_father_id": "tree_id_1", "extend": {"k": [1]}},
     OK, LINE_3, {}),
    ("tag_create", {"name": "line_1", "tree_father_id": "tree_id_1", "extend": {}},
     NAME_TAKEN, {}, {}),
    ("tag_create", {"name": "x", "tree_father_id": "tree_id_11", "extend": {}}, NO_NODE, {}, {}),
    ("tag_create", {"name": "", "tree_father_id": "tree_id_1", "extend": {}},
     BAD_REQUEST, {}, {}),
    ("delete_tree_id_list", {"value": ["tree_id_4"]}, OK, {"tree_id_4": DELETED_4}, {}),
    ("delete_tree_id_list", {"value": ["tree_id_4", "tree_id_99"]}, PART_MISSING,
     {"tree_id_4": DELETED_4}, {}),
    ("delete_tree_id_list", {"value": ["tree_id_4", "tree_id_0"]}, NOT_ALLOWED, {}, {}),
    ("tag_delete_all", {}, OK, {}, {}),
    ("change_tag_name", {"value": {"old_name": "pressure", "new_name": "flow"}}, OK, [], {}),
    ("change_tag_name", {"value": {"old_name": "nothing", "new_name": "x"}}, NO_NODE, [], {}),
    ("change_tag_name", {"value": {"old_name": "line_1", "new_name": "line_2"}},
     NAME_TAKEN, [], {}),
    ("change_tree_structure", {"value": {"tree_id": "tree_id_5", "new_father_tree_id":
                                         "tree_id_7"}}, OK, [], {}),
    ("change_tree_structure", {"value": {"tree_id": "tree_id_2", "new_father_tree_id":
                                         "tree_id_7"}}, NAME_TAKEN, [], {}),
    ("change_tree_structure", {"value": {"tree_id": "tree_id_1", "new_father_tree_id":
                                         "tree_id_3"}}, NOT_ALLOWED, [], {}),
    ("change_tree_structure", {"value": {"tree_id": "tree_id_0", "new_father_tree_id":
                                         "tree_id_1"}}, NOT_ALLOWED, [], {}),
    ("change_tree_structure", {"value": {"tree_id": "tree_id_3"}}, BAD_REQUEST, [], {}),
]


@pytest.mark.parametrize("operate, members, code, value, extra", SHAPES,
                         ids=["%s-%d" % (case[0], i) for i, case in enumerate(SHAPES)])
def test_answer_shape(service, asker, operate, members, code, value, extra):
    body = asker.ask(operate, **members)
    assert isinstance(body.pop("msg"), str)
    expected = dict(code=code, request_id=body["request_id"], value=value, operate=operate,
                    **extra)
    assert body == expected and list(body) == list(expected)


def test_answer_keeps_the_header_it_was_sent(service, asker):
    header = {"SystemID": "S9", "ZtUser": asker.reply}
    message, _ = asker.send("qry_tree_num", header=header)
    assert json.loads(asker.receive().partition("|")[2])["A"] == header


def test_node_made_by_the_system_side_is_written_and_found_by_the_user_side(service, asker):
    made = asker.value("tag_create", name="humidity", tree_father_id="tree_id_8", extend={})
    assert made["id"] == "tree_id_12" and made["ifdata"] is False
    update = {"id": "tree_id_12", "frequency": "low", "ifdata": True, "type": "", "unit": "%"}
    asker.value("tree_id_update", value=update)
    assert service.bodies("tree_id_update")[0]["value"] == update
    node = asker.value("qry_tree_id", value="tree_id_12")
    assert (node["ifdata"], node["frequency"], node["father"]) == (
        True, "low", {"name": "line_1", "id": "tree_id_8"})
    assert asker.value("qry_tree_id", value="tree_id_8")["children"] == {
        "temperature": "tree_id_9", "humidity": "tree_id_12"}
    assert asker.value("qry_dimension_available_data_tree_id",
                       value=["plant_b", "humidity"]) == ["tree_id_12"]
    assert asker.ask("qry_tree_num")["count"] == 12
    assert asker.ask("qry_tree_max")["tree_id"] == "tree_id_12"


def test_rename_renames_every_live_node_in_place(service, asker):
    asker.value("change_tag_name", value={"old_name": "temperature", "new_name": "temp"})
    assert asker.progress == ["0.3333", "0.6667", "1.0"]
    assert list(service.node("tree_id_2")["children"]) == ["temp", "pressure"]
    assert asker.value("qry_dimension_available_data_tree_id", value=["temp"]) == [
        "tree_id_3", "tree_id_6"]
    assert asker.value("qry_dimension_available_data_tree_id", value=["temperature"]) == []


def test_refused_rename_and_move_change_nothing(service, asker):
    before = [service.node(tid(n)) for n in range(12)]
    assert asker.ask("change_tag_name", value={"old_name": "line_1",
                                               "new_name": "line_2"})["code"] == NAME_TAKEN
    assert asker.ask("change_tree_structure", value={
        "tree_id": "tree_id_2", "new_father_tree_id": "tree_id_7"})["code"] == NAME_TAKEN
    assert asker.ask("delete_tree_id_list",
                     value=["tree_id_4", "tree_id_0"])["code"] == NOT_ALLOWED
    assert [service.node(tid(n)) for n in range(12)] == before


def test_move_takes_the_subtree_along(service, asker):
    asker.value("change_tree_structure",
                value={"tree_id": "tree_id_5", "new_father_tree_id": "tree_id_7"})
    assert list(service.node("tree_id_1")["children"]) == ["line_1"]
    assert list(service.node("tree_id_7")["children"]) == ["line_1", "能耗", "line_2"]
    assert [step["id"] for step in asker.value("qry_father_route", value="tree_id_6")] == [
        "tree_id_0", "tree_id_7", "tree_id_5", "tree_id_6"]
    assert asker.value("qry_dimension_available_data_tree_id",
                       value=["plant_b", "temperature"]) == ["tree_id_6"]


def test_delete_marks_the_subtree_and_frees_the_name(service, asker):
    asker.value("delete_tree_id_list", value=["tree_id_2"])
    assert [service.node(tid(n))["ifdelete"] for n in (2, 3, 4, 5)] == [True, True, True, False]
    assert list(service.node("tree_id_1")["children"]) == ["line_2"]
    assert asker.value("qry_dimension_available_data_tree_id", value=["temperature"]) == [
        "tree_id_6"]
    assert asker.ask("qry_tree_num")["count"] == 8
    assert asker.ask("tree_id_update", value=dict(UPDATE_9, id="tree_id_3"))["code"] == NO_NODE
    assert asker.value("tag_create", name="line_1", tree_father_id="tree_id_1",
                       extend={})["id"] == "tree_id_12"


def test_delete_all_leaves_the_root(service, asker):
    asker.value("tag_delete_all")
    assert asker.progress == [json.dumps(n / 10) for n in range(1, 11)]
    assert asker.ask("qry_tree_num")["count"] == 1
    assert asker.value("qry_tree_data_tag") == {}
    assert service.node("tree_id_0")["children"] == {}
    assert asker.value("tag_create", name="plant_a", tree_father_id="tree_id_0",
                       extend={})["id"] == "tree_id_12"


def test_roll_backs_are_recorded(service, asker):
    for seconds in (1668151373, 1654012800):
        asker.value("recovery_timePoint", value=seconds)
    assert [b["value"] for b in service.bodies("recovery_timePoint")] == [1668151373, 1654012800]


def test_reset_brings_the_seed_tree_back(service, asker):
    asker.value("tag_create", name="x", tree_father_id="tree_id_0", extend={})
    asker.value("change_tag_name", value={"old_name": "temperature", "new_name": "temp"})
    service.reset()
    assert service.node("tree_id_12") is None
    assert service.node("tree_id_3") == SEED[3]
    assert service.bodies("tag_create") == []


# plan, operate, members, progress texts expected before the answer
RENAME = {"value": {"old_name": "pressure", "new_name": "flow"}}
PROGRESS = [
    (None, "change_tag_name", RENAME, ["1.0"]),
    ({"progress": [0.1, 0.5, 0.3, 1.5, "0.9|x"], "pace": 0.05}, "change_tag_name", RENAME,
     ["0.1", "0.5", "0.3", "1.5", "0.9|x"]),
    ({"pace": 0.1}, "change_tag_name",
     {"value": {"old_name": "temperature", "new_name": "t"}}, ["0.3333", "0.6667", "1.0"]),
    ({"progress": []}, "tag_delete_all", {}, []),
    ({"progress": [0.5]}, "qry_tree_num", {}, ["0.5"]),
]


@pytest.mark.parametrize("plan, operate, members, texts", PROGRESS)
def test_progress_texts_come_before_the_answer_at_the_pace_asked(service, asker, plan, operate,
                                                                  members, texts):
    if plan is not None:
        service.set_fault(operate=operate, times=1, **plan)
    start = time.monotonic()
    assert asker.ask(operate, **members)["code"] == OK
    assert asker.progress == texts
    assert time.monotonic() - start >= len(texts) * (plan or {}).get("pace", 0)


def test_progress_is_sent_when_the_answer_is_not(service, asker):
    service.set_fault("no_answer", progress=[0.5, 1], operate="tag_delete_all", times=1)
    asker.send("tag_delete_all")
    asker.send(request_id="NEXT")
    texts = [asker.receive() for _ in range(3)]
    assert texts[:2] == ["schedule|0.5", "schedule|1"]
    assert json.loads(texts[2].partition("|")[2])["B"]["request_id"] == "NEXT"


def test_rename_of_ten_thousand_nodes(service, asker):
    service.load_tree(wide_tree("temperature", 10000))
    assert asker.ask("qry_tree_num")["count"] == 20001
    asker.value("change_tag_name", value={"old_name": "temperature", "new_name": "t"})
    assert asker.progress == [json.dumps(n / 10) for n in range(1, 11)]
    assert service.node("tree_id_20000")["name"] == "t"


# one set of good members per operation, for the faults every operation must obey
GOOD = {operate: members for operate, members, code, _, _ in reversed(SHAPES) if code == OK}
GOOD["check_connected"] = {"tree_id": "tree_id_1"}


@pytest.mark.parametrize("operate", sorted(REPLY_TAGS))
def test_every_operation_obeys_a_fault_plan(service, asker, operate):
    service.set_fault("code", code=7, times=1, operate=operate)
    other = "qry_tree_max" if operate == "qry_tree_num" else "qry_tree_num"
    assert asker.ask(other)["code"] == OK
    assert asker.ask(operate, **GOOD[operate])["code"] == 7


@pytest.mark.parametrize("operate, members, wrong", [
    ("qry_tree_id", {"value": "tree_id_3"}, "tree_id_3_wrong"),
    ("tree_id_update", {"value": UPDATE_9}, "tree_id_9_wrong"),
    ("tag_create", {"name": "line_3", "tree_father_id": "tree_id_1", "extend": {}},
     "tree_id_12_wrong"),
])
def test_wrong_tree_id_changes_the_record_id(service, asker, operate, members, wrong):
    service.set_fault("wrong_tree_id", times=1)
    assert asker.ask(operate, **members)["value"]["id"] == wrong
