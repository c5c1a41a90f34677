"""Node locks on a real server centre: taking, refusing, releasing, on both paths; what the
client gives back on its own (close, exit); the calls of one lock taking turns in the process,
a release after the node's mutations; the log of what the client cannot know."""
import json
import logging
import os
import re
import subprocess
import sys
import threading

import pytest

import qor_user_client
from vun import tx

from conftest import Collector, LateStart, interrupt_child, run_child, said, wait_until

from .conftest import body, without_store

NODE = "tree_id_7"
NAME = NODE + "_file"
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "locks_child.py")

# What the client logs about node locks: at critical level, what it gives back on its own and
# what it cannot know; at debug level, that a call waits for its turn.
GIVEN_BACK_AT_CLOSE = "异常!关闭时归还客户端仍持有的节点锁"
GIVEN_BACK_AT_EXIT = "异常!进程退出时归还客户端仍持有的节点锁"
TAKE_IN_DOUBT = "异常!节点锁获取未获服务中心答复"
RELEASE_NOT_GRANTED = "异常!节点锁释放未获服务中心准许"
ANSWERED_AGAIN = "异常!节点锁再获服务中心答复"
ORDER_IN_DOUBT = "先后不明"
LEFT_AT_CLOSE = "异常!关闭后节点锁仍记为持有, 未能归还"
LEFT_AT_EXIT = "异常!进程退出时节点锁未能归还"
NOT_ANSWERED_SINCE = "异常!节点锁仍未获服务中心答复"
WALKS_LEFT_AT_EXIT = "异常!进程退出时节点锁操作仍未结束"
WALKS_LEFT = "节点锁操作仍未结束"
WAITS_FOR_A_CALL = "waits for a call of it under way"
WAITS_FOR_MUTATIONS = "waits for the node's mutations"


def lock_body(rid, code, operate, tree_id=NODE):
    msg = qor_user_client.g_result_msg[code]
    return {"code": code, "msg": msg, "request_id": rid, "tree_id": tree_id, "operate": operate}


def raw_link(ztc):
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    assert link.start_tx() == 0
    return link


def held_on_centre(ztc, tree_id=NODE):
    """Whether somebody holds the node's lock on the centre: a link of its own tries to take it
    (and gives it back when it got it)."""
    link = raw_link(ztc)
    try:
        if link.get_lock(tree_id + "_file") != tx.OK:
            return True
        assert link.release_lock(tree_id + "_file") == tx.OK
        return False
    finally:
        link.tx_close()


def stop_after(con, op):
    """Makes the connection's `op` stop once the centre has answered, until the test sets the
    second event; the first is set when it has stopped there."""
    real = getattr(con, op)
    answered, go = threading.Event(), threading.Event()

    def stopping(name):
        answer = real(name)
        answered.set()
        go.wait(30)
        return answer

    setattr(con, op, stopping)
    return answered, go


def stop_before(con, op):
    """Holds the connection's `op` before it reaches the centre, until the test sets the second
    event; the first is set when a call is held there."""
    real = getattr(con, op)
    held, go = threading.Event(), threading.Event()

    def stopping(name):
        held.set()
        go.wait(30)
        return real(name)

    setattr(con, op, stopping)
    return held, go


def logged(caplog, text):
    """The lines logged (at any level, by any logger) that hold `text`."""
    return [r.getMessage() for r in caplog.records if text in r.getMessage()]


def said_by_child(output):
    """What a child of locks_child.py said with its say() ("[text]"), in order."""
    return re.findall(r"\[([^\]\n]*)\]", output)


@pytest.fixture
def on_line():
    """Factory: ``on_line(text, then)`` has ``then()`` called whenever a line holding `text` is
    logged (by any logger, at a level the root logger lets through), in the thread that logs it."""
    added = []

    class Calling(logging.Handler):
        def __init__(self, text, then):
            super().__init__()
            self.text, self.then = text, then

        def emit(self, record):
            if self.text in record.getMessage():
                self.then()

    def add(text, then):
        added.append(Calling(text, then))
        logging.getLogger().addHandler(added[-1])

    yield add
    for handler in added:
        logging.getLogger().removeHandler(handler)


def waiting(caplog, marker, calls=1):
    """Whether `calls` lines holding `marker` have been logged within 10 s: so many calls have
    come to wait for their turn."""
    return wait_until(lambda: len(logged(caplog, marker)) >= calls, 10)


def client_of(ztc):
    """A client of the centre of `ztc`, and the end of it (close, then its connection pair)."""
    c = qor_user_client.QorUserClient(dict(ztc))

    def end():
        c.close()
        for con in c.file_put_con_list + c.file_get_con_list:
            con.tx_close()

    return c, end


@pytest.fixture
def other(ztc):
    """A second client of the same centre."""
    c, end = client_of(ztc)
    yield c
    end()


@pytest.fixture
def third(ztc):
    """A third client of the same centre."""
    c, end = client_of(ztc)
    yield c
    end()


def centre_text(ztc):
    return "%s:%s" % (ztc["ip"], ztc["port"])


def names_centre(line, ztc):
    """Whether `line` names the centre of `ztc` ("ip:port", and not a longer port)."""
    return re.search(re.escape(centre_text(ztc)) + r"(?!\d)", line) is not None


DOUBT = re.compile("(?:%s|%s): lock '([^']*)' on centre (\\S+) " % (TAKE_IN_DOUBT, RELEASE_NOT_GRANTED))


@pytest.fixture(autouse=True)
def no_doubt_left_open(centre, faults, caplog):
    """After the test, a call answered by the session's centre for each lock the test logged a
    doubt about there: the process logs only the first doubt about a lock on a centre until a
    call of it is answered there, and the next test's first doubt must be logged."""
    yield
    here = centre_text(centre.ztc)
    names = {m.group(1) for when in ("setup", "call", "teardown") for r in caplog.get_records(when)
             for m in [DOUBT.search(r.getMessage())] if m and m.group(2) == here}
    if not names:
        return
    faults.clear()
    c, end = client_of(centre.ztc)
    try:
        for name in sorted(names):
            c.release_tree_id_lock(name[:-len("_file")])
    finally:
        end()


def test_take_refuse_release_sync(live, other):
    took = body(live.get_tree_id_lock(NODE))
    assert took == lock_body(took["request_id"], 1, "get_lock")
    held = body(other.get_tree_id_lock(tree_id=NODE))
    assert held == lock_body(held["request_id"], -92, "get_lock")
    assert held["request_id"] != took["request_id"]
    # whoever asks may release: the centre decides
    released = body(other.release_tree_id_lock(NODE))
    assert released == lock_body(released["request_id"], 1, "release_lock")
    assert live.response == {} and live.timeout == {} and live.callback == {}


