"""Child process of the node-lock tests that fork or interrupt the main thread.

usage: locks_child.py MODE ZTC_JSON [ARGS...]

forked-idle      the client holds a node's lock when the process forks; the forked process
                 closes its copy of the client. Prints "child closed" (or "child hung" when its
                 close has not ended in 20 s), then "held" or "free": the lock after that.
forked-mid-walk  the same, but the process forks while a worker of the pool is inside its
                 walk of the write connections (the lock taken, the walk not ended).
interrupted      a synchronous get_tree_id_lock takes the lock on the centre, then waits for
                 the engine lock, which another thread holds, and Ctrl-C ends it there; then
                 the client closes. Prints "interrupted", then "held" or "free".
exit-holding     the client takes the lock, and the process exits without closing it.
exit-release-fails
                 the same, but the library answers the next release of a lock -1 without
                 asking the centre.
exit-writing     the same, with a write of the node (2022-01-01: 1) asked before the exit
                 and under way as the interpreter exits: its appends wait until the
                 interpreter's thread shutdown has begun. Prints "written while the lock was
                 held" (or "free") once its append of the data list has been answered.
exit-taking      a daemon thread's synchronous take is under way as the interpreter exits:
                 it reaches the centre once the thread shutdown has begun.
exit-stalled     the client holds the lock, and its give-back at exit never gets an answer
                 (the library call sleeps for a minute; it prints "[giving back at exit]").
exit-stalled-interrupted
                 the same, with two takes of tree_id_8's lock answered -1 before (a doubt
                 logged, one counted), and Ctrl-C taken as KeyboardInterrupt: the test sends
                 it while the exit waits for the give-back.
exit-walk-stalled
                 a daemon thread's take of the lock is under way as the interpreter exits,
                 its library call stalled (a minute): the exit's wait for it runs out.
handler LINE ACTION
                 a handler of the root logger calls the node's ACTION ("release":
                 release_tree_id_lock, "write": update_data) once, from the first line about
                 the node that holds LINE's text (HANDLER_LINES); the client holds the lock,
                 then makes a call that logs that line. The handler prints "[asked ACTION]"
                 and "[answered ACTION CODE]", then "[called CODE]" is printed (the call's
                 code), and the process closes the client and exits.
forked-use KIND  a client (KIND "user": the user client, holding the lock; "user-pooled": the
                 same, the lock taken asynchronously, so that the client's worker pool has a
                 thread, idle, when the process forks; "system": a system client) made before
                 the process forks; the forked process calls it (the user client: an
                 asynchronous release, a take, a release; the system client: a node count
                 query, a centre variable), closes it, then makes a client of its own, uses it
                 (the user client: tree_id_8's lock), closes it and exits. Each step prints
                 "[<step>: <outcome>]": "refused" (RuntimeError naming the fork and asking for
                 a new client), "code N", "returned R", "raised E: text", or "hung" (not ended
                 in 10 s: the forked process ends there). The parent prints "[child ended]"
                 (or "[child killed]" when it has not ended in 30 s), then uses its own
                 client: "[parent sees the lock held|free]" (the user client), then
                 "[parent <step>: <outcome>]" of a release (user) or a query and close.

The exit modes log with the logging module's default handler (standard error).
"""
import json
import logging
import os
import signal
import sys
import threading
import time

import qor_system_client
import qor_user_client
from vun import tx

NODE = "tree_id_7"
NAME = NODE + "_file"
mode, ztc, args = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3:]


def say(text):
    """Prints "[text]" in one write: another thread's print (a connection's "heartbeat thread
    start") may fall around it, never inside it."""
    sys.stdout.write("[%s]\n" % text)
    sys.stdout.flush()


def lock_state(give_back=False):
    """"free" or "held", as another process's take of the lock finds it; with `give_back`, a
    lock it took is released again."""
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    link.start_tx()
    try:
        if link.get_lock(NAME) != tx.OK:
            return "held"
        if give_back:
            link.release_lock(NAME)
        return "free"
    finally:
        link.tx_close()


def after_taking(client, then):
    """Makes the first write connection's get_lock run `then()` once the centre has answered."""
    writer = client.file_put_con_list[0]
    real = writer.get_lock

    def get_lock(name):
        answer = real(name)
        then()
        return answer

    writer.get_lock = get_lock


def forked(client):
    pid = os.fork()
    if pid == 0:
        # closed in the main thread: a new thread here may be given the walking worker's
        # identity, which its copy of a lock held by that worker would take for its owner
        closed = threading.Event()

        def watch():
            if not closed.wait(20):
                print("child hung", flush=True)
                os._exit(0)

        threading.Thread(target=watch, daemon=True).start()
        try:
            client.close()
            closed.set()
            print("child closed", flush=True)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)  # it ends either way: closed, or by its watch


