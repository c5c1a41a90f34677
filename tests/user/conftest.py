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
