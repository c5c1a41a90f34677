#!/usr/bin/env python
"""The driver of scripts/lock-stall-trial: node locks of qor_user_client under stalls of the
server centre, as a demanding user runs them (not run by CI).

    scripts/lock-stall-trial --centre-dir /tmp/trial-centre --seconds 160 --stalls 5 \
        --out /tmp/trial.json --work /tmp/trial-work

The interpreter's installed modules are the build under trial. The stand-ins (vun.tx, centre,
service) come from --standins, by default the standins/ folder of the checkout whose .venv
holds the interpreter.

What runs:
  - a centre (redis-server) in --centre-dir and the stand-in service on it; when a centre
    started by `standins/centre.py start --dir DIR` already runs there, it is used, and so is
    a service already answering on it (otherwise one is started here);
  - 4 writer processes (multiprocessing 'spawn'), each with its own QorUserClient, on one node:
    take the lock (-92: again after 50 ms), write VALUES_PER_WRITE day values under keys of
    its own, release. Writers 0-2 write synchronously; writer 3 asynchronously (timeout
    --async-timeout, a callback), waits for the callback's record and releases right after it,
    -99 included;
  - a stall driver: SIGSTOP of the redis-server for 12-15 s, SIGCONT, --stalls times. Each next
    stall waits until the writers write again (a take answered 1 after the last stall, a lock
    it stranded mended first; --mend-after + 15 s at most; --no-wait-back: no such wait), then
    a gap of 3-6 s. Stall k waits up to 2 s for writer k % 4 to hold the lock (the asynchronous
    writer: its write accepted, the callback awaited), so that it catches a writer between
    take and release (--no-aim: any moment);
  - a supervisor that releases a stranded lock by hand through a raw vun.tx link, once the lock
    has been held, with every writer getting only -92, for --mend-after seconds after the last
    stall ended; it notes whether the writers' logs had named that lock first.
At the end the node is read back with a fresh client and checked against what each writer was
answered; the critical doubt lines of the writers' logs are counted per stall.

Everything goes to 127.0.0.1 only. Logs and per-writer results land in --work (default: a
folder trial-<time> next to --out).
"""

import argparse
import datetime
import json
import logging
import multiprocessing as mp
import os
import random
import re
import signal
import sys
import threading
import time
import traceback

N_WRITERS = 4
ASYNC_WRITER = 3
VALUES_PER_WRITE = 2
RETRY_AFTER = 0.05
BASE_DAY = datetime.date(1971, 1, 1)
STALL_MIN, STALL_MAX = 12.0, 15.0
GAP_MIN, GAP_MAX = 3.0, 6.0
WARMUP = 5.0
AFTER_STALL = 12.0          # a line logged this long after a stall's end belongs to it

DOUBTS = {
    "take": "节点锁获取未获服务中心答复",
    "release": "节点锁释放未获服务中心准许",
    "again": "节点锁再获服务中心答复",
    "order": "先后不明",
}

# per writer, in the shared array
S_LAST_TRY, S_LAST_CODE, S_LAST_OK, S_PHASE, S_READY = range(5)
SLOTS = 5
PHASE_TAKING, PHASE_HOLDING, PHASE_DONE, PHASE_AWAITING = 0.0, 1.0, 2.0, 3.0
# PHASE_AWAITING: the asynchronous writer holds the lock, its write accepted (code 0), and waits
# for the callback

LOG_FORMAT = "%(created).6f %(asctime)s %(levelname)s [%(threadName)s] %(message)s"
LINE_TIME = re.compile(r"^(\d{9,11}\.\d+) ")


def key_of(w, n):
    return (BASE_DAY + datetime.timedelta(days=n * N_WRITERS + w)).isoformat()


def value_of(w, n):
    return float(w * 1000000 + n) + 0.5


def writer_of_key(key):
    day = datetime.date.fromisoformat(key[:10])
    return (day - BASE_DAY).days % N_WRITERS


