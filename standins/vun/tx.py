"""vun.tx: one connection to a server centre.

A server centre keeps named text variables, named lists of texts, named locks and channels.
Here the centre is a Redis server; the connection's token is its password.

    link = txl(ip, port, token)      # not connected yet
    link.start_tx()                  # 0 = the centre accepted us
    link.start_txg("my_channel")     # 0 = subscribed; texts pushed there arrive in link.Q
    link.push("method", "packet", "my_channel")   # arrives as "method|packet"
    link.tx_close()

Result codes, as ints:
    OK (0)             done
    OFFLINE (-1)       the link is not usable: never started, closed, dropped, or the centre
                       went away; ``get``, ``get_log_size`` and ``get_log_data`` report it too
    AUTH_REFUSED (-2)  start_tx: the centre refused the token
    REFUSED (1)        the centre said no: lock held / not held, variable exists (putx),
                       entry index out of range (change_log_data)

A link that loses the centre stays lost (``broken``) until ``start_tx`` is called on it again;
it never reconnects behind its owner's back. Names, values and list entries are texts (str);
anything else, and a negative or non-integer index, is refused with TypeError or ValueError.

Each kind of name lives in its own key space on the centre ("var:", "list:", "lock:",
"chan:"), so a lock never touches a list or a variable of the same name.

Tests steer the library through ``faults`` (see ``Faults``) and see every link made through
``connections()`` and ``connections_made()``.
"""

import collections
import functools
import os
import queue
import threading
import time
import weakref

import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

__all__ = [
    "txl", "TxLink", "Faults", "faults", "connections", "connections_made",
    "client_prefix", "OK", "OFFLINE", "AUTH_REFUSED", "REFUSED",
    "VAR_PREFIX", "LIST_PREFIX", "LOCK_PREFIX", "CHANNEL_PREFIX",
]

OK = 0
OFFLINE = -1
AUTH_REFUSED = -2
REFUSED = 1

# Seconds. Module attributes so that a test can shorten them.
CONNECT_TIMEOUT = 2.0
SOCKET_TIMEOUT = 10.0
POLL_INTERVAL = 0.1     # how often a listener looks at its stop flag

# Key spaces on the centre, one per kind of name.
VAR_PREFIX = "var:"
LIST_PREFIX = "list:"
LOCK_PREFIX = "lock:"
CHANNEL_PREFIX = "chan:"
_VAR, _LIST, _LOCK, _CHAN = VAR_PREFIX, LIST_PREFIX, LOCK_PREFIX, CHANNEL_PREFIX
_MAX_INDEX = 2 ** 62    # the centre keeps indices in 64 bits

_GONE = (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)

_serial_lock = threading.Lock()
_last_serial = 0
_links = weakref.WeakValueDictionary()

# True while any fault rule is set or calls are recorded; the only cost of the hooks when
# they are unused is one test of this global per call.
_armed = False
_PASS = object()
_UNSET = object()


# ---------------------------------------------------------------------------------------------
# Argument checks

def _text(value, what):
    if not isinstance(value, str):
        raise TypeError("%s must be str, not %s" % (what, type(value).__name__))


