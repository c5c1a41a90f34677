"""Store calls on one node from several threads of one process: they run one after the other, in
the order they were made, and leave the node as if they had been made one by one."""
import datetime
import json
import os
import threading

import pytest

from conftest import LateStart, run_child, said, wait_until

from .conftest import TREE, batch, contents, delete, link, lists, query, write


def dated(day):
    return day.isoformat()


# fifty writes of two new values each, into five sections shared between them
BATCHES = [{dated(datetime.date(2020 + i % 5, 1, 1) + datetime.timedelta(days=i)): i,
            dated(datetime.date(2021 + i % 5, 6, 1) + datetime.timedelta(days=i)): -i}
           for i in range(50)]


def test_concurrent_writes_equal_their_sequential_result(client, centre):
    rids = [client.random_string_generator(16) for _ in BATCHES]
    tasks = [client.threadpool.submit(client.update_toZTC, batch(b), rid, TREE, "day")
             for b, rid in zip(BATCHES, rids)]
    assert [t.result(timeout=60) for t in tasks] == [None] * len(tasks)
    assert [client.response.pop(rid)["B"]["code"] for rid in rids] == [1] * len(rids)
    for b in BATCHES:
        write(client, b, tree_id="tree_id_2")
    (meta, _), (sequential_meta, _) = lists(centre), lists(centre, "tree_id_2")
    assert meta[0] == "day" and sorted(meta) == sorted(sequential_meta)
    assert contents(centre) == contents(centre, "tree_id_2")


def call(client, op, value):
    if op == "write":
        return write(client, {"2022-01-01": value})
    return delete(client)


@pytest.mark.parametrize("first, second, left", [
    ("write", "write", {"20220101": "second"}),
    ("write", "delete", {}),
    ("delete", "write", {"20220101": "second"}),
])
def test_calls_on_one_node_run_in_call_order(client, centre, faults, first, second, left):
    if first == "delete":
        write(client, {"2022-01-01": "stored"})
    # the first call stops at its first list read, long enough for the second to overtake it
    slow = faults.set("get_log_size", delay=0.5, times=1)
    results = []
    t = threading.Thread(target=lambda: results.append(call(client, first, "first")))
    t.start()
    assert wait_until(lambda: slow.fired == 1)
    second_result = call(client, second, "second")
    t.join(30)
    assert results and results[0]["B"]["code"] == 1 and second_result["B"]["code"] == 1
    assert contents(centre) == left


@pytest.mark.parametrize("stalled", [
    "change_log_data",   # the first write has read the stored section and not yet rewritten it
    "append_log_data",   # the first write found the section new and not yet appended it
])
def test_clients_of_one_process_keep_call_order_on_one_node(client, other_client, centre, faults, stalled):
    if stalled == "change_log_data":
        write(client, {"2022-01-01": "stored"})
    else:
        write(client, {"2021-01-01": "stored"})
    slow = faults.set(stalled, delay=1, times=1, conn=link(client.file_put_con_list[0]))
    results = []
    t = threading.Thread(target=lambda: results.append(write(client, {"2022-01-02": "first"})))
    t.start()
    assert wait_until(lambda: slow.fired == 1)
    # the other client, on the same centre, writes another key of the same section meanwhile
    second = write(other_client, {"2022-01-03": "second"})
    t.join(30)
    assert results[0]["B"]["code"] == second["B"]["code"] == 1
    left = contents(centre)  # also checks that no section key is there twice
    assert left["20220102"] == "first" and left["20220103"] == "second"


def test_writes_through_a_further_pair_keep_call_order(client, centre, faults, second_pair):
    # the first write's task for the further pair stops at its first list read
    faults.set("get_log_size", delay=0.5, times=1, conn=link(client.file_get_con_list[1]))
    for value in range(20):
        write(client, {"2022-01-01": value, "2022-01-%02d" % (value + 2): value})
    assert contents(centre)["20220101"] == 19
    assert wait_until(lambda: lists(second_pair) == lists(centre))


def test_resync_runs_before_a_later_write(client, centre, empty_first, restartable_centre):
    write(client, {"2022-01-01": "stored", "2023-01-01": "stored"})
    # the query finds the node on the second pair only and hands the first pair's copy to the
    # pool; the write made after it reaches the first pair after that copy, which starts only
    # when the write hands over its own task for the second pair, its places in line taken
    empty_first.threadpool = LateStart(empty_first.threadpool, start_at=2)
    assert query(empty_first)["B"]["count"] == 2
    assert write(empty_first, {"2022-01-02": "later"})["B"]["code"] == 1
    assert wait_until(lambda: lists(restartable_centre) == lists(centre))
    assert contents(centre) == {"20220101": "stored", "20220102": "later", "20230101": "stored"}


def test_calls_on_other_nodes_do_not_wait(client, centre, faults):
    slow = faults.set("get_log_size", delay=3, times=1)
    t = threading.Thread(target=write, args=(client, {"2022-01-01": "first"}))
    t.start()
    assert wait_until(lambda: slow.fired == 1)
    assert write(client, {"2022-01-01": "other"}, tree_id="tree_id_2")["B"]["code"] == 1
    assert delete(client, tree_id="tree_id_3")["B"]["code"] == -87
    assert t.is_alive()  # the first node's write is still in its list read
    t.join(30)
    assert contents(centre) == {"20220101": "first"}


def test_a_forked_process_writes_a_node_its_parent_was_writing(ztc):
    # the parent's write holds the node's turn when the process forks; in the forked process
    # no thread of the parent's runs to end it
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_child.py")
    r = run_child(script, json.dumps(ztc), timeout=120)
    printed = [line for line in r.stdout.splitlines() if line.startswith(("forked", "parent"))]
    assert (r.returncode, printed) == (0, ["forked 1", "parent 1"]), r.stdout + r.stderr


def test_a_forked_process_mends_none_of_its_parents_lost_appends(ztc, centre):
    # the parent lost an append's answer and may mend what it left: in the forked process those
    # lists are another process's doing
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_lost_append_child.py")
    r = run_child(script, json.dumps(ztc), TREE, timeout=120)
    assert (r.returncode, said(r.stdout, "forked -91", "parent 1")) == (0, ["forked -91", "parent 1"]), \
        r.stdout + r.stderr
    assert contents(centre) == {"20210101": 1, "20240101": 4}


def test_an_exit_handler_writes_a_node_whose_write_failed_in_a_daemon_thread_at_exit(ztc):
    # the daemon thread's turn is dropped after the client's exit hook: it must still let the
    # node's next write go
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_turn_child.py")
    r = run_child(script, json.dumps(ztc), timeout=60)
    printed = said(r.stdout, "exiting", "late write done")
    assert (r.returncode, printed) == (0, ["exiting", "late write done"]), r.stderr[-2000:]
