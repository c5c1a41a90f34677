"""Node locks on a real server centre: taking, refusing, releasing, on both paths."""
import json
import logging
import os
import threading

import pytest

import qor_user_client
from vun import tx

from conftest import Collector, run_child, said, wait_until

from .conftest import body, without_store

NODE = "tree_id_7"
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "locks_child.py")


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


@pytest.fixture
def other(ztc):
    """A second client of the same centre."""
    c = qor_user_client.QorUserClient(dict(ztc))
    yield c
    c.close()
    for con in c.file_put_con_list + c.file_get_con_list:
        con.tx_close()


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
    logged = [r.getMessage() for r in caplog.records
              if r.name == "root" and r.levelno == logging.CRITICAL and "_file" in r.getMessage()]
    assert len(logged) == len(names) and all(name in line for name, line in zip(names, logged))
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


def test_lock_walks_of_one_client_run_at_once(live):
    # two walks inside their centre call at the same time: neither waits for the other's turn
    writer = live.file_put_con_list[0]
    real = writer.get_lock
    both_inside = threading.Barrier(2, timeout=20)

    def meeting(name):
        both_inside.wait()  # broken when the other walk never comes in
        return real(name)

    writer.get_lock = meeting
    got = {node: Collector() for node in ("tree_id_7", "tree_id_8")}
    for node, collector in got.items():
        live.get_tree_id_lock(node, False, collector, 60)
    assert [body(c.wait(60))["code"] for c in got.values()] == [1, 1]
    assert not both_inside.broken


@pytest.mark.parametrize("releaser", ["live", "other", "other-not-holding"])
def test_a_release_leaves_the_note_of_a_lock_taken_after_it_began(live, other, ztc, caplog, releaser):
    # the release walk stops once the centre has released; meanwhile live takes the lock anew.
    # A releaser that held the lock as it asked released it before live's take could be granted;
    # of one that did not, the order is unknown: live no longer counts the lock as its own
    by = live if releaser == "live" else other
    another = raw_link(ztc)
    try:
        if releaser == "other-not-holding":
            assert another.get_lock(NODE + "_file") == tx.OK
        else:
            assert body(by.get_tree_id_lock(NODE))["code"] == 1
        released, go = stop_after(by.file_put_con_list[0], "release_lock")
        done = Collector()
        by.release_tree_id_lock(NODE, False, done, 60)
        assert released.wait(10)
        assert body(live.get_tree_id_lock(NODE))["code"] == 1
        go.set()
        assert body(done.wait())["code"] == 1
        live.close()
        given_back = releaser != "other-not-holding"
        assert held_on_centre(ztc) != given_back
        unsure = [line for line in doubts(caplog) if "in an order the centre does not tell" in line]
        assert len(unsure) == (0 if given_back else 1)
    finally:
        another.tx_close()


# ---------------------------------------------------------------------------------------------
# an answer the centre did not give: the client never gives the lock back on a guess

def doubts(caplog, name=NODE + "_file"):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.CRITICAL and repr(name) in r.getMessage()]


def centre_text(ztc):
    return "%s:%s" % (ztc["ip"], ztc["port"])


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


def test_a_take_granted_after_another_clients_release_stays_noted(live, other, restartable_centre, ztc):
    # the other client (one centre) asks for the lock while live (two centres) releases it: live's
    # release is granted on the shared centre, then the other's take, then live's release on its
    # second centre
    far = qor_user_client.TxCon(dict(restartable_centre.ztc), None)
    live.file_put_con_list.append(far)
    assert body(live.get_tree_id_lock(NODE))["code"] == 1
    take_held, take_go = stop_before(other.file_put_con_list[0], "get_lock")
    release_held, release_go = stop_before(far, "release_lock")
    took, released = Collector(), Collector()
    other.get_tree_id_lock(NODE, False, took, 60)
    assert take_held.wait(10)
    live.release_tree_id_lock(NODE, False, released, 60)
    assert release_held.wait(10)  # granted on the shared centre
    take_go.set()
    assert body(took.wait())["code"] == 1
    release_go.set()
    assert body(released.wait())["code"] == 1
    other.close()
    assert not held_on_centre(ztc)  # given back by the other's close
    assert not held_on_centre(restartable_centre.ztc)


def test_a_release_that_runs_while_a_takes_answer_is_on_its_way_leaves_no_note(live, other, ztc, caplog):
    # live's take is granted on the centre; before its answer arrives the other client, which
    # did not hold the lock, releases it there: the release may have freed live's lock
    answered, go = stop_after(live.file_put_con_list[0], "get_lock")
    took = Collector()
    live.get_tree_id_lock(NODE, False, took, 60)
    assert answered.wait(10)
    assert body(other.release_tree_id_lock(NODE))["code"] == 1
    go.set()
    assert body(took.wait())["code"] == 1  # the centre's answer
    another = raw_link(ztc)
    try:
        assert another.get_lock(NODE + "_file") == tx.OK  # free: another process takes it
        live.close()
        assert another.get_lock(NODE + "_file") == tx.REFUSED  # still the other process's
    finally:
        another.tx_close()
    assert [line for line in doubts(caplog) if "in an order the centre does not tell" in line] != []


def test_a_failed_take_walk_gives_back_only_its_own_grants(live, two_centres):
    # walk A is granted on the first centre and waits on the second; meanwhile the application
    # releases, and walk B takes both centres; then A is refused on the second and gives back
    # what it took, which is B's now
    first, second = two_centres
    name = NODE + "_file"
    a_held, a_go = stop_before(live.file_put_con_list[1], "get_lock")
    walk_a = Collector()
    live.get_tree_id_lock(NODE, False, walk_a, 60)
    assert a_held.wait(10)
    assert body(live.release_tree_id_lock(NODE))["code"] == -92  # granted on the first only
    del live.file_put_con_list[1].get_lock  # walk B goes straight through
    assert body(live.get_tree_id_lock(NODE))["code"] == 1  # walk B, which A then finds on the second
    a_go.set()
    assert body(walk_a.wait())["code"] == -92
    assert first.get_lock(name) == tx.REFUSED  # walk B's, not given back by A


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
