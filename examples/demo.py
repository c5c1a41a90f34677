"""A short client session against a running server centre and service.

    python examples/demo.py CENTRE_DIR

CENTRE_DIR is the folder of a centre started with ``standins/centre.py start --dir``.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import centre  # noqa: E402
import qor_system_client  # noqa: E402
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

    admin = qor_system_client.QorSystemClient(ztc)
    try:
        print("system client on private channel", admin.private_channel,
              "- service answers:", admin.is_ztc_connected())
        site = admin.tag_create("demo_site", "tree_id_0")["B"]["value"]
        line = admin.tag_create("demo_line", site["id"])["B"]["value"]
        sensor = admin.tag_create("demo_sensor", line["id"], {"unit": "°C"})["B"]["value"]
        print("built", " / ".join(n["name"] for n in (site, line, sensor)))
        print("renaming demo_sensor (the bar follows the service's work):")
        admin.change_tag_name("demo_sensor", "demo_probe")
        route = admin.qry_father_route(sensor["id"])["B"]["value"]
        print("route of", sensor["id"], ":", " / ".join(step["name"] for step in route))

        # A user client writes values into the new node and reads them back here.

        gone = admin.delete_tree_id_list([sensor["id"], line["id"], site["id"]])
        print("removed the demo tree: code", gone["B"]["code"])
    finally:
        admin.close()
    print("demo done")


if __name__ == "__main__":
    main(sys.argv[1])
