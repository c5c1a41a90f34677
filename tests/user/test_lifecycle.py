"""Construction, close and the connection check on the in-memory fake."""
import json
import threading

import pytest

import qor_user_client
from qor_user_client import QorUserClient

from conftest import heartbeat_threads, wait_until

from .conftest import ZTC, answer_text, deliver, release


def engine_threads(client):
    return [t for t in threading.enumerate() if getattr(t, "_target", None) is not None
            and getattr(t._target, "__qualname__", "").startswith("QorUserClient.start_async_thread")]


def test_close(fake_centre):
    c = QorUserClient(dict(ZTC))
    main = c.tx_con.tx_con
    receiver = c.async_thread
    assert c.close() is None
    assert c.async_thread_exit is True and c.async_thread is receiver
    assert ("exit_me", json.dumps(c.mb), c.private_channel) in fake_centre.PUSHES
    assert main.closed == 1 and not c.tx_con.heart_beat_th.is_alive()
    assert wait_until(lambda: not receiver.is_alive())
    # the store's pair is closed too, its heartbeats ended; the lists keep it
    pair = c.file_put_con_list + c.file_get_con_list
    assert len(pair) == 2
    assert all(con.tx_con.closed == 1 and not con.heart_beat_th.is_alive() for con in pair)
    # a second close finds everything closed
    assert c.close() is None
    assert main.closed == 1
    assert all(con.tx_con.closed == 1 for con in pair)


def test_close_ends_every_engine_thread(fake_centre):
    before = set(engine_threads(None))
    c = QorUserClient(dict(ZTC))
    mine = [t for t in engine_threads(c) if t not in before]
    assert len(mine) == 3
    c.close()
    assert wait_until(lambda: not any(t.is_alive() for t in mine), 5)


def test_closed_client_stores_nothing(fake_centre, collector):
    before = set(engine_threads(None))
    c = QorUserClient(dict(ZTC))
    c.close()
    assert wait_until(lambda: set(engine_threads(None)) <= before)
    # registering does not start the engine again: nothing is left to store an answer or time it out
    c.push_callback("rid", collector)
    c.push_timeout("rid", 0)
    deliver(c, answer_text("rid"))
    assert set(engine_threads(None)) <= before
    assert c.response == {} and not collector.calls and "rid" in c.callback


def test_close_when_wake_up_push_fails(fake_centre, monkeypatch, caplog):
    c = QorUserClient(dict(ZTC))
    main = c.tx_con.tx_con

    def broken_push(*args):
        raise ConnectionError("push failed")

    monkeypatch.setattr(main, "push", broken_push)
    c.close()
    assert main.closed == 1
    assert any("push failed" in r.getMessage() for r in caplog.records)
    # the dispatcher was woken and ends
    assert wait_until(lambda: c.res_queue.unfinished_tasks == 1 and c.res_queue.empty())


@pytest.mark.parametrize("later", ["connection attribute gone", "connection close fails"])
def test_close_interrupted_while_waking_reports_the_interruption(fake_centre, monkeypatch, caplog, later):
    """An interruption while close wakes the engine is kept while close goes on, and is what the
    caller sees even when a later step fails; the later failure is reported, not lost."""
    c = QorUserClient(dict(ZTC))
    txcon = c.tx_con
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    def interrupted_push(*args):
        if later == "connection attribute gone":
            del c.tx_con
        raise KeyboardInterrupt

    def failing_close():
        raise RuntimeError("close failed")

    monkeypatch.setattr(txcon.tx_con, "push", interrupted_push)
    if later == "connection close fails":
        monkeypatch.setattr(txcon, "tx_close", failing_close)
    try:
        with pytest.raises(KeyboardInterrupt):
            c.close()
        if later == "connection attribute gone":
            assert [u.exc_type for u in unraisable] == [AttributeError]
        else:
            assert any("close failed" in r.getMessage() for r in caplog.records)
            assert unraisable == []
    finally:
        c.tx_con = txcon
        release(c)


