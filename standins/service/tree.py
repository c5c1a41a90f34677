"""The tag tree the service keeps.

Every node is a tag: a name, a tree_id ("tree_id_" and a decimal number, never given twice),
a father, children whose names differ, and the attributes the clients read: "ifdata",
"ifdelete", "frequency" and "extend". Deleting a node marks it and its subtree deleted and
takes it off its father's children; its record stays and can still be asked for.

A tree is described (in the seed file, and to ``Tree``) by its root as nested objects:

    {"name": "root", "id": "tree_id_0", "children": [{"name": "plant_a", ...}, ...]}

with, for each node, "name" (required), "id" (the tree_id; nodes without one get the next
free numbers in the order they are listed), "ifdata" (default false), "ifdelete" (default
false), "frequency" (default ""), "extend" (default {}) and "children" (default none).
"""

import json
import os
import re

from .results import NAME_TAKEN, NO_NODE, NOT_ALLOWED, Refusal

SEED_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seed_tree.json")
FREQUENCIES = ("high", "low", "day", "month", "season", "year")
PREFIX = "tree_id_"
_TREE_ID = re.compile(r"tree_id_(0|[1-9][0-9]*)\Z")
# how many progress reports a long piece of work makes at most
REPORTS = 10


def tree_id(number):
    return PREFIX + str(number)


def number_of(text):
    """The number a tree_id text names, or None for any other value."""
    if isinstance(text, str):
        match = _TREE_ID.match(text)
        if match:
            return int(match.group(1))
    return None


def load_seed(path=SEED_PATH):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def wide_tree(tag, count):
    """A tree in which ``count`` nodes are named ``tag``, each under a group of its own."""
    return {"name": "root", "children": [
        {"name": "group_%d" % i, "children": [{"name": tag}]} for i in range(count)]}


class Node:
    __slots__ = ("number", "name", "father", "children", "ifdata", "ifdelete", "frequency",
                 "extend")

    def __init__(self, number, name, father, ifdata=False, ifdelete=False, frequency="",
                 extend=None):
        self.number = number
        self.name = name
        self.father = father            # the father's Node; None for the root
        self.children = {}              # name -> live child, in the order they came
        self.ifdata = ifdata
        self.ifdelete = ifdelete
        self.frequency = frequency
        self.extend = {} if extend is None else extend

    @property
    def id(self):
        return tree_id(self.number)


