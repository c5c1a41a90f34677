"""TxCon and TxCon_test against a real server centre."""

import concurrent.futures
import inspect
import logging
import os
import textwrap
import threading

import pytest

import qor_system_client
import qor_user_client
from conftest import DictChild, bare_env, run_child, type_error, wait_until
from vun import tx

# these tests count links made, fault rules fired, calls recorded and lines written in the
# whole process: no heartbeat of an earlier test may be running meanwhile
pytestmark = pytest.mark.usefixtures("no_other_heartbeats")

MODULES = [qor_user_client, qor_system_client]

OPERATIONS = [
    "__init__", "get_ztc_flag", "set_ztc_flag", "connect_ztc", "is_connected",
    "start_heart_beat", "tx_close", "put", "put_lock", "get", "get_dict", "put_dict", "del_d",
    "putx", "push", "append_data", "get_data", "get_all_data", "get_size", "del_data",
    "change_data", "get_lock", "release_lock", "Q_get",
]
ATTRIBUTES = [
    "ztc", "ztc_str_flag", "channel", "lock", "tx_con", "old_tx_con", "reconnecting_flag",
    "heart_beat_exit", "heart_beat_th",
]


@pytest.fixture
def con(ztc):
    c = qor_user_client.TxCon(ztc, None)
    yield c
    c.tx_close()


def raw_link(ztc):
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    assert link.start_tx() == 0
    return link


# ---------------------------------------------------------------------------------------------
# Shape and arguments

@pytest.mark.parametrize("mod", MODULES, ids=lambda m: m.__name__)
def test_class_shape(mod):
    cls = mod.TxCon
    assert cls.__bases__ == (object,)
    assert cls.__module__ == mod.__name__
    assert [k for k, v in vars(cls).items() if callable(v)] == OPERATIONS
    assert cls.__doc__
    assert mod.tx is tx
    assert list(inspect.signature(cls.put_lock).parameters) == ["self", "val_name", "value", "tick"]
    assert list(inspect.signature(mod.TxCon_test).parameters) == ["ztc"]


def test_construction_state(ztc, capsys):
    c = qor_user_client.TxCon(ztc=ztc, channel=None)
    try:
        assert list(vars(c)) == ATTRIBUTES
        assert c.ztc is ztc
        assert c.get_ztc_flag() == "%s@%d@%s" % (ztc["ip"], ztc["port"], ztc["token"])
        assert c.tx_con is not -1 and c.old_tx_con == -1
        assert c.reconnecting_flag is False and c.heart_beat_exit is False
        assert c.heart_beat_th.daemon and c.heart_beat_th.is_alive()
        assert "heartbeat thread start" in capsys.readouterr().out
        c.set_ztc_flag(12)
        assert c.get_ztc_flag() == 12
    finally:
        c.tx_close()


def test_heartbeat_body_takes_no_arguments(con):
    body = con.heart_beat_th._target
    assert body.__qualname__ == "TxCon.start_heart_beat.<locals>.heartbeat"
    assert list(inspect.signature(body).parameters) == []


@pytest.mark.parametrize("call, message", [
    (lambda c: c.put(1, "v"), type_error("val_name", "str", "int")),
    (lambda c: c.put("k", None), type_error("value", "str", "NoneType")),
    (lambda c: c.put_lock("k", "v", True), type_error("tick", "int", "bool")),
    (lambda c: c.put_lock("k", "v", 1.0), type_error("tick", "int", "float")),
    (lambda c: c.get(b"k"), type_error("val_name", "str", "bytes")),
    (lambda c: c.get_dict(None), type_error("val_name", "str", "NoneType")),
    (lambda c: c.put_dict("k", []), type_error("adict", "dict", "list")),
    (lambda c: c.putx("k", 1), type_error("value", "str", "int")),
    (lambda c: c.del_d(1), type_error("val_name", "str", "int")),
    (lambda c: qor_user_client.TxCon(None, None), type_error("ztc", "dict", "NoneType")),
    (lambda c: qor_user_client.TxCon(DictChild(c.ztc), None), type_error("ztc", "dict", "DictChild")),
    (lambda c: qor_system_client.TxCon_test([]), type_error("ztc", "dict", "list")),
])
def test_argument_types_refused_before_anything_is_sent(con, faults, call, message):
    faults.record()
    with pytest.raises(TypeError) as err:
        call(con)
    assert str(err.value) == message
    heartbeat_probe = ("get", ("is_connected",))
    assert [c.op for c in faults.calls if (c.op, c.args) != heartbeat_probe] == []


