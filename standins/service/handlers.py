"""The operations the service answers.

Each operation is one entry of ``OPERATIONS``: its name (the bus tag of the request), the tag of
its reply and a handler. A handler gets the service's state and the request's "B" and returns
the members that follow "code", "msg" and "request_id" in the reply's "B"; it raises
``Refusal`` to answer with a failure code instead.
"""

import collections

Operation = collections.namedtuple("Operation", "name reply_tag handler")

OPERATIONS = {}


class Refusal(Exception):
    """Answer the request with ``code`` (not 0) and ``msg``; ``extra`` members follow."""

    def __init__(self, code, msg, **extra):
        super().__init__(code, msg)
        self.code = code
        self.msg = msg
        self.extra = extra


def operation(name, reply_tag):
    """Register the decorated function as the handler of operation ``name``."""
    def register(handler):
        OPERATIONS[name] = Operation(name, reply_tag, handler)
        return handler
    return register


class State:
    """What the service keeps between requests. Reset by the control command "reset"."""

    def __init__(self):
        self.reset()

    def reset(self):
        pass


# ---------------------------------------------------------------------------------------------

@operation("check_connected", "res_check_connected")
def check_connected(state, body):
    """Proof of life: echoes the tree id it was sent."""
    if "tree_id" in body:
        return {"tree_id": body["tree_id"]}
    return {}
