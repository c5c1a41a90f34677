"""Fixtures of the store suite: a client on the session centre, a second one, a client without a
connection pair, a second centre's pair, and the node lists read and planted straight on a centre.

The helpers call the store's own methods with the caller's time texts and give back the record
a caller would receive.
"""
import contextlib
import json
import threading

import pytest

from qor_user_client import (MAX_TIME_STAMP, MIN_TIME_STAMP, QorUserClient, TxCon, convert_update_data,
                             strtime_to_us)
from vun import tx

TREE = "tree_id_1"
WRITE, QUERY, DELETE = "update_data", "query_by_ts", "delete_data"

# "low" values of every kind JSON writes, two of them texts holding the list separator
MIXED = {
    "2022-05-07 10:20:30": "a|b||c",
    "2022-05-07 10:20:31": {"温度": "高|低", "n": [1, 2.5, None, True, False]},
    "2022-05-07 10:20:32": 10 ** 30,
    "2022-05-07 10:20:33": -0.0,
    "2022-05-07 10:20:34": float("inf"),
    "2022-05-07 10:20:35": "\x00\ud800\n",
    "2022-05-08 00:00:00": 1.5,
}

# "high" values around 10:20:30 on 7 May 2022, local time: only the second's own key lies in the
# range from that second to that second
HIGH_EDGE = {
    "2022-05-07 10:20:29.999": "ms before",
    "2022-05-07 10:20:30.0": "in range",
    "2022-05-07 10:20:30.000001": "us after",
    "2022-05-07 10:20:30.001": "ms after",
}
HIGH_SECOND = "2022-05-07 10:20:30"

# a "day" section of 2022 cut short, as a stored text the JSON reader refuses
SECTION_2022 = json.dumps({"20220101": 1, "20220102": 2})
CUT, CUT_IDS = [SECTION_2022[:-1], SECTION_2022[:17]], ["cut-end", "cut-key"]


# ---------------------------------------------------------------------------------------------
# Clients

@pytest.fixture(scope="module")
def _shared_client(centre):
    c = QorUserClient(dict(centre.ztc))
    yield c
    c.close()


@pytest.fixture
def client(_shared_client, ztc):
    """A client with one pair on the session centre, which holds no list for this test."""
    _shared_client.response.clear()
    return _shared_client


@pytest.fixture
def other_client(_shared_client, ztc):
    """A second client of this process on the session centre."""
    c = QorUserClient(dict(ztc))
    yield c
    c.close()


@pytest.fixture
def bare_client(ztc, faults):
    """A client whose probe of the centre failed: it has no connection pair."""
    faults.set("start_tx", delay=1e-6, times=1)  # the main connection connects
    faults.refuse("start_tx", times=1)            # the probe is refused
    c = QorUserClient(dict(ztc))
    faults.clear()
    assert c.file_put_con_list == [] and c.file_get_con_list == []
    yield c
    c.close()


@pytest.fixture
def second_pair(client, restartable_centre):
    """A second pair, on a centre of this test's own, at index 1 of the client's lists; the
    centre is returned."""
    ztc = restartable_centre.ztc
    put, get = TxCon(ztc, None), TxCon(ztc, None)
    client.file_put_con_list.append(put)
    client.file_get_con_list.append(get)
    yield restartable_centre
    client.file_put_con_list.remove(put)
    client.file_get_con_list.remove(get)
    put.tx_close()
    get.tx_close()


@pytest.fixture
def empty_first(ztc, restartable_centre):
    """A client whose first pair is on an empty centre of this test's own and whose second
    pair is on the session centre."""
    c = QorUserClient(dict(restartable_centre.ztc))
    c.file_put_con_list.append(TxCon(dict(ztc), None))
    c.file_get_con_list.append(TxCon(dict(ztc), None))
    yield c
    c.close()


def link(con):
    """The messaging connection under a TxCon."""
    return con.tx_con


# ---------------------------------------------------------------------------------------------
# Node lists on a centre, entry by entry

def lists(centre, tree_id=TREE):
    """(meta entries, data entries) of a node as the centre holds them."""
    r = centre.admin()
    return (r.lrange(tx.LIST_PREFIX + tree_id + "_meta", 0, -1),
            r.lrange(tx.LIST_PREFIX + tree_id + "_file", 0, -1))


