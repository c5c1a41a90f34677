"""Child process of the concurrency test: 20 threads write, query and delete one node at once.

usage: concurrency_child.py SEED ZTC_JSON      (the service must answer on the centre)

Writes and deletions are made while holding the node lock, as applications are told to; each
records what it did, in the order the lock gave, together with the record it got. Queries take
no lock. Each thread mixes the synchronous path and the asynchronous one with a callback.
Prints one JSON line: the log of locked operations, the results of the queries, the final
state and what was left in the client's tables.
"""
import json
import random
import sys
import threading
import time

import qor_user_client

NODE = "tree_id_6"   # a "day" node of the service's seed tree
THREADS = 20
ROUNDS = 4

seed, ztc = int(sys.argv[1]), json.loads(sys.argv[2])
client = qor_user_client.QorUserClient(dict(ztc))
log, queries, errors = [], [], []
log_lock = threading.Lock()


def day(d):
    return "2022-01-%02d" % d


def call(rng, method, *args):
    """One operation on a randomly chosen path; its final record's "B"."""
    if rng.random() < 0.5:
        return getattr(client, method)(*args)["B"]
    done, got = threading.Event(), []
    accepted = getattr(client, method)(*args, is_sync=False, callback=lambda r: (got.append(r), done.set()))
    assert accepted["B"]["code"] == 0, accepted
    if not done.wait(60):
        raise AssertionError("no answer for %s" % (accepted["B"]["request_id"],))
    return got[0]["B"]


def locked(rng, entry, method, *args):
    while call(rng, "get_tree_id_lock", NODE)["code"] != 1:
        time.sleep(rng.uniform(0, 0.002))
    try:
        b = call(rng, method, *args)
        with log_lock:
            log.append([*entry, b["code"], b.get("count")])
    finally:
        assert call(rng, "release_tree_id_lock", NODE)["code"] == 1


def worker(n):
    rng = random.Random(seed * 1000 + n)
    try:
        for r in range(ROUNDS):
            kind = rng.choice(["write", "delete", "query"])
            if kind == "write":
                values = {day(d): n * 100 + r for d in rng.sample(range(1, 29), 3)}
                locked(rng, ["write", values], "update_data", NODE, values)
            elif kind == "delete":
                first = rng.randint(1, 28)
                last = min(28, first + rng.randint(0, 3))
                locked(rng, ["delete", first, last], "delete_data", NODE, day(first), day(last))
            else:
                b = call(rng, "query_by_ts", NODE)
                queries.append(b["result"] if b["code"] == 1 else b["code"])
    except Exception as exc:  # reported, never lost
        errors.append("%s: %r" % (n, exc))


start = {day(d): 0 for d in range(1, 29)}
assert client.update_data(NODE, dict(start))["B"]["code"] == 1
log.append(["write", start, 1, len(start)])
threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join(120)
final = client.query_by_ts(NODE)["B"]
deadline = time.monotonic() + 10
while (client.timeout or client.callback or client.response) and time.monotonic() < deadline:
    time.sleep(0.05)   # node updates of the last writes may still be on their way
print(json.dumps({"log": log, "queries": queries, "errors": errors, "alive": sum(t.is_alive() for t in threads),
                  "final": final.get("result", final["code"]),
                  "left": [len(client.timeout), len(client.callback), len(client.response)]}))
client.close()