def test_sync_round_trip_stored_in_the_callers_thread_makes_no_wait(live, monkeypatch):
    # the record is stored before the wait looks for it: the wait takes it without an event
    made = []

    class Counted(threading.Event):
        def __init__(self):
            if threading.current_thread() is threading.main_thread():
                made.append(self)
            super().__init__()

    monkeypatch.setattr(threading, "Event", Counted)
    for _ in range(3):
        assert body(live.get_tree_id_lock(NODE))["code"] == 1
        assert body(live.release_tree_id_lock(NODE))["code"] == 1
    assert body(live.update_data(NODE, {"2022-01-01": 1}))["code"] == 1
    assert made == []


def test_release_not_held_is_refused(live):
    got = body(live.release_tree_id_lock(NODE))
    assert got == lock_body(got["request_id"], -92, "release_lock")


@pytest.mark.parametrize("tree_id, name", [(NODE, NODE + "_file"), (5, "5_file")])
def test_lock_name(live, ztc, tree_id, name):
    assert body(live.get_tree_id_lock(tree_id))["tree_id"] == tree_id
    link = raw_link(ztc)
    try:
        assert link.get_lock(name) == tx.REFUSED
        assert body(live.release_tree_id_lock(tree_id))["code"] == 1
        assert link.get_lock(name) == tx.OK
    finally:
        link.tx_close()


@pytest.mark.parametrize("operation, accepted, worker", [
    ("get_tree_id_lock", "get_tree_id_lock", "get_lock"),
    ("release_tree_id_lock", "release_data", "release_lock"),
])
def test_async_with_callback(live, collector, operation, accepted, worker):
    if worker == "release_lock":
        live.get_tree_id_lock(NODE)
    got = body(getattr(live, operation)(NODE, False, collector, 30))
    assert got == {"code": 0, "msg": "请求发送成功", "request_id": got["request_id"], "tree_id": NODE,
                   "operate": accepted}
    assert body(collector.wait()) == lock_body(got["request_id"], 1, worker)
    assert got["request_id"] not in live.callback and got["request_id"] not in live.timeout


def test_async_without_callback_keeps_record(live, ztc):
    got = body(live.get_tree_id_lock(NODE, is_sync=False))
    rid = got["request_id"]
    assert wait_until(lambda: rid in live.response)
    assert body(live.response[rid]) == lock_body(rid, 1, "get_lock")
    assert live.callback[rid] is None and rid in live.timeout
    link = raw_link(ztc)
    try:
        assert link.get_lock(NODE + "_file") == tx.REFUSED  # taken all the same
    finally:
        link.tx_close()


@pytest.mark.parametrize("operation, worker", [
    ("get_tree_id_lock", "get_lock"), ("release_tree_id_lock", "release_lock")])
def test_without_write_connection(live, collector, operation, worker):
    without_store(live)
    got = body(getattr(live, operation)(NODE))
    assert got == lock_body(got["request_id"], -93, worker)
    accepted = body(getattr(live, operation)(NODE, False, collector))
    assert body(collector.wait()) == lock_body(accepted["request_id"], -93, worker)


@pytest.fixture
def two_centres(live, restartable_centre):
    """`live` with a second write connection, on a centre of its own; yields links to both."""
    second = qor_user_client.TxCon(dict(restartable_centre.ztc), None)
    live.file_put_con_list.append(second)
    links = [raw_link(live.ztc), raw_link(restartable_centre.ztc)]
    yield links
    second.tx_close()
    for link in links:
        link.tx_close()


def test_refusal_part_way_gives_back_taken_locks(live, two_centres):
    first, second = two_centres
    name = NODE + "_file"
    assert second.get_lock(name) == tx.OK  # held on the second centre by someone else
    got = body(live.get_tree_id_lock(NODE))
    assert got == lock_body(got["request_id"], -92, "get_lock")
    assert first.get_lock(name) == tx.OK  # not left held on the first


def test_release_walks_every_connection(live, two_centres, faults):
    first, second = two_centres
    name = NODE + "_file"
    assert first.get_lock(name) == tx.OK  # held on the first centre only
    faults.record()
    got = body(live.release_tree_id_lock(NODE))
    assert got == lock_body(got["request_id"], -92, "release_lock")
    asked = [c.link for c in faults.calls if c.op == "release_lock"]
    assert len(asked) == 2 and len(set(asked)) == 2
    assert first.get_lock(name) == tx.OK  # released there


def test_failing_connection(live, collector, faults, caplog):
    faults.set("get_lock", raises=ConnectionError("centre gone"))
    with pytest.raises(ConnectionError):
        live.get_tree_id_lock(NODE)
    with caplog.at_level(logging.CRITICAL):
        got = body(live.get_tree_id_lock(NODE, False, collector, 600))
        # ended at once, not at its deadline ten minutes away
        assert body(collector.wait()) == {"code": -99, "msg": "请求超时", "request_id": got["request_id"],
                                          "count": 0}
    assert "centre gone" in caplog.text


class Gate:
    """Holds the calls of one of a client's methods until ``open`` is set; ``entered`` is set
    when a call is held, ``done`` when one has gone through."""

    def __init__(self, client, name):
        self.real = getattr(client, name)
        self.open = threading.Event()
        self.entered = threading.Event()
        self.done = threading.Event()
        setattr(client, name, self)

    def __call__(self, *args):
        self.entered.set()
        self.open.wait(60)
        try:
            return self.real(*args)
        finally:
            self.done.set()


def test_lock_answered_in_time_behind_a_slow_write(live, collector):
    written = Collector()
    gate = Gate(live, "update_toZTC")
    live.update_data("tree_id_8", {"2022-01-01": 1}, False, callback=written)
    assert gate.entered.wait(10)
    rid = body(live.get_tree_id_lock(NODE, False, collector, 2))["request_id"]
    # stored while the write still runs: delivered, not timed out behind it
    assert body(collector.wait()) == lock_body(rid, 1, "get_lock")
    gate.open.set()
    assert body(written.wait())["code"] == 1
    assert body(live.release_tree_id_lock(NODE))["code"] == 1


