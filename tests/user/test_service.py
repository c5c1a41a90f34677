"""The user client against a real server centre and the stand-in service."""
import json
import logging
import threading

import pytest

from qor_user_client import QorOper, QorUserClient

from conftest import Collector, wait_until



def close(c):
    c.close()
    for con in c.file_put_con_list + c.file_get_con_list:
        con.heart_beat_exit = True  # close leaves the pair open; let its heartbeats end


@pytest.fixture
def live(ztc, service):
    """A client on the session centre, with the service answering."""
    c = QorUserClient(dict(ztc))
    yield c
    close(c)


def check_requests(service):
    return [t for t in service.requests() if t.startswith("check_connected|")]


def test_connection_check_and_exact_text(live, service):
    assert live.is_ztc_connected() is True
    (text,) = check_requests(service)
    method, packet = text.split("|", 1)
    message = json.loads(packet)
    rid, tree_id = message["B"]["request_id"], message["B"]["tree_id"]
    expected = {"A": {"SystemID": "SystemID01", "UserID": "UserID01", "OrderRef": "OrderRef01",
                      "ZtUser": live.private_channel},
                "B": {"operate": "check_connected", "request_id": rid, "tree_id": tree_id}}
    assert packet == json.dumps(expected)
    assert len(rid) == 16 and rid.isalpha()
    assert live.response == {} and live.timeout == {} and live.callback == {}


def test_checks_from_many_threads(live):
    results = []
    threads = [threading.Thread(target=lambda: results.append(live.is_ztc_connected())) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == [True] * 16


@pytest.mark.parametrize("mode", ["wrong_tree_id", "code"])
def test_connection_check_refuses_wrong_answers(live, service, mode):
    service.set_fault(mode, times=1)
    assert live.is_ztc_connected() is False
    assert live.is_ztc_connected() is True


def test_connection_check_times_out_and_drops_late_answer(live, service):
    service.set_fault("late", delay=5.5, times=1)
    assert live.is_ztc_connected() is False
    (rid,) = list(live.request_id_trash)
    assert live.timeout == {}
    # the late answer comes and is dropped: once the service has sent it, the answer to the next
    # check reaches the client after it
    assert wait_until(lambda: service.ping()["pending_answers"] == 0)
    assert live.is_ztc_connected() is True
    assert rid not in live.response


@pytest.mark.parametrize("mode", ["no_payload", "bad_json", "no_b", "no_request_id"])
def test_receiver_survives_bad_answers(live, service, caplog, mode):
    service.set_fault(mode, times=1)
    with caplog.at_level(logging.CRITICAL):
        live._send_request({"operate": "check_connected", "request_id": "x" * 16, "tree_id": "tree_id_1"})
        assert wait_until(lambda: any("回包" in r.getMessage() for r in caplog.records))
    assert live.async_thread.is_alive()
    assert live.is_ztc_connected() is True


@pytest.mark.parametrize("mode", ["wrong_tag", "wrong_request_id"])
def test_unmatched_answers_are_not_delivered(live, service, mode):
    got = Collector()
    service.set_fault(mode, times=1)
    live.push_callback("q" * 16, got)
    live.push_timeout("q" * 16, 30)
    live._send_request({"operate": "check_connected", "request_id": "q" * 16, "tree_id": "tree_id_1"})
    assert live.is_ztc_connected() is True  # the bad answer came before this one
    assert not got.calls and "q" * 16 not in live.response


def test_answer_with_bar_in_text_is_delivered(live, service):
    service.set_fault("pipe_in_payload", times=1)
    assert live.is_ztc_connected() is True


def test_callback_gets_service_answer(live):
    got = Collector()
    rid = live.random_string_generator(16)
    live.push_callback(rid, got)
    live.push_timeout(rid, 30)
    assert live._send_request({"operate": "check_connected", "request_id": rid, "tree_id": "tree_id_7"}) == 0
    record = got.wait()
    assert record["B"]["request_id"] == rid and record["B"]["tree_id"] == "tree_id_7"
    assert record is live.response[rid]


def test_callback_times_out_without_answer(live, service):
    service.set_fault("no_answer", times=1)
    got = Collector()
    rid = live.random_string_generator(16)
    live.push_callback(rid, got)
    live.push_timeout(rid, 0.5)
    live._send_request({"operate": "check_connected", "request_id": rid, "tree_id": "tree_id_7"})
    record = got.wait()
    assert record["B"] == {"code": -99, "msg": "请求超时", "request_id": rid}
    assert rid in live.request_id_trash


def test_default_channel_kept_after_constant_changes(ztc, service, monkeypatch):
    monkeypatch.setattr(QorOper, "CHNANNEL_NAME", "elsewhere")
    c = QorUserClient(dict(ztc))
    try:
        assert c.server_channel == "system_management"
        assert c.is_ztc_connected() is True
    finally:
        close(c)


def test_other_server_channel(ztc, start_service):
    start_service(ztc, channel="second_service")
    c = QorUserClient(ztc=dict(ztc), server_channel="second_service")
    try:
        assert c.is_ztc_connected() is True
    finally:
        close(c)


def test_probe_failure_prints_no_store_line(ztc, service, faults, capsys):
    faults.set("start_tx", delay=0.001, times=1)  # the main connection connects
    faults.refuse("start_tx", times=1)             # the probe is refused
    c = QorUserClient(dict(ztc))
    try:
        out = capsys.readouterr().out.splitlines()
        header = ("{'SystemID': 'SystemID01', 'UserID': 'UserID01', 'OrderRef': 'OrderRef01', "
                  "'ZtUser': '%s'}" % c.private_channel)
        line = "{'A': %s, 'B': {'code': -93, 'msg': '没有可用的内部数据库', 'request_id': ''}}" % header
        assert out.count(line) == 1
        assert c.file_put_con_list == [] and c.file_get_con_list == []
        assert c.is_ztc_connected() is True
    finally:
        c.close()


def test_connection_check_false_when_centre_gone(restartable_centre, start_service):
    start_service(restartable_centre.ztc)
    c = QorUserClient(dict(restartable_centre.ztc))
    try:
        assert c.is_ztc_connected() is True
        restartable_centre.kill()
        assert c.is_ztc_connected() is False
    finally:
        # the centre is gone: the connections stop without the reconnecting close
        for con in [c.tx_con, *c.file_put_con_list, *c.file_get_con_list]:
            con.heart_beat_exit = True
        c.async_thread_exit = True


def test_close_ends_engine(live):
    receiver = live.async_thread
    live.close()
    assert wait_until(lambda: not receiver.is_alive(), 10)
    live.close()
