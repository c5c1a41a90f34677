"""Result codes, time-outs and exceptions: what to check in an answer.

    python examples/codes.py CENTRE_DIR

CENTRE_DIR is the folder of a centre started with ``standins/centre.py start --dir``, with the
stand-in service running on it (on "system_management").

Every operation answers with a record {"A": header, "B": {"code", "msg", "request_id", ...}}:
-   1  a data operation of the user client succeeded (update_data, query_by_ts, delete_data,
       query_dimension_data, the node locks);
-   0  the service answered with success (the system client's operations), or an asynchronous
       call was accepted (its result comes later);
- -99  time-out ("请求超时"): the service's answer, or an asynchronous call's result, did not
       come by the call's deadline (`timeout` bounds that wait, not the centre calls a call
       makes in the caller's thread: the README's "Time-outs" says more);
- any other code: the user client's own refusals and failures are the negative codes of
  ``qor_user_client.g_result_msg``; the system client's own records carry one of five fixed
  texts (0 "请求发送成功", -9 "参数不正确", -99 "请求超时", any other negative code
  "数据发送失败", a positive one "未知"); an answer of the service carries the service's code
  and text (negative: refused; positive: a warning, such as 3 when some of the tree_ids asked
  for have no record).
An argument of the wrong type raises TypeError, and a time text that has a calendar form but
is no date (month 13) raises ValueError, as an ordinary Python function would.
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

TIME_OUT = -99


def outcome(record, done):
    """What a record says, in a few words; `done` is the code of success (1 for the user
    client's data operations, 0 for an answer of the service)."""
    code = record["B"]["code"]
    if code == done:
        return "done"
    if code == TIME_OUT:
        return "timed out"
    if code == 0:
        return "accepted, the result comes later"
    return ("refused or failed: " if code < 0 else "warning: ") + record["B"]["msg"]


def show(what, record, done):
    print("%-52s code %4d  %s" % (what, record["B"]["code"], outcome(record, done)))


def user_codes(client, node):
    day = {"2022-05-07": 1.5, "2022-05-08": 2.5}
    show("update_data", client.update_data(node, day), 1)
    show("update_data on a malformed tree_id", client.update_data("tree_7", day), 1)
    show("query_by_ts, start after end", client.query_by_ts(node, "2022-05-08", "2022-05-07"), 1)
    show("query_by_ts, count 0", client.query_by_ts(node, count=0), 1)
    show("query_by_ts of a node never written", client.query_by_ts("tree_id_9"), 1)
    show("delete_data of a node the service does not know", client.delete_data("tree_id_999"), 1)
    show("query_by_ts, asynchronous", client.query_by_ts(node, is_sync=False), 1)
    print("the user client's texts:", qor_user_client.g_result_msg)
    for call in (lambda: client.query_by_ts(42), lambda: client.query_by_ts(node, "2022-13-01")):
        try:
            call()
        except (TypeError, ValueError) as e:
            print("raised %s: %s" % (type(e).__name__, e))


def system_codes(admin, node):
    show("qry_tree_id", admin.qry_tree_id(node), 0)
    show("qry_tree_id of a node the service does not know", admin.qry_tree_id("tree_id_999"), 0)
    show("qry_tree_id_list, one of two unknown", admin.qry_tree_id_list([node, "tree_id_999"]), 0)
    show("recovery_timePoint of an unreadable time", admin.recovery_timePoint("no time"), 0)


def time_outs(ztc):
    # No service listens on this channel: nothing ever answers. The shortest time-outs keep the
    # example short; the default is 99 seconds.
    with closing(qor_system_client.QorSystemClient(ztc, "nobody_listens")) as admin:
        started = time.monotonic()
        show("qry_tree_num, timeout=1", admin.qry_tree_num(timeout=1), 0)
        # asynchronous: the callback receives the time-out record (the time-out sweeper looks
        # once a second)
        results = queue.Queue()
        admin.qry_tree_num(is_sync=False, callback=results.put, timeout=1)
        show("qry_tree_num, asynchronous, timeout=1", results.get(timeout=30), 0)
        print("both time-outs took %.1f s" % (time.monotonic() - started))
    with closing(qor_user_client.QorUserClient(ztc, "nobody_listens")) as client:
        show("query_dimension_data, timeout=1", client.query_dimension_data(["plant_a"], timeout=1), 1)


def main(centre_dir):
    ztc = centre.load(centre_dir).ztc
    with closing(qor_system_client.QorSystemClient(ztc)) as admin:
        node = admin.tag_create("codes_example", "tree_id_0")["B"]["value"]["id"]
        with closing(qor_user_client.QorUserClient(ztc)) as client:
            user_codes(client, node)
        system_codes(admin, node)
        admin.delete_tree_id_list([node])
    time_outs(ztc)
    print("codes example done")


if __name__ == "__main__":
    main(sys.argv[1])
