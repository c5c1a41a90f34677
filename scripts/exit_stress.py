"""The driver of scripts/exit-stress: starts a private centre and the service, plants a large
section, loads the machine, and runs the exits (scripts/exit_stress_child.py) on each
interpreter, `jobs` at a time. An exit ends in one of: clean (status 0, "exiting" printed, no
traceback or fatal error), abort (SIGABRT, or the C++ runtime's "terminate called"), hang (not
ended after `timeout` seconds; killed), or another failure."""
import argparse
import concurrent.futures
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHILD = str(ROOT / "scripts" / "exit_stress_child.py")
sys.path[:0] = [str(ROOT / "standins"), str(ROOT / "tests")]

from centre import Centre  # noqa: E402
from service.process import ServiceProcess  # noqa: E402
from user.test_exit import BIG_NODE, plant_large_section  # noqa: E402


def child_env(python):
    site = subprocess.run([python, "-c", "import qor_user_client, os; print(os.path.dirname("
                           "qor_user_client.__file__))"], capture_output=True, text=True,
                          check=True).stdout.strip()
    paths = [site, str(ROOT / "standins"), str(ROOT / "tests")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def one_exit(python, env, seed, ztc, timeout):
    """(kind, stderr's tail, seconds from "exiting" to the end of the process)"""
    proc = subprocess.Popen([python, CHILD, str(seed), json.dumps(ztc), BIG_NODE], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return "hang", "", 0.0
    ended = time.monotonic()
    exiting = [float(line.split()[-1]) for line in out.splitlines() if line.startswith("exit at ")]
    took = ended - exiting[0] if exiting else 0.0
    if proc.returncode == -signal.SIGABRT or "terminate called" in err:
        return "abort", err[-1500:], took
    if (proc.returncode != 0 or not exiting or "Traceback" in err
            or "Fatal Python error" in err):
        return "failure", "status %s\n%s" % (proc.returncode, err[-1500:]), took
    return "clean", "", took


def burn():
    """CPU burners: processes that spin until killed."""
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--versions", nargs="+", default=["3.9", "3.10", "3.11"])
    parser.add_argument("--jobs", type=int, default=8, help="exits at a time")
    parser.add_argument("--burners", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before a hang")
    args = parser.parse_args()

    failed = False
    with tempfile.TemporaryDirectory() as work:
        centre = Centre(pathlib.Path(work) / "centre").start()
        service = ServiceProcess(centre.ztc, log_path=os.path.join(work, "service.log")).start()
        try:
            plant_large_section(centre.ztc)
            for version in args.versions:
                python = str(ROOT / ".venv" / ("py" + version) / "bin" / "python")
                env = child_env(python)
                burners = [burn() for _ in range(args.burners)]
                started = time.monotonic()
                try:
                    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                        results = list(pool.map(
                            lambda seed: one_exit(python, env, seed, centre.ztc, args.timeout),
                            range(args.runs)))
                finally:
                    for b in burners:
                        b.kill()
                        b.wait()
                counts = {kind: sum(1 for k, _, _ in results if k == kind)
                          for kind in ("clean", "abort", "hang", "failure")}
                print("Python %s: %d exits in %.0f s (%d burners, %d at a time): %d clean, "
                      "%d aborts, %d hangs, %d other failures; longest exit %.2f s"
                      % (version, args.runs, time.monotonic() - started, args.burners, args.jobs,
                         counts["clean"], counts["abort"], counts["hang"], counts["failure"],
                         max(t for _, _, t in results)), flush=True)
                for kind, text, _ in results:
                    if kind in ("abort", "failure"):
                        # the tail of the first one, without the progress bars' lines
                        lines = [line for line in text.splitlines() if line.strip() and "it/s" not in line]
                        print("--- first %s:\n%s" % (kind, "\n".join(lines[-10:])), flush=True)
                        break
                failed = failed or counts["clean"] != args.runs
        finally:
            service.stop()
            centre.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