def fail_construction_at(step, monkeypatch):
    """Makes the next construction fail at `step`; the error it raises."""
    if step == "probe":
        def refuse(self):
            raise RuntimeError("no pair")
        monkeypatch.setattr(QorUserClient, "get_file_con", refuse)
        return RuntimeError
    if step == "read connection":
        made, TxCon = [], qor_user_client.TxCon

        def txcon(*args):
            if len(made) == 2:  # the main connection, then the pair's write connection
                raise ConnectionError("read connection refused")
            made.append(TxCon(*args))
            return made[-1]
        monkeypatch.setattr(qor_user_client, "TxCon", txcon)
        return ConnectionError
    if step == "engine start":
        start = QorUserClient.start_async_thread

        def started_then_failed(self):
            start(self)
            raise RuntimeError("engine")
        monkeypatch.setattr(QorUserClient, "start_async_thread", started_then_failed)
        return RuntimeError

    def no_pool(*args, **kwargs):
        raise MemoryError
    import concurrent.futures
    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", no_pool)
    return MemoryError


@pytest.mark.parametrize("step", ["probe", "read connection", "engine start", "worker pool"])
def test_failed_construction_leaves_nothing_running(fake_centre, monkeypatch, step):
    """Whatever step fails, the caller never gets the object: the construction gives back what
    it opened, the main connection and the pair alike, as close does."""
    threads_before = set(engine_threads(None))
    heartbeats_before = set(heartbeat_threads())
    error = fail_construction_at(step, monkeypatch)
    with pytest.raises(error):
        QorUserClient(dict(ZTC))
    opened = fake_centre.txl.instances
    assert len(opened) == {"probe": 1, "read connection": 3}.get(step, 4)  # main, probe, pair
    assert [link.closed for link in opened] == [1] * len(opened)
    assert set(heartbeat_threads()) <= heartbeats_before
    assert wait_until(lambda: not any(t.is_alive() for t in set(engine_threads(None)) - threads_before), 5)


def test_probe_failure_prints_no_store_record(fake_centre, monkeypatch, capsys):
    monkeypatch.setattr(qor_user_client, "TxCon_test", lambda ztc: False)
    c = QorUserClient(dict(ZTC))
    try:
        out = capsys.readouterr().out
        expected = str(c.gen_operate_result(-93, ""))
        assert out.count(expected + "\n") == 1
        assert "'msg': '没有可用的内部数据库'" in expected
        assert c.file_put_con_list == [] and c.file_get_con_list == []
        assert c.async_thread.is_alive()
    finally:
        c.close()


def test_is_ztc_connected_false_when_connection_down(client, fake_centre):
    con = client.tx_con.tx_con
    client.tx_con.tx_con = -1  # no messaging connection
    pushed = len(fake_centre.PUSHES)
    try:
        assert client.is_ztc_connected() is False
    finally:
        client.tx_con.tx_con = con
    assert len(fake_centre.PUSHES) == pushed and client.timeout == {}


def test_is_ztc_connected_false_when_send_fails(client, fake_centre):
    fake_centre.push_result = 1
    assert client.is_ztc_connected() is False
    assert client.timeout == {}


def answering(client, fake_centre, reply):
    """Answers the next check request with reply(body) through the private channel."""
    def serve():
        assert wait_until(lambda: any(p[0] == "check_connected" for p in fake_centre.PUSHES))
        method, packet, channel = next(p for p in fake_centre.PUSHES if p[0] == "check_connected")
        body = json.loads(packet)["B"]
        deliver(client, reply(body))
    threading.Thread(target=serve, daemon=True).start()


@pytest.mark.parametrize("reply, expected", [
    (lambda b: answer_text(b["request_id"], tree_id=b["tree_id"]), True),
    (lambda b: answer_text(b["request_id"], tree_id=b["tree_id"] + "0"), False),
    (lambda b: answer_text(b["request_id"]), False),
    (lambda b: answer_text(b["request_id"], tree_id=b["tree_id"]).replace('"code": 0', '"code": 3'), False),
    (lambda b: answer_text(b["request_id"], tree_id=b["tree_id"]).replace('"code": 0, ', ''), False),
    (lambda b: "res_check_connected|" + json.dumps({"A": {}, "B": {"request_id": b["request_id"]}}), False),
])
def test_is_ztc_connected_reads_answer(client, fake_centre, reply, expected):
    answering(client, fake_centre, reply)
    assert client.is_ztc_connected() is expected
    sent = json.loads(next(p for p in fake_centre.PUSHES if p[0] == "check_connected")[1])
    assert list(sent["B"]) == ["operate", "request_id", "tree_id"]
    tree_id = sent["B"]["tree_id"]
    assert tree_id.startswith("tree_id_") and 0 <= int(tree_id[8:]) <= 100 and str(int(tree_id[8:])) == tree_id[8:]
    assert client.timeout == {} and client.response == {}
