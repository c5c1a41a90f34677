"""A logging set-up that catches what the clients report.

    python examples/logging_setup.py CENTRE_DIR

CENTRE_DIR is the folder of a centre started with ``standins/centre.py start --dir``, with the
stand-in service running on it.

The clients report anomalies (a connection lost and made again, a failed read or write of the
centre, an answer that cannot be used) at critical level on the root logger, each text
beginning with "异常!"; those of connecting and of the heartbeat are also printed on standard
output. Set logging up before the first client is made: a critical message logged while the
root logger has no handler makes the logging module set up its default (standard error,
"CRITICAL:root:..."), and an application's later ``logging.basicConfig`` then does nothing
(unless given ``force=True``).
"""

import logging
import os
import sys
from contextlib import closing

# the stand-ins' centre.py; a messaging library that is installed comes first
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import centre  # noqa: E402
import qor_system_client  # noqa: E402
import qor_user_client  # noqa: E402
from vun import tx  # noqa: E402


class ClientAnomalies(logging.Filter):
    """Only what the clients report."""

    def filter(self, record):
        return record.levelno == logging.CRITICAL and record.getMessage().startswith("异常!")


class Kept(logging.Handler):
    """Keeps the records it is given (an application would page someone instead)."""

    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


def set_up_logging():
    # the application's own log, with the time and the thread of each line
    logging.basicConfig(level=logging.INFO, stream=sys.stdout,
                        format="%(asctime)s %(levelname)s [%(threadName)s] %(message)s")
    kept = Kept()
    kept.addFilter(ClientAnomalies())
    logging.getLogger().addHandler(kept)
    return kept


def provoke_a_failed_write(client, node):
    """With the stand-in messaging library, make one read of the centre fail as a lost
    connection would (the platform's own library has no such hook: there, stop the centre
    for a moment to see the same)."""
    faults = getattr(tx, "faults", None)
    if faults is None:
        print("not the stand-in messaging library: no fault to provoke")
        return
    faults.set("get_log_data", raises=ConnectionError("the centre went away"), times=1)
    record = client.update_data(node, {"2022-05-07": 3.5})
    logging.info("update_data answered %d (%s)", record["B"]["code"], record["B"]["msg"])


def main(centre_dir):
    kept = set_up_logging()
    ztc = centre.load(centre_dir).ztc
    with closing(qor_system_client.QorSystemClient(ztc)) as admin:
        node = admin.tag_create("logging_example", "tree_id_0")["B"]["value"]["id"]
        with closing(qor_user_client.QorUserClient(ztc)) as client:
            logging.info("update_data answered %d", client.update_data(node, {"2022-05-06": 1.5})["B"]["code"])
            provoke_a_failed_write(client, node)
        admin.delete_tree_id_list([node])
    print("anomalies the clients reported: %d" % len(kept.records))
    for record in kept.records:
        print("  %s in thread %s" % (record.getMessage(), record.threadName))
    print("logging example done")


if __name__ == "__main__":
    main(sys.argv[1])
