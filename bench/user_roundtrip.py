"""Round trips of the user client's request engine.

Measures the synchronous round trip of is_ztc_connected (median, 90th
percentile) and the number of answers delivered to callbacks per second.

    python bench/user_roundtrip.py                   # starts a private centre and the stand-in service
    python bench/user_roundtrip.py --fake            # in-process echo service, no centre
    python bench/user_roundtrip.py --ztc '{"ip": "127.0.0.1", "port": 6390, "token": "..."}'
                                                     # a running centre and stand-in service

With --fake the messaging library is the tests' in-memory one and a thread
answers "check_connected" on the service channel: this isolates the engine's
own cost. Run with the modules installed (or the build directory on PYTHONPATH).
"""
import argparse
import contextlib
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins"))

import qor_user_client  # noqa: E402


def install_fake():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "user"))
    import fake_tx

    qor_user_client.tx = fake_tx
    service = fake_tx.txl("127.0.0.1", 1, "t")
    service.start_txg(qor_user_client.QorOper.CHNANNEL_NAME)

    def serve():
        while True:
            text = service.Q.get()
            method, packet = text.split("|", 1)
            message = json.loads(packet)
            body = message["B"]
            reply = {"A": message["A"], "B": {"code": 0, "msg": "ok", "request_id": body["request_id"],
                                              "tree_id": body.get("tree_id")}}
            service.push("res_" + method, json.dumps(reply), message["A"]["ZtUser"])

    threading.Thread(target=serve, daemon=True).start()
    return {"ip": "127.0.0.1", "port": 1, "token": "t"}


def start_local(stack):
    """A private centre and the stand-in service on it, stopped by `stack`."""
    import tempfile

    from centre import Centre
    from service.process import ServiceProcess

    folder = stack.enter_context(tempfile.TemporaryDirectory())
    centre = Centre(folder).start()
    stack.callback(centre.stop)
    service = ServiceProcess(centre.ztc).start()
    stack.callback(service.stop)
    return centre.ztc


def sync_round_trips(client, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        ok = client.is_ztc_connected()
        times.append(time.perf_counter() - t0)
        if not ok:
            raise SystemExit("the service did not answer a connection check")
    return times


def callback_rate(client, n):
    done = threading.Semaphore(0)
    delivered = []

    def on_answer(record):
        delivered.append(record)
        done.release()

    t0 = time.perf_counter()
    for i in range(n):
        rid = client.random_string_generator(16)
        client.push_callback(rid, on_answer)
        client.push_timeout(rid, 60)
        client._send_request({"operate": "check_connected", "request_id": rid, "tree_id": "tree_id_%d" % (i % 101)})
    for _ in range(n):
        if not done.acquire(timeout=60):
            raise SystemExit("answers missing: %d of %d delivered" % (len(delivered), n))
    return n / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fake", action="store_true")
    ap.add_argument("--ztc")
    ap.add_argument("--sync", type=int, default=300)
    ap.add_argument("--callbacks", type=int, default=2000)
    args = ap.parse_args()
    with contextlib.ExitStack() as stack:
        if args.fake:
            ztc = install_fake()
        elif args.ztc:
            ztc = json.loads(args.ztc)
        else:
            ztc = start_local(stack)
        run(ztc, args)


def run(ztc, args):
    client = qor_user_client.QorUserClient(ztc)
    try:
        sync_round_trips(client, 10)  # warm up
        times = sync_round_trips(client, args.sync)
        ms = sorted(t * 1000 for t in times)
        print("python %s  synchronous round trip (is_ztc_connected), %d calls: median %.2f ms, p90 %.2f ms, max %.2f ms"
              % (sys.version.split()[0], len(ms), statistics.median(ms), ms[int(len(ms) * 0.9)], ms[-1]))
        rate = callback_rate(client, args.callbacks)
        print("python %s  answers delivered to callbacks: %d in all, %.0f per second"
              % (sys.version.split()[0], args.callbacks, rate))
    finally:
        client.close()


if __name__ == "__main__":
    main()
