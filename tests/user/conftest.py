import json

import pytest

import qor_user_client

from . import fake_tx

ZTC = {"ip": "127.0.0.1", "port": 1, "token": "secret"}


@pytest.fixture
def fake_centre(monkeypatch):
    """The module's messaging library replaced by the in-memory fake."""
    fake_tx.reset()
    monkeypatch.setattr(qor_user_client, "tx", fake_tx)
    yield fake_tx
    fake_tx.reset()


def release(client):
    """Lets a test client's threads end on their own (without the joins of close)."""
    cons = [client.tx_con, *client.file_put_con_list, *client.file_get_con_list]
    for con in cons:
        con.heart_beat_exit = True
    client.async_thread_exit = True
    client.tx_con.tx_con.Q.put("exit_me|{}")
    client.res_queue.put(None)


@pytest.fixture
def client(fake_centre):
    """A client on the in-memory fake, with its engine running."""
    c = qor_user_client.QorUserClient(dict(ZTC))
    yield c
    release(c)


def answer_text(request_id, tag="res_check_connected", **members):
    body = {"code": 0, "msg": "ok", "request_id": request_id, **members}
    return tag + "|" + json.dumps({"A": {"ZtUser": "x"}, "B": body})


def deliver(client, text):
    """Puts a bus text on the client's private channel."""
    client.tx_con.tx_con.Q.put(text)


@pytest.fixture
def live(ztc):
    """A client on the session's server centre, with its connection pair; closed after the test
    with its pair."""
    c = qor_user_client.QorUserClient(dict(ztc))
    yield c
    c.close()
    for con in c.file_put_con_list + c.file_get_con_list:
        con.tx_close()


def without_store(client):
    """Makes `client` one whose probe of the centre failed: no connection pair. The pair it had
    is closed here: once out of the lists, neither the client's close nor a fixture would end
    its heartbeats, which would go on probing (and reconnecting) for the rest of the worker's
    life, firing fault rules and writing lines that later tests count."""
    for con in client.file_put_con_list + client.file_get_con_list:
        con.tx_close()
    client.file_put_con_list = []
    client.file_get_con_list = []
    return client


def body(record):
    """The "B" of a record, after checking that "A" is the client's header."""
    assert list(record) == ["A", "B"]
    return record["B"]
