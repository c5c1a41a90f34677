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
"""
import json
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


def lock_state():
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    link.start_tx()
    try:
        return "free" if link.get_lock(NAME) == tx.OK else "held"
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


client = qor_user_client.QorUserClient(dict(ztc))
if mode == "forked-idle":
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
