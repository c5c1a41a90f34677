"""The store's methods; connection pairs: the choice of a read connection, resynchronisation of
pairs that lack a node, and closing a client with its pair."""
import inspect
import json
import subprocess
import threading

import pytest

from qor_user_client import QorUserClient

from conftest import run_child, wait_until

from .conftest import LIST_READS, LIST_WRITES, MIXED, TREE, calls, lists, plant, query, write

R0, R1, R2 = "read-0", "read-1", "read-2"

WRITE_DOC = "写入数据相关函数， 调用者无需关注本函数"
INTERNAL_DOC = "Used by the client itself; callers need not use it."


@pytest.mark.parametrize("name, params, doc", [
    ("get_file_con", "(self)", None),
    ("pick_qor_file_ztc", "(self, file_con_list, index=None, null_file=None)", None),
    ("write_data_to_file", "(self, index, tree_id, request_id, file_con, data, frequency)", WRITE_DOC),
    ("update_toZTC", "(self, data, request_id, tree_id, frequency)", WRITE_DOC),
    ("_query_data", "(self, request_id, tree_id, query_tuple, data_type, is_sync=True)", INTERNAL_DOC),
    ("_sync_data", "(self, file_ztc, to_sync_list, meta_str, tree_id)", None),
    ("_delete_file", "(self, request_id, tree_id, tree_info, query_tuple, is_sync)", None),
])
def test_store_methods(name, params, doc):
    method = getattr(QorUserClient, name)
    assert str(inspect.signature(method)) == params
    assert method.__qualname__ == "QorUserClient." + name
    if doc is not None:
        assert method.__doc__ == doc


# ---------------------------------------------------------------------------------------------
# Choosing a read connection

@pytest.mark.parametrize("cons, index, null_file, result", [
    ([], None, None, (-1, None)),
    ([], 0, [0], (-1, None)),
    ([], None, [], (-1, None)),
    ([R0], None, None, (0, R0)),
    ([R0], 0, None, (0, R0)),
    ([R0], None, [], (0, R0)),
    ([R0], None, [0], (-1, None)),
    ([R0], 0, [0], (-1, None)),
    ([R0, R1], 1, None, (1, R1)),
    ([R0, R1], 0, [0], (1, R1)),      # the exclusions decide, the index is ignored
    # indices the list does not have exclude nothing
    ([R0], None, [1], (0, R0)),
    ([R0], None, [-1, 5], (0, R0)),
    ([R0, R1], None, [0, 2], (1, R1)),
    ([R0, R1], 1, [2, 3, 0], (1, R1)),
    ([R0], None, [0, 1], (-1, None)),
])
def test_pick(client, cons, index, null_file, result):
    picked = client.pick_qor_file_ztc(cons, index, null_file)
    assert type(picked) is tuple and picked == result


@pytest.mark.parametrize("null_file, drawn", [([], {0, 1, 2}), ([1], {0, 2}), ([3, 7], {0, 1, 2}),
                                             ([1, 4, -2], {0, 2})])
def test_pick_draws_every_index_left(client, null_file, drawn):
    picks = {client.pick_qor_file_ztc([R0, R1, R2], None, null_file) for _ in range(300)}
    assert picks == {(i, [R0, R1, R2][i]) for i in drawn}


def test_pick_index_outside_the_list(client):
    with pytest.raises(IndexError) as raised:
        client.pick_qor_file_ztc([R0], 1)
    with pytest.raises(IndexError) as own:
        [R0][1]
    assert str(raised.value) == str(own.value)
    taken = []

    def take():  # from another thread: the lock was released on the way out
        if client.file_list_lock.acquire(timeout=10):
            client.file_list_lock.release()
            taken.append(True)

    t = threading.Thread(target=take)
    t.start()
    t.join(15)
    assert taken == [True]


PICK_CHILD = """
import json, os, sys
from qor_user_client import QorUserClient
client = QorUserClient(json.loads(sys.argv[1]))
print(json.dumps(client.pick_qor_file_ztc(json.loads(sys.argv[2]), None, json.loads(sys.argv[3]))), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("cons, null_file, result", [
    ([R0], [0, 0], [-1, None]),
    ([R0, R1], [1, 0, 1, 0], [-1, None]),
    ([R0, R1], [0, 0], [1, R1]),
    ([R0, R1, R2], [2, 2, 0], [1, R1]),
])
def test_pick_with_repeated_exclusions_ends(ztc, cons, null_file, result):
    try:
        run = run_child("-c", PICK_CHILD, json.dumps(ztc), json.dumps(cons), json.dumps(null_file),
                        timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("pick_qor_file_ztc kept drawing")
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == result


# ---------------------------------------------------------------------------------------------
# Resynchronisation

def test_query_resyncs_the_pair_without_the_node(client, centre, empty_first, restartable_centre):
    write(client, MIXED, "low")
    wanted = query(client)["B"]
    got = query(empty_first)["B"]
    assert got == {**wanted, "request_id": got["request_id"]}
    assert wait_until(lambda: lists(restartable_centre) == lists(centre))
    # later queries find the node on the first pair
    got = query(empty_first)["B"]
    assert got == {**wanted, "request_id": got["request_id"]}


# a node whose sections hold the list separator
NODE = (["day", "2021", "2022"], [json.dumps({"20210101": "a|b"}), json.dumps({"20220101": "|", "20220102": 2})])


@pytest.mark.parametrize("target", [
    ([], []), (["day"], []), ([], ["{}"]), (["day", "2020"], [json.dumps({"20200101": 9})]),
], ids=["empty", "meta-only", "data-only", "written"])
def test_resync_copies_only_into_empty_targets(client, centre, second_pair, target):
    plant(centre, *NODE)
    plant(second_pair, *target)
    assert client._sync_data(client.file_get_con_list[0], [1], "|".join(NODE[0]), TREE) is None
    assert lists(second_pair) == (NODE if target == ([], []) else target)
    assert lists(centre) == NODE


def test_resync_without_targets_reads_nothing(client, centre, faults):
    plant(centre, *NODE)
    faults.record()
    assert client._sync_data(client.file_get_con_list[0], [], "|".join(NODE[0]), TREE) is None
    assert calls(faults, *LIST_READS, *LIST_WRITES) == []


# ---------------------------------------------------------------------------------------------
# Closing

def test_close_releases_the_pair(ztc, centre, faults):
    c = QorUserClient(dict(ztc))
    pair = list(c.file_put_con_list), list(c.file_get_con_list)
    cons = [c.tx_con, *pair[0], *pair[1]]
    links = [con.tx_con for con in cons]
    faults.record()
    c.close()
    closed = [call.link for call in faults.calls if call.op == "tx_close"]
    assert closed[0] == links[0].serial and set(closed[1:]) == {link.serial for link in links[1:]}
    assert all(link.closed for link in links)
    assert not any(con.heart_beat_th.is_alive() for con in cons)
    assert not {link.client_name for link in links} & {info.get("name") for info in centre.clients()}
    assert (c.file_put_con_list, c.file_get_con_list) == pair
    c.close()
