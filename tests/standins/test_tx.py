"""The messaging library stand-in against a real centre."""

import gc
import queue
import threading
import uuid

import pytest

from vun import tx


def _started(ztc, channel=None):
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    assert link.start_tx() == 0, link.last_error
    if channel is not None:
        assert link.start_txg(channel) == 0
    return link


@pytest.fixture
def link(ztc):
    link = _started(ztc)
    yield link
    link.tx_close()


@pytest.fixture
def other(ztc):
    link = _started(ztc)
    yield link
    link.tx_close()


def _channel():
    return "ch-" + uuid.uuid4().hex


# ---------------------------------------------------------------------------------------------
# Lists

ENTRIES = ["a", "b|c", "", "d"]


@pytest.fixture
def filled(link):
    for entry in ENTRIES:
        assert link.append_log_data("L", entry) == 0
    return link


@pytest.mark.parametrize("start, end, expected", [
    (0, 0, "a"),
    (1, 1, "b|c"),
    (0, 3, "a|b|c||d"),
    (0, 4, "a|b|c||d"),            # one past the last entry, as a whole-list read asks
    (2, 1000, "|d"),
    (4, 4, ""),
    (3, 2, ""),
])
def test_list_range_is_inclusive_and_clipped(filled, start, end, expected):
    assert filled.get_log_data("L", start, end) == expected


def test_entry_holding_separator_stays_one_entry(filled):
    assert filled.get_log_size("L") == len(ENTRIES)
    assert filled.change_log_data("L", 1, "x|y|z") == 0
    assert filled.get_log_size("L") == len(ENTRIES)
    assert filled.get_log_data("L", 1, 1) == "x|y|z"
    assert filled.get_log_data("L", 2, 3) == "|d"


def test_absent_list_reads_empty(link):
    assert link.get_log_size("nope") == 0
    result = link.get_log_data("nope", 0, 0)
    assert result == "" and isinstance(result, str)


def test_change_out_of_range_is_refused_and_changes_nothing(filled, link):
    assert filled.change_log_data("L", len(ENTRIES), "x") == tx.REFUSED
    assert link.change_log_data("absent", 0, "x") == tx.REFUSED
    assert filled.get_log_data("L", 0, 10) == "a|b|c||d"
    assert link.get_log_size("absent") == 0


def test_delete_list(filled):
    assert filled.del_log_data("L") == 0
    assert filled.get_log_size("L") == 0
    assert filled.del_log_data("L") == 0


@pytest.mark.parametrize("call", [
    lambda l, i: l.get_log_data("L", i, 3),
    lambda l, i: l.get_log_data("L", 0, i),
    lambda l, i: l.change_log_data("L", i, "x"),
], ids=["start", "end", "change"])
@pytest.mark.parametrize("index, error", [
    (-1, ValueError), (1.0, TypeError), (True, TypeError), ("0", TypeError), (None, TypeError),
])
def test_bad_index_is_refused_not_read_from_the_end(filled, call, index, error):
    with pytest.raises(error):
        call(filled, index)
    assert filled.get_log_data("L", 0, 10) == "a|b|c||d"


@pytest.mark.parametrize("call", [
    lambda l: l.append_log_data("L", 5),
    lambda l: l.append_log_data(None, "x"),
    lambda l: l.put("v", None),
    lambda l: l.put(b"v", "x"),
    lambda l: l.push("m", {"a": 1}, "ch"),
    lambda l: l.get_lock(3),
])
def test_non_text_is_refused(link, call):
    with pytest.raises(TypeError):
        call(link)


def test_concurrent_appends_on_one_link_all_land(link):
    def work(n):
        for i in range(50):
            assert link.append_log_data("C", "%d-%d" % (n, i)) == 0

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert link.get_log_size("C") == 400
    assert len(link.get_log_data("C", 0, 400).split("|")) == 400


# ---------------------------------------------------------------------------------------------
# Variables, locks, key spaces

@pytest.mark.parametrize("value", ["is_connected", " ", "a|b", "\u4e2d\u6587 \U0001f600", "{}"])
def test_variable_round_trip(link, other, value):
    assert link.put("v", value) == 0
    assert other.get("v") == value


def test_missing_variable_reads_empty_text(link):
    assert link.get("missing") == ""
    assert link.put("empty", "") == 0
    assert link.get("empty") == ""


def test_putx_stores_only_once_and_del_d_deletes(link):
    assert link.putx("x", "first") == 0
    assert link.putx("x", "second") == tx.REFUSED
    assert link.get("x") == "first"
    assert link.del_d("x") == 0
    assert link.get("x") == ""
    assert link.del_d("x") == 0


def test_put_lock_stores_a_variable(link, centre):
    assert link.put_lock("pl", "v", 30) == 0
    assert link.get("pl") == "v"
    assert 0 < centre.admin().ttl(tx.VAR_PREFIX + "pl") <= 30
    assert link.put_lock("pl", "w", 0) == 0
    assert centre.admin().ttl(tx.VAR_PREFIX + "pl") == -1
    with pytest.raises(ValueError):
        link.put_lock("pl", "v", -1)