def _index(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be int, not %s" % (what, type(value).__name__))
    if value < 0:
        raise ValueError("%s must not be negative, got %d" % (what, value))


# ---------------------------------------------------------------------------------------------
# Plumbing to the centre

class _Secret:
    """Holds the token; shows nothing of it."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "<hidden>"

    def scrub(self, text):
        value = self.value
        if isinstance(value, str) and value:
            text = text.replace(value, "<hidden>")
        return text


class _GatedConnection(redis.Connection):
    """A socket to the centre that will not open once its link is shut."""

    gate = None

    def _connect(self):
        gate = self.gate
        if gate is not None and gate.shut:
            raise redis.exceptions.ConnectionError("link is shut")
        return super()._connect()


class _Pool(redis.ConnectionPool):
    """Sockets of one link. Once shut, none can (re)connect, not even a subscriber's."""

    def __init__(self, **kwargs):
        self.shut = False
        super().__init__(connection_class=_GatedConnection, **kwargs)

    def make_connection(self):
        conn = super().make_connection()
        conn.gate = self
        return conn

    def shut_down(self):
        self.shut = True
        try:
            self.disconnect()
        except Exception:
            pass


class _Offline:
    """Stands in for the centre while a link has none: every command fails as unreachable."""

    def __getattr__(self, name):
        def refuse(*args, **kwargs):
            raise redis.exceptions.ConnectionError("not connected")
        return refuse


_OFFLINE_CLIENT = _Offline()


class _Listener:
    """One subscription: a daemon thread that moves pushed texts into the link's Q."""

    def __init__(self, pubsub, channel, q, link):
        self.channel = channel
        self.stop = threading.Event()
        self.thread = threading.Thread(
            target=_listen, args=(pubsub, q, self.stop, weakref.ref(link)),
            name="vun.tx-listen-%d" % link.serial, daemon=True)

    def halt(self, join):
        self.stop.set()
        if join and self.thread is not threading.current_thread():
            self.thread.join(POLL_INTERVAL * 20 + SOCKET_TIMEOUT)


def _listen(pubsub, q, stop, link_ref):
    try:
        while not stop.is_set():
            msg = pubsub.get_message(timeout=POLL_INTERVAL)
            if msg is not None and msg["type"] == "message" and not stop.is_set():
                q.put(msg["data"])
    except Exception as exc:
        if not stop.is_set():
            link = link_ref()
            if link is not None:
                link._lost(exc)
    finally:
        try:
            pubsub.close()
        except Exception:
            pass


class _Resources:
    """What a link holds on the centre: its socket pool and its listeners."""

    def __init__(self):
        self.pool = None
        self.listeners = []

    def release(self, join=True):
        listeners, self.listeners = self.listeners, []
        pool, self.pool = self.pool, None
        for listener in listeners:
            listener.halt(join=False)
        if pool is not None:
            # closing the sockets also wakes the listeners at once
            pool.shut_down()
        for listener in listeners:
            listener.halt(join=join)


# ---------------------------------------------------------------------------------------------
# Connections

def txl(ip, port, token):
    """A new connection to the centre at ip:port, not started yet."""
    if _armed:
        r = _fire(None, "txl", (ip, port))
        if r is not _PASS:
            return r
    return TxLink(ip, port, token)


def _hooked(method):
    """Lets the fault rules answer a call of ``method`` (see ``Faults``) before it runs. The
    library's operations take their arguments by position."""
    op = method.__name__

    @functools.wraps(method)
    def call(self, *args):
        if _armed:
            r = _fire(self, op, args)
            if isinstance(r, _Rule):
                # the centre runs the call; its answer never reaches the caller
                method(self, *args)
                r = _answer(r)
            if r is not _PASS:
                return r
        return method(self, *args)

    return call


class TxLink:
    """One connection to a server centre. Thread-safe.

    Public state for tests: ``serial`` (1, 2, ... in order of creation), ``ip``, ``port``,
    ``Q``, ``client_name`` (its name in the centre's client list), ``channels`` (subscribed,
    in order), ``started``, ``broken`` (lost the centre or was dropped), ``closed``
    (tx_close ran), ``close_calls`` (how often tx_close was called), ``last_error`` (text of
    the last failure to reach the centre; never holds the token).
    """

    def __init__(self, ip, port, token):
        global _last_serial
        with _serial_lock:
            _last_serial += 1
            self.serial = _last_serial
        self.ip = ip
        self.port = port
        self._secret = _Secret(token)
        self.client_name = client_prefix() + str(self.serial)
        self.Q = queue.Queue()
        self.channels = []
        self.started = False
        self.broken = False
        self.closed = False
        self.close_calls = 0
        self.last_error = ""
        self._r = _OFFLINE_CLIENT
        self._res = _Resources()
        self._state = threading.Lock()
        finalizer = weakref.finalize(self, self._res.release, False)
        finalizer.atexit = False
        _links[self.serial] = self

    def __repr__(self):
        if self.closed:
            state = "closed"
        elif self.broken:
            state = "broken"
        elif self.started:
            state = "open"
        else:
            state = "new"
        return "<vun.tx link #%d %s:%s %s channels=%r>" % (
            self.serial, self.ip, self.port, state, self.channels)

    # -- state changes ------------------------------------------------------------------------

    def _failed(self, exc, client):
        """An operation on ``client`` failed. Losing the centre gives OFFLINE, and so does any
        error of a client that was closed, dropped or replaced under the operation's feet.
        Anything else is raised."""
        if client is not self._r:
            return OFFLINE
        if isinstance(exc, _GONE):
            return self._lost(exc)
        raise exc

    def _lost(self, exc):
        """The centre is gone for this link: give up its sockets. Returns OFFLINE."""
        with self._state:
            self.last_error = self._secret.scrub(str(exc))
            if self.started and not self.broken and not self.closed:
                self.broken = True
                self._r = _OFFLINE_CLIENT
                res = self._res
            else:
                res = None
        if res is not None:
            res.release(join=False)
        return OFFLINE

    def _drop(self):
        """As if the network took the link away: later operations fail with OFFLINE."""
        with self._state:
            self.last_error = "dropped"
            if self.started and not self.closed:
                self.broken = True
            self._r = _OFFLINE_CLIENT
        self._res.release(join=True)

    # -- connecting ---------------------------------------------------------------------------

    @_hooked
    def start_tx(self):
        """Connect and authenticate. 0 = accepted; OFFLINE or AUTH_REFUSED otherwise."""
        with self._state:
            if self.closed:
                return OFFLINE
            if self.started and not self.broken:
                return OK
            self._res.release(join=True)
            token = self._secret.value
            pool = None
            try:
                pool = _Pool(
                    host=self.ip, port=self.port, password=token if token else None,
                    decode_responses=True, client_name=self.client_name,
                    socket_timeout=SOCKET_TIMEOUT, socket_connect_timeout=CONNECT_TIMEOUT,
                    retry=Retry(NoBackoff(), 0))
                client = redis.Redis(connection_pool=pool)
                client.ping()
            except Exception as exc:
                self.last_error = self._secret.scrub(str(exc))
                if pool is not None:
                    pool.shut_down()
                if isinstance(exc, redis.exceptions.AuthenticationError) or (
                        isinstance(exc, redis.exceptions.ResponseError)
                        and str(exc).startswith(("NOAUTH", "WRONGPASS"))):
                    return AUTH_REFUSED
                return OFFLINE
            self._res.pool = pool
            self._r = client
            self.channels = []
            self.started = True
            self.broken = False
            self.last_error = ""
            return OK

    @_hooked
    def start_txg(self, channel):
        """Subscribe ``channel``; 0 once the centre has confirmed it."""
        _text(channel, "channel")
        with self._state:
            client = self._r
            if client is _OFFLINE_CLIENT:
                return OFFLINE
            pubsub = client.pubsub()
            try:
                pubsub.subscribe(_CHAN + channel)
                deadline = time.monotonic() + SOCKET_TIMEOUT
                while True:
                    msg = pubsub.get_message(timeout=POLL_INTERVAL)
                    if msg is not None and msg["type"] == "subscribe":
                        break
                    if time.monotonic() > deadline:
                        raise redis.exceptions.TimeoutError("no subscribe confirmation")
            except _GONE as exc:
                try:
                    pubsub.close()
                except Exception:
                    pass
                lost = exc
            else:
                lost = None
                listener = _Listener(pubsub, channel, self.Q, self)
                self._res.listeners.append(listener)
                self.channels.append(channel)
                listener.thread.start()
        if lost is not None:
            return self._lost(lost)
        return OK

    def tx_close(self):
        """Close the link: unsubscribe, stop its listeners, close its sockets. Always 0."""
        self.close_calls += 1
        if _armed:
            r = _fire(self, "tx_close", ())
            if r is not _PASS:
                return r
        with self._state:
            self.closed = True
            self._r = _OFFLINE_CLIENT
        self._res.release(join=True)
        return OK

    # -- one command to the centre -------------------------------------------------------------

    def _ask(self, command, *args, reply=None, refused=None, **options):
        """Sends ``command(*args, **options)`` through the link's current client; the
        operation's result is ``reply`` of the centre's answer (None: OK). A failure gives what
        ``_failed`` says, an error of the type ``refused`` gives REFUSED."""
        client = self._r
        try:
            answer = getattr(client, command)(*args, **options)
        except Exception as exc:
            if refused is not None and isinstance(exc, refused):
                return REFUSED
            return self._failed(exc, client)
        return OK if reply is None else reply(answer)

    # -- channels -----------------------------------------------------------------------------

    @_hooked
    def push(self, method, packet, channel):
        """Send ``method + "|" + packet`` to every subscriber of ``channel``. 0 = sent."""
        _text(method, "method")
        _text(packet, "packet")
        _text(channel, "channel")
        return self._ask("publish", _CHAN + channel, method + "|" + packet)

    # -- variables ----------------------------------------------------------------------------

    @_hooked
    def put(self, val_name, value):
        """Store a text variable. 0 = stored."""
        _text(val_name, "val_name")
        _text(value, "value")
        return self._ask("set", _VAR + val_name, value)

    @_hooked
    def get(self, val_name):
        """The variable's text; "" when it does not exist; OFFLINE without a centre."""
        _text(val_name, "val_name")
        return self._ask("get", _VAR + val_name, reply=lambda value: "" if value is None else value)

    @_hooked
    def putx(self, val_name, value):
        """Store a variable only if it does not exist yet. 0 = stored, REFUSED = exists."""
        _text(val_name, "val_name")
        _text(value, "value")
        return self._ask("set", _VAR + val_name, value, nx=True, reply=_stored_or_refused)

    @_hooked
    def put_lock(self, val_name, value, tick):
        """Store a variable that the centre forgets after ``tick`` seconds (0 = keeps it)."""
        _text(val_name, "val_name")
        _text(value, "value")
        _index(tick, "tick")
        return self._ask("set", _VAR + val_name, value, ex=tick if tick > 0 else None)

    @_hooked
    def del_d(self, val_name):
        """Delete a variable. 0 whether or not it existed."""
        _text(val_name, "val_name")
        return self._ask("delete", _VAR + val_name)

    # -- locks --------------------------------------------------------------------------------

    @_hooked
    def get_lock(self, name):
        """Take the centre's lock ``name``. 0 = obtained, REFUSED = someone holds it."""
        _text(name, "name")
        return self._ask("set", _LOCK + name, "link %d" % self.serial, nx=True, reply=_stored_or_refused)

    @_hooked
    def release_lock(self, name):
        """Give the lock ``name`` back, whoever took it. 0 = released, REFUSED = not held."""
        _text(name, "name")
        return self._ask("delete", _LOCK + name, reply=_stored_or_refused)

    # -- lists --------------------------------------------------------------------------------

    @_hooked
    def append_log_data(self, name, data):
        """Append ``data`` as the new last entry of list ``name`` (created if absent)."""
        _text(name, "name")
        _text(data, "data")
        return self._ask("rpush", _LIST + name, data)

    @_hooked
    def get_log_size(self, name):
        """Number of entries of list ``name``; 0 when absent."""
        _text(name, "name")
        return self._ask("llen", _LIST + name, reply=_as_is)

    @_hooked
    def get_log_data(self, name, start_index, end_index):
        """Entries start_index..end_index, both included, joined by "|".

        An end past the last entry reads to the last entry; "" for an absent or empty list or
        a range that holds no entry.
        """
        _text(name, "name")
        _index(start_index, "start_index")
        _index(end_index, "end_index")
        if end_index < start_index:
            return ""
        return self._ask("lrange", _LIST + name, start_index, min(end_index, _MAX_INDEX), reply="|".join)

    @_hooked
    def change_log_data(self, name, index, var):
        """Replace entry ``index`` by ``var``. 0 = done, REFUSED = no such entry."""
        _text(name, "name")
        _index(index, "index")
        _text(var, "var")
        return self._ask("lset", _LIST + name, min(index, _MAX_INDEX), var,
                         refused=redis.exceptions.ResponseError)

    @_hooked
    def del_log_data(self, name):
        """Delete list ``name``. 0 whether or not it existed."""
        _text(name, "name")
        return self._ask("delete", _LIST + name)


def _as_is(answer):
    return answer


def _stored_or_refused(answer):
    """OK when the centre stored or removed something, REFUSED when it found nothing to do."""
    return OK if answer else REFUSED


def client_prefix():
    """How the centre's client list names this process's links: "vun.tx#<pid>." + serial."""
    return "vun.tx#%d." % os.getpid()


def connections():
    """Links made in this process and still referenced, oldest first."""
    return [link for _, link in sorted(list(_links.items()), key=lambda item: item[0])]


def connections_made():
    """How many links this process has made so far (also those already gone)."""
    with _serial_lock:
        return _last_serial


# ---------------------------------------------------------------------------------------------
# Fault injection

Call = collections.namedtuple("Call", "link op args")


class _Rule:
    __slots__ = ("op", "result", "raises", "delay", "times", "link", "fired", "ran")

    def __init__(self, op, result, raises, delay, times, link, ran=False):
        self.ran = ran
        self.op = op
        self.result = result
        self.raises = raises
        self.delay = delay
        self.times = times
        self.link = link
        self.fired = 0

    def __repr__(self):
        parts = [self.op]
        if self.result is not _UNSET:
            parts.append("result=%r" % (self.result,))
        if self.raises is not None:
            parts.append("raises=%r" % (self.raises,))
        if self.delay:
            parts.append("delay=%r" % (self.delay,))
        if self.ran:
            parts.append("ran=True")
        parts.append("times=%r" % (self.times,))
        return "<fault %s>" % " ".join(parts)


class Faults:
    """Steers links for tests. The module's single instance is ``faults``.

    A rule acts on one operation, on every link or on one link only, for the next ``times``
    calls (None: until cleared). Rules of one operation are used in the order they were set,
    each until it is used up. A call that a rule matches first sleeps ``delay`` seconds, then
    raises ``raises`` if given, else returns ``result`` if given, else goes on as usual.
    The arguments are not checked when a rule answers the call. With ``ran=True`` the call
    runs on the centre first and only its answer is replaced: an answer lost on the way back
    (a link that timed out after the centre did the work).
    """

    OPERATIONS = frozenset([
        "txl", "start_tx", "start_txg", "tx_close", "push",
        "put", "get", "putx", "put_lock", "del_d", "get_lock", "release_lock",
        "append_log_data", "get_log_size", "get_log_data", "change_log_data", "del_log_data",
    ])

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = {}
        self._fired = collections.Counter()
        self._recording = False
        self.calls = []

    def set(self, op, *, result=_UNSET, raises=None, delay=0.0, times=None, conn=None, ran=False):
        """Add a rule for ``op``; returns it (its ``fired`` counts the calls it took)."""
        if op not in self.OPERATIONS:
            raise ValueError("unknown operation %r" % (op,))
        if times is not None and (isinstance(times, bool) or not isinstance(times, int)
                                  or times < 1):
            raise ValueError("times must be a positive int or None")
        if delay < 0:
            raise ValueError("delay must not be negative")
        if result is _UNSET and raises is None and not delay:
            raise ValueError("a fault needs result, raises or delay")
        if conn is not None and op == "txl":
            raise ValueError("txl makes links; it cannot be limited to one")
        if ran and (op == "txl" or (result is _UNSET and raises is None)):
            raise ValueError("ran=True needs an operation of a link, and a result or raises")
        rule = _Rule(op, result, raises, delay, times,
                     None if conn is None else weakref.ref(conn), bool(ran))
        with self._lock:
            self._rules.setdefault(op, []).append(rule)
            self._rearm()
        return rule

    def refuse(self, op="start_tx", times=1, result=OFFLINE, conn=None):
        """Make the next ``times`` calls of ``op`` return ``result`` (a connect refused)."""
        return self.set(op, result=result, times=times, conn=conn)

    def drop(self, conn):
        """Take the centre away from one link now; its later operations return OFFLINE and
        nothing more arrives in its Q. ``start_tx`` on it connects again."""
        conn._drop()

    def record(self, on=True):
        """Start (or stop) appending every call, as Call(link serial, op, args), to ``calls``.
        The token is never recorded (``txl`` records ip and port only)."""
        with self._lock:
            self._recording = bool(on)
            self._rearm()

    def fired(self, op=None):
        """How many calls rules have taken, of ``op`` or in all, since the last clear."""
        with self._lock:
            if op is None:
                return sum(self._fired.values())
            return self._fired[op]

    def pending(self, op=None):
        """Rules still active, of ``op`` or all, oldest first."""
        with self._lock:
            if op is not None:
                return list(self._rules.get(op, ()))
            return [rule for rules in self._rules.values() for rule in rules]

    def clear(self):
        """Back to no rules, no recording, nothing counted."""
        with self._lock:
            self._rules.clear()
            self._fired.clear()
            self._recording = False
            self.calls = []
            self._rearm()

    def _rearm(self):
        global _armed
        _armed = bool(self._rules) or self._recording


faults = Faults()


def _fire(link, op, args):
    f = faults
    with f._lock:
        if f._recording:
            f.calls.append(Call(None if link is None else link.serial, op, args))
        rule = None
        rules = f._rules.get(op)
        if rules:
            for candidate in rules:
                if candidate.link is None or candidate.link() is link:
                    rule = candidate
                    break
        if rule is None:
            return _PASS
        rule.fired += 1
        f._fired[op] += 1
        if rule.times is not None:
            rule.times -= 1
            if rule.times == 0:
                rules.remove(rule)
                if not rules:
                    del f._rules[op]
                f._rearm()
    if rule.ran:
        return rule  # the call runs, then the rule answers it (_hooked)
    return _answer(rule)


def _answer(rule):
    """What a rule makes of a call: its delay, then its error, its result, or the call."""
    if rule.delay:
        time.sleep(rule.delay)
    if rule.raises is not None:
        if isinstance(rule.raises, type):
            raise rule.raises()
        raise rule.raises
    if rule.result is not _UNSET:
        return rule.result
    return _PASS