def test_lock_request_that_timed_out_gives_the_lock_back(live, other, ztc, collector):
    gate = Gate(live, "get_lock")
    rid = body(live.get_tree_id_lock(NODE, False, collector, 0.2))["request_id"]
    assert body(collector.wait()) == {"code": -99, "msg": "请求超时", "request_id": rid, "count": 0}
    gate.open.set()
    assert gate.done.wait(10)
    assert not held_on_centre(ztc)  # nobody holds it
    assert rid not in live.response
    # given back, it is no lock of the client's any more: close leaves whoever took it since
    assert body(other.get_tree_id_lock(NODE))["code"] == 1
    live.close()
    assert body(other.release_tree_id_lock(NODE))["code"] == 1


# ---------------------------------------------------------------------------------------------
# close and the locks the client holds

@pytest.mark.parametrize("steps, given_back", [
    (["take 7"], ["7"]),
    (["take 7", "release 7"], []),
    (["take 7", "release 7", "take 7"], ["7"]),
    (["take 7", "take 7"], ["7"]),  # the second is refused: one lock held
    (["take 7", "take 8", "release 7"], ["8"]),
    (["release 7", "take 8", "take 7"], ["8", "7"]),
])
def test_close_gives_back_the_locks_it_holds(live, other, faults, caplog, steps, given_back):
    for step in steps:
        op, node = step.split()
        getattr(live, "get_tree_id_lock" if op == "take" else "release_tree_id_lock")("tree_id_" + node)
    faults.record()
    with caplog.at_level(logging.CRITICAL):
        live.close()
    names = ["tree_id_%s_file" % node for node in given_back]
    assert [c.args[0] for c in faults.calls if c.op == "release_lock"] == names
    lines = [r.getMessage() for r in caplog.records
             if r.name == "root" and r.levelno == logging.CRITICAL and "_file" in r.getMessage()]
    assert len(lines) == len(names), lines
    assert all(GIVEN_BACK_AT_CLOSE in line and name in line and names_centre(line, live.ztc)
               for name, line in zip(names, lines)), lines
    # nobody waits for the locks the closed client held
    for node in ("7", "8"):
        assert body(other.get_tree_id_lock("tree_id_" + node))["code"] == 1


def test_close_gives_back_a_lock_taken_while_it_closes(live, other, collector):
    taken, go = stop_after(live.file_put_con_list[0], "get_lock")
    live.get_tree_id_lock(NODE, False, collector, 30)
    assert taken.wait(10)
    closing = threading.Thread(target=live.close)
    closing.start()
    # close has ended the engine and closed the main connection while the walk is under way
    assert wait_until(lambda: not live.tx_con.heart_beat_th.is_alive())
    go.set()
    closing.join(30)
    assert not closing.is_alive()
    assert body(other.get_tree_id_lock(NODE))["code"] == 1


@pytest.mark.parametrize("is_sync", [True, False])
def test_close_gives_back_a_lock_whose_record_failed(live, other, collector, is_sync):
    # taken on the centre, then the record fails: the lock is the client's all the same
    real = live.gen_operate_result
    failed = []

    def failing_once(code, request_id, count=None, tree_id=None, data_dict=None, operate=None):
        if operate == "get_lock" and not failed:
            failed.append(request_id)
            raise RuntimeError("record failed")
        return real(code, request_id, count, tree_id, data_dict, operate)

    live.gen_operate_result = failing_once
    if is_sync:
        with pytest.raises(RuntimeError, match="record failed"):
            live.get_tree_id_lock(NODE)
    else:
        rid = body(live.get_tree_id_lock(NODE, False, collector, 30))["request_id"]
        assert body(collector.wait())["code"] == -99 and failed == [rid]
    assert body(other.get_tree_id_lock(NODE))["code"] == -92
    live.close()
    assert body(other.get_tree_id_lock(NODE))["code"] == 1


def test_close_gives_back_a_lock_whose_take_was_interrupted(ztc):
    # Ctrl-C while the synchronous call, the lock taken, waits for the engine lock
    r = run_child(CHILD, "interrupted", json.dumps(ztc), timeout=120)
    printed = said(r.stdout, "interrupted", "not interrupted", "held", "free")
    assert (r.returncode, printed) == (0, ["interrupted", "free"]), r.stdout + r.stderr


@pytest.mark.parametrize("mode", ["forked-idle", "forked-mid-walk"])
def test_a_forked_process_closes_without_the_parents_locks(ztc, mode):
    # the parent's lock is not the forked process's to give back, and a walk under way in the
    # parent never ends in the forked process
    r = run_child(CHILD, mode, json.dumps(ztc), timeout=120)
    printed = [line for line in r.stdout.splitlines() if line.startswith("child") or line in ("held", "free")]
    assert (r.returncode, printed) == (0, ["child closed", "held"]), r.stdout + r.stderr


USED_BY_A_FORKED_USER = [
    "async release: refused", "take: refused", "release: refused", "close: returned None", "new client: returned None",
    "new client take: code 1", "new client release: code 1", "new client close: returned None", "child ended",
    "parent sees the lock held", "parent release: code 1"]
USED_AFTER_FORK = {
    # the parent's client refuses every call in the forked process, and its close returns at
    # once; a client made there works; the forked process's exit gives back none of the
    # parent's locks, and the parent's client goes on. The user client forks with its worker
    # pool empty, or with a thread in it, idle
    "user": USED_BY_A_FORKED_USER,
    "user-pooled": USED_BY_A_FORKED_USER,
    "system": ["query: refused", "variable: refused", "close: returned None", "new client: returned None",
               "new client query: code 0", "new client close: returned None", "child ended", "parent query: code 0",
               "parent close: returned None"],
}


@pytest.mark.parametrize("kind", sorted(USED_AFTER_FORK))
def test_a_client_made_before_a_fork_refuses_its_calls_in_the_forked_process(ztc, service, kind):
    r = run_child(CHILD, "forked-use", json.dumps(ztc), kind, timeout=120)
    assert (r.returncode, said_by_child(r.stdout)) == (0, USED_AFTER_FORK[kind]), r.stdout + r.stderr


def test_close_leaves_a_lock_another_client_took_since(live, other, ztc):
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    assert body(other.release_tree_id_lock(NODE))["code"] == 1
    assert body(other.get_tree_id_lock(NODE))["code"] == 1
    live.close()
    assert held_on_centre(ztc)  # still the other client's


def test_a_release_on_another_centre_leaves_the_lock_noted(live, restartable_centre):
    far = qor_user_client.QorUserClient(dict(restartable_centre.ztc))
    try:
        assert body(far.get_tree_id_lock(NODE))["code"] == 1
        assert body(live.get_tree_id_lock(NODE))["code"] == 1
        assert body(live.release_tree_id_lock(NODE))["code"] == 1  # the same name, another centre
    finally:
        far.close()
        for con in far.file_put_con_list + far.file_get_con_list:
            con.tx_close()
    assert not held_on_centre(restartable_centre.ztc)  # given back by far's close