def test_lock_is_held_until_released_by_anyone(link, other):
    assert link.get_lock("node") == 0
    assert other.get_lock("node") == tx.REFUSED
    assert link.get_lock("node") == tx.REFUSED
    assert other.release_lock("node") == 0
    assert link.release_lock("node") == tx.REFUSED
    assert other.get_lock("node") == 0


def test_kinds_of_names_do_not_clobber_each_other(link):
    assert link.put("same", "var") == 0
    assert link.append_log_data("same", "entry") == 0
    assert link.get_lock("same") == 0

    assert link.release_lock("same") == 0
    assert link.get("same") == "var"
    assert link.get_log_data("same", 0, 0) == "entry"

    assert link.del_d("same") == 0
    assert link.get_log_size("same") == 1
    assert link.get_lock("same") == 0

    assert link.put("same", "var") == 0
    assert link.del_log_data("same") == 0
    assert link.get("same") == "var"
    assert link.get_lock("same") == tx.REFUSED


# ---------------------------------------------------------------------------------------------
# Channels

def test_pushed_texts_arrive_in_order_as_method_bar_packet(ztc, other):
    ch = _channel()
    receiver = _started(ztc, ch)
    try:
        texts = [("res_check_connected", '{"B": {"msg": "a|b"}}'), ("exit_me", ""), ("m", "2")]
        for method, packet in texts:
            assert other.push(method, packet, ch) == 0
        got = [receiver.Q.get(timeout=5) for _ in texts]
        assert got == [m + "|" + p for m, p in texts]
    finally:
        receiver.tx_close()


def test_only_subscribed_channels_arrive(ztc, other):
    ch = _channel()
    receiver = _started(ztc, ch)
    try:
        assert other.push("m", "elsewhere", _channel()) == 0
        assert other.push("m", "here", ch) == 0
        assert receiver.Q.get(timeout=5) == "m|here"
        assert receiver.Q.empty()
    finally:
        receiver.tx_close()


def test_push_without_subscriber_is_sent(link):
    assert link.push("m", "p", _channel()) == 0


# ---------------------------------------------------------------------------------------------
# Connecting, closing, dropping

@pytest.mark.parametrize("bad", ["token", "empty token", "port"])
def test_refused_connect_returns_code_and_never_shows_token(ztc, bad):
    secret = "s3cr3t-" + uuid.uuid4().hex
    ip, port, token = ztc["ip"], ztc["port"], secret
    if bad == "empty token":
        token = ""
    elif bad == "port":
        from centre import free_port
        port = free_port()
    link = tx.txl(ip, port, token)
    r = link.start_tx()
    assert isinstance(r, int) and r != 0
    assert r == (tx.OFFLINE if bad == "port" else tx.AUTH_REFUSED)
    assert not link.started
    shown = repr(link) + str(vars(link)) + link.last_error + str(r)
    assert secret not in shown and ztc["token"] not in shown
    assert link.get("v") == tx.OFFLINE
    assert link.tx_close() == 0


def test_operations_before_start_report_offline(ztc):
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    assert link.put("v", "x") == tx.OFFLINE
    assert link.get("v") == tx.OFFLINE
    assert link.get_log_data("L", 0, 0) == tx.OFFLINE
    assert link.start_txg(_channel()) == tx.OFFLINE
    assert link.start_tx() == 0
    assert link.start_tx() == 0
    assert link.put("v", "x") == 0
    link.tx_close()


def test_close_frees_the_centre_and_stops_delivery(ztc, centre, other):
    ch = _channel()
    link = _started(ztc, ch)
    link.put("v", "x")
    assert centre.client_count(prefix=link.client_name) == 2
    assert link.tx_close() == 0
    assert link.closed and link.close_calls == 1
    assert centre.client_count(prefix=link.client_name) == 0
    other.push("m", "late", ch)
    assert other.get("v") == "x"            # a round trip after the push: it was delivered
    assert link.Q.empty()
    assert link.get("v") == tx.OFFLINE
    assert link.start_tx() == tx.OFFLINE
    assert link.tx_close() == 0
    assert link.close_calls == 2


def test_dropped_link_fails_until_started_again(ztc, centre, other, faults):
    ch = _channel()
    link = _started(ztc, ch)
    try:
        faults.drop(link)
        assert link.broken and not link.closed
        assert centre.client_count(prefix=link.client_name) == 0
        assert link.get("v") == tx.OFFLINE
        assert link.push("m", "p", ch) == tx.OFFLINE
        other.push("m", "lost", ch)
        other.get("v")
        assert link.Q.empty()
        assert link.start_tx() == 0
        assert not link.broken and link.channels == []
        assert link.start_txg(ch) == 0
        other.push("m", "again", ch)
        assert link.Q.get(timeout=5) == "m|again"
    finally:
        link.tx_close()


