"""Asynchronous calls: a callback receives the result, and what the reply table keeps.

    python examples/async_calls.py CENTRE_DIR

CENTRE_DIR is the folder of a centre started with ``standins/centre.py start --dir``, with the
stand-in service running on it.

A call made with ``is_sync=False`` returns at once with an acceptance record (code 0); the
result arrives later in ``callback``, on a thread of its own. Two things stay in the client's
reply table ``response`` until the application takes them out:
- the result of a user-client call made without a callback;
- every answer of a system-client call made asynchronously, callback or not.
"""

import os
import queue
import sys
import time
from contextlib import closing

# the stand-ins' centre.py; a messaging library that is installed comes first
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import centre  # noqa: E402
import qor_system_client  # noqa: E402
import qor_user_client  # noqa: E402


def show(what, record):
    print("%s: %s" % (what, record["B"]))


def wait_in_reply_table(client, request_id, seconds):
    """Takes the result of `request_id` out of the client's reply table once it is there;
    None if it did not come within `seconds`."""
    deadline = time.monotonic() + seconds
    while request_id not in client.response:
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)
    return client.response.pop(request_id)


def user_calls(client, node):
    # A callback runs on a new thread: hand the record over to the main thread (a queue), and
    # keep the callback short.
    results = queue.Queue()
    day = {"2022-05-07 %02d:00:00" % h: float(h) for h in range(24)}
    accepted = client.update_data(node, day, is_sync=False, frequency="low", callback=results.put)
    show("update_data accepted (count: sections in the batch)", accepted)
    show("update_data done", results.get(timeout=30))

    accepted = client.query_by_ts(node, "2022-05-07 20:00:00", is_sync=False, callback=results.put)
    show("query_by_ts accepted", accepted)
    done = results.get(timeout=30)
    assert done["B"]["request_id"] == accepted["B"]["request_id"]
    show("query_by_ts done", done)

    # Without a callback nothing is delivered: the result waits in the reply table under the
    # request id of the acceptance record, until the application pops it.
    accepted = client.query_by_ts(node, count=1, direction=-1, is_sync=False)
    show("query_by_ts without a callback, from the reply table",
         wait_in_reply_table(client, accepted["B"]["request_id"], 30))


def system_calls(admin, node):
    # The system client's answers stay in its reply table even after the callback has had
    # them: the callback pops its own.
    results = queue.Queue()

    def on_answer(record):
        admin.response.pop(record["B"]["request_id"], None)
        results.put(record)

    admin.qry_father_route(node, is_sync=False, callback=on_answer)
    route = results.get(timeout=30)["B"]["value"]
    print("route of %s: %s" % (node, " / ".join(step["name"] for step in route)))
    accepted = admin.qry_tree_num(is_sync=False)
    show("qry_tree_num without a callback, from the reply table",
         wait_in_reply_table(admin, accepted["B"]["request_id"], 30))
    print("system client's reply table now holds %d records" % len(admin.response))


def main(centre_dir):
    ztc = centre.load(centre_dir).ztc
    # closing(): close() at the end of the block, however it ends
    with closing(qor_system_client.QorSystemClient(ztc)) as admin:
        node = admin.tag_create("async_example", "tree_id_0")["B"]["value"]["id"]
        with closing(qor_user_client.QorUserClient(ztc)) as client:
            user_calls(client, node)
        system_calls(admin, node)
        admin.delete_tree_id_list([node])
    print("async example done")


if __name__ == "__main__":
    main(sys.argv[1])