def test_arguments_by_keyword_and_count_errors(con):
    assert con.put(value="v", val_name="k") == 0
    assert con.get(val_name="k") == "v"
    with pytest.raises(TypeError):
        con.put("k")
    with pytest.raises(TypeError):
        con.get("k", "surplus")
    with pytest.raises(TypeError):
        con.get(name="k")


@pytest.mark.parametrize("record, error", [
    ({"ip": "127.0.0.1", "port": 1}, KeyError),
    ({"port": 1, "token": "t"}, KeyError),
    ({"ip": 127, "port": 1, "token": "t"}, TypeError),
    ({"ip": "127.0.0.1", "port": 1, "token": None}, TypeError),
])
def test_bad_address_record_fails_before_connecting(faults, record, error):
    faults.record()
    with pytest.raises(error):
        qor_user_client.TxCon(record, None)
    assert faults.calls == []


# ---------------------------------------------------------------------------------------------
# Forwarded operations

def test_variables(con, ztc):
    assert con.get("missing") is None
    assert con.put("k", "v") == 0 and con.get("k") == "v"
    assert con.put("empty", "") == 0 and con.get("empty") is None
    assert con.put("blank", " ") == 0 and con.get("blank") == " "
    assert con.putx("x", "1") == 0
    assert con.del_d("x") == 0
    assert con.put_lock("pl", "v", 5) == 0


@pytest.mark.parametrize("stored, expected", [
    ("{}", {}), ("[1, 2]", [1, 2]), ('{"a": "\\u00e9"}', {"a": "é"}), ('"t"', "t"),
])
def test_get_dict_reads_json(con, stored, expected):
    con.put("d", stored)
    assert con.get_dict("d") == expected


def test_get_dict_edges(con, faults):
    assert con.get_dict("missing") is None
    con.put("bad", "not json")
    with pytest.raises(ValueError):
        con.get_dict("bad")
    faults.set("get", result=-3, times=1)
    assert con.get_dict("any") is None
    faults.set("get", result=7, times=1)
    with pytest.raises(TypeError):
        con.get_dict("any")


def test_put_dict_writes_default_json(con, ztc):
    link = raw_link(ztc)
    try:
        assert con.put_dict("d", {}) == 0
        assert link.get("d") == "{}"
        con.put_dict("d", {"名": [1, 2.5, None, True]})
        assert link.get("d") == '{"\\u540d": [1, 2.5, null, true]}'
        with pytest.raises(TypeError):
            con.put_dict("d", {"k": object()})
        assert link.get("d") == '{"\\u540d": [1, 2.5, null, true]}'
    finally:
        link.tx_close()


def test_lists(con):
    assert con.get_size("l") == 0
    assert con.get_all_data("l") is None
    assert con.append_data("l", "first") == 0
    assert con.get_all_data("l") == "first"
    assert con.append_data("l", "se|cond") == 0
    assert con.get_size("l") == 2
    assert con.get_all_data(name="l") == "first|se|cond"
    assert con.get_data("l", 0, 0) == "first"
    assert con.get_data("l", 1, 1) == "se|cond"
    con.change_data("l", 0, "changed")
    assert con.get_data(name="l", start_index=0, end_index=0) == "changed"
    con.del_data("l")
    assert con.get_size("l") == 0


@pytest.fixture
def one_entry(con):
    """A list "l" of one entry: a whole-list read reads its range."""
    assert con.append_data("l", "x") == 0
    return "l"


@pytest.mark.parametrize("result", [5, b"bytes"])
def test_list_reads_check_their_result(con, faults, one_entry, result):
    faults.set("get_log_data", result=result)
    with pytest.raises(TypeError) as err:
        con.get_data(one_entry, 0, 0)
    assert str(err.value) == "Expected str, got %s" % type(result).__name__
    with pytest.raises(TypeError):
        con.get_all_data(one_entry)


