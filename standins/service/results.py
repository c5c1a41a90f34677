"""Result codes of the service's answers, their messages, and the exception that answers one.

0 is success, a negative code an error, a positive code a warning: the request was carried out
and its answer holds what could be done.
"""

OK = 0
PART_MISSING = 3
SERVICE_ERROR = -1
BAD_REQUEST = -2
NO_NODE = -3
NAME_TAKEN = -4
NOT_ALLOWED = -5

MESSAGES = {
    OK: "success",
    PART_MISSING: "some tree_ids have no record",
    SERVICE_ERROR: "service error",
    BAD_REQUEST: "bad request",
    NO_NODE: "no such node",
    NAME_TAKEN: "name already taken",
    NOT_ALLOWED: "not allowed on this node",
}


class Refusal(Exception):
    """Answer the request with ``code`` (not 0) and its message (or ``msg``); ``extra``
    members (for instance "value") follow in the answer's B."""

    def __init__(self, code, msg=None, **extra):
        msg = MESSAGES[code] if msg is None else msg
        super().__init__(code, msg)
        self.code = code
        self.msg = msg
        self.extra = extra
