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


def show(what, record):
    print("%s: %s" % (what, record["B"]))


def data_session(client, node):
    """A day of hourly values of `node` (frequency "low"): written, queried, locked, partly
    deleted and queried again."""
    day = {"2022-05-07 %02d:00:00" % h: round(1.0 + h / 10, 1) for h in range(24)}
    show("update_data, 24 hourly values", client.update_data(node, day, frequency="low"))
    show("query_by_ts, 08:00 to 11:00",
         client.query_by_ts(node, "2022-05-07 08:00:00", "2022-05-07 11:00:00"))
    show("query_by_ts, last 2 as timestamps", client.query_by_ts(node, count=2, direction=-1, data_type=0))
    show("get_tree_id_lock", client.get_tree_id_lock(node))
    show("delete_data, midnight to 05:59:59",
         client.delete_data(node, "2022-05-07 00:00:00", "2022-05-07 05:59:59"))
    show("release_tree_id_lock", client.release_tree_id_lock(node))
    left = client.query_by_ts(node, "2022-05-07")
    print("values left: %d, first %s" % (left["B"]["count"], next(iter(left["B"]["result"]))))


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

        client = qor_user_client.QorUserClient(ztc)
        try:
            print("user client on private channel", client.private_channel,
                  "- service answers:", client.is_ztc_connected())
            data_session(client, sensor["id"])
        finally:
            client.close()

        gone = admin.delete_tree_id_list([sensor["id"], line["id"], site["id"]])
        print("removed the demo tree: code", gone["B"]["code"])
    finally:
        admin.close()
    print("demo done")


if __name__ == "__main__":
    main(sys.argv[1])
