"""Child process of the exit and interrupt tests.

usage: exit_child.py exit|interrupt SEED [ZTC_JSON]

Without an address record the module's messaging library is replaced by the
in-memory fake.
"""
import json
import os
import random
import sys
import threading
import time

import qor_user_client

mode, seed = sys.argv[1], int(sys.argv[2])
if len(sys.argv) > 3:
    ztc = json.loads(sys.argv[3])
else:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import fake_tx

    qor_user_client.tx = fake_tx
    ztc = {"ip": "127.0.0.1", "port": 1, "token": "t"}

client = qor_user_client.QorUserClient(dict(ztc))

if mode == "interrupt":
    client.push_timeout("never", 600)
    try:
        # announced inside the try: a signal that lands while the line is written is caught too
        print("waiting", flush=True)
        client._pick_response("never")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("not interrupted", flush=True)
    sys.exit(3)

second = qor_user_client.QorUserClient(dict(ztc))
# a callback waiting for an answer
client.push_callback("pending", lambda r: None)
client.push_timeout("pending", 600)
# the dispatcher waiting for a local result
client.push_callback("local", lambda r: None)
client.push_timeout("local", 600)
client.res_queue.put("local")
# threads in synchronous waits
for c in (client, second):
    c.push_timeout("sync", 600)
    threading.Thread(target=c._pick_response, args=("sync",), daemon=True).start()
# a callback thread that is running at exit
client.push_callback("slow", lambda r: time.sleep(600))
client.push_timeout("slow", 0)
random.seed(seed)
time.sleep(random.uniform(0.0, 1.5))  # exit at varying moments of the threads' cycles
print("exiting", flush=True)