def test_centre_killed_and_restarted(restartable_centre):
    ztc = restartable_centre.ztc
    ch = _channel()
    link = _started(ztc, ch)
    try:
        assert link.put("v", "x") == 0
        restartable_centre.kill()
        assert link.get("v") == tx.OFFLINE
        assert link.broken
        assert link.start_tx() == tx.OFFLINE
        restartable_centre.restart()
        assert restartable_centre.ztc == ztc
        assert link.start_tx() == 0
        assert link.get("v") == ""          # a centre keeps nothing across a restart
        assert link.start_txg(ch) == 0
        assert link.push("m", "p", ch) == 0
        assert link.Q.get(timeout=5) == "m|p"
    finally:
        link.tx_close()


def test_registry_sees_live_links_and_forgets_collected_ones(ztc):
    made = tx.connections_made()
    first = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    second = _started(ztc, _channel())
    assert tx.connections_made() == made + 2
    assert [l for l in tx.connections() if l.serial > made] == [first, second]
    second.tx_close()
    assert second.closed and not first.closed
    del first
    gc.collect()
    assert [l for l in tx.connections() if l.serial > made] == [second]


# ---------------------------------------------------------------------------------------------
# Fault hooks

def test_refused_starts_then_accepted(ztc, faults):
    faults.refuse("start_tx", times=2, result=7)
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    assert [link.start_tx() for _ in range(3)] == [7, 7, 0]
    faults.refuse("start_txg", times=1, result=-3)
    assert [link.start_txg(_channel()) for _ in range(2)] == [-3, 0]
    assert faults.fired("start_tx") == 2 and faults.fired() == 3
    link.tx_close()


def test_rules_of_one_operation_run_in_turn(link, faults):
    faults.set("get", result=-5, times=1)
    faults.set("get", result=None, times=2)
    link.put("v", "x")
    assert [link.get("v") for _ in range(4)] == [-5, None, None, "x"]
    assert faults.pending() == []


@pytest.mark.parametrize("raises", [ConnectionResetError, ConnectionResetError("boom")])
def test_raise_then_normal(link, faults, raises):
    faults.set("append_log_data", raises=raises, times=1)
    with pytest.raises(ConnectionResetError):
        link.append_log_data("L", "x")
    assert link.append_log_data("L", "x") == 0
    assert link.get_log_size("L") == 1


@pytest.mark.parametrize("fault", [dict(result=tx.OFFLINE), dict(raises=TimeoutError)],
                         ids=["answered-offline", "raised"])
def test_lost_answer_runs_the_call_first(link, faults, fault):
    faults.set("append_log_data", ran=True, times=1, **fault)
    if "raises" in fault:
        with pytest.raises(TimeoutError):
            link.append_log_data("L", "x")
    else:
        assert link.append_log_data("L", "x") == tx.OFFLINE
    assert link.get_log_data("L", 0, 5) == "x"
    with pytest.raises(ValueError):
        faults.set("get", ran=True, delay=0.1)


def test_rule_for_one_link_spares_the_others(link, other, faults):
    faults.set("put", result=tx.OFFLINE, conn=link)
    assert link.put("v", "x") == tx.OFFLINE
    assert other.put("v", "y") == 0
    assert link.get("v") == "y"


def test_delay_alone_lets_the_call_through(link, faults):
    rule = faults.set("put", delay=0.01, times=1)
    assert link.put("v", "x") == 0
    assert link.get("v") == "x"
    assert rule.fired == 1


def test_txl_can_fail(ztc, faults):
    faults.set("txl", raises=OSError("no library"), times=1)
    with pytest.raises(OSError):
        tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    tx.txl(ztc["ip"], ztc["port"], ztc["token"])


def test_record_lists_calls_without_the_token(ztc, faults):
    faults.record()
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    link.start_tx()
    link.get_lock("n")
    link.tx_close()
    assert [(c.link, c.op, c.args) for c in faults.calls] == [
        (None, "txl", (ztc["ip"], ztc["port"])),
        (link.serial, "start_tx", ()),
        (link.serial, "get_lock", ("n",)),
        (link.serial, "tx_close", ()),
    ]
    assert ztc["token"] not in repr(faults.calls)


def test_clear_ends_every_rule(link, faults):
    faults.set("get", result=-1)
    faults.record()
    assert link.get("v") == -1
    faults.clear()
    assert link.get("v") == ""
    assert faults.fired() == 0 and faults.calls == [] and faults.pending() == []


@pytest.mark.parametrize("kwargs", [
    {"op": "no_such_op", "result": 1},
    {"op": "get"},
    {"op": "get", "result": 1, "times": 0},
    {"op": "get", "delay": -1},
])
def test_bad_rules_are_refused(faults, kwargs):
    with pytest.raises(ValueError):
        faults.set(**kwargs)


def test_queue_timeout_raises_empty(link):
    assert link.start_txg(_channel()) == 0
    with pytest.raises(queue.Empty):
        link.Q.get(block=True, timeout=0.01)
