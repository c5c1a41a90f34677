import json

import pytest

import qor_system_client

HEADER = {"SystemID": "SystemID01", "UserID": "UserID01", "OrderRef": "OrderRef01"}


@pytest.fixture
def system(ztc, service):
    """A system client on the session centre, with the service answering; closed after."""
    c = qor_system_client.QorSystemClient(dict(ztc))
    yield c
    c.close()


class Pushes:
    """Records the client's pushes; ``result`` (REAL: really push) is what push answers."""

    REAL = object()

    def __init__(self, con):
        self.con = con
        self.real = con.push
        self.sent = []
        self.result = self.REAL

    def __call__(self, method, packet, channel):
        self.sent.append((method, packet, channel))
        if self.result is not self.REAL:
            return self.result
        return self.real(method, packet, channel)

    def messages(self):
        return [json.loads(packet) for _, packet, _ in self.sent]


@pytest.fixture
def pushes(system, monkeypatch):
    """The system client's pushes, recorded (and refused when ``pushes.result`` is set)."""
    p = Pushes(system.tx_con)
    monkeypatch.setattr(system.tx_con, "push", p, raising=False)
    return p


def request_of(service, operate):
    """The one request text of ``operate`` the service received: (header, body)."""
    texts = [t for t in service.requests() if t.startswith(operate + "|")]
    assert len(texts) == 1, texts
    message = json.loads(texts[0].split("|", 1)[1])
    return message["A"], message["B"]
