"""Run the service as a child process and steer it (for tests and demos).

    svc = ServiceProcess(ztc).start()
    svc.set_fault("late", delay=6, times=1)
    svc.set_fault(progress=[0.2, 0.1, 1.5], pace=0.05, operate="change_tag_name", times=1)
    ...
    svc.requests()          # every request text it received, in order
    svc.bodies("recovery_timePoint")   # the B of every roll-back request, in order
    svc.node("tree_id_3")   # the node's record as the service keeps it now
    svc.stop()

Control goes straight through redis-py, not through ``vun.tx``, so that faults a test sets on
``vun.tx`` never reach it and it adds no link to ``vun.tx.connections()``.
"""

import json
import os
import secrets
import selectors
import subprocess
import sys
import time

import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from vun import tx

from .core import CONTROL_ACK, CONTROL_TAG, DEFAULT_CHANNEL

STANDINS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN_ENV = "CENTRE_TOKEN"


class ServiceError(RuntimeError):
    pass


class ServiceProcess:
    """One service child process on the centre ``ztc`` ({"ip", "port", "token"})."""

    def __init__(self, ztc, channel=DEFAULT_CHANNEL, fault=None, log_path=None,
                 python=sys.executable, verbose=False, seed_path=None):
        self.ip = ztc["ip"]
        self.port = ztc["port"]
        self._token = ztc["token"]
        self.channel = channel
        self.fault = fault
        self.log_path = log_path
        self.python = python
        self.verbose = verbose
        self.seed_path = seed_path
        self.proc = None
        self._redis = None
        self._pubsub = None
        self._reply = "service-control-" + secrets.token_hex(8)

    def __repr__(self):
        return "<ServiceProcess %s pid=%s>" % (self.channel, self.pid)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def pid(self):
        return None if self.proc is None else self.proc.pid

    @property
    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    # -- life ---------------------------------------------------------------------------------

    def start(self, timeout=10.0):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (STANDINS, env.get("PYTHONPATH")) if p)
        env[TOKEN_ENV] = self._token
        cmd = [self.python, "-m", "service", "--ip", self.ip, "--port", str(self.port),
               "--channel", self.channel, "--token-env", TOKEN_ENV]
        if self.fault is not None:
            fault = self.fault if isinstance(self.fault, str) else json.dumps(self.fault)
            cmd += ["--fault", fault]
        if self.seed_path is not None:
            cmd += ["--seed", self.seed_path]
        if self.verbose:
            cmd.append("--verbose")
        log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=log, env=env, cwd=STANDINS)
        finally:
            if log is not subprocess.DEVNULL:
                log.close()
        line = self._read_line(timeout)
        try:
            ready = json.loads(line)
        except ValueError:
            ready = None
        if not isinstance(ready, dict) or not ready.get("ready"):
            self.kill()
            raise ServiceError("service did not start: %r" % (line,))
        self._open_control()
        return self

    def stop(self, timeout=10.0):
        """Stop it (SIGTERM, then SIGKILL after ``timeout``). Returns the exit code."""
        self._close_control()
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode

    def kill(self):
        self._close_control()
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()

    # -- steering -----------------------------------------------------------------------------

    def set_fault(self, mode="normal", *, delay=None, code=None, times=None, operate=None,
                  progress=None, pace=None):
        """Misbehave from the next request on (see service.faults.MODES and FaultPlan for the
        members). Returns once the service has taken the plan."""
        plan = {"mode": mode}
        for key, value in (("delay", delay), ("code", code), ("times", times),
                           ("operate", operate), ("progress", progress), ("pace", pace)):
            if value is not None:
                plan[key] = value
        self.control("fault", plan=plan)

    def clear_fault(self):
        self.control("fault", plan=None)

    def reset(self):
        """Normal answers, pending late answers dropped, received requests forgotten, the seed
        tree back."""
        self.control("reset")

    def requests(self):
        """Every request bus text received since the last reset, in order of arrival."""
        return self.control("requests")["requests"]

    def bodies(self, operate):
        """The B of every request of operation ``operate`` received since the last reset, in
        order of arrival: node updates ("tree_id_update"), roll-backs ("recovery_timePoint")..."""
        found = []
        for text in self.requests():
            tag, _, payload = text.partition("|")
            if tag == operate:
                try:
                    found.append(json.loads(payload)["B"])
                except (ValueError, KeyError, TypeError):
                    pass
        return found

    def node(self, tree_id):
        """The record of node ``tree_id`` as the service keeps it now (None if it has none),
        whatever fault plan is set."""
        return self.control("node", tree_id=tree_id)["node"]

    def load_tree(self, tree):
        """Replace the tag tree, until the next reset, by ``tree`` (the form of
        service.tree; for instance service.tree.wide_tree("temperature", 10000))."""
        self.control("load", tree=tree, timeout=60.0)

    def wait_for_requests(self, count, timeout=10.0):
        """Poll until at least ``count`` requests have arrived; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            texts = self.requests()
            if len(texts) >= count or time.monotonic() > deadline:
                return texts
            time.sleep(0.02)

    def ping(self):
        return self.control("ping")

    def control(self, command, timeout=5.0, **members):
        """Send a control command and wait for its acknowledgement; returns it.

        Unacknowledged after a second (the service may be reconnecting to its centre), the
        command is sent again; every command can safely arrive twice.
        """
        if self.proc is None:
            raise ServiceError("service not started")
        ident = secrets.token_hex(8)
        text = CONTROL_TAG + "|" + json.dumps(
            dict(members, command=command, id=ident, reply_to=self._reply))
        deadline = time.monotonic() + timeout
        resend = 0.0
        while True:
            now = time.monotonic()
            if now > deadline:
                raise ServiceError("service did not acknowledge %r" % (command,))
            try:
                if self._redis is None:
                    self._open_control()
                if now >= resend:
                    self._redis.publish(tx.CHANNEL_PREFIX + self.channel, text)
                    resend = now + 1.0
                msg = self._pubsub.get_message(timeout=min(max(resend - now, 0.01), 0.5))
            except redis.exceptions.RedisError:
                self._close_control()
                time.sleep(0.05)
                continue
            if msg is None or msg["type"] != "message":
                continue
            tag, _, payload = msg["data"].partition("|")
            if tag != CONTROL_ACK:
                continue
            ack = json.loads(payload)
            if ack.get("id") != ident:
                continue
            if not ack.get("ok"):
                raise ServiceError(ack.get("error", "control %r refused" % (command,)))
            return ack

    # -- inside -------------------------------------------------------------------------------

    def _read_line(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        try:
            if not sel.select(timeout):
                return ""
            return self.proc.stdout.readline().decode("utf-8", "replace")
        finally:
            sel.close()

    def _open_control(self):
        self._redis = redis.Redis(host=self.ip, port=self.port, password=self._token,
                                  decode_responses=True, client_name="service-control",
                                  socket_timeout=10, socket_connect_timeout=2,
                                  retry=Retry(NoBackoff(), 0))
        self._pubsub = self._redis.pubsub()
        self._pubsub.subscribe(tx.CHANNEL_PREFIX + self._reply)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            msg = self._pubsub.get_message(timeout=0.1)
            if msg is not None and msg["type"] == "subscribe":
                return
        raise ServiceError("control channel not subscribed")

    def _close_control(self):
        if self._pubsub is not None:
            try:
                self._pubsub.close()
            except Exception:
                pass
            self._pubsub = None
        if self._redis is not None:
            try:
                self._redis.close()
            except Exception:
                pass
            self._redis = None
