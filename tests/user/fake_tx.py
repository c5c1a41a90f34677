"""An in-memory messaging library for tests that need no server centre.

Installed in place of the module's ``tx``; pushes to a channel reach every
connection subscribed to it, and every push is recorded in ``PUSHES``.
"""
import queue
import threading

PUSHES = []          # (method, packet, channel) of every push, in order
_lock = threading.Lock()
_subscribers = {}    # channel -> [txl]
push_result = 0      # what push answers


class txl:
    instances = []

    def __init__(self, ip, port, token):
        self.vars = {}
        self.Q = queue.Queue()
        self.closed = 0
        self.channel = None
        txl.instances.append(self)

    def start_tx(self):
        return 0

    def start_txg(self, channel):
        self.channel = channel
        with _lock:
            _subscribers.setdefault(channel, []).append(self)
        return 0

    def get(self, key):
        return self.vars.get(key, "")

    def put(self, key, value):
        self.vars[key] = value
        return 0

    def push(self, method, packet, channel):
        PUSHES.append((method, packet, channel))
        with _lock:
            targets = list(_subscribers.get(channel, ()))
        for t in targets:
            t.Q.put(method + "|" + packet)
        return push_result

    def tx_close(self):
        self.closed += 1
        with _lock:
            subs = _subscribers.get(self.channel, [])
            if self in subs:
                subs.remove(self)
        return 0


def reset():
    global push_result
    PUSHES.clear()
    txl.instances.clear()
    push_result = 0