class WatchedLock:
    """The engine lock, telling when the main thread asks for it once `armed` is set."""

    def __init__(self, real):
        self.real = real
        self.armed = threading.Event()
        self.asked = threading.Event()

    def acquire(self, *args):
        if self.armed.is_set() and threading.current_thread() is threading.main_thread():
            self.asked.set()
        return self.real.acquire(*args)

    def release(self):
        self.real.release()

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def interrupted(client):
    # Ctrl-C raises KeyboardInterrupt even when this process was started with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    engine_lock = WatchedLock(client.lock)
    client.lock = engine_lock
    holding, let_go = threading.Event(), threading.Event()

    def hold_engine_lock():
        with engine_lock.real:
            holding.set()
            let_go.wait(60)

    def then():
        threading.Thread(target=hold_engine_lock, daemon=True).start()
        holding.wait(10)
        engine_lock.armed.set()

    after_taking(client, then)
    main = threading.main_thread().ident
    # Ctrl-C once the main thread, the lock taken, asks for the engine lock
    threading.Thread(target=lambda: engine_lock.asked.wait(30) and signal.pthread_kill(main, signal.SIGINT),
                     daemon=True).start()
    try:
        client.get_tree_id_lock(NODE)
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    let_go.set()


def exiting(client):
    """Takes the lock and exits without closing the client (as `mode` says)."""
    if mode in ("exit-taking", "exit-walk-stalled"):
        writer = client.file_put_con_list[0]
        real, asked, shutting_down = writer.get_lock, threading.Event(), threading.Event()

        def get_lock(name):
            asked.set()
            shutting_down.wait(30 if mode == "exit-taking" else 60)
            return real(name)

        writer.get_lock = get_lock
        if mode == "exit-taking":
            threading._register_atexit(shutting_down.set)
        threading.Thread(target=client.get_tree_id_lock, args=(NODE,), daemon=True).start()
        asked.wait(30)
        sys.exit(0)
    assert client.get_tree_id_lock(NODE)["B"]["code"] == 1
    if mode.startswith("exit-stalled"):
        def stalled(name):
            say("giving back at exit")
            time.sleep(60)

        client.file_put_con_list[0].release_lock = stalled
    if mode == "exit-stalled-interrupted":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        tx.faults.set("get_lock", result=tx.OFFLINE, times=2)
        for _ in range(2):
            assert client.get_tree_id_lock("tree_id_8")["B"]["code"] == -92
    if mode == "exit-release-fails":
        tx.faults.set("release_lock", result=tx.OFFLINE, times=1)
    elif mode == "exit-writing":
        writer = client.file_put_con_list[0]
        real = writer.append_data
        shutting_down = threading.Event()

        def append_data(name, data):
            shutting_down.wait(30)
            answer = real(name, data)
            if name == NODE + "_file":
                print("written while the lock was " + lock_state(give_back=True), flush=True)
            return answer

        writer.append_data = append_data
        client.update_data(NODE, {"2022-01-01": 1}, False)
        # the hooks of the interpreter's thread shutdown run in the reverse order of their
        # registration: registered last, this one runs first, before any of the client's and
        # before the worker pool's, which joins the pool's threads
        threading._register_atexit(shutting_down.set)
    sys.exit(0)


# The lines a handler acts on, in mode "handler": the doubt of a release that the library
# answered -1, a write's failure, the debug line of a release that waits for a write before it.
HANDLER_LINES = {
    "release-doubt": "异常!节点锁释放未获服务中心准许",
    "write-failed": "异常!数据写入失败",
    "release-waits": "waits for the node's mutations",
}


def handler_calls(client, line, action):
    text = HANDLER_LINES[line]

    class Calling(logging.Handler):
        acted = False

        def emit(self, record):
            message = record.getMessage()
            if self.acted or text not in message or NODE not in message:
                return
            self.acted = True
            say("asked " + action)
            if action == "release":
                got = client.release_tree_id_lock(NODE)
            else:
                got = client.update_data(NODE, {"2022-01-09": 9})
            say("answered %s %s" % (action, got["B"]["code"]))

    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    root.addHandler(Calling())
    assert client.get_tree_id_lock(NODE)["B"]["code"] == 1
    if line == "release-doubt":
        tx.faults.set("release_lock", result=tx.OFFLINE, times=1)
        got = client.release_tree_id_lock(NODE)
    elif line == "write-failed":
        assert client.update_data(NODE, {"2022-01-01": 1})["B"]["code"] == 1
        tx.faults.set("change_log_data", result=tx.OFFLINE, times=1)
        got = client.update_data(NODE, {"2022-01-01": 2})
    else:
        tx.faults.set("append_log_data", delay=1, times=1)
        client.update_data(NODE, {"2022-01-01": 1}, False)
        got = client.release_tree_id_lock(NODE)
    say("called %s" % got["B"]["code"])


