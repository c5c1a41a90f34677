"""Child process of the exit test of the per-node order: a daemon thread's write of a node fails
in its turn once the interpreter's exit has begun (after the client module's exit hook), and an
exit handler of the application then writes the same node.

usage: exit_turn_child.py ZTC_JSON

Prints "exiting", then "late write done" from the exit handler.
"""
import atexit
import json
import sys
import threading

hook_ran = threading.Event()  # the client module's exit hook has run
appending = threading.Event()  # the daemon thread's write is in its turn
failed = threading.Event()  # that write has failed, and its turn is dropped


def late_write():
    hook_ran.set()
    assert failed.wait(30), "the daemon thread's write did not fail"
    write("late", client.file_put_con_list[1])
    print("late write done", flush=True)


# registered before the client module registers its own hook: runs after it
atexit.register(late_write)

import qor_user_client  # noqa: E402

TREE = "tree_id_1"
client = qor_user_client.QorUserClient(dict(json.loads(sys.argv[1])))
client.get_file_con()  # a second pair, whose writes raise what fails them


class FailsAtExit:
    """A write connection whose appends wait until the exit hook has run, then fail."""

    def __init__(self, con):
        self.con, self.ztc = con, con.ztc  # the same centre: the same turns

    def __getattr__(self, name):
        return getattr(self.con, name)

    def append_data(self, *args):
        appending.set()
        hook_ran.wait(30)
        raise RuntimeError("the centre went away")


def write(request_id, con):
    sections = qor_user_client.convert_update_data({"2022-01-01": request_id}, "day")
    sections.pop("convert")
    client.write_data_to_file(1, TREE, request_id, con, sections, "day")


def doomed():
    try:
        write("doomed", FailsAtExit(client.file_put_con_list[1]))
    except RuntimeError:
        failed.set()


threading.Thread(target=doomed, daemon=True).start()
assert appending.wait(30), "the daemon thread's write did not begin"
print("exiting", flush=True)
sys.exit(0)
