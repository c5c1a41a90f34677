"""The operations the service answers.

Each operation is one entry of ``OPERATIONS``: its name (the bus tag of the request), the tag of
its reply, a handler, and the empty form of its answer's "value" (None for an answer without
one). A handler gets the service's state and the request's "B" and returns the members that
follow "code", "msg" and "request_id" in the reply's "B" ("value" first); it raises
``Refusal`` to answer with another code. Work that takes long reports how far it got with
``state.report(fraction)``; the service sends each report as a progress text.

What each operation reads of B and answers as "value" (a record is a node's record, see
``tree.Tree.record``; a refused request answers the empty form of its "value"):

    check_connected          tree_id                   (no value; "tree_id" echoed)
    qry_tree_id              value: tree_id            record (deleted nodes too)
    tree_id_update           value: {id, frequency, ifdata, type, unit}   record after it
    qry_dimension_available_data_tree_id   value: tags  [tree_id of data nodes where they meet]
    qry_dimension_available_data_tree_id_info   value: tags   {tree_id: record}, same nodes
    qry_dimension_available  value: tags, type 0|1, limit   [tag names | tree_ids on the routes]
    tag_create               name, tree_father_id, extend   record of the new node
    tag_delete_all           -                         {} (progress)
    delete_tree_id_list      value: [tree_id]          {tree_id: record}, 3 if some unknown
    recovery_timePoint       value: seconds            {tree_id: record} of data nodes
    qry_tree_num             -                         {}; "count": live nodes
    qry_tree_max             -                         {}; "tree_id": the largest ever given
    qry_father_route         value: tree_id            [{name, id}] from the root to it
    qry_tree_id_list         value: [tree_id]          {tree_id: record}, 3 if some unknown
    qry_tree_data_tag        -                         {tree_id: name} of live data nodes
    change_tag_name          value: {old_name, new_name}   [] (progress)
    change_tree_structure    value: {tree_id, new_father_tree_id}   []
"""

import collections

from .results import BAD_REQUEST, PART_MISSING, Refusal
from .tree import FREQUENCIES, Tree, load_seed, tree_id

Operation = collections.namedtuple("Operation", "name reply_tag handler empty")

OPERATIONS = {}


def operation(name, reply_tag, empty=None):
    """Register the decorated function as the handler of operation ``name``."""
    def register(handler):
        OPERATIONS[name] = Operation(name, reply_tag, handler, empty)
        return handler
    return register


class State:
    """What the service keeps between requests: the tag tree, and the progress reports of the
    request being answered. Reset by the control command "reset" to the seed tree."""

    def __init__(self, seed=None):
        self.seed = load_seed() if seed is None else seed
        self.progress = []
        self.reset()

    def reset(self):
        self.load(self.seed)

    def load(self, description):
        self.tree = Tree(description)

    def report(self, fraction):
        self.progress.append(fraction)


# -- reading requests ----------------------------------------------------------------------------

def member(body, key, kind):
    """``body[key]`` when it is a ``kind`` (true and false are no numbers)."""
    value = body.get(key)
    if not isinstance(value, kind) or isinstance(value, bool):
        raise Refusal(BAD_REQUEST, "%r must be %s" % (key, kind.__name__))
    return value


def text_list(body, key="value"):
    """``body[key]`` when it is a list of texts."""
    items = member(body, key, list)
    if not all(isinstance(item, str) for item in items):
        raise Refusal(BAD_REQUEST, "%r must hold texts only" % (key,))
    return items


def listed_nodes(state, body):
    """The nodes (live or deleted) a list of tree_ids names, and whether any had none."""
    found, missing = [], False
    for text in member(body, "value", list):
        node = state.tree.find(text)
        if node is None:
            missing = True
        else:
            found.append(node)
    return found, missing


def answer_list(tree, nodes, missing):
    """"value": tree_id -> record of ``nodes``, with PART_MISSING when some had no node."""
    value = tree.records(nodes)
    if missing:
        raise Refusal(PART_MISSING, value=value)
    return {"value": value}


def data_nodes(nodes):
    return [node for node in nodes if node.ifdata is True]


# -- the user client's requests ------------------------------------------------------------------

@operation("check_connected", "res_check_connected")
def check_connected(state, body):
    """Proof of life: echoes the tree id it was sent."""
    if "tree_id" in body:
        return {"tree_id": body["tree_id"]}
    return {}


@operation("qry_tree_id", "res_qry_tree_id", {})
def qry_tree_id(state, body):
    return {"value": state.tree.record(state.tree.known(member(body, "value", str)))}


