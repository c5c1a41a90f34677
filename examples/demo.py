"""A short client session against a running server centre and service.

    python examples/demo.py CENTRE_DIR

CENTRE_DIR is the folder of a centre started with ``standins/centre.py start --dir``.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import centre  # noqa: E402
import qor_user_client  # noqa: E402


def main(centre_dir):
    ztc = centre.load(centre_dir).ztc
    print("server centre at %s:%s reachable: %s" % (ztc["ip"], ztc["port"], qor_user_client.TxCon_test(ztc)))

    con = qor_user_client.TxCon(ztc, "demo_inbox")
    try:
        con.put("demo_greeting", "hello, centre")
        print("variable demo_greeting =", con.get("demo_greeting"))
        con.append_data("demo_list", "first entry")
        con.append_data("demo_list", "second entry")
        print("list demo_list has %d entries: %s" % (con.get_size("demo_list"), con.get_all_data("demo_list")))
        con.push("note", "a text to myself", "demo_inbox")
        print("received:", con.Q_get())
    finally:
        con.tx_close()

    client = qor_user_client.QorUserClient(ztc)
    try:
        print("user client on private channel", client.private_channel)
        print("service answers the connection check:", client.is_ztc_connected())
    finally:
        client.close()
    print("demo done")


if __name__ == "__main__":
    main(sys.argv[1])
