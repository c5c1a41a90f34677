"""The service: answers requests that arrive on its channel.

A request is the bus text ``<operate>|<json>``, the JSON being
{"A": {"SystemID", "UserID", "OrderRef", "ZtUser": <reply channel>}, "B": {"operate",
"request_id", ...}}. The answer goes to the reply channel as ``<reply tag>|<json>`` with
{"A": <the request's A>, "B": {"code": 0, "msg": ..., "request_id": <same>, "value": ...,
"operate": <the operation>, ...}} ("value" only for operations that have one). Work that
reports progress sends, before the answer and to the same channel, ``schedule|<fraction>``
texts.

Control requests (tag CONTROL_TAG) steer the service from tests; each is answered on its
"reply_to" channel under CONTROL_ACK with the same "id", so that once the caller has the
acknowledgement, every request sent after it sees the change.
"""

import collections
import copy
import json
import os
import queue
import sys
import threading
import time

from vun import tx

from .faults import FaultPlan, progress_text
from .handlers import OPERATIONS, State
from .results import MESSAGES, OK, SERVICE_ERROR, Refusal

CONTROL_TAG = "standin_control"
CONTROL_ACK = "standin_control_ack"
PROGRESS_TAG = "schedule"
DEFAULT_CHANNEL = "system_management"
PROBE_VAR = "is_connected"


class Service:
    def __init__(self, ip, port, token, channel=DEFAULT_CHANNEL, fault=None, verbose=False,
                 log=None, max_kept=10000, seed=None):
        self.ip = ip
        self.port = port
        self._token = token
        self.channel = channel
        self.start_plan = FaultPlan.parse(fault)
        self.plan = FaultPlan.parse(fault)
        self.verbose = verbose
        self.log_file = log if log is not None else sys.stderr
        self.state = State(seed)
        self.received = collections.deque(maxlen=max_kept)
        self.stopping = threading.Event()
        self.link = None
        self._pending = {}              # thread sending a schedule -> its cancel event
        self._pending_lock = threading.Lock()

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
            self._cancel_pending()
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
        answer, progress = self.answer(op, body)

        plan = self.plan
        if plan.take(tag):
            if plan.progress is not None:
                progress = plan.progress
            answers = plan.render(op.reply_tag, header, answer)
            pace, delay = plan.pace, plan.delay
            if self.verbose:
                self.log("%s answered with fault %s" % (tag, plan.mode))
        else:
            answers = [(op.reply_tag, json.dumps({"A": header, "B": answer}))]
            pace = delay = 0.0
            if self.verbose:
                self.log("%s answered" % (tag,))
        schedule = [(i * pace, PROGRESS_TAG, progress_text(fraction))
                    for i, fraction in enumerate(progress)]
        last = len(progress) * pace + delay
        schedule.extend((last, method, packet) for method, packet in answers)
        self.send(schedule, reply_to)

    def answer(self, op, body):
        """The B of the answer to a request, and the progress fractions its work reported."""
        self.state.progress = []
        try:
            result = op.handler(self.state, body)
            code = OK
            msg = MESSAGES[OK]
        except Refusal as refusal:
            code, msg, result = refusal.code, refusal.msg, refusal.extra
        except Exception as exc:
            self.log("%s failed: %r" % (op.name, exc))
            code, msg, result = SERVICE_ERROR, MESSAGES[SERVICE_ERROR], {}
        answer = {"code": code, "msg": msg, "request_id": body.get("request_id")}
        if op.empty is not None:
            answer["value"] = result.pop("value", copy.deepcopy(op.empty))
        answer["operate"] = op.name
        answer.update(result)
        return answer, self.state.progress

    def send(self, schedule, channel):
        """Push each (seconds from now, method, packet) of ``schedule`` to ``channel`` in order;
        a schedule that waits runs on a thread of its own, cancelled by a reset."""
        if not schedule:
            return
        if schedule[-1][0] <= 0:
            for _, method, packet in schedule:
                self._push(method, packet, channel)
            return
        cancelled = threading.Event()
        thread = threading.Thread(target=self._dispatch, args=(schedule, channel, cancelled),
                                  daemon=True)
        with self._pending_lock:
            self._pending[thread] = cancelled
        thread.start()

    def _dispatch(self, schedule, channel, cancelled):
        start = time.monotonic()
        try:
            for offset, method, packet in schedule:
                if cancelled.wait(max(0.0, start + offset - time.monotonic())):
                    return
                self._push(method, packet, channel)
        finally:
            with self._pending_lock:
                self._pending.pop(threading.current_thread(), None)

    def _push(self, method, packet, channel):
        r = self.link.push(method, packet, channel)
        if r != 0:
            self.log("push to %s failed: %r" % (channel, r))

    def _cancel_pending(self):
        with self._pending_lock:
            pending, self._pending = self._pending, {}
        for cancelled in pending.values():
            cancelled.set()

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
                self._cancel_pending()
                self.plan = FaultPlan.parse(command.get("plan"))
                self.received.clear()
                self.state.reset()
            elif name == "requests":
                result["requests"] = list(self.received)
            elif name == "node":
                node = self.state.tree.find(command.get("tree_id"))
                result["node"] = None if node is None else self.state.tree.record(node)
            elif name == "load":
                self.state.load(command.get("tree"))
            elif name == "ping":
                with self._pending_lock:
                    pending = len(self._pending)
                result.update(pid=os.getpid(), channel=self.channel, plan=self.plan.as_dict(),
                              pending_answers=pending, received=len(self.received))
            else:
                raise ValueError("unknown control command %r" % (name,))
        except (ValueError, TypeError, Refusal) as exc:
            result.update(ok=False, error=str(exc))
        reply_to = command.get("reply_to")
        if isinstance(reply_to, str):
            self.link.push(CONTROL_ACK, json.dumps(result), reply_to)
