"""Child process of the node-lock tests that fork or interrupt the main thread.

usage: locks_child.py MODE ZTC_JSON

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
                 (the library call sleeps for a minute).

The exit modes log with the logging module's default handler (standard error).
"""
import json
import logging
import os
import signal
import sys
import threading
import time

import qor_user_client
from vun import tx

NODE = "tree_id_7"
NAME = NODE + "_file"
mode, ztc = sys.argv[1], json.loads(sys.argv[2])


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
    if mode == "exit-taking":
        writer = client.file_put_con_list[0]
        real, asked, shutting_down = writer.get_lock, threading.Event(), threading.Event()

        def get_lock(name):
            asked.set()
            shutting_down.wait(30)
            return real(name)

        writer.get_lock = get_lock
        threading._register_atexit(shutting_down.set)
        threading.Thread(target=client.get_tree_id_lock, args=(NODE,), daemon=True).start()
        asked.wait(30)
        sys.exit(0)
    assert client.get_tree_id_lock(NODE)["B"]["code"] == 1
    if mode == "exit-stalled":
        client.file_put_con_list[0].release_lock = lambda name: time.sleep(60)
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
print(lock_state(), flush=True)
if mode != "interrupted":
    client.close()
for con in client.file_put_con_list + client.file_get_con_list:
    con.tx_close()