def plant(centre, meta, data, tree_id=TREE):
    """Writes a node's lists on the centre as given, one entry per text."""
    r = centre.admin()
    for suffix, entries in (("_meta", meta), ("_file", data)):
        if entries:
            r.rpush(tx.LIST_PREFIX + tree_id + suffix, *entries)


def contents(centre, tree_id=TREE):
    """The node's values, stored time key -> value, after checking that every meta key names
    the data entry at its position: one frequency word, keys unique, one data entry per key,
    every stored key under its section key."""
    meta, data = lists(centre, tree_id)
    keys = meta[1:]
    assert len(keys) == len(set(keys)) == len(data), (meta, data)
    values = {}
    for key, text in zip(keys, data):
        section = json.loads(text)
        assert all(k.startswith(key) for k in section), (key, text)
        values.update(section)
    return values


# ---------------------------------------------------------------------------------------------
# The store's calls in a caller's terms

def batch(data, frequency="day"):
    """The sectioned batch of a caller's {time text: value}, without its marker."""
    converted = convert_update_data(data, frequency)
    assert converted.pop("convert") == "True", data
    return converted


def write_batch(client, sections, frequency="day", tree_id=TREE):
    """Writes a sectioned batch through the client's pairs; the record kept for the caller."""
    rid = client.random_string_generator(16)
    returned = client.update_toZTC(sections, rid, tree_id, frequency)
    record = client.response.pop(rid, None)
    assert returned is None or returned == record
    return record


def write(client, data, frequency="day", tree_id=TREE):
    return write_batch(client, batch(data, frequency), frequency, tree_id)


def bounds(start, end):
    """Whole epoch seconds of two local time texts; none is an open end."""
    return (int(strtime_to_us(start or MIN_TIME_STAMP)), int(strtime_to_us(end or MAX_TIME_STAMP)))


def query(client, start=None, end=None, count=None, direction=1, data_type=1, tree_id=TREE, is_sync=True):
    """The record of a range query; an asynchronous one is taken from the reply table."""
    rid = client.random_string_generator(16)
    args = (rid, tree_id, (*bounds(start, end), count, direction), data_type)
    if is_sync:
        return client._query_data(*args)
    assert client._query_data(*args, is_sync=False) is None
    return client.response.pop(rid)


def delete(client, start=None, end=None, frequency="day", tree_info=None, tree_id=TREE, is_sync=True):
    """The record of a range deletion; an asynchronous one is taken from the reply table."""
    rid = client.random_string_generator(16)
    info = {"frequency": frequency} if tree_info is None else tree_info
    returned = client._delete_file(rid, tree_id, info, bounds(start, end), is_sync)
    if is_sync:
        return returned
    assert returned is None
    return client.response.pop(rid)


def expected(client, record, code, **members):
    """The record the client builds for ``code`` under the request id of ``record``."""
    return client.gen_operate_result(code, record["B"]["request_id"], **members)


def in_time(fn, *args, timeout=30):
    """fn(*args) on a thread of its own; fails the test when it has not returned in time (a
    node left held by an earlier call)."""
    done = []
    t = threading.Thread(target=lambda: done.append(fn(*args)), daemon=True)
    t.start()
    t.join(timeout)
    if not done:
        pytest.fail("%s did not return within %s s" % (fn.__name__, timeout))
    return done[0]


@contextlib.contextmanager
def raises_as(reader, text):
    """Expects the error the interpreter's own ``reader(text)`` raises: its type and message."""
    with pytest.raises(Exception) as own:
        reader(text)
    with pytest.raises(type(own.value)) as raised:
        yield
    assert type(raised.value) is type(own.value) and str(raised.value) == str(own.value)


def fail_call(faults, op, n, con=None, **fault):
    """Lets the first n-1 calls of ``op`` (on the messaging connection of ``con``, or on any)
    pass and gives the n-th the fault."""
    conn = None if con is None else link(con)
    if n > 1:
        faults.set(op, delay=1e-6, times=n - 1, conn=conn)
    return faults.set(op, times=1, conn=conn, **fault)


def calls(faults, *ops):
    """The recorded calls of the list operations ``ops``, as (op, args)."""
    return [(c.op, c.args) for c in faults.calls if c.op in ops]


LIST_WRITES = ("append_log_data", "change_log_data", "del_log_data")
LIST_READS = ("get_log_size", "get_log_data")