def test_list_reads_pass_none_and_empty(con, faults, one_entry):
    faults.set("get_log_data", result=None, times=1)
    assert con.get_data(one_entry, 0, 0) is None
    faults.set("get_log_data", result="", times=1)
    assert con.get_all_data(one_entry) is None


def test_whole_list_read_of_an_empty_list_reads_its_range(con, faults):
    faults.record()
    assert con.get_all_data("l") is None
    faults.record(False)
    assert [(c.op, c.args) for c in faults.calls if c.op in ("get_log_size", "get_log_data")] == [
        ("get_log_size", ("l",)), ("get_log_data", ("l", 0, 0))]


# what the library answers the range read of an empty list is judged as for any list
@pytest.mark.parametrize("answer, outcome", [
    ("", None),
    (b"", None),
    (b"x", "Expected str, got bytes"),
    (5, "object of type 'int' has no len()"),
    (None, "object of type 'NoneType' has no len()"),
    (ConnectionError("centre gone"), ConnectionError),
], ids=["empty-text", "empty-bytes", "bytes", "int", "none", "raises"])
def test_whole_list_read_of_an_empty_list_judges_the_range_answer(con, faults, answer, outcome):
    if isinstance(answer, BaseException):
        faults.set("get_log_data", raises=answer, times=1)
        with pytest.raises(ConnectionError, match="centre gone"):
            con.get_all_data("l")
        return
    faults.set("get_log_data", result=answer, times=1)
    if outcome is None:
        assert con.get_all_data("l") is None
        return
    with pytest.raises(TypeError) as err:
        con.get_all_data("l")
    assert str(err.value) == outcome


def lock_is_free(lock):
    """Whether another thread can take ``lock`` now."""
    taken = []

    def take():
        if lock.acquire(timeout=5):
            taken.append(True)
            lock.release()

    t = threading.Thread(target=take)
    t.start()
    t.join(10)
    return taken == [True]


def test_get_all_data_during_a_swap_holds_the_lock_across_its_reads(con, faults, monkeypatch):
    con.append_data("swapped", "a")
    con.append_data("swapped", "b")
    held = []

    def get_size(name):
        held.append(con.lock._is_owned())
        return type(con).get_size(con, name)

    monkeypatch.setattr(con, "get_size", get_size, raising=False)
    con.reconnecting_flag = True
    try:
        assert con.get_all_data("swapped") == "a|b"
        assert held == [True] and lock_is_free(con.lock)
        faults.set("get_log_data", raises=OSError("centre fault"), times=1)
        with pytest.raises(OSError, match="centre fault"):
            con.get_all_data("swapped")
        assert lock_is_free(con.lock)
    finally:
        con.reconnecting_flag = False
        con.del_data("swapped")


def test_named_locks(con):
    assert con.get_lock("n_file") == 0
    assert con.get_lock("n_file") != 0
    assert con.release_lock("n_file") == 0
    assert con.release_lock("n_file") != 0


def test_library_errors_pass_through(con, faults):
    faults.set("append_log_data", raises=OSError("centre fault"), times=1)
    with pytest.raises(OSError, match="centre fault"):
        con.append_data("l", "x")


def test_push_arrives_in_q_get(ztc, con):
    receiver = qor_user_client.TxCon(ztc, "inbox")
    try:
        assert con.push("method", '{"a": 1}', "inbox") == 0
        assert receiver.Q_get() == 'method|{"a": 1}'
    finally:
        receiver.tx_close()


class WatchedLock:
    """A lock that tells when a thread has come to wait for it (``waiting``)."""

    def __init__(self, lock):
        self.lock = lock
        self.waiting = threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if self.lock.acquire(False):
            return True
        self.waiting.set()
        return self.lock.acquire(blocking, timeout)

    def release(self):
        self.lock.release()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


def test_forwarding_waits_for_a_swap(con):
    """While the swap flag is set, an operation takes the lock; without it, it never does."""
    results = []
    lock = con.lock = WatchedLock(con.lock)
    with lock:
        con.reconnecting_flag = True
        t = threading.Thread(target=lambda: results.append(con.put("k", "v")))
        t.start()
        assert lock.waiting.wait(10)
        assert results == []
        con.reconnecting_flag = False
    t.join(10)
    assert results == [0]
    lock.waiting.clear()
    with lock:
        results.clear()
        t = threading.Thread(target=lambda: results.append(con.get("k")))
        t.start()
        t.join(10)
        assert results == ["v"] and not lock.waiting.is_set()


