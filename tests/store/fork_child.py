"""Child process of the fork test: a thread's write to a node stops in its rewrite of a section,
the process forks meanwhile, and the forked process writes the same node with a client of its own.

usage: fork_child.py ZTC_JSON

Prints "forked <code>" (the forked process's write, or "forked hung" when it has not ended in
30 s), then "parent <code>" (the stopped write's).
"""
import json
import os
import signal
import sys
import threading
import time

import qor_user_client
from vun import tx

TREE = "tree_id_1"
ztc = json.loads(sys.argv[1])


def write(client, value):
    sections = qor_user_client.convert_update_data({"2022-01-01": value}, "day")
    sections.pop("convert")
    rid = client.random_string_generator(16)
    client.update_toZTC(sections, rid, TREE, "day")
    return client.response.pop(rid)["B"]["code"]


client = qor_user_client.QorUserClient(dict(ztc))
write(client, "stored")
slow = tx.faults.set("change_log_data", delay=3, times=1)
results = []
writer = threading.Thread(target=lambda: results.append(write(client, "parent")))
writer.start()
while slow.fired == 0:
    time.sleep(0.01)

pid = os.fork()
if pid == 0:
    try:
        print("forked", write(qor_user_client.QorUserClient(dict(ztc)), "forked"), flush=True)
    finally:
        os._exit(0)

deadline = time.monotonic() + 30
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("forked hung", flush=True)
        break
    time.sleep(0.05)
writer.join()
print("parent", results[0], flush=True)
client.close()