def use_standins(path):
    if path not in sys.path:
        sys.path.insert(0, path)
    parts = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    if path not in parts:
        os.environ["PYTHONPATH"] = os.pathsep.join(p for p in [path] + parts if p)


# ---------------------------------------------------------------------------------------------
# A writer (a child process)

def writer_main(w, cfg, shared, go, stop_at):
    """One writer: its own client, its own log, its results to cfg['work']/writer<w>.json."""
    use_standins(cfg["standins"])
    work = cfg["work"]
    out = os.open(os.path.join(work, "writer%d.stdout" % w), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(out, 1)
    os.dup2(out, 2)
    logging.basicConfig(filename=os.path.join(work, "writer%d.log" % w), filemode="w", level=logging.INFO,
                        format=LOG_FORMAT, force=True)
    log = logging.getLogger("trial")
    import qor_user_client

    base = w * SLOTS
    is_async = w == ASYNC_WRITER
    node = cfg["node"]
    stats = {"writer": w, "async": is_async, "takes": 0, "takes_1": 0, "takes_92": 0, "takes_other": {},
             "releases": 0, "releases_1": 0, "releases_other": {}, "writes": 0, "writes_1": 0,
             "writes_other": {}, "acceptance_not_0": {}, "callbacks_missing": 0, "exceptions": [],
             "release_after_minus99": 0, "close_s": None}
    answered, attempted = {}, {}

    def bump(table, code):
        table[str(code)] = table.get(str(code), 0) + 1

    def code_of(rec):
        try:
            return rec["B"]["code"]
        except Exception:
            return repr(rec)

    client = qor_user_client.QorUserClient(dict(cfg["ztc"]))
    log.info("writer %d ready (async=%s), private channel %s", w, is_async, client.private_channel)
    shared[base + S_READY] = 1.0
    go.wait(120)
    deadline = stop_at.value
    n = 0
    holding = False
    try:
        while time.time() < deadline:
            # take
            shared[base + S_PHASE] = PHASE_TAKING
            t0 = time.time()
            try:
                code = code_of(client.get_tree_id_lock(node))
            except Exception as exc:
                code = "raised"
                stats["exceptions"].append("take %s: %r" % (time.strftime("%H:%M:%S"), exc))
                log.info("take raised %r", exc)
            t1 = time.time()
            stats["takes"] += 1
            shared[base + S_LAST_TRY] = t1
            shared[base + S_LAST_CODE] = code if isinstance(code, int) else -1000.0
            if code == 1:
                stats["takes_1"] += 1
                shared[base + S_LAST_OK] = t1
                shared[base + S_PHASE] = PHASE_HOLDING
                holding = True
                log.info("take -> 1 (%.3f s)", t1 - t0)
            else:
                if code == -92:
                    stats["takes_92"] += 1
                else:
                    bump(stats["takes_other"], code)
                log.info("take -> %s (%.3f s)", code, t1 - t0)
                time.sleep(RETRY_AFTER)
                continue

            # write
            batch = {key_of(w, n + i): value_of(w, n + i) for i in range(VALUES_PER_WRITE)}
            first = n
            n += VALUES_PER_WRITE
            for k, v in batch.items():
                attempted[k] = v
            stats["writes"] += 1
            t0 = time.time()
            try:
                if not is_async:
                    wcode = code_of(client.update_data(node, dict(batch), frequency="day"))
                else:
                    got, done = [], threading.Event()

                    def on_result(record, got=got, done=done):
                        got.append(record)
                        done.set()

                    acc = client.update_data(node, dict(batch), is_sync=False, frequency="day",
                                             callback=on_result, timeout=cfg["async_timeout"])
                    acode = code_of(acc)
                    if acode == 0:
                        shared[base + S_PHASE] = PHASE_AWAITING
                    if acode != 0:
                        # the call ended in the caller's thread: no callback comes
                        bump(stats["acceptance_not_0"], acode)
                        wcode = acode
                    elif done.wait(60):
                        wcode = code_of(got[0])
                    else:
                        stats["callbacks_missing"] += 1
                        wcode = "no callback"
            except Exception as exc:
                wcode = "raised"
                stats["exceptions"].append("write %s: %r" % (time.strftime("%H:%M:%S"), exc))
            t1 = time.time()
            if wcode == 1:
                stats["writes_1"] += 1
                answered.update(batch)
            else:
                bump(stats["writes_other"], wcode)
            log.info("write n=%d..%d -> %s (%.3f s)", first, n - 1, wcode, t1 - t0)
            if is_async and wcode == -99:
                stats["release_after_minus99"] += 1

            # release
            t0 = time.time()
            try:
                rcode = code_of(client.release_tree_id_lock(node))
            except Exception as exc:
                rcode = "raised"
                stats["exceptions"].append("release %s: %r" % (time.strftime("%H:%M:%S"), exc))
            t1 = time.time()
            holding = False
            stats["releases"] += 1
            if rcode == 1:
                stats["releases_1"] += 1
            else:
                bump(stats["releases_other"], rcode)
            log.info("release -> %s (%.3f s)", rcode, t1 - t0)
            shared[base + S_PHASE] = PHASE_TAKING
    except BaseException:
        stats["exceptions"].append(traceback.format_exc())
        raise
    finally:
        shared[base + S_PHASE] = PHASE_DONE
        if holding:
            try:
                log.info("final release -> %s", code_of(client.release_tree_id_lock(node)))
            except Exception as exc:
                stats["exceptions"].append("final release: %r" % (exc,))
        t0 = time.time()
        client.close()
        stats["close_s"] = round(time.time() - t0, 3)
        log.info("writer %d done: %s", w, json.dumps(stats, ensure_ascii=False))
        with open(os.path.join(work, "writer%d.json" % w), "w") as f:
            json.dump({"stats": stats, "answered": answered, "attempted": attempted}, f)


# ---------------------------------------------------------------------------------------------
# The stall driver and the supervisor (threads of the main process)

class Trial:
    def __init__(self, args, centre_pid, ztc, shared, tx, admin):
        self.args = args
        self.pid = centre_pid
        self.ztc = ztc
        self.shared = shared
        self.tx = tx
        self.admin = admin
        self.lock_key = tx.LOCK_PREFIX + args.node + "_file"
        self.stalls = []           # {"start", "end"}
        self.skipped_stalls = 0
        self.stalled = threading.Event()
        self.last_stall_end = None
        self.mends = []
        self.finish = threading.Event()
        self.stop_at = None
        self.go_time = None
        self.errors = []

    # -- stalls -----------------------------------------------------------------------------

    def phases(self):
        return [self.shared[w * SLOTS + S_PHASE] for w in range(N_WRITERS)]

    def last_grant(self):
        return max(self.shared[w * SLOTS + S_LAST_OK] for w in range(N_WRITERS))

    def wait_for_writers_back(self, since, bound):
        """Until a take is answered 1 after `since` (the writers write again), `bound` seconds
        at most; whether they are back."""
        until = time.time() + bound
        while time.time() < until:
            if self.last_grant() > since:
                return True
            if self.finish.wait(0.05):
                return False
        return False

    def wait_for_holder(self, w, bound=2.0):
        """Until writer w holds the lock (between a take answered 1 and its release; for the
        asynchronous writer, once its write was accepted and it waits for the callback),
        `bound` seconds at most; whether it does."""
        until = time.time() + bound
        slot = w * SLOTS + S_PHASE
        phase = PHASE_AWAITING if w == ASYNC_WRITER else PHASE_HOLDING
        while time.time() < until:
            if self.shared[slot] == phase:
                return True
            time.sleep(0.0001)
        return False

    def drive_stalls(self):
        rnd = random.Random(self.args.seed)
        try:
            if self.finish.wait(WARMUP):
                return
            for i in range(self.args.stalls):
                back = None
                if i > 0 and self.args.wait_back:
                    # the next stall finds the writers writing again (a lock stranded by the
                    # last one mended first), then a gap
                    back = self.wait_for_writers_back(self.last_stall_end, self.args.mend_after + 15)
                if i > 0 and self.finish.wait(rnd.uniform(GAP_MIN, GAP_MAX)):
                    break
                length = rnd.uniform(STALL_MIN, STALL_MAX)
                # leave room after the stall for the writers to come back and a mend
                if time.time() + length + self.args.mend_after + 5 > self.stop_at:
                    self.skipped_stalls = self.args.stalls - i
                    break
                aim = i % N_WRITERS if self.args.aim else None
                caught = self.wait_for_holder(aim) if aim is not None else None
                os.kill(self.pid, signal.SIGSTOP)
                start = time.time()
                self.stalled.set()
                phases = self.phases()
                try:
                    self.finish.wait(length)
                finally:
                    os.kill(self.pid, signal.SIGCONT)
                    end = time.time()
                    self.last_stall_end = end
                    self.stalled.clear()
                    self.stalls.append({
                        "start": start, "end": end, "length": round(end - start, 3),
                        "writers_back_before": back, "aimed_at": aim, "aimed_holder_caught": caught,
                        "holding_at_start": [w for w, ph in enumerate(phases) if ph in (PHASE_HOLDING, PHASE_AWAITING)],
                        "async_awaiting_callback_at_start": phases[ASYNC_WRITER] == PHASE_AWAITING})
                if self.finish.is_set():
                    break
        except Exception:
            self.errors.append("stall driver: " + traceback.format_exc())

    # -- stranded locks -----------------------------------------------------------------------

    def writer_state(self, w):
        b = w * SLOTS
        s = self.shared
        return s[b + S_LAST_TRY], s[b + S_LAST_CODE], s[b + S_LAST_OK], s[b + S_PHASE]

    def named_lines(self, since, until):
        """Critical lines of the writers' logs between since and until naming the lock and a
        centre."""
        name = self.args.node + "_file"
        found = []
        for w in range(N_WRITERS):
            for t, line in log_lines(os.path.join(self.args.work, "writer%d.log" % w)):
                if since <= t <= until and " CRITICAL " in line and name in line and "centre" in line:
                    found.append({"writer": w, "t": t, "kind": doubt_kind(line), "text": line[:300]})
        return found

    def lock_value(self):
        try:
            return self.admin.get(self.lock_key)
        except Exception:
            return "unknown"

    def mend(self, reason):
        now = time.time()
        last_ok = max(self.writer_state(w)[2] for w in range(N_WRITERS))
        since = max([last_ok, self.go_time] + [m["t"] for m in self.mends])
        lines = self.named_lines(since, now)
        value = self.lock_value()
        link = self.tx.txl(self.ztc["ip"], self.ztc["port"], self.ztc["token"])
        try:
            started = link.start_tx()
            rc = link.release_lock(self.args.node + "_file") if started == 0 else "start_tx %s" % started
        finally:
            link.tx_close()
        m = {"t": now, "reason": reason, "lock_value": value, "release_answer": rc,
             "last_take_1_before": last_ok, "named_before": bool(lines),
             "named_lines": len(lines), "named_kinds": sorted({l["kind"] for l in lines}),
             "named_writers": sorted({l["writer"] for l in lines}),
             "first_named_line": lines[0]["text"] if lines else None,
             "after_stall": len(self.stalls) - 1 if self.stalls else None,
             "since_stall_end": round(now - self.last_stall_end, 3) if self.last_stall_end else None}
        self.mends.append(m)
        logging.getLogger("trial").info("mended: %s", json.dumps(m, ensure_ascii=False))
        return m

    def supervise(self):
        threshold = self.args.mend_after
        held_since = None
        try:
            while not self.finish.wait(0.2):
                now = time.time()
                if self.stalled.is_set():
                    held_since = None
                    continue
                calm_since = self.last_stall_end if self.last_stall_end is not None else self.go_time
                value = self.lock_value()
                if value is None or value == "unknown":
                    held_since = None
                    continue
                if held_since is None:
                    held_since = now
                states = [self.writer_state(w) for w in range(N_WRITERS)]
                active = [s for s in states if s[3] != PHASE_DONE]
                if not active:
                    continue
                all_refused = all(s[3] == PHASE_TAKING and s[1] == -92 and now - s[0] < 2.0 for s in active)
                no_grant = all(now - s[2] >= threshold for s in states)
                if (now - calm_since >= threshold and all_refused and no_grant
                        and now - held_since >= min(3.0, threshold)):
                    self.mend("held %.1f s, every writer -92, %.1f s after the last stall"
                              % (now - held_since, now - calm_since))
                    held_since = None
        except Exception:
            self.errors.append("supervisor: " + traceback.format_exc())


# ---------------------------------------------------------------------------------------------
# Logs

def log_lines(path):
    """(time, line) of each line of a writer's log; a line without a time of its own (a
    continuation) takes the time of the line before."""
    out = []
    t = 0.0
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LINE_TIME.match(line)
                if m:
                    t = float(m.group(1))
                out.append((t, line.rstrip("\n")))
    except FileNotFoundError:
        pass
    return out


def doubt_kind(line):
    for kind, text in DOUBTS.items():
        if text in line:
            return kind
    return "other"


def stall_of(t, stalls):
    """The index of the stall during which, or within AFTER_STALL after which, t falls; None."""
    found = None
    for i, s in enumerate(stalls):
        if s["start"] <= t <= s["end"] + AFTER_STALL:
            found = i
    return found


def first_grants_after(work, stalls):
    """Per stall: seconds from its end to the first take answered 1 after it, in any writer."""
    grants = sorted(t for w in range(N_WRITERS)
                    for t, line in log_lines(os.path.join(work, "writer%d.log" % w)) if "take -> 1 " in line)
    out = []
    for s in stalls:
        after = [t for t in grants if t > s["end"]]
        out.append(round(after[0] - s["end"], 3) if after else None)
    return out


def count_doubts(work, stalls):
    table = {}
    criticals = {}
    for w in range(N_WRITERS):
        per = {str(i): {k: 0 for k in DOUBTS} for i in range(len(stalls))}
        per["outside"] = {k: 0 for k in DOUBTS}
        kinds = {}
        for t, line in log_lines(os.path.join(work, "writer%d.log" % w)):
            if " CRITICAL " not in line:
                continue
            head = line.split(" CRITICAL ", 1)[1]
            head = re.sub(r"^\[[^\]]*\] ", "", head)
            head = head.split(":", 1)[0][:40]
            kinds[head] = kinds.get(head, 0) + 1
            kind = doubt_kind(line)
            if kind == "other":
                continue
            i = stall_of(t, stalls)
            per["outside" if i is None else str(i)][kind] += 1
        table[str(w)] = per
        criticals[str(w)] = kinds
    return table, criticals


# ---------------------------------------------------------------------------------------------
# Reading back

def check_node(stored, results):
    answered, attempted = {}, {}
    for r in results.values():
        answered.update(r["answered"])
        attempted.update(r["attempted"])
    by_value = {}
    for k, v in stored.items():
        by_value.setdefault(v, []).append(k)
    missing, wrong, elsewhere, foreign = [], [], [], []
    for k, v in answered.items():
        if k not in stored:
            missing.append(k)
        elif stored[k] != v:
            wrong.append(k)
        keys = [x for x in by_value.get(v, []) if x != k]
        if keys:
            elsewhere.append((k, keys))
    for k, v in stored.items():
        if attempted.get(k) != v:
            foreign.append(k)
    unanswered = [k for k in attempted if k not in answered]
    unanswered_present = [k for k in unanswered if stored.get(k) == attempted[k]]
    missing_by_writer = {}
    for k in missing:
        w = str(writer_of_key(k))
        missing_by_writer[w] = missing_by_writer.get(w, 0) + 1
    return {
        "answered_1": len(answered),
        "missing": len(missing),
        "missing_by_writer": missing_by_writer,
        "wrong": len(wrong),
        "under_another_key": len(elsewhere),
        "foreign": len(foreign),
        "stored": len(stored),
        "attempted": len(attempted),
        "not_answered_1": len(unanswered),
        "not_answered_1_but_stored": len(unanswered_present),
        "examples": {"missing": sorted(missing)[:10], "wrong": sorted(wrong)[:10],
                     "under_another_key": elsewhere[:10], "foreign": sorted(foreign)[:10]},
    }


# ---------------------------------------------------------------------------------------------
# Main

def default_standins():
    # <checkout>/.venv/py3.11 -> <checkout>/standins
    here = os.path.abspath(os.path.join(sys.prefix, "..", "..", "standins"))
    return here if os.path.isdir(os.path.join(here, "vun")) else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--centre-dir", required=True, help="folder of the centre (started here unless one runs)")
    ap.add_argument("--seconds", type=float, default=160.0, help="how long the writers write (room for 5 stalls)")
    ap.add_argument("--stalls", type=int, default=5)
    ap.add_argument("--out", required=True, help="the summary as JSON")
    ap.add_argument("--work", default=None, help="folder for logs and per-writer results")
    ap.add_argument("--standins", default=default_standins())
    ap.add_argument("--node", default="tree_id_880001")
    ap.add_argument("--async-timeout", type=float, default=0.5)
    ap.add_argument("--mend-after", type=float, default=8.0)
    ap.add_argument("--seed", type=int, default=None, help="seed of the stall lengths and gaps")
    ap.add_argument("--no-wait-back", dest="wait_back", action="store_false",
                    help="the next stall comes 3-6 s after the last one ended, whether or not the "
                         "writers write again (a lock stranded by one stall then stays through the next)")
    ap.add_argument("--no-aim", dest="aim", action="store_false",
                    help="stall at random moments (default: stall k waits up to 2 s for writer k %% 4 "
                         "to hold the lock, so that the stall catches it between take and release; "
                         "the asynchronous writer once its write was accepted)")
    args = ap.parse_args()
    if not args.standins:
        ap.error("--standins is needed (no standins/ next to this interpreter's environment)")
    args.standins = os.path.abspath(args.standins)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 30)
    args.centre_dir = os.path.abspath(args.centre_dir)
    if args.work is None:
        args.work = os.path.join(os.path.dirname(os.path.abspath(args.out)),
                                 "trial-" + time.strftime("%Y%m%d-%H%M%S"))
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    # a work folder used before: nothing of the earlier run may be read as this one's
    for name in os.listdir(args.work):
        if re.match(r"(writer\d+\.(log|json|stdout)|main\.log|service\.log)$", name):
            os.unlink(os.path.join(args.work, name))
    use_standins(args.standins)
    logging.basicConfig(filename=os.path.join(args.work, "main.log"), filemode="w", level=logging.INFO,
                        format=LOG_FORMAT, force=True)

    import centre as centre_mod
    import qor_user_client
    from service.process import ServiceProcess
    from vun import tx

    own_centre = own_service = None
    stopped_pid = []
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    try:
        state = os.path.join(args.centre_dir, "centre.json")
        running = None
        if os.path.exists(state):
            running = centre_mod.load(args.centre_dir)
            if not running.running:
                running = None
        if running is not None:
            the_centre = running
        else:
            own_centre = the_centre = centre_mod.Centre(args.centre_dir).start()
        ztc = the_centre.ztc
        if ztc["ip"] != "127.0.0.1":
            raise SystemExit("the centre is not on 127.0.0.1")
        probe = qor_user_client.QorUserClient(dict(ztc))
        answers = probe.is_ztc_connected()
        probe.close()
        if not answers:
            own_service = ServiceProcess(ztc, log_path=os.path.join(args.work, "service.log")).start()
        admin = the_centre.admin()
        for key in (tx.LIST_PREFIX + args.node + "_meta", tx.LIST_PREFIX + args.node + "_file",
                    tx.LOCK_PREFIX + args.node + "_file"):
            admin.delete(key)

        ctx = mp.get_context("spawn")
        shared = ctx.Array("d", N_WRITERS * SLOTS, lock=False)
        go = ctx.Event()
        stop_at = ctx.Value("d", 0.0, lock=False)
        cfg = {"ztc": ztc, "node": args.node, "work": args.work, "standins": args.standins,
               "async_timeout": args.async_timeout}
        procs = [ctx.Process(target=writer_main, args=(w, cfg, shared, go, stop_at), name="writer%d" % w)
                 for w in range(N_WRITERS)]
        for p in procs:
            p.start()
        ready_by = time.time() + 60
        while not all(shared[w * SLOTS + S_READY] for w in range(N_WRITERS)):
            if time.time() > ready_by or any(p.exitcode is not None for p in procs):
                raise SystemExit("writers did not get ready")
            time.sleep(0.05)

        trial = Trial(args, the_centre.pid, ztc, shared, tx, admin)
        stopped_pid.append(the_centre.pid)
        trial.go_time = time.time()
        trial.stop_at = stop_at.value = trial.go_time + args.seconds
        for w in range(N_WRITERS):
            shared[w * SLOTS + S_LAST_OK] = trial.go_time
        go.set()
        threads = [threading.Thread(target=trial.drive_stalls, name="stalls"),
                   threading.Thread(target=trial.supervise, name="supervisor")]
        for t in threads:
            t.start()
        for p in procs:
            p.join(max(1.0, trial.stop_at + 200 - time.time()))
        killed = []
        for p in procs:
            if p.exitcode is None:
                killed.append(p.name)
                p.kill()
                p.join()
        trial.finish.set()
        for t in threads:
            t.join()
        end_time = time.time()

        # a lock still held with every writer gone is stranded: noted and released
        held_at_end = trial.lock_value()
        mended_at_end = None
        if held_at_end not in (None, "unknown"):
            mended_at_end = trial.mend("held at the end, every writer gone")

        results = {}
        for w in range(N_WRITERS):
            try:
                with open(os.path.join(args.work, "writer%d.json" % w)) as f:
                    results[w] = json.load(f)
            except FileNotFoundError:
                results[w] = {"stats": {"missing results": True}, "answered": {}, "attempted": {}}

        reader = qor_user_client.QorUserClient(dict(ztc))
        try:
            rec = reader.query_by_ts(args.node)
        finally:
            reader.close()
        if rec["B"]["code"] != 1:
            raise SystemExit("reading the node back failed: %r" % (rec["B"],))
        stored = {k[:10]: v for k, v in rec["B"]["result"].items()}
        values = check_node(stored, results)
        values["read_count"] = rec["B"].get("count")
        lists = {"meta": admin.llen(tx.LIST_PREFIX + args.node + "_meta"),
                 "file": admin.llen(tx.LIST_PREFIX + args.node + "_file")}

        doubts, criticals = count_doubts(args.work, trial.stalls)
        per_writer = {str(w): results[w]["stats"] for w in range(N_WRITERS)}
        summary = {
            "interpreter": sys.executable,
            "module": qor_user_client.__file__,
            "standins": args.standins,
            "work": args.work,
            "node": args.node,
            "seconds": args.seconds,
            "async_timeout": args.async_timeout,
            "mend_after": args.mend_after,
            "seed": args.seed,
            "aim": args.aim,
            "wait_back": args.wait_back,
            "stalls": [dict(s, start=round(s["start"] - trial.go_time, 3), end=round(s["end"] - trial.go_time, 3),
                            first_take_1_after=back)
                       for s, back in zip(trial.stalls, first_grants_after(args.work, trial.stalls))],
            "stalls_skipped": trial.skipped_stalls,
            "ran_for": round(end_time - trial.go_time, 1),
            "values": values,
            "node_lists": lists,
            "mends": [dict(m, t=round(m["t"] - trial.go_time, 3),
                           last_take_1_before=round(m["last_take_1_before"] - trial.go_time, 3)) for m in trial.mends],
            "mends_named_first": sum(1 for m in trial.mends if m["named_before"]),
            "held_at_end": mended_at_end is not None,
            "doubt_lines": doubts,
            "critical_lines_by_head": criticals,
            "takes": sum(s.get("takes", 0) for s in per_writer.values()),
            "takes_1": sum(s.get("takes_1", 0) for s in per_writer.values()),
            "releases": sum(s.get("releases", 0) for s in per_writer.values()),
            "releases_1": sum(s.get("releases_1", 0) for s in per_writer.values()),
            "per_writer": per_writer,
            "writers_killed": killed,
            "harness_errors": trial.errors,
        }
        with open(args.out, "w") as f:
            json.dump(summary, f, indent=1, ensure_ascii=False)
        print_summary(summary)
    finally:
        # never leave the centre stopped, ours or not
        for pid in stopped_pid:
            try:
                os.kill(pid, signal.SIGCONT)
            except Exception:
                pass
        if own_service is not None:
            own_service.stop()
        if own_centre is not None:
            own_centre.stop()