# ---------------------------------------------------------------------------------------------
# Connecting, heartbeat and reconnection

def test_constructor_retries_a_refusing_centre(ztc, faults, capsys, caplog):
    faults.refuse("start_tx", times=3)
    made = tx.connections_made()
    with caplog.at_level(logging.CRITICAL):
        c = qor_user_client.TxCon(ztc, None)
    try:
        out = capsys.readouterr().out
        assert out.count("异常!start_tx r!=0 -1") == 3
        assert [r.getMessage() for r in caplog.records].count("异常!start_tx r!=0 -1") == 3
        assert all(r.levelno == logging.CRITICAL for r in caplog.records)
        assert tx.connections_made() == made + 1
        assert c.heart_beat_th.is_alive()
        assert ztc["token"] not in out + caplog.text
    finally:
        c.tx_close()


def test_channel_subscribed_only_after_start(ztc, faults):
    faults.record()
    qor_user_client.TxCon(ztc, None).tx_close()
    assert "start_txg" not in [c.op for c in faults.calls]
    faults.clear()
    faults.refuse("start_txg", times=1)
    faults.record()
    c = qor_user_client.TxCon(ztc, "chan")
    c.tx_close()
    ops = [call.op for call in faults.calls]
    assert ops.index("start_tx") < ops.index("start_txg")
    assert [call.args for call in faults.calls if call.op == "start_txg"] == [("chan",), ("chan",)]


def test_fresh_centre_gets_the_probe_variable(ztc):
    link = raw_link(ztc)
    try:
        assert link.get("is_connected") == ""
        c = qor_user_client.TxCon(ztc, None)
        c.tx_close()
        assert link.get("is_connected") == "is_connected"
    finally:
        link.tx_close()


def test_is_connected(con, faults):
    assert con.is_connected() is True
    faults.set("put", result=1, times=1)
    assert con.is_connected() is False


def open_links():
    return [link for link in tx.connections() if not link.closed]


def test_failed_probes_reconnect_and_replaced_links_are_closed(ztc, faults, capsys):
    c = qor_user_client.TxCon(ztc, None)
    first = c.tx_con
    try:
        faults.set("get", result="")  # every probe fails: a reconnection every two seconds
        assert wait_until(lambda: c.old_tx_con is first, timeout=10)
        assert wait_until(lambda: c.old_tx_con not in (-1, first), timeout=10)
        out = capsys.readouterr().out
        assert "检测到heartbeat异常" in out and "异常!进入重连" in out
        assert first.closed
        mine = [link for link in open_links() if link in (c.tx_con, c.old_tx_con)]
        assert len(mine) == 2
        faults.clear()
        assert c.put("k", "v") == 0 and c.get("k") == "v"
    finally:
        current, old = c.tx_con, c.old_tx_con
        c.tx_close()
    assert current.closed and old.closed


def test_successful_probes_do_not_reset_the_failure_count(ztc, faults):
    c = qor_user_client.TxCon(ztc, None)
    first = c.tx_con
    try:
        faults.record()

        def probes():
            return sum(1 for call in faults.calls if call.op == "get" and call.link == first.serial)

        failed = faults.set("get", result="", times=1, conn=first)
        assert wait_until(lambda: failed.fired == 1)
        seen = probes()
        assert wait_until(lambda: probes() >= seen + 2)  # two good probes after the failed one
        assert c.tx_con is first
        faults.set("get", result="", times=1, conn=first)
        assert wait_until(lambda: c.tx_con is not first)  # the second failure counts as such
    finally:
        c.tx_close()


@pytest.mark.parametrize("op, fault, logged", [
    ("get", {"raises": RuntimeError("probe failed"), "times": 2},
     "异常!heartbeat get: RuntimeError: probe failed"),
    ("txl", {"raises": RuntimeError("no link"), "times": 1},
     "异常!heartbeat: RuntimeError: no link"),
], ids=["get", "txl"])
def test_heartbeat_survives_errors(ztc, faults, caplog, op, fault, logged):
    c = qor_user_client.TxCon(ztc, None)
    first = c.tx_con
    try:
        # the probes that fail are this object's own (a new link cannot be singled out before
        # it is made: txl's rule is the process's)
        if op == "txl":
            faults.set("get", result="", times=2, conn=first)
        rule = faults.set(op, **fault, conn=first if op == "get" else None)
        assert wait_until(lambda: c.tx_con is not first, timeout=30)
        assert rule.fired == fault["times"]
        assert caplog.messages.count(logged) == fault["times"]
        assert c.heart_beat_th.is_alive()
        assert c.get("is_connected") == "is_connected"
    finally:
        c.tx_close()


