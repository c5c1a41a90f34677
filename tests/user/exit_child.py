"""Child process of the exit and interrupt tests.

usage: exit_child.py exit|interrupt|pool|unanswered|app_thread SEED [ZTC_JSON [TREE_ID]]

With a node given, "exit" runs queries of its (large) section on a pool worker and on a
daemon thread while the interpreter exits.

"pool" needs a centre with the service on it: it leaves writes, queries, deletions and lock
operations under way on the client's worker pool (and callbacks to deliver) when it exits.
"unanswered" writes, closes the client and exits while the node update still waits for an
answer that the service does not send.
"app_thread" returns from the main thread while a thread of the application's own (not a
daemon) waits in delete_data for the service's answer, and prints the code it got.

Without an address record the module's messaging library is replaced by the
in-memory fake.
"""
import json
import os
import sys
import threading
import time

import exit_common
import qor_user_client

mode, seed = sys.argv[1], int(sys.argv[2])
if len(sys.argv) > 3:
    ztc = json.loads(sys.argv[3])
else:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import fake_tx

    qor_user_client.tx = fake_tx
    ztc = {"ip": "127.0.0.1", "port": 1, "token": "t"}

client = qor_user_client.QorUserClient(dict(ztc))

if mode == "interrupt":
    client.push_timeout("never", 600)
    exit_common.interrupt(lambda: client._pick_response("never"))


def pool_work():
    from vun import tx

    node = "tree_id_%d" % seed
    days = {"2022-%02d-%02d" % (m, d): m * d for m in range(1, 13) for d in range(1, 29)}
    client.update_data(node, days)
    tx.faults.set("get_log_data", delay=0.2)  # keeps the pool's reads going at exit
    for _ in range(3):
        client.update_data(node, days, is_sync=False, callback=lambda r: None)
        client.query_by_ts(node, is_sync=False, callback=lambda r: None)
        client.delete_data(node, "2022-03-01", "2022-03-05", is_sync=False, callback=lambda r: None)
        client.get_tree_id_lock(node, False, lambda r: None)
        client.release_tree_id_lock(node, False)


if mode == "unanswered":
    client.update_data("tree_id_6", {"2022-01-01": 1})
    client.close()
    print("exiting", flush=True)
    sys.exit(0)

if mode == "app_thread":
    client._qry_tree_id("tree_id_7")  # a service request in the main thread first

    def delete():
        print("code", client.delete_data("tree_id_6")["B"]["code"], flush=True)

    threading.Thread(target=delete).start()
    while not client.timeout:  # the node query is under way
        time.sleep(0.01)
    print("exiting", flush=True)
    sys.exit(0)

if mode == "pool":
    pool_work()
    exit_common.exit_soon(seed, 1.0)
    sys.exit(0)

second = qor_user_client.QorUserClient(dict(ztc))
# a callback waiting for an answer
client.push_callback("pending", exit_common.GivesUpTheGil())
client.push_timeout("pending", 600)
# request ids with finalizers that the dispatcher takes from res_queue and drops
exit_common.keep_handing(second.res_queue.put)
# the dispatcher waiting for a local result
client.push_callback("local", lambda r: None)
client.push_timeout("local", 600)
client.res_queue.put("local")
# threads in synchronous waits
for c in (client, second):
    c.push_timeout("sync", 600)
    threading.Thread(target=c._pick_response, args=("sync",), daemon=True).start()
# a callback thread that is running at exit
client.push_callback("slow", lambda r: time.sleep(600))
client.push_timeout("slow", 0)
if len(sys.argv) > 4:
    node = sys.argv[4]
    whole = (0, 9999999999, None, 1)
    client.threadpool.submit(client._query_data, "big", node, whole, 0, True)

    def query_forever():
        while True:
            second._query_data("big", node, whole, 1, True)

    threading.Thread(target=query_forever, daemon=True).start()
exit_common.exit_soon(seed, 1.5)