def _progress(report, total):
    """A function to call after each unit of ``total``; it reports at most REPORTS times,
    the last time with 1.0."""
    step = max(1, -(-total // REPORTS))
    done = 0

    def advance():
        nonlocal done
        done += 1
        if done % step == 0 or done == total:
            report(round(done / total, 4))
    return advance


class Tree:
    def __init__(self, description):
        self.nodes = {}
        self.top = -1                   # the largest number ever given
        self.root = self._build(description)

    # -- building -------------------------------------------------------------------------------

    def _build(self, description):
        listed = []                     # (description, father) in the order they are listed
        pending = [(description, None)]
        while pending:
            item, father = pending.pop()
            if not isinstance(item, dict) or not isinstance(item.get("name"), str):
                raise ValueError("a node needs a name: %.200r" % (item,))
            listed.append((item, father))
            children = item.get("children") or []
            if not isinstance(children, list):
                raise ValueError("children of %r are not a list" % (item["name"],))
            pending.extend((child, item) for child in reversed(children))
        given = [number_of(item["id"]) for item, _ in listed if "id" in item]
        if None in given or len(set(given)) != len(given):
            raise ValueError("tree_ids must be well formed and different")
        self.top = max(given, default=-1)
        made = {}
        for item, father in listed:
            number = number_of(item["id"]) if "id" in item else self.top + 1
            self.top = max(self.top, number)
            node = Node(number, item["name"], None if father is None else made[id(father)],
                        ifdata=item.get("ifdata", False), ifdelete=item.get("ifdelete", False),
                        frequency=item.get("frequency", ""), extend=item.get("extend"))
            if node.father is not None and node.father.ifdelete:
                node.ifdelete = True
            if node.father is not None and not node.ifdelete:
                try:
                    self._attach(node, node.father)
                except Refusal as refusal:
                    raise ValueError(refusal.msg) from None
            self.nodes[number] = node
            made[id(item)] = node
        return made[id(description)]

    def _attach(self, node, father):
        if node.name in father.children:
            raise Refusal(NAME_TAKEN, "%s already has a child named %r" % (father.id, node.name))
        node.father = father
        father.children[node.name] = node

    # -- looking up -----------------------------------------------------------------------------

    def find(self, text):
        """The node (live or deleted) that a tree_id names, or None."""
        return self.nodes.get(number_of(text))

    def known(self, text):
        """The node (live or deleted) a tree_id names; refuses when there is none."""
        node = self.find(text)
        if node is None:
            raise Refusal(NO_NODE, "no node %.100r" % (text,))
        return node

    def live(self, text):
        """The live node a tree_id names; refuses an unknown or deleted one."""
        node = self.known(text)
        if node.ifdelete:
            raise Refusal(NO_NODE, "node %s is deleted" % (node.id,))
        return node

    def live_nodes(self):
        return [node for node in self.nodes.values() if not node.ifdelete]

    def record(self, node):
        father = node.father
        return {
            "name": node.name,
            "id": node.id,
            "father": {"name": father.name if father else "", "id": father.id if father else ""},
            "children": {name: child.id for name, child in node.children.items()},
            "children_id_list": [child.id for child in node.children.values()],
            "ifdata": node.ifdata,
            "ifdelete": node.ifdelete,
            "frequency": node.frequency,
            "extend": node.extend,
        }

    def records(self, nodes):
        return {node.id: self.record(node) for node in nodes}

    def route(self, node):
        """The nodes from the root down to ``node``."""
        route = []
        while node is not None:
            route.append(node)
            node = node.father
        route.reverse()
        return route

    def meeting(self, tags):
        """The live nodes, by number, whose route from the root carries every tag of ``tags``
        (none when ``tags`` is empty)."""
        if not tags:
            return []
        wanted = set(tags)
        found = []
        pending = [(self.root, frozenset([self.root.name]) & wanted)]
        while pending:
            node, seen = pending.pop()
            if seen == wanted:
                found.append(node)
            pending.extend((child, seen | ({child.name} & wanted))
                           for child in node.children.values())
        found.sort(key=lambda node: node.number)
        return found

    # -- changing -------------------------------------------------------------------------------

    def create(self, name, father_text, extend):
        father = self.live(father_text)
        node = Node(self.top + 1, name, None, extend=extend)
        self._attach(node, father)
        self.top = node.number
        self.nodes[node.number] = node
        return node

    def update(self, node, frequency, ifdata):
        node.frequency = frequency
        node.ifdata = ifdata

    def rename(self, old_name, new_name, report):
        """Renames every live node named ``old_name``; all or none."""
        named = [node for node in self.live_nodes() if node.name == old_name]
        if not named:
            raise Refusal(NO_NODE, "no node named %.100r" % (old_name,))
        if old_name != new_name:
            for node in named:
                if node.father is not None and new_name in node.father.children:
                    raise Refusal(NAME_TAKEN, "%s already has a child named %r"
                                  % (node.father.id, new_name))
        advance = _progress(report, len(named))
        for node in named:
            node.name = new_name
            if node.father is not None:
                # the renamed child keeps its place among its siblings
                node.father.children = {
                    (new_name if child is node else name): child
                    for name, child in node.father.children.items()}
            advance()

    def move(self, node, new_father):
        if node is self.root:
            raise Refusal(NOT_ALLOWED, "the root has no father")
        if node in self.route(new_father):
            raise Refusal(NOT_ALLOWED, "%s cannot move under its own subtree" % (node.id,))
        if new_father is node.father:
            return
        old_father = node.father
        self._attach(node, new_father)
        del old_father.children[node.name]

    def delete(self, nodes):
        """Marks each of ``nodes`` and its subtree deleted and takes it off its father; all or
        none."""
        if self.root in nodes:
            raise Refusal(NOT_ALLOWED, "the root cannot be deleted")
        for node in nodes:
            if not node.ifdelete:
                del node.father.children[node.name]
                pending = [node]
                while pending:
                    item = pending.pop()
                    item.ifdelete = True
                    pending.extend(item.children.values())

    def delete_all(self, report):
        """Deletes every node but the root."""
        doomed = [node for node in self.live_nodes() if node is not self.root]
        advance = _progress(report, len(doomed))
        for node in doomed:
            node.ifdelete = True
            advance()
        self.root.children = {}