def test_receive_survives_centre_restart(restartable_centre, capsys):
    ztc = restartable_centre.ztc
    receiver = qor_user_client.TxCon(ztc, "inbox")
    sender = qor_user_client.TxCon(ztc, None)
    try:
        links = (receiver.tx_con, sender.tx_con)
        restartable_centre.kill()
        assert wait_until(lambda: all(link.broken for link in links))  # both have found the centre gone
        restartable_centre.restart()
        assert wait_until(lambda: receiver.tx_con is not links[0] and sender.tx_con is not links[1],
                          timeout=20)
        assert sender.push("m", "after restart", "inbox") == 0
        assert receiver.Q_get() == "m|after restart"
        assert receiver.old_tx_con == -1 and links[0].closed
        # each object: its current link, at most one replaced one not yet closed
        assert restartable_centre.client_count(tx.client_prefix()) <= 4
    finally:
        receiver.tx_close()
        sender.tx_close()
    assert wait_until(lambda: restartable_centre.client_count(tx.client_prefix()) == 0, timeout=5)


@pytest.fixture
def receiver(ztc, con):
    """A TxCon on "inbox" whose link holds two texts not yet read ("m|1", "m|2")."""
    receiver = qor_user_client.TxCon(ztc, "inbox")
    con.push("m", "1", "inbox")
    con.push("m", "2", "inbox")
    assert wait_until(lambda: receiver.tx_con.Q.qsize() == 2)
    yield receiver
    receiver.tx_close()


def test_q_get_returns_texts_left_in_the_replaced_link(receiver, con, faults):
    first = receiver.tx_con
    faults.drop(first)  # the link is lost with two texts not yet read
    receiver.connect_ztc()
    assert receiver.old_tx_con is first and not first.closed
    con.push("m", "3", "inbox")
    assert [receiver.Q_get() for _ in range(3)] == ["m|1", "m|2", "m|3"]
    assert receiver.old_tx_con == -1 and first.closed


def test_q_get_during_a_swap_waits_under_the_lock(ztc, con, caplog, capsys):
    receiver = qor_user_client.TxCon(ztc, "inbox")
    got = []
    try:
        with caplog.at_level(logging.CRITICAL):
            with receiver.lock:
                receiver.reconnecting_flag = True
                t = threading.Thread(target=lambda: got.append(receiver.Q_get()), daemon=True)
                t.start()
                assert wait_until(lambda: "异常!,Q_get发生了重连" in caplog.messages)
                con.push("m", "1", "inbox")
                # the text arrives and waits, unread, for the lock
                assert wait_until(lambda: receiver.tx_con.Q.qsize() == 1)
                assert got == []
                receiver.reconnecting_flag = False
            t.join(15)
        assert got == ["m|1"]
        assert "Q_get发生了重连" not in capsys.readouterr().out
    finally:
        receiver.tx_close()


class SwapOnGet:
    """A receive queue whose first blocking get lets ``connect_ztc`` replace its link while the
    receive waits on it."""

    def __init__(self, txcon, q):
        self.txcon, self.q, self.swapped = txcon, q, False

    def get(self, *args, **kwargs):
        if not self.swapped:
            self.swapped = True
            self.txcon.connect_ztc()
        return self.q.get(*args, **kwargs)


def test_q_get_keeps_a_link_replaced_during_its_wait_until_drained(receiver, con, faults):
    first = receiver.tx_con
    first.Q = SwapOnGet(receiver, first.Q)
    assert receiver.Q_get() == "m|1"
    faults.drop(first)  # the replaced link is lost: "m|3" reaches the new one only
    # "m|2" is still in the replaced link's queue: the link stays open for it
    assert receiver.old_tx_con is first and not first.closed
    assert receiver.Q_get() == "m|2"
    con.push("m", "3", "inbox")
    assert receiver.Q_get() == "m|3"
    assert receiver.old_tx_con == -1 and first.closed


