"""The service: answers requests that arrive on its channel.

A request is the bus text ``<operate>|<json>``, the JSON being
{"A": {"SystemID", "UserID", "OrderRef", "ZtUser": <reply channel>}, "B": {"operate",
"request_id", ...}}. The answer goes to the reply channel as ``<reply tag>|<json>`` with
{"A": <the request's A>, "B": {"code": 0, "msg": ..., "request_id": <same>, ...}}.

Control requests (tag CONTROL_TAG) steer the service from tests; each is answered on its
"reply_to" channel under CONTROL_ACK with the same "id", so that once the caller has the
acknowledgement, every request sent after it sees the change.
"""

import collections
import json
import os
import queue
import sys
import threading
import time

from vun import tx

from .faults import FaultPlan
from .handlers import OPERATIONS, Refusal, State

CONTROL_TAG = "standin_control"
CONTROL_ACK = "standin_control_ack"
DEFAULT_CHANNEL = "system_management"
PROBE_VAR = "is_connected"


class Service:
    def __init__(self, ip, port, token, channel=DEFAULT_CHANNEL, fault=None, verbose=False,
                 log=None, max_kept=10000):
        self.ip = ip
        self.port = port
        self._token = token
        self.channel = channel
        self.start_plan = FaultPlan.parse(fault)
        self.plan = FaultPlan.parse(fault)
        self.verbose = verbose
        self.log_file = log if log is not None else sys.stderr
        self.state = State()
        self.received = collections.deque(maxlen=max_kept)
        self.stopping = threading.Event()
        self.link = None
        self._timers = set()
        self._timers_lock = threading.Lock()

    def __repr__(self):
        return "<Service %s on %s:%s>" % (self.channel, self.ip, self.port)

    # -- life ---------------------------------------------------------------------------------

    def connect(self):
        """Connect and subscribe, retrying until it works or the service is stopped."""
        tries = 0
        while not self.stopping.is_set():
            link = tx.txl(self.ip, self.port, self._token)
            if link.start_tx() == 0 and link.start_txg(self.channel) == 0:
                self.link = link
                return True
            if tries % 50 == 0:
                self.log("centre not reachable (%s); retrying" % (link.last_error,))
            tries += 1
            link.tx_close()
            self.stopping.wait(0.2)
        return False

    def run(self, ready=None):
        """Serve until ``stop``. ``ready`` is called once the channel is subscribed."""
        if not self.connect():
            return
        if ready is not None:
            ready()
        last_probe = time.monotonic()
        try:
            while not self.stopping.is_set():
                try:
                    text = self.link.Q.get(timeout=0.2)
                except queue.Empty:
                    now = time.monotonic()
                    if now - last_probe >= 1.0:
                        last_probe = now
                        if not isinstance(self.link.get(PROBE_VAR), str):
                            self.log("lost the centre; reconnecting")
                            self.link.tx_close()
                            if not self.connect():
                                return
                    continue
                try:
                    self.handle(text)
                except Exception as exc:
                    self.log("failed on %.200r: %r" % (text, exc))
        finally:
            self._cancel_timers()
            if self.link is not None:
                self.link.tx_close()

    def stop(self):
        self.stopping.set()

    def log(self, text):
        print("service[%s]: %s" % (self.channel, text), file=self.log_file, flush=True)

    # -- requests -----------------------------------------------------------------------------

    def handle(self, text):
        tag, _, payload = text.partition("|")
        if tag == CONTROL_TAG:
            self.control(payload)
            return
        self.received.append(text)
        try:
            message = json.loads(payload)
        except ValueError:
            self.log("not JSON, dropped: %.200r" % (text,))
            return
        header = message.get("A") if isinstance(message, dict) else None
        body = message.get("B") if isinstance(message, dict) else None
        reply_to = header.get("ZtUser") if isinstance(header, dict) else None
        if not isinstance(reply_to, str) or not isinstance(body, dict):
            self.log("no reply channel or no B, dropped: %.200r" % (text,))
            return
        op = OPERATIONS.get(tag)
        if op is None:
            self.log("unknown operation %r, dropped" % (tag,))
            return
        try:
            extra = op.handler(self.state, body)
            code, msg = 0, "success"
        except Refusal as refusal:
            code, msg, extra = refusal.code, refusal.msg, refusal.extra
        except Exception as exc:
            self.log("%s failed: %r" % (tag, exc))
            code, msg, extra = -1, "service error", {}
        answer = {"code": code, "msg": msg, "request_id": body.get("request_id")}
        answer.update(extra)

        plan = self.plan
        if plan.take(tag):
            self.send(plan.render(op.reply_tag, header, answer), reply_to, plan.delay)
            if self.verbose:
                self.log("%s answered with fault %s" % (tag, plan.mode))
        else:
            self.send([(op.reply_tag, json.dumps({"A": header, "B": answer}))], reply_to, 0)
            if self.verbose:
                self.log("%s answered" % (tag,))

    def send(self, answers, channel, delay):
        if not answers:
            return
        if delay <= 0:
            self._push(answers, channel, None)
            return
        timer = threading.Timer(delay, lambda: self._push(answers, channel, timer))
        timer.daemon = True
        with self._timers_lock:
            self._timers.add(timer)
        timer.start()

    def _push(self, answers, channel, timer):
        if timer is not None:
            with self._timers_lock:
                if timer not in self._timers:
                    return
                self._timers.discard(timer)
        for method, packet in answers:
            r = self.link.push(method, packet, channel)
            if r != 0:
                self.log("push to %s failed: %r" % (channel, r))

    def _cancel_timers(self):
        with self._timers_lock:
            timers, self._timers = self._timers, set()
        for timer in timers:
            timer.cancel()

    # -- control ------------------------------------------------------------------------------

    def control(self, payload):
        try:
            command = json.loads(payload)
            name = command["command"]
        except (ValueError, KeyError, TypeError):
            self.log("bad control text, dropped: %.200r" % (payload,))
            return
        result = {"id": command.get("id"), "ok": True}
        try:
            if name == "fault":
                self.plan = FaultPlan.parse(command.get("plan"))
            elif name == "reset":
                self._cancel_timers()
                self.plan = FaultPlan.parse(command.get("plan"))
                self.received.clear()
                self.state.reset()
            elif name == "requests":
                result["requests"] = list(self.received)
            elif name == "ping":
                with self._timers_lock:
                    pending = len(self._timers)
                result.update(pid=os.getpid(), channel=self.channel, plan=self.plan.as_dict(),
                              pending_answers=pending, received=len(self.received))
            else:
                raise ValueError("unknown control command %r" % (name,))
        except (ValueError, TypeError) as exc:
            result.update(ok=False, error=str(exc))
        reply_to = command.get("reply_to")
        if isinstance(reply_to, str):
            self.link.push(CONTROL_ACK, json.dumps(result), reply_to)
