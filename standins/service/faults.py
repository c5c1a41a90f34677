"""Fault plans: how the service misbehaves when a test asks it to.

A plan is a JSON object; every member is optional:

    mode     one of MODES (default "normal")
    delay    seconds to wait before answering (any mode; "late" alone defaults to 6, one
             second past the clients' 5-second wait)
    code     the failure code that mode "code" answers with (default 3)
    times    how many requests the plan applies to, then the service answers normally again
             (default: every request until the plan is replaced)
    operate  apply only to requests of this operation (default: all)
    progress the progress texts to send before the answer, in place of those the work itself
             reports: numbers are sent as JSON writes them, texts as they are
    pace     seconds between one progress text and the next, and before the answer (default 0)

Progress texts go to the request's reply channel under the tag "schedule", whatever the mode
(also "no_answer"), and the answer follows them.
"""

import json

MODES = {
    "normal": "answer as usual",
    "no_answer": "send nothing",
    "late": "answer as usual after `delay` seconds",
    "wrong_tree_id": "answer with a tree_id other than the one asked about (the record's "
                     "\"id\" when the value is a node record)",
    "code": "answer with code `code` instead of 0",
    "wrong_request_id": "answer under a request_id that was never asked",
    "no_request_id": "answer with a B that has no request_id",
    "no_b": "answer with JSON that has no B",
    "no_payload": "answer with the reply tag and an empty payload",
    "bad_json": "answer with a payload that is not JSON (the closing brace cut off)",
    "pipe_in_payload": "answer with a JSON payload whose msg text holds a '|'",
    "wrong_tag": "answer under a tag that is no reply tag",
    "twice": "send the same answer twice",
}

LATE_DELAY = 6.0
FAULT_CODE = 3


class FaultPlan:
    def __init__(self, mode="normal", delay=None, code=FAULT_CODE, times=None, operate=None,
                 progress=None, pace=0.0):
        if mode not in MODES:
            raise ValueError("unknown fault mode %r (known: %s)" % (mode, ", ".join(MODES)))
        if delay is None:
            delay = LATE_DELAY if mode == "late" else 0.0
        if not isinstance(delay, (int, float)) or delay < 0:
            raise ValueError("delay must be a non-negative number")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times must be a positive integer")
        if progress is not None and not (isinstance(progress, list) and all(
                isinstance(item, (int, float, str)) for item in progress)):
            raise ValueError("progress must be a list of numbers and texts")
        if not isinstance(pace, (int, float)) or pace < 0:
            raise ValueError("pace must be a non-negative number")
        self.mode = mode
        self.delay = float(delay)
        self.code = code
        self.times = times
        self.operate = operate
        self.progress = progress
        self.pace = float(pace)

    @classmethod
    def parse(cls, given):
        """A plan from a mode name, a JSON object text or a dict; None/"" is normal."""
        if given is None or given == "":
            return cls()
        if isinstance(given, dict):
            return cls(**given)
        given = given.strip()
        if given.startswith("{"):
            return cls(**json.loads(given))
        return cls(mode=given)

    def as_dict(self):
        return {"mode": self.mode, "delay": self.delay, "code": self.code,
                "times": self.times, "operate": self.operate, "progress": self.progress,
                "pace": self.pace}

    def take(self, operate):
        """Whether the plan applies to this request; uses up one of ``times``."""
        if (self.mode == "normal" and not self.delay and self.progress is None
                and not self.pace):
            return False
        if self.operate is not None and self.operate != operate:
            return False
        if self.times is not None:
            if self.times <= 0:
                return False
            self.times -= 1
        return True

    def render(self, tag, header, body):
        """The (method, packet) pairs to push instead of the normal answer."""
        mode = self.mode
        if mode == "no_answer":
            return []
        body = dict(body)
        if mode == "wrong_tree_id":
            value = body.get("value")
            if isinstance(value, dict) and "id" in value:
                body["value"] = dict(value, id="%s_wrong" % (value["id"],))
            else:
                tree_id = body.get("tree_id")
                body["tree_id"] = "tree_id_wrong" if tree_id is None else "%s_wrong" % (tree_id,)
        elif mode == "code":
            body["code"] = self.code
            body["msg"] = "failed"
        elif mode == "wrong_request_id":
            body["request_id"] = "%s_other" % (body.get("request_id"),)
        elif mode == "no_request_id":
            body.pop("request_id", None)
        elif mode == "pipe_in_payload":
            body["msg"] = "ok|fine"
        elif mode == "wrong_tag":
            tag = "res_not_an_answer"
        packet = json.dumps({"A": header, "B": body})
        if mode == "no_b":
            packet = json.dumps({"A": header})
        elif mode == "no_payload":
            packet = ""
        elif mode == "bad_json":
            packet = packet[:-1]
        answers = [(tag, packet)]
        if mode == "twice":
            answers.append((tag, packet))
        return answers


def progress_text(fraction):
    """The payload of a progress text: a text as it is, a number as JSON writes it."""
    return fraction if isinstance(fraction, str) else json.dumps(fraction)