def test_tx_close_once(ztc, faults):
    c = qor_user_client.TxCon(ztc, None)
    faults.record()
    assert c.tx_close() == 0
    assert not c.heart_beat_th.is_alive()
    assert c.heart_beat_exit is True
    assert c.tx_con.closed
    assert [call.op for call in faults.calls].count("tx_close") == 1
    faults.clear()
    faults.record()
    assert c.tx_close() == 0
    assert faults.calls == []


def test_tx_close_while_centre_down_returns(restartable_centre, faults):
    c = qor_user_client.TxCon(restartable_centre.ztc, "inbox")
    first = c.tx_con.serial
    faults.record()
    restartable_centre.kill()

    def new_link_starts():
        new = {link.serial for link in tx.connections()
               if link.port == restartable_centre.ztc["port"] and link.serial > first}
        return [call for call in faults.calls if call.op == "start_tx" and call.link in new]

    # the heartbeat is now retrying to connect: its new link was refused and is tried again
    assert wait_until(lambda: len(new_link_starts()) >= 2)
    done = threading.Event()
    t = threading.Thread(target=lambda: (c.tx_close(), done.set()), daemon=True)
    t.start()
    assert done.wait(15), "tx_close hangs while the centre is down"


def probe_calls(faults):
    """The operations of the probe's own link (the last one made), in order."""
    serial = tx.connections_made()
    return [c.op for c in faults.calls if c.link == serial]


@pytest.mark.parametrize("fault, outcome", [
    (None, True),
    ({"result": -1}, False),
    ({"result": "refused"}, False),
    ({"raises": RuntimeError("refused hard")}, RuntimeError),
])
def test_txcon_test_always_closes_its_link(ztc, faults, fault, outcome):
    if fault:
        faults.set("start_tx", times=1, **fault)
    faults.record()
    made = tx.connections_made()
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError, match="refused hard"):
            qor_user_client.TxCon_test(ztc)
    else:
        assert qor_user_client.TxCon_test(ztc=ztc) is outcome
    assert tx.connections_made() == made + 1
    assert probe_calls(faults) == ["start_tx", "tx_close"]


@pytest.mark.parametrize("mod", MODULES, ids=lambda m: m.__name__)
def test_missing_messaging_library_fails_the_import_unchanged(mod, tmp_path):
    # a vun package without tx: the import error names the missing module itself
    (tmp_path / "vun").mkdir()
    (tmp_path / "vun" / "__init__.py").write_text("")
    code = ("try:\n    import %s\nexcept ModuleNotFoundError as e:\n    print(type(e).__name__, e.name)\n"
            % mod.__name__)
    env = bare_env(PYTHONPATH=str(tmp_path), PATH="")
    r = run_child("-S", "-c", "import sys; sys.path.append(%r)\n%s" % (os.path.dirname(mod.__file__), code),
                  env=env, timeout=60)
    assert r.stdout.split() == ["ModuleNotFoundError", "vun.tx"], r.stderr


# ---------------------------------------------------------------------------------------------
# Interpreter exit

EXIT_SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import qor_user_client, qor_system_client
    ztc = {"ip": sys.argv[1], "port": int(sys.argv[2]), "token": sys.argv[3]}
    cons = [qor_user_client.TxCon(ztc, "exit-test"), qor_system_client.TxCon(ztc, None)]
    threading.Thread(target=cons[0].Q_get, daemon=True).start()
    time.sleep(float(sys.argv[4]))
""")


def test_interpreter_exit_with_live_connections(ztc, tmp_path):
    script = tmp_path / "exit.py"
    script.write_text(EXIT_SCRIPT)
    args = [ztc["ip"], str(ztc["port"]), ztc["token"]]
    # twenty at once, each ending after its own time
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        runs = list(pool.map(lambda i: run_child(str(script), *args, "%.2f" % (0.5 + 0.1 * i), timeout=60),
                             range(20)))
    for r in runs:
        assert r.returncode == 0, r.stderr
        for bad in ("Fatal Python error", "terminate called", "Segmentation fault"):
            assert bad not in r.stderr