def print_summary(s):
    v = s["values"]
    print("build: %s" % s["module"])
    print("stalls: %s" % ", ".join("%.1f-%.1f s" % (x["start"], x["end"]) for x in s["stalls"]))
    if s["stalls_skipped"]:
        print("  %d stall(s) skipped: no room left before the writers stop (raise --seconds)" % s["stalls_skipped"])
    for i, x in enumerate(s["stalls"]):
        print("  stall %d: aimed at writer %s (caught holding: %s), holding at SIGSTOP: %s, "
              "first take answered 1 %s s after its end" % (i, x["aimed_at"], x["aimed_holder_caught"],
                                                            x["holding_at_start"], x["first_take_1_after"]))
    print("values answered 1: %d  missing: %d  wrong: %d  under another key: %d  foreign: %d"
          % (v["answered_1"], v["missing"], v["wrong"], v["under_another_key"], v["foreign"]))
    print("  stored %d; written but not answered 1: %d, of them stored: %d"
          % (v["stored"], v["not_answered_1"], v["not_answered_1_but_stored"]))
    print("node lists: %s" % s["node_lists"])
    print("takes %d (answered 1: %d), releases %d (answered 1: %d)"
          % (s["takes"], s["takes_1"], s["releases"], s["releases_1"]))
    print("stranded locks mended: %d, named in a log first: %d; held at the end: %s"
          % (len(s["mends"]), s["mends_named_first"], s["held_at_end"]))
    for m in s["mends"]:
        print("  at %.1f s (%s): named first %s (%d lines, %s)"
              % (m["t"], m["reason"], m["named_before"], m["named_lines"], ",".join(m["named_kinds"])))
    print("doubt lines per writer per stall (take/release/again/order):")
    for w, per in s["doubt_lines"].items():
        cells = ["%s:%d/%d/%d/%d" % (i, c["take"], c["release"], c["again"], c["order"]) for i, c in per.items()]
        print("  writer %s: %s" % (w, "  ".join(cells)))
    for w, st in s["per_writer"].items():
        print("  writer %s: %s" % (w, json.dumps({k: st.get(k) for k in (
            "takes", "takes_1", "takes_92", "takes_other", "releases", "releases_1", "releases_other",
            "writes", "writes_1", "writes_other", "acceptance_not_0", "callbacks_missing",
            "release_after_minus99", "close_s")}, ensure_ascii=False)))
        if st.get("exceptions"):
            print("    exceptions: %s" % st["exceptions"][:3])
    if s["writers_killed"] or s["harness_errors"]:
        print("killed: %s, harness errors: %s" % (s["writers_killed"], s["harness_errors"]))


if __name__ == "__main__":
    main()