@pytest.mark.parametrize("releaser", ["live", "other", "other-not-holding"])
def test_a_release_leaves_the_note_of_a_lock_taken_after_it_began(live, other, ztc, caplog, releaser):
    # the release walk stops once the centre has released; meanwhile live asks for the lock
    # anew. The take waits for the release's turn to end, whoever released (one that held the
    # lock or one that did not): it is granted after the release, and live's to give back
    caplog.set_level(logging.DEBUG)
    by = live if releaser == "live" else other
    another = raw_link(ztc)
    try:
        if releaser == "other-not-holding":
            assert another.get_lock(NAME) == tx.OK
        else:
            assert body(by.get_tree_id_lock(NODE))["code"] == 1
        released, go = stop_after(by.file_put_con_list[0], "release_lock")
        done, took = Collector(), Collector()
        by.release_tree_id_lock(NODE, False, done, 60)
        try:
            assert released.wait(10)
            live.get_tree_id_lock(NODE, False, took, 60)
            assert waiting(caplog, WAITS_FOR_A_CALL)
            assert not took.event.is_set()
        finally:
            go.set()
        assert body(done.wait())["code"] == 1
        assert body(took.wait())["code"] == 1
        live.close()
        assert not held_on_centre(ztc)  # given back by live's close
    finally:
        another.tx_close()
    assert logged(caplog, ORDER_IN_DOUBT) == []


# ---------------------------------------------------------------------------------------------
# interpreter exit: a client not closed gives back the locks it holds

