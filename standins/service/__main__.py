"""Run the service against a server centre.

    python -m service --port PORT [--ip 127.0.0.1] [--channel system_management]
                      [--token-env NAME | --token-file PATH | --centre-dir DIR]
                      [--fault MODE-or-JSON] [--seed PATH] [--verbose]

(from standins/, or with standins/ on PYTHONPATH; ``python standins/service`` works too.)

The token is never given on the command line: it is read from the environment variable NAME
(default CENTRE_TOKEN), from a file holding the token or the centre's JSON state, or, with
--centre-dir, from the state that ``centre.py start --dir DIR`` left (ip and port too).

Once the channel is subscribed the service prints one JSON line to standard output:
{"ready": true, "channel": ..., "pid": ...}. SIGTERM or SIGINT stops it.

The tag tree starts as (and a reset restores it to) the seed tree: seed_tree.json beside this
file, or the JSON file given with --seed (its form is told in service/tree.py).
"""

import argparse
import json
import os
import signal
import sys

if __package__ in (None, ""):
    # run as a script: make standins/ importable
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from service.core import DEFAULT_CHANNEL, Service  # noqa: E402
from service.faults import MODES  # noqa: E402
from service.tree import load_seed  # noqa: E402

TOKEN_ENV = "CENTRE_TOKEN"


def _read_token_file(path):
    with open(path) as f:
        text = f.read().strip()
    if text.startswith("{"):
        return json.loads(text)["token"]
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m service", description="Answer service requests on a channel.",
        epilog="fault modes: " + ", ".join(MODES))
    parser.add_argument("--ip", default=None, help="centre address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=None, help="centre port")
    parser.add_argument("--channel", default=DEFAULT_CHANNEL,
                        help="channel to serve (default %s)" % DEFAULT_CHANNEL)
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--token-env", default=TOKEN_ENV, metavar="NAME",
                        help="environment variable holding the token (default %s)" % TOKEN_ENV)
    source.add_argument("--token-file", metavar="PATH", help="file holding the token")
    source.add_argument("--centre-dir", metavar="DIR",
                        help="folder of a centre started by centre.py (gives ip, port, token)")
    parser.add_argument("--fault", default=None,
                        help="fault plan at start: a mode name or a JSON object")
    parser.add_argument("--seed", default=None, metavar="PATH",
                        help="JSON file of the tag tree to start with (default: seed_tree.json)")
    parser.add_argument("--verbose", action="store_true", help="log every answer to stderr")
    args = parser.parse_args(argv)

    ip, port = args.ip, args.port
    if args.centre_dir:
        with open(os.path.join(args.centre_dir, "centre.json")) as f:
            state = json.load(f)
        token = state["token"]
        ip = ip or state["ip"]
        port = port or state["port"]
    elif args.token_file:
        token = _read_token_file(args.token_file)
    else:
        token = os.environ.get(args.token_env)
        if token is None:
            parser.error("no token: set %s or give --token-file/--centre-dir" % args.token_env)
    if port is None:
        parser.error("--port is required (or --centre-dir)")

    try:
        seed = None if args.seed is None else load_seed(args.seed)
        service = Service(ip or "127.0.0.1", port, token, channel=args.channel,
                          fault=args.fault, verbose=args.verbose, seed=seed)
    except (OSError, ValueError) as exc:
        parser.error(str(exc))

    def stop(signum, frame):
        service.stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def ready():
        print(json.dumps({"ready": True, "channel": service.channel, "pid": os.getpid()}),
              flush=True)

    service.run(ready)
    return 0


if __name__ == "__main__":
    sys.exit(main())
