"""A private server centre: redis-server on a loopback port with a random password.

From a shell (the centre runs on in the background until stopped):

    python standins/centre.py start --dir DIR [--port PORT]
        prints {"ip": ..., "port": ..., "token": ..., "pid": ...} as one JSON line
    python standins/centre.py stop --dir DIR

DIR holds the centre's configuration, log and state; the files that carry the token are
readable by their owner only. The token is never put on a command line.

From Python (tests): ``Centre(dir).start()`` runs the server as a child process that can also
be killed and restarted on the same port with the same token, paused, and asked how many
clients it has.
"""

import argparse
import atexit
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time

import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

REDIS_SERVER = os.environ.get("CENTRE_REDIS_SERVER", "/usr/bin/redis-server")
STATE_FILE = "centre.json"
ADMIN_NAME = "centre-admin"
START_TIMEOUT = 10.0


def free_port(ip="127.0.0.1"):
    """A TCP port on ``ip`` that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def _write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class CentreError(RuntimeError):
    pass


class Centre:
    """One redis-server acting as a server centre.

    ``ztc`` gives the address record the clients take: {"ip", "port", "token"} (a new dict
    at each read). ``info()`` adds the server's pid.
    """

    def __init__(self, directory, *, port=None, token=None, ip="127.0.0.1",
                 server=REDIS_SERVER):
        self.dir = os.path.abspath(str(directory))
        self.ip = ip
        self._fixed_port = port is not None
        self.port = port
        self.token = token if token is not None else secrets.token_hex(16)
        self.server = server
        self.pid = None
        self._proc = None
        self._admin = None
        self._atexit_registered = False

    def __repr__(self):
        # never the token
        return "<Centre %s:%s pid=%s>" % (self.ip, self.port, self.pid)

    def __enter__(self):
        if not self.running:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- address ------------------------------------------------------------------------------

    @property
    def ztc(self):
        return {"ip": self.ip, "port": self.port, "token": self.token}

    def info(self):
        return {"ip": self.ip, "port": self.port, "token": self.token, "pid": self.pid}

    # -- life ---------------------------------------------------------------------------------

    @property
    def running(self):
        if self._proc is not None:
            return self._proc.poll() is None
        return self.pid is not None and _pid_alive(self.pid)

    def start(self, daemonize=False):
        """Start the server and wait until it answers. With ``daemonize`` the server detaches
        and outlives this process (the shell command); otherwise it is a child that this
        object (or interpreter exit) ends. Returns self."""
        if self.running:
            raise CentreError("centre already running")
        os.makedirs(self.dir, exist_ok=True)
        tries = 1 if self._fixed_port else 5
        for attempt in range(tries):
            if self.port is None or (attempt and not self._fixed_port):
                self.port = free_port(self.ip)
            try:
                self._launch(daemonize)
                return self
            except CentreError:
                if attempt == tries - 1 or not self._address_in_use():
                    raise
        return self

    def restart(self):
        """Start again, on the same port with the same token (after kill or stop)."""
        self._fixed_port = True
        return self.start()

    def stop(self):
        """End the server (no data is saved). Does nothing when it is not running."""
        self._close_admin()
        if self._proc is not None:
            proc, self._proc = self._proc, None
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        elif self.pid is not None and _pid_alive(self.pid):
            os.kill(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + 10
            while _pid_alive(self.pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            if _pid_alive(self.pid):
                os.kill(self.pid, signal.SIGKILL)
        self.pid = None

    def kill(self):
        """End the server at once, as a crash would: every client loses its sockets."""
        self._close_admin()
        if self._proc is not None:
            proc, self._proc = self._proc, None
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        elif self.pid is not None and _pid_alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
            deadline = time.monotonic() + 10
            while _pid_alive(self.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
        self.pid = None

    def pause(self):
        """Freeze the server: connections stay open but nothing is answered."""
        os.kill(self.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)

    # -- looking inside -----------------------------------------------------------------------

    def admin(self):
        """A redis-py client on the centre (shown in CLIENT LIST as centre-admin)."""
        if self._admin is None:
            self._admin = redis.Redis(
                host=self.ip, port=self.port, password=self.token, decode_responses=True,
                client_name=ADMIN_NAME, socket_timeout=10)
        return self._admin

    def clients(self):
        """The centre's client connections (CLIENT LIST entries), the admin's left out."""
        return [c for c in self.admin().client_list() if c.get("name") != ADMIN_NAME]

    def client_count(self, prefix=None):
        """How many client connections the centre has, leaving out the admin's; with
        ``prefix``, only those whose client name starts with it (a process's links are
        tx.client_prefix())."""
        return sum(1 for c in self.clients()
                   if prefix is None or c.get("name", "").startswith(prefix))

    def flushall(self):
        self.admin().flushall()

    # -- inside -------------------------------------------------------------------------------

    def _paths(self):
        return (os.path.join(self.dir, "redis-%s.conf" % self.port),
                os.path.join(self.dir, "redis-%s.log" % self.port),
                os.path.join(self.dir, "redis-%s.pid" % self.port))

    def _launch(self, daemonize):
        conf, log, pidfile = self._paths()
        for path in (log, pidfile):
            if os.path.exists(path):
                os.unlink(path)
        _write_private(conf, "\n".join([
            "bind %s" % self.ip,
            "port %d" % self.port,
            "requirepass %s" % self.token,
            'save ""',
            "appendonly no",
            "dir %s" % self.dir,
            "logfile %s" % log,
            "pidfile %s" % pidfile,
            "daemonize %s" % ("yes" if daemonize else "no"),
            "databases 1",
            "",
        ]))
        if daemonize:
            rc = subprocess.call([self.server, conf], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            if rc != 0:
                raise CentreError("redis-server exited with %d: %s" % (rc, self._log_tail()))
        else:
            self._proc = subprocess.Popen(
                [self.server, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                stdin=subprocess.DEVNULL, start_new_session=True)
            self.pid = self._proc.pid
            if not self._atexit_registered:
                atexit.register(self._at_exit)
                self._atexit_registered = True
        self._wait_ready(daemonize, pidfile)

    def _wait_ready(self, daemonize, pidfile):
        probe = redis.Redis(host=self.ip, port=self.port, password=self.token,
                            socket_connect_timeout=1, socket_timeout=1,
                            retry=Retry(NoBackoff(), 0))
        deadline = time.monotonic() + START_TIMEOUT
        try:
            while True:
                if self._proc is not None and self._proc.poll() is not None:
                    self._proc = None
                    self.pid = None
                    raise CentreError("redis-server ended at start: %s" % self._log_tail())
                try:
                    probe.ping()
                    break
                except redis.exceptions.ConnectionError:
                    pass
                if time.monotonic() > deadline:
                    self.kill()
                    raise CentreError("redis-server did not answer: %s" % self._log_tail())
                time.sleep(0.01)
        finally:
            probe.close()
        if daemonize:
            while not os.path.exists(pidfile) and time.monotonic() < deadline:
                time.sleep(0.01)
            with open(pidfile) as f:
                self.pid = int(f.read().strip())

    def _log_tail(self):
        try:
            with open(self._paths()[1]) as f:
                return " / ".join(line.strip() for line in f.readlines()[-3:])
        except OSError:
            return "(no log)"

    def _address_in_use(self):
        return "Address already in use" in self._log_tail()

    def _close_admin(self):
        if self._admin is not None:
            try:
                self._admin.close()
            except Exception:
                pass
            self._admin = None

    def _at_exit(self):
        if self._proc is not None and self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()


# ---------------------------------------------------------------------------------------------
# Command line

def _state_path(directory):
    return os.path.join(os.path.abspath(directory), STATE_FILE)


def load(directory):
    """The Centre that ``start --dir DIR`` left running, from its state file."""
    with open(_state_path(directory)) as f:
        state = json.load(f)
    centre = Centre(directory, port=state["port"], token=state["token"], ip=state["ip"])
    centre.pid = state["pid"]
    return centre


def main(argv=None):
    parser = argparse.ArgumentParser(description="Start or stop a private server centre.")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start", help="start a centre; prints its address as JSON")
    start.add_argument("--dir", required=True, help="folder for its files")
    start.add_argument("--port", type=int, help="port (default: a free one)")
    stop = sub.add_parser("stop", help="stop the centre started with the same --dir")
    stop.add_argument("--dir", required=True)
    args = parser.parse_args(argv)

    if args.command == "start":
        if os.path.exists(_state_path(args.dir)):
            old = load(args.dir)
            if old.running:
                parser.exit(1, "a centre already runs from %s (pid %s)\n" % (args.dir, old.pid))
        centre = Centre(args.dir, port=args.port).start(daemonize=True)
        text = json.dumps(centre.info())
        _write_private(_state_path(args.dir), text + "\n")
        print(text)
        return 0

    try:
        centre = load(args.dir)
    except FileNotFoundError:
        parser.exit(1, "no centre state in %s\n" % args.dir)
    centre.stop()
    os.unlink(_state_path(args.dir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