@pytest.mark.parametrize("mode, left_held, lines", [
    ("exit-holding", False, [GIVEN_BACK_AT_EXIT]),
    # the give-back is answered -1: left held, and the doubt is logged as close's would be
    ("exit-release-fails", True, [GIVEN_BACK_AT_EXIT, RELEASE_NOT_GRANTED]),
    # a write of the node under way as the interpreter exits ends before the lock is given back
    ("exit-writing", False, [GIVEN_BACK_AT_EXIT]),
    # a take under way in a daemon thread: the exit waits for it, then gives the lock back
    ("exit-taking", False, [GIVEN_BACK_AT_EXIT]),
    # a give-back that gets no answer holds the exit up for a bounded time, and is named
    ("exit-stalled", True, [GIVEN_BACK_AT_EXIT, LEFT_AT_EXIT]),
])
def test_exit_gives_back_the_locks_a_client_not_closed_holds(ztc, request, mode, left_held, lines):
    r = run_child(CHILD, mode, json.dumps(ztc), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert held_on_centre(ztc) == left_held, r.stderr
    for text in lines:
        matching = [line for line in r.stderr.splitlines() if text in line]
        assert len(matching) == 1, r.stderr
        assert repr(NAME) in matching[0] and names_centre(matching[0], ztc), matching[0]
    if mode == "exit-writing":
        assert said(r.stdout, "written while the lock was held", "written while the lock was free") == [
            "written while the lock was held"], r.stdout
        live = request.getfixturevalue("live")
        assert body(live.query_by_ts(NODE))["result"] == {"2022-01-01": 1}


def test_exit_names_lock_calls_still_under_way_as_at_exit(ztc):
    # a daemon thread's take, stalled in its library call, outlasts the exit's wait for it
    r = run_child(CHILD, "exit-walk-stalled", json.dumps(ztc), timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert [WALKS_LEFT_AT_EXIT in line for line in r.stderr.splitlines() if WALKS_LEFT in line] == [True], r.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signal")
def test_exit_interrupted_in_its_wait_for_the_give_back_still_names_what_is_held(ztc):
    # Ctrl-C while the exit waits for a give-back that gets no answer: what is still held, and
    # the doubts counted since the one logged, are named all the same
    err = interrupt_child(CHILD, "exit-stalled-interrupted", json.dumps(ztc), ready="[giving back at exit]").stderr
    left = [line for line in err.splitlines() if LEFT_AT_EXIT in line]
    assert len(left) == 1 and repr(NAME) in left[0] and names_centre(left[0], ztc), err
    counted = [line for line in err.splitlines() if NOT_ANSWERED_SINCE in line]
    assert len(counted) == 1 and repr("tree_id_8_file") in counted[0] and "1 further doubts" in counted[0], err


# ---------------------------------------------------------------------------------------------
# an answer the centre did not give: the client never gives the lock back on a guess

def doubts(caplog, name=NODE + "_file"):
    """The critical lines that name the lock `name` (its repr), but for those of what the
    client gave back at close or exit."""
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.CRITICAL and repr(name) in r.getMessage()
            and GIVEN_BACK_AT_CLOSE not in r.getMessage() and GIVEN_BACK_AT_EXIT not in r.getMessage()]


@pytest.mark.parametrize("op, ran", [
    ("release_lock", True),   # released on the centre, its answer lost
    ("release_lock", False),  # never reached the centre
    ("get_lock", True),       # granted on the centre, its answer lost
    ("get_lock", False),
])
@pytest.mark.parametrize("how", ["answered", "raised"])
def test_close_never_frees_a_lock_after_a_lost_answer(live, ztc, faults, caplog, op, ran, how):
    name = NODE + "_file"
    if op == "release_lock":
        assert body(live.get_tree_id_lock(NODE))["code"] == 1
    fault = {"result": tx.OFFLINE} if how == "answered" else {"raises": ConnectionError("gone")}
    faults.set(op, ran=ran, times=1, **fault)
    call = live.get_tree_id_lock if op == "get_lock" else live.release_tree_id_lock
    if how == "answered":
        assert body(call(NODE))["code"] == -92
    else:
        with pytest.raises(ConnectionError, match="gone"):
            call(NODE)
    # another process takes the lock if it is free
    another = raw_link(ztc)
    try:
        took = another.get_lock(name) == tx.OK
        assert took == ((op == "release_lock") == ran)
        faults.record()
        live.close()
        assert [c for c in faults.calls if c.op == "release_lock"] == []
        # held still: by the other process, or left by the lost answer until someone releases it
        assert another.get_lock(name) == tx.REFUSED
    finally:
        another.tx_close()
    (line,) = doubts(caplog)
    assert centre_text(ztc) in line
    assert ("answered -1" if how == "answered" else "raised ConnectionError: gone") in line
    assert ("may have granted it" if op == "get_lock" else "whether the centre still holds it is unknown") in line


def test_a_refused_take_is_no_doubt(live, ztc, caplog):
    # under contention -92 says that another process holds the lock: nothing to give back
    another = raw_link(ztc)
    try:
        assert another.get_lock(NODE + "_file") == tx.OK
        assert body(live.get_tree_id_lock(NODE))["code"] == -92
        live.close()
        assert another.release_lock(NODE + "_file") == tx.OK  # still the other process's
    finally:
        another.tx_close()
    assert doubts(caplog) == []


def release_failing(live, faults, how):
    """Releases NODE's lock while the release fails `how` on the client's write connection,
    without reaching the centre."""
    if how == "raises":
        faults.set("release_lock", raises=ConnectionError("gone"), times=1)
        with pytest.raises(ConnectionError, match="gone"):
            live.release_tree_id_lock(NODE)
        return
    if how == "failed":
        faults.set("release_lock", result=tx.OFFLINE, times=1)
    else:
        # the link taken away, and no new one until the release has failed on it
        writer = live.file_put_con_list[0]
        dropped = writer.tx_con
        faults.set("start_tx", result=tx.OFFLINE)
        faults.drop(dropped)
    got = body(live.release_tree_id_lock(NODE))
    assert got == lock_body(got["request_id"], -92, "release_lock")
    if how == "dropped":
        faults.clear()
        assert wait_until(lambda: writer.tx_con is not dropped)


@pytest.mark.parametrize("how", ["failed", "raises", "dropped"])
def test_the_applications_second_release_frees_a_lock_whose_release_did_not_reach_the_centre(
        live, other, ztc, faults, caplog, how):
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    release_failing(live, faults, how)
    assert len(doubts(caplog)) == 1
    assert body(other.get_tree_id_lock(NODE))["code"] == -92  # still held on the centre
    got = body(live.release_tree_id_lock(NODE))
    assert got == lock_body(got["request_id"], 1, "release_lock")
    assert body(other.get_tree_id_lock(NODE))["code"] == 1
    faults.record()
    live.close()
    assert [c for c in faults.calls if c.op == "release_lock"] == []
    assert held_on_centre(ztc)  # still the other client's


def test_the_applications_release_frees_a_lock_whose_take_answer_was_lost(live, other, faults):
    faults.set("get_lock", ran=True, result=tx.OFFLINE, times=1)
    assert body(live.get_tree_id_lock(NODE))["code"] == -92
    assert body(other.get_tree_id_lock(NODE))["code"] == -92  # granted all the same
    assert body(live.release_tree_id_lock(NODE))["code"] == 1
    assert body(other.get_tree_id_lock(NODE))["code"] == 1


def test_close_leaves_a_lock_another_client_took_after_a_lost_release(live, other, ztc, faults):
    # the lost release ends live's note: the other client's take is no concern of live's close
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    faults.set("release_lock", ran=True, result=tx.OFFLINE, times=1)
    assert body(live.release_tree_id_lock(NODE))["code"] == -92
    assert body(other.get_tree_id_lock(NODE))["code"] == 1
    live.close()
    assert held_on_centre(ztc)  # still the other client's


@pytest.mark.parametrize("how", ["failed", "raises"])
def test_close_gives_back_no_lock_a_release_was_asked_of(live, two_centres, faults, caplog, how):
    # granted on the first centre, not on the second (it never got there): close gives back on
    # neither, and the second is left to whoever knows that nobody holds it
    first, second = two_centres
    name = NODE + "_file"
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    far = live.file_put_con_list[1].tx_con
    if how == "raises":
        faults.set("release_lock", raises=ConnectionError("gone"), times=1, conn=far)
        with pytest.raises(ConnectionError, match="gone"):
            live.release_tree_id_lock(NODE)
    else:
        faults.set("release_lock", result=tx.OFFLINE, times=1, conn=far)
        assert body(live.release_tree_id_lock(NODE))["code"] == -92
    assert first.get_lock(name) == tx.OK  # somebody else's now, on the first centre
    live.close()
    assert first.release_lock(name) == tx.OK  # left to them
    assert second.get_lock(name) == tx.REFUSED  # left held, and named in the log
    (line,) = doubts(caplog)
    assert centre_text(live.file_put_con_list[1].ztc) in line


def test_another_take_on_one_centre_leaves_the_lock_noted_on_the_other(live, other, two_centres):
    # another process frees live's lock on the first centre, where the other client then takes
    # it: live's note ends there only
    first, second = two_centres
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    assert first.release_lock(NODE + "_file") == tx.OK
    assert body(other.get_tree_id_lock(NODE))["code"] == 1
    live.close()
    assert second.get_lock(NODE + "_file") == tx.OK  # given back on the second centre
    assert first.get_lock(NODE + "_file") == tx.REFUSED  # still the other client's on the first


def test_a_take_granted_after_another_clients_release_stays_noted(live, other, restartable_centre, ztc, caplog):
    # live (two centres) releases the lock; granted on the shared centre, its walk stops before
    # the second. A call's turn on a centre ends with its answer there: the other client (one
    # centre) takes the lock on the shared centre meanwhile without waiting, and its grant stays
    # noted when live's release ends on the second centre
    caplog.set_level(logging.DEBUG)
    far = qor_user_client.TxCon(dict(restartable_centre.ztc), None)
    live.file_put_con_list.append(far)
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    release_held, release_go = stop_before(far, "release_lock")
    took, released = Collector(), Collector()
    live.release_tree_id_lock(NODE, False, released, 60)
    try:
        assert release_held.wait(10)  # granted on the shared centre
        other.get_tree_id_lock(NODE, False, took, 60)
        assert body(took.wait())["code"] == 1
    finally:
        release_go.set()
    assert body(released.wait())["code"] == 1
    assert logged(caplog, WAITS_FOR_A_CALL) == []
    other.close()
    assert not held_on_centre(ztc)  # given back by the other's close
    assert not held_on_centre(restartable_centre.ztc)


def test_a_release_asked_while_a_takes_answer_is_on_its_way_waits_for_it_and_leaves_no_note(
        live, other, ztc, caplog):
    # live's take is granted on the centre; before its answer is noted the other client, which
    # did not hold the lock, asks to release it: the release waits for the take's turn, frees
    # the lock after it, and live's note of it ends
    caplog.set_level(logging.DEBUG)
    answered, go = stop_after(live.file_put_con_list[0], "get_lock")
    took, released = Collector(), Collector()
    live.get_tree_id_lock(NODE, False, took, 60)
    try:
        assert answered.wait(10)
        other.release_tree_id_lock(NODE, False, released, 60)
        assert waiting(caplog, WAITS_FOR_A_CALL)
        assert not released.event.is_set()
    finally:
        go.set()
    assert body(took.wait())["code"] == 1  # the centre's answer
    assert body(released.wait())["code"] == 1
    another = raw_link(ztc)
    try:
        assert another.get_lock(NAME) == tx.OK  # free: another process takes it
        live.close()
        assert another.get_lock(NAME) == tx.REFUSED  # still the other process's
    finally:
        another.tx_close()
    assert logged(caplog, ORDER_IN_DOUBT) == []


def test_a_failed_take_walk_gives_back_only_its_own_grants(live, other, two_centres, caplog):
    # walk A is granted on the first centre and stops before the second. Meanwhile the other
    # client (first centre only) releases the lock, which ends live's note there, and another
    # process takes it there. A is refused on the second centre, where a third process holds the
    # lock, and gives back what its note still holds: nothing on the first centre
    caplog.set_level(logging.DEBUG)
    first, second = two_centres
    assert second.get_lock(NAME) == tx.OK
    a_held, a_go = stop_before(live.file_put_con_list[1], "get_lock")
    walk_a = Collector()
    live.get_tree_id_lock(NODE, False, walk_a, 60)
    try:
        assert a_held.wait(10)
        # A's turn on the first centre ended with its answer there: the release does not wait
        assert body(other.release_tree_id_lock(NODE))["code"] == 1
        assert first.get_lock(NAME) == tx.OK
    finally:
        a_go.set()
    assert body(walk_a.wait())["code"] == -92
    assert first.get_lock(NAME) == tx.REFUSED  # the other process's, not given back by A
    assert logged(caplog, WAITS_FOR_A_CALL) == []


def test_a_refused_release_shows_every_clients_lock_free(live, other, ztc, caplog):
    # another process frees live's lock; the other client's release then finds it free, and
    # the other process takes it again: live's close must leave it
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    another = raw_link(ztc)
    try:
        assert another.release_lock(NODE + "_file") == tx.OK
        assert body(other.release_tree_id_lock(NODE))["code"] == -92
        assert another.get_lock(NODE + "_file") == tx.OK
        live.close()
        assert another.get_lock(NODE + "_file") == tx.REFUSED  # still the other process's
    finally:
        another.tx_close()
    assert doubts(caplog) == []  # neither release was a doubt: the centre said where the lock stood


def test_a_refused_release_of_a_held_lock_says_there_is_nothing_to_give_back(live, ztc, caplog):
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    another = raw_link(ztc)
    try:
        assert another.release_lock(NODE + "_file") == tx.OK
    finally:
        another.tx_close()
    assert body(live.release_tree_id_lock(NODE))["code"] == -92
    (line,) = doubts(caplog)
    assert "answered 1" in line and "nothing to give back" in line and "release it again" not in line


def test_close_interrupted_while_giving_back_names_what_it_left(live, other, ztc, caplog):
    # Ctrl-C in the first give-back (a release that the centre is slow to answer): close ends
    # there, and the lock it did not come to is named as left held
    for node in ("tree_id_7", "tree_id_8"):
        assert body(live.get_tree_id_lock(node))["code"] == 1

    def interrupted(name):
        raise KeyboardInterrupt

    writer = live.file_put_con_list[0]
    writer.release_lock = interrupted
    with pytest.raises(KeyboardInterrupt):
        live.close()
    del writer.release_lock  # the fixture's close goes through
    (line,) = [r.getMessage() for r in caplog.records if LEFT_AT_CLOSE in r.getMessage()]
    assert repr("tree_id_8_file") in line and names_centre(line, ztc)
    assert body(other.get_tree_id_lock("tree_id_8"))["code"] == -92  # left, and named in the log


def test_close_goes_on_past_a_give_back_that_fails(live, other, faults, caplog):
    for node in ("tree_id_7", "tree_id_8"):
        assert body(live.get_tree_id_lock(node))["code"] == 1
    faults.set("release_lock", raises=ConnectionError("gone"), times=1)
    faults.record()
    live.close()
    assert [c.args[0] for c in faults.calls if c.op == "release_lock"] == ["tree_id_7_file", "tree_id_8_file"]
    (line,) = doubts(caplog, "tree_id_7_file")
    assert "raised ConnectionError: gone" in line
    assert body(other.get_tree_id_lock("tree_id_7"))["code"] == -92  # left, and named in the log
    assert body(other.get_tree_id_lock("tree_id_8"))["code"] == 1


def call_in_doubt(client, faults, step):
    """A take or a release of NODE's lock ("take -1", "release raises") that the library
    answers -1 or raises without asking the centre."""
    op, how = step.split()
    call = client.get_tree_id_lock if op == "take" else client.release_tree_id_lock
    library_call = "get_lock" if op == "take" else "release_lock"
    if how == "raises":
        faults.set(library_call, raises=ConnectionError("gone"), times=1)
        with pytest.raises(ConnectionError, match="gone"):
            call(NODE)
    else:
        faults.set(library_call, result=tx.OFFLINE, times=1)
        assert body(call(NODE))["code"] == -92


@pytest.mark.parametrize("steps, held_by_another, last, further, shown", [
    pytest.param(["take -1"] * 20, False, "take", 19, "it was free", id="takes, then one granted"),
    pytest.param(["take -1"] * 20, True, "take", 19, "it is held", id="takes, then one refused"),
    pytest.param(["take raises"], True, "take", 0, "it is held", id="one take, then one refused"),
    pytest.param(["release -1"] * 3, False, "release", 2, "it was free", id="releases, then one refused"),
    pytest.param(["take raises", "release -1", "take raises"], True, "release", 2, "it was held, and is free now",
                 id="takes and a release, then a release granted"),
])
def test_doubts_about_a_lock_are_logged_once_until_the_centre_answers(
        live, other, ztc, faults, caplog, steps, held_by_another, last, further, shown):
    # the calls in doubt come from both clients in turn: the process counts them together; then
    # live's take or release is answered by the centre
    another = raw_link(ztc)
    try:
        if held_by_another:
            assert another.get_lock(NAME) == tx.OK
        for i, step in enumerate(steps):
            call_in_doubt((live, other)[i % 2], faults, step)
        (live.get_tree_id_lock if last == "take" else live.release_tree_id_lock)(NODE)
    finally:
        another.tx_close()
    doubted = [line for line in doubts(caplog) if TAKE_IN_DOUBT in line or RELEASE_NOT_GRANTED in line]
    assert len(doubted) == 1, doubted
    assert (TAKE_IN_DOUBT if steps[0].startswith("take") else RELEASE_NOT_GRANTED) in doubted[0]
    again = logged(caplog, ANSWERED_AGAIN)
    assert len(again) == 1, again
    assert repr(NAME) in again[0] and names_centre(again[0], ztc), again
    assert "%d further doubts" % further in again[0] and shown in again[0], again


def test_doubts_about_a_lock_are_counted_per_centre(live, two_centres, faults, caplog):
    # releases answered -1 on both centres, by the first for three walks, by the second for five;
    # the sixth walk is answered by both
    near, far = (con.tx_con for con in live.file_put_con_list)
    faults.set("release_lock", result=tx.OFFLINE, times=3, conn=near)
    faults.set("release_lock", result=tx.OFFLINE, times=5, conn=far)
    for _ in range(6):
        assert body(live.release_tree_id_lock(NODE))["code"] == -92
    first, second = (con.ztc for con in live.file_put_con_list)
    doubted = [line for line in doubts(caplog) if RELEASE_NOT_GRANTED in line]
    assert [(names_centre(line, first), names_centre(line, second)) for line in doubted] == [
        (True, False), (False, True)]
    again = logged(caplog, ANSWERED_AGAIN)
    assert [(names_centre(line, first), names_centre(line, second)) for line in again] == [
        (True, False), (False, True)]
    assert "2 further doubts" in again[0] and "4 further doubts" in again[1]
    assert all("it was free" in line for line in again)


# ---------------------------------------------------------------------------------------------
# the calls of one lock on one centre, one at a time in the process

@pytest.fixture
def far(restartable_centre):
    """A client of a centre of the test's own."""
    c, end = client_of(restartable_centre.ztc)
    yield c
    end()


@pytest.mark.parametrize("apart", ["another lock", "another centre"])
def test_lock_walks_of_other_locks_or_centres_run_at_once(live, request, apart):
    # two takes inside their centre call at the same time: neither waits for the other's turn.
    # Another lock: one client takes two nodes' locks. Another centre: a client on each takes
    # the same node's lock
    if apart == "another lock":
        walks = [(live, "tree_id_7"), (live, "tree_id_8")]
    else:
        walks = [(live, NODE), (request.getfixturevalue("far"), NODE)]
    both_inside = threading.Barrier(2, timeout=10)
    for client in {id(c): c for c, _ in walks}.values():
        writer = client.file_put_con_list[0]

        def meeting(name, real=writer.get_lock):
            both_inside.wait()  # broken when the other walk never comes in
            return real(name)

        writer.get_lock = meeting
    got = [Collector() for _ in walks]
    for (client, node), collector in zip(walks, got):
        client.get_tree_id_lock(node, False, collector, 60)
    assert [body(c.wait(30))["code"] for c in got] == [1, 1]
    assert not both_inside.broken


def test_calls_of_one_lock_on_one_centre_run_one_at_a_time(live, other, ztc, caplog):
    # live's take stops inside its centre call; the other client's take of the same lock waits
    # for its turn, logged, and is asked of the centre only once live's has its answer
    caplog.set_level(logging.DEBUG)
    order, inside, go = [], threading.Event(), threading.Event()
    for who, client in (("live", live), ("other", other)):
        writer = client.file_put_con_list[0]

        def recording(name, who=who, real=writer.get_lock):
            order.append(("asked", who))
            if who == "live":
                inside.set()
                go.wait(30)
            try:
                return real(name)
            finally:
                order.append(("answered", who))

        writer.get_lock = recording
    took = [Collector(), Collector()]
    live.get_tree_id_lock(NODE, False, took[0], 60)
    try:
        assert inside.wait(10)
        other.get_tree_id_lock(NODE, False, took[1], 60)
        assert waiting(caplog, WAITS_FOR_A_CALL)
    finally:
        go.set()
    assert [body(c.wait())["code"] for c in took] == [1, -92]
    assert order == [("asked", "live"), ("answered", "live"), ("asked", "other"), ("answered", "other")]
    lines = logged(caplog, WAITS_FOR_A_CALL)
    assert len(lines) == 1 and repr(NAME) in lines[0] and names_centre(lines[0], ztc), lines


@pytest.mark.parametrize("first, second, held_after", [
    ("get_tree_id_lock", "release_tree_id_lock", False),
    ("release_tree_id_lock", "get_tree_id_lock", True),
])
def test_an_asynchronous_lock_call_takes_its_place_when_it_is_asked(
        live, ztc, caplog, on_line, first, second, held_after):
    # the asynchronous call's worker is slow to start: it starts once the synchronous call asked
    # after it says that it waits for it, or else once the centre has answered that call. Both
    # are answered 1, in the order asked
    caplog.set_level(logging.DEBUG)
    if first == "release_tree_id_lock":
        assert body(live.get_tree_id_lock(NODE))["code"] == 1
    late = live.threadpool = LateStart(live.threadpool)
    on_line(" waits for ", late.release)
    writer = live.file_put_con_list[0]
    op = "get_lock" if second == "get_tree_id_lock" else "release_lock"
    real = getattr(writer, op)

    def then_let_go(name):
        try:
            return real(name)
        finally:
            late.release()

    setattr(writer, op, then_let_go)
    done = Collector()
    assert body(getattr(live, first)(NODE, False, done, 60))["code"] == 0
    got = body(getattr(live, second)(NODE))
    assert (body(done.wait())["code"], got["code"]) == (1, 1)
    assert held_on_centre(ztc) == held_after
    live.close()
    assert not held_on_centre(ztc)  # held by the client, if at all: given back by its close


def left_to_whoever_took_it(ztc, other):
    """Another process takes the lock if it is free; then `other` closes. A lock the process
    took stays its own; one it could not take was other's, given back by its close."""
    another = raw_link(ztc)
    try:
        took = another.get_lock(NAME) == tx.OK
        other.close()
        assert held_on_centre(ztc) == took
    finally:
        another.tx_close()


@pytest.mark.parametrize("first, second", [
    ("release", "live"),     # live releases the lock it holds twice at once
    ("release", "third"),    # the second release by a client that did not hold it
    ("give-back", "live"),   # live's take told -99, granted later and given back by the client
])
def test_releases_of_one_lock_at_once_leave_no_note_that_frees_anothers_lock(
        live, other, ztc, caplog, request, first, second):
    # the first release stops before the centre; then the second release and the other
    # client's take are asked, and wait for their turns (a release of live's waits for the
    # first one's place among the node's mutations). Whichever goes first, a note left behind
    # must not make other's close free a lock another process took since
    caplog.set_level(logging.DEBUG)
    writer = live.file_put_con_list[0]
    got = {"first": Collector(), "second": Collector(), "take": Collector()}
    take_go = threading.Event()
    if first == "release":
        assert body(live.get_tree_id_lock(NODE))["code"] == 1
        held, go = stop_before(writer, "release_lock")
        live.release_tree_id_lock(NODE, False, got["first"], 60)
    else:
        take_held, take_go = stop_before(writer, "get_lock")
        held, go = stop_before(writer, "release_lock")
        live.get_tree_id_lock(NODE, False, got["first"], 0.2)
        assert take_held.wait(10)
        assert body(got["first"].wait())["code"] == -99
        take_go.set()  # granted now, to a request that has ended: the client gives it back
    by = live if second == "live" else request.getfixturevalue("third")
    try:
        assert held.wait(10)
        by.release_tree_id_lock(NODE, False, got["second"], 60)
        other.get_tree_id_lock(NODE, False, got["take"], 60)
        assert waiting(caplog, " waits for ", calls=2)
    finally:
        take_go.set()
        go.set()
    codes = {call: body(c.wait())["code"] for call, c in got.items()}
    assert codes["first"] == (1 if first == "release" else -99)
    assert codes["second"] in (1, -92) and codes["take"] == 1  # the lock freed before the take
    left_to_whoever_took_it(ztc, other)


# ---------------------------------------------------------------------------------------------
# a release of a node's lock comes after the node's mutations asked before it

@pytest.fixture
def apart(ztc):
    """A client of the same centre by another address ("localhost"): the process orders its
    mutations and lock calls apart from the other clients', as another process's would be."""
    c, end = client_of(dict(ztc, ip="localhost"))
    yield c
    end()


DATA_NODE = "tree_id_6"  # a "day" node of the service's seed tree


@pytest.mark.parametrize("mutation", ["update_data", "delete_data"])
def test_a_release_reaches_the_centre_after_the_nodes_mutations_asked_before_it(
        live, apart, caplog, request, mutation):
    # live holds the lock; its mutation of a section stops before the rewrite, and its caller
    # is told -99. The release asked then must wait for it: another process that takes the lock
    # next and writes the section must find the mutation done, not see its value overwritten
    caplog.set_level(logging.DEBUG)
    if mutation == "delete_data":
        request.getfixturevalue("service")  # which a deletion asks about the node first
    node = DATA_NODE
    assert body(live.update_data(node, {"2022-01-01": 1, "2022-01-02": 2}))["code"] == 1
    assert body(live.get_tree_id_lock(node))["code"] == 1
    rewrite = Gate(live.file_put_con_list[0], "change_data")
    mutated, released = Collector(), Collector()
    if mutation == "update_data":
        live.update_data(node, {"2022-01-02": 20}, False, callback=mutated, timeout=0.2)
    else:
        live.delete_data(node, "2022-01-02", "2022-01-02", False, mutated, 0.2)
    try:
        assert rewrite.entered.wait(10)
        assert body(mutated.wait())["code"] == -99
        live.release_tree_id_lock(node, False, released, 60)
        assert wait_until(lambda: logged(caplog, WAITS_FOR_MUTATIONS) or released.calls, 10)
        if body(apart.get_tree_id_lock(node))["code"] != 1:
            # the release waits still: it goes on once the mutation has
            rewrite.open.set()
            assert body(released.wait())["code"] == 1
            assert body(apart.get_tree_id_lock(node))["code"] == 1
        assert body(apart.update_data(node, {"2022-01-03": 3}))["code"] == 1
        assert body(apart.release_tree_id_lock(node))["code"] == 1
    finally:
        rewrite.open.set()
    assert rewrite.done.wait(10)
    answered_done = {"2022-01-01": 1, "2022-01-03": 3}  # the values whose writes answered 1
    values = body(live.query_by_ts(node))["result"]
    assert {day: values.get(day) for day in answered_done} == answered_done


def test_a_release_waits_for_a_deletion_still_waiting_for_its_node_record(live, apart, service, faults):
    # the service answers the deletion's node query 4 s late; the release asked from another
    # thread meanwhile reaches the centre after the deletion. Another process's write made once
    # the release has been answered is not deleted
    node = DATA_NODE
    assert body(live.update_data(node, {"2022-01-01": 1, "2022-01-02": 2}))["code"] == 1
    assert body(live.get_tree_id_lock(node))["code"] == 1
    service.set_fault("late", delay=4, operate="qry_tree_id", times=1)
    asked = len(service.bodies("qry_tree_id"))
    faults.record()
    deleted = []
    deleting = threading.Thread(target=lambda: deleted.append(live.delete_data(node, "2022-01-01", "2022-01-31")))
    deleting.start()
    try:
        assert wait_until(lambda: len(service.bodies("qry_tree_id")) > asked)  # waiting for its node record
        assert body(live.release_tree_id_lock(node))["code"] == 1
        assert body(apart.get_tree_id_lock(node))["code"] == 1
        assert body(apart.update_data(node, {"2022-01-03": 3}))["code"] == 1
        assert body(apart.release_tree_id_lock(node))["code"] == 1
    finally:
        deleting.join(30)
    assert body(deleted[0])["code"] == 1
    assert body(live.query_by_ts(node))["result"] == {"2022-01-03": 3}
    # and no change of the node's lists by the client reached the centre after its release
    mine = {con.tx_con.serial for con in live.file_put_con_list + live.file_get_con_list}
    calls = [c for c in faults.calls if c.link in mine]
    (release,) = [i for i, c in enumerate(calls) if c.op == "release_lock"]
    assert [(c.op, c.args[0]) for c in calls[release:] if c.op in ("append_log_data", "change_log_data",
                                                                 "del_log_data")] == []


# ---------------------------------------------------------------------------------------------
# an application's handler of the client's log lines may call the client


@pytest.mark.parametrize("action", ["release", "write"])
@pytest.mark.parametrize("line", ["release-doubt", "write-failed", "release-waits"])
def test_a_log_handler_that_calls_the_nodes_operations_hangs_nothing(ztc, service, line, action):
    # the handler acts from the line in the thread that logs it, once; the call that logged it,
    # the client's close and the exit go on
    try:
        r = run_child(CHILD, "handler", json.dumps(ztc), line, action, timeout=60)
    except subprocess.TimeoutExpired as e:
        r = subprocess.CompletedProcess(e.cmd, "hung", (e.stdout or b"").decode(), (e.stderr or b"").decode())
    printed = said_by_child(r.stdout)
    assert (r.returncode, [text.split()[0] for text in printed]) == (0, ["asked", "answered", "called"]), \
        r.stdout + r.stderr
    assert printed[0] == "asked " + action
