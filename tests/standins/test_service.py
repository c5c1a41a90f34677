"""The service stand-in: the answers and the misbehaviour that client tests rely on."""

import json
import uuid

import pytest

from vun import tx

CHANNEL = "system_management"
TAG = "res_check_connected"


class Asker:
    """Sends requests the way the clients do and reads what comes back."""

    def __init__(self, ztc, channel=CHANNEL):
        self.reply = "reply-" + uuid.uuid4().hex[:16]
        self.channel = channel
        self.link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
        assert self.link.start_tx() == 0
        assert self.link.start_txg(self.reply) == 0

    def send(self, operate="check_connected", request_id=None, **members):
        request_id = request_id or uuid.uuid4().hex[:16]
        body = {"operate": operate, "request_id": request_id}
        body.update(members)
        message = {"A": {"SystemID": "SystemID01", "UserID": "UserID01",
                         "OrderRef": "OrderRef01", "ZtUser": self.reply}, "B": body}
        text = json.dumps(message)
        assert self.link.push(operate, text, self.channel) == 0
        return message, text

    def receive(self):
        return self.link.Q.get(timeout=10)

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


def test_service_reconnects_after_centre_restart(restartable_centre, start_service):
    ztc = restartable_centre.ztc
    svc = start_service(ztc)
    restartable_centre.kill()
    restartable_centre.restart()
    asker = Asker(ztc)
    try:
        # the service notices the loss within about a second and subscribes again
        svc.control("ping", timeout=15)
        asker.send(request_id="RID")
        assert json.loads(asker.receive().partition("|")[2])["B"]["request_id"] == "RID"
    finally:
        asker.close()
