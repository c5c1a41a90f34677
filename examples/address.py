"""The server centre's address record, written out, and the service's channel.

    PYTHONPATH=standins python examples/address.py CENTRE_DIR

CENTRE_DIR is the folder of a centre started with ``standins/centre.py start --dir``, with the
stand-in service running on it. Like an application, this example finds the messaging library
``vun.tx`` where the installation put it: the stand-ins' is in standins/.

Both clients, ``TxCon`` and ``TxCon_test`` take the centre's address record ``ztc`` first: a
dict {"ip": text, "port": integer, "token": text}. The clients' second argument,
``server_channel``, is the channel on which the service takes requests: "system_management"
(``QorOper.CHNANNEL_NAME``) unless the service listens on another. Answers come back on the
client's own private channel (16 random letters, ``client.private_channel``).

An application writes the record out from its own settings; here the port and the token are
those that the stand-in centre of CENTRE_DIR was started with (its centre.json, readable by
its owner only). The token is the centre's password: keep it out of logs, output and command
lines (the clients never print it).

A client's constructor waits until the centre accepts its connection, trying again every
second without end (and printing and logging "异常!start_tx r!=0 ..." each time): probe a
record with ``TxCon_test`` before making a client with it.
"""

import json
import os
import sys
from contextlib import closing

import qor_system_client
import qor_user_client


def settings(centre_dir):
    """The port and token of the centre, as an application reads its own settings."""
    with open(os.path.join(centre_dir, "centre.json")) as f:
        started = json.load(f)
    return started["port"], started["token"]


def main(centre_dir):
    port, token = settings(centre_dir)
    ztc = {
        "ip": "127.0.0.1",   # text: the centre's address
        "port": port,        # an integer
        "token": token,      # text: the centre's password
    }
    if not qor_user_client.TxCon_test(ztc):
        sys.exit("no server centre answers at %s:%s with this token" % (ztc["ip"], ztc["port"]))
    print("centre at %s:%d answers" % (ztc["ip"], ztc["port"]))

    wrong = dict(ztc, token="not the token")
    print("the same address with another token answers:", qor_user_client.TxCon_test(wrong))

    with closing(qor_user_client.QorUserClient(ztc, "system_management")) as client:
        # True when the centre takes the request and the service answers on server_channel
        # within 5 seconds
        print("user client on private channel %s; the service answers on %r: %s" % (
            client.private_channel, client.server_channel, client.is_ztc_connected()))
    # server_channel left to its default, "system_management"
    with closing(qor_system_client.QorSystemClient(ztc)) as admin:
        print("system client; the service answers: %s" % admin.is_ztc_connected())
    print("address example done")


if __name__ == "__main__":
    main(sys.argv[1])
