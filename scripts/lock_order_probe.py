#!/usr/bin/env python
"""The driver of scripts/lock-order-probe: whether a node lock's calls made one after the other
from one thread, the first asynchronous and the second synchronous, reach the centre in the
order they were asked (not run by CI).

    scripts/lock-order-probe [--rounds 200] [--centre-dir DIR]

The interpreter's installed modules are the build under trial; the stand-ins (vun.tx, centre)
come from --standins, by default the standins/ folder of the checkout whose .venv holds the
interpreter. A private centre is started in --centre-dir (a fresh temporary folder unless
given) and stopped at the end; the lock calls need no service.

One client, one thread, --rounds rounds of each case:
  take, release   get_tree_id_lock(is_sync=False) then release_tree_id_lock(): in the order
                  asked when both are answered 1 and the lock is free after them;
  release, take   the lock held, release_tree_id_lock(is_sync=False) then get_tree_id_lock():
                  in the order asked when both are answered 1 and the lock is held after them.
After each round the lock is freed through the client (so that its note of the lock ends too).
Prints a table: rounds, how many ended in the order asked, and each outcome seen (the
asynchronous call's code, the synchronous call's code, the lock after them) with its count.
"""

import argparse
import collections
import os
import sys
import tempfile
import threading

CASES = (
    # (name, first call (asynchronous), second call (synchronous), the lock after them in order)
    ("take, release", "get_tree_id_lock", "release_tree_id_lock", "free"),
    ("release, take", "release_tree_id_lock", "get_tree_id_lock", "held"),
)


def default_standins():
    # <checkout>/.venv/py3.11 -> <checkout>/standins
    here = os.path.abspath(os.path.join(sys.prefix, "..", "..", "standins"))
    return here if os.path.isdir(os.path.join(here, "vun")) else None


def code(record):
    return record["B"]["code"]


def lock_state(tx, ztc, name):
    """"held" or "free", as another link's take finds the lock (giving back what it took)."""
    link = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    link.start_tx()
    try:
        if link.get_lock(name) != tx.OK:
            return "held"
        link.release_lock(name)
        return "free"
    finally:
        link.tx_close()


def one_round(client, tx, ztc, node, first, second):
    """Runs one round; (the first call's code, the second's, the lock after them)."""
    if first == "release_tree_id_lock":
        assert code(client.get_tree_id_lock(node)) == 1, "the lock was not free at the round's start"
    got, done = [], threading.Event()

    def answered(record):
        got.append(record)
        done.set()

    accepted = getattr(client, first)(node, False, answered, 30)
    then = code(getattr(client, second)(node))
    if code(accepted) != 0:
        first_code = "accepted %s" % code(accepted)
    elif done.wait(60):
        first_code = code(got[0])
    else:
        first_code = "no callback"
    state = lock_state(tx, ztc, node + "_file")
    if state == "held":
        # freed through the client, whose note of the lock ends with it
        code(client.release_tree_id_lock(node))
        if lock_state(tx, ztc, node + "_file") == "held":
            raise SystemExit("the lock stays held after the round's clean-up")
    return first_code, then, state


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=200, help="rounds of each case")
    ap.add_argument("--centre-dir", default=None, help="folder of the private centre (default: a temporary one)")
    ap.add_argument("--standins", default=default_standins())
    ap.add_argument("--node", default="tree_id_880002")
    args = ap.parse_args()
    if not args.standins:
        ap.error("--standins is needed (no standins/ next to this interpreter's environment)")
    sys.path.insert(0, os.path.abspath(args.standins))

    import centre as centre_mod
    import qor_user_client
    from vun import tx

    the_centre = centre_mod.Centre(args.centre_dir or tempfile.mkdtemp(prefix="lock-order-")).start()
    try:
        ztc = the_centre.ztc
        client = qor_user_client.QorUserClient(dict(ztc))
        results = []
        try:
            for name, first, second, in_order_state in CASES:
                seen = collections.Counter(one_round(client, tx, ztc, args.node, first, second)
                                           for _ in range(args.rounds))
                in_order = seen[(1, 1, in_order_state)]
                results.append((name, in_order, seen))
        finally:
            client.close()
            for con in client.file_put_con_list + client.file_get_con_list:
                con.tx_close()
    finally:
        the_centre.stop()

    print("build: %s (Python %d.%d)" % (qor_user_client.__file__, *sys.version_info[:2]))
    print("%-16s %7s %9s   outcomes (first call's code / second's / lock after): count"
          % ("async, then sync", "rounds", "in order"))
    for name, in_order, seen in results:
        outcomes = ", ".join("%s/%s/%s: %d" % (*outcome, n) for outcome, n in seen.most_common())
        print("%-16s %7d %9d   %s" % (name, args.rounds, in_order, outcomes))


if __name__ == "__main__":
    main()
