"""Child process of the fork test of lost appends: the process loses the answer of an append of a
new section's key (the centre ran it), so that the node's lists are out of step by its own doing,
and forks.

usage: fork_lost_append_child.py ZTC_JSON TREE_ID

Prints "forked <code>" (the forked process's write of the node, with a client of its own), then,
once the forked process has ended, "parent <code>" (the parent's write of the node).
"""
import json
import os
import sys

import qor_user_client
from vun import tx

ztc, tree_id = json.loads(sys.argv[1]), sys.argv[2]


def write(client, day, value):
    sections = qor_user_client.convert_update_data({day: value}, "day")
    sections.pop("convert")
    rid = client.random_string_generator(16)
    client.update_toZTC(sections, rid, tree_id, "day")
    return client.response.pop(rid)["B"]["code"]


client = qor_user_client.QorUserClient(dict(ztc))
assert write(client, "2021-01-01", 1) == 1
tx.faults.set("append_log_data", ran=True, result=tx.OFFLINE, times=1)
assert write(client, "2022-01-01", 2) == -91

pid = os.fork()
if pid == 0:
    try:
        print("forked", write(qor_user_client.QorUserClient(dict(ztc)), "2023-01-01", 3), flush=True)
    finally:
        os._exit(0)

os.waitpid(pid, 0)
print("parent", write(client, "2024-01-01", 4), flush=True)
client.close()