@operation("tree_id_update", "res_tree_id_update", {})
def tree_id_update(state, body):
    update = member(body, "value", dict)
    node = state.tree.live(member(update, "id", str))
    frequency = member(update, "frequency", str)
    if frequency not in FREQUENCIES:
        raise Refusal(BAD_REQUEST, "no frequency %.50r" % (frequency,))
    ifdata = update.get("ifdata", True)
    if not isinstance(ifdata, bool):
        raise Refusal(BAD_REQUEST, "'ifdata' must be true or false")
    state.tree.update(node, frequency, ifdata)
    return {"value": state.tree.record(node)}


@operation("qry_dimension_available_data_tree_id", "res_qry_dimension_available_data_tree_id",
           [])
def qry_dimension_available_data_tree_id(state, body):
    return {"value": [node.id for node in data_nodes(state.tree.meeting(text_list(body)))]}


# -- the system client's requests ----------------------------------------------------------------

@operation("tag_create", "res_tag_create", {})
def tag_create(state, body):
    name = member(body, "name", str)
    if not name:
        raise Refusal(BAD_REQUEST, "a tag needs a name")
    node = state.tree.create(name, member(body, "tree_father_id", str), body.get("extend", {}))
    return {"value": state.tree.record(node)}


@operation("tag_delete_all", "res_tag_delete_all", {})
def tag_delete_all(state, body):
    state.tree.delete_all(state.report)
    return {}


@operation("delete_tree_id_list", "res_delete_tree_id_list", {})
def delete_tree_id_list(state, body):
    nodes, missing = listed_nodes(state, body)
    state.tree.delete(nodes)
    return answer_list(state.tree, nodes, missing)


@operation("recovery_timePoint", "res_recovery_timePoint", {})
def recovery_time_point(state, body):
    if member(body, "value", int) < 0:
        raise Refusal(BAD_REQUEST, "a time point is a number of seconds since the epoch")
    return {"value": state.tree.records(data_nodes(state.tree.live_nodes()))}


@operation("qry_tree_num", "res_tree_num", {})
def qry_tree_num(state, body):
    return {"count": len(state.tree.live_nodes())}


@operation("qry_tree_max", "res_tree_max", {})
def qry_tree_max(state, body):
    return {"tree_id": tree_id(state.tree.top)}


@operation("qry_father_route", "res_father_route", [])
def qry_father_route(state, body):
    node = state.tree.known(member(body, "value", str))
    return {"value": [{"name": step.name, "id": step.id} for step in state.tree.route(node)]}


@operation("qry_tree_id_list", "res_qry_tree_id_list", {})
def qry_tree_id_list(state, body):
    return answer_list(state.tree, *listed_nodes(state, body))


@operation("qry_tree_data_tag", "res_qry_tree_data_tag", {})
def qry_tree_data_tag(state, body):
    return {"value": {node.id: node.name for node in data_nodes(state.tree.live_nodes())}}


@operation("change_tag_name", "res_change_tag_name", [])
def change_tag_name(state, body):
    names = member(body, "value", dict)
    new_name = member(names, "new_name", str)
    if not new_name:
        raise Refusal(BAD_REQUEST, "a tag needs a name")
    state.tree.rename(member(names, "old_name", str), new_name, state.report)
    return {}


@operation("change_tree_structure", "res_change_tree_structure", [])
def change_tree_structure(state, body):
    move = member(body, "value", dict)
    node = state.tree.live(member(move, "tree_id", str))
    father = state.tree.live(member(move, "new_father_tree_id", str))
    state.tree.move(node, father)
    return {}


@operation("qry_dimension_available", "res_qry_dimension_available", [])
def qry_dimension_available(state, body):
    tags = text_list(body)
    kind = member(body, "type", int)
    limit = member(body, "limit", int)
    if kind not in (0, 1) or limit < 0:
        raise Refusal(BAD_REQUEST, "'type' is 0 or 1 and 'limit' not negative")
    meeting = state.tree.meeting(tags)
    inside = set(meeting)
    found = {}
    for node in meeting:
        if node.father in inside:
            continue                            # its father's route already counts
        for step in state.tree.route(node):
            found.setdefault(step.name if kind == 0 else step.id, None)
    return {"value": list(found)[:limit]}


@operation("qry_dimension_available_data_tree_id_info",
           "res_qry_dimension_available_data_tree_id_info", {})
def qry_dimension_available_data_tree_id_info(state, body):
    return {"value": state.tree.records(data_nodes(state.tree.meeting(text_list(body))))}