def outcome(call):
    """What a step came to, as "[<step>: <outcome>]" says (mode forked-use)."""
    try:
        got = call()
    except RuntimeError as e:
        if "fork" in str(e) and "make a new client" in str(e):
            return "refused"
        return "raised RuntimeError: %s" % e
    except Exception as e:
        return "raised %s: %s" % (type(e).__name__, e)
    if isinstance(got, dict) and isinstance(got.get("B"), dict):
        return "code %s" % got["B"]["code"]
    return "returned %r" % (got,)


def steps(prefix, calls):
    """Runs each (step, call) in turn, saying its outcome; a step not ended in 10 s is said to
    have hung, and the process ends there."""
    now = {"step": None, "since": 0.0}

    def watch():
        while True:
            step, since = now["step"], now["since"]
            if step is not None and time.monotonic() - since > 10:
                say("%s%s: hung" % (prefix, step))
                os._exit(3)
            time.sleep(0.05)

    threading.Thread(target=watch, daemon=True).start()
    for step, call in calls:
        now.update(step=step, since=time.monotonic())
        result = outcome(call)
        now["step"] = None
        say("%s%s: %s" % (prefix, step, result))


OTHER_NODE = "tree_id_8"


def forked_use(user, kind):
    if kind == "system":
        kind_of_client = qor_system_client.QorSystemClient
        made = kind_of_client(dict(ztc))
        calls = [("query", lambda c: c.qry_tree_num()), ("variable", lambda c: c.zt_get("forked"))]
        own_calls = [("query", lambda c: c.qry_tree_num())]
    else:
        kind_of_client, made = qor_user_client.QorUserClient, user
        if kind == "user-pooled":
            taken, got = threading.Event(), []
            made.get_tree_id_lock(NODE, False, lambda record: (got.append(record), taken.set()), 30)
            assert taken.wait(30) and got[0]["B"]["code"] == 1
        else:
            assert made.get_tree_id_lock(NODE)["B"]["code"] == 1
        calls = [("async release", lambda c: c.release_tree_id_lock(NODE, False)),
                 ("take", lambda c: c.get_tree_id_lock(NODE)),
                 ("release", lambda c: c.release_tree_id_lock(NODE))]
        own_calls = [("take", lambda c: c.get_tree_id_lock(OTHER_NODE)),
                     ("release", lambda c: c.release_tree_id_lock(OTHER_NODE))]
    pid = os.fork()
    if pid == 0:
        own = []
        steps("", [(step, lambda call=call: call(made)) for step, call in calls]
              + [("close", made.close), ("new client", lambda: own.append(kind_of_client(dict(ztc))))]
              + [("new client " + step, lambda call=call: call(own[0])) for step, call in own_calls]
              + [("new client close", lambda: own[0].close())])
        sys.exit(0)  # the interpreter's own exit, with the clients' exit hooks
    deadline = time.monotonic() + 30
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            say("child killed")
            break
        time.sleep(0.05)
    else:
        say("child ended")
    if kind == "system":
        steps("parent ", [(step, lambda call=call: call(made)) for step, call in calls[:1]]
              + [("close", made.close)])
    else:
        say("parent sees the lock " + lock_state())
        steps("parent ", [(step, lambda call=call: call(made)) for step, call in calls[2:]])


if mode.startswith("exit-"):
    logging.basicConfig()
client = qor_user_client.QorUserClient(dict(ztc))
if mode.startswith("exit-"):
    exiting(client)
elif mode == "forked-idle":
    assert client.get_tree_id_lock(NODE)["B"]["code"] == 1
    forked(client)
elif mode == "forked-mid-walk":
    taken, go = threading.Event(), threading.Event()
    after_taking(client, lambda: (taken.set(), go.wait(30)))
    got = []
    client.get_tree_id_lock(NODE, False, got.append, 60)
    taken.wait(30)
    forked(client)
    go.set()
    while not got:
        time.sleep(0.01)
    assert got[0]["B"]["code"] == 1, got
elif mode == "interrupted":
    interrupted(client)
    client.close()
elif mode == "handler":
    handler_calls(client, *args)
elif mode == "forked-use":
    forked_use(client, *args)
print(lock_state(), flush=True)
if mode != "interrupted":
    client.close()
for con in client.file_put_con_list + client.file_get_con_list:
    con.tx_close()
