#!/usr/bin/python3
"""Runs the test suites (ctest: the unit tests and the system tests) of several
builds side by side, and says how long each took.

    tools/suites.py [--busy N] [--rounds N] [--only NAME] BUILD_DIR...

Each build's ctest runs in its own process, its output kept in
BUILD_DIR/Testing/suites.log and printed whole when that build is done, so the
logs of builds that ran at the same time do not interleave. The system tests
of each build pick their worker count from the cores and the number of builds
running at once (VEXLON_SUITES_IN_PARALLEL, see tests/system/conftest.py).

--busy N keeps N extra processes spinning on the CPU for the whole run (0:
none; "cores": one per core), to show that the suites hold on a loaded
machine; they are ended by this program, also when it is interrupted.
--rounds N runs everything N times in a row and stops at the first failure.
--only NAME runs only that ctest test ("unit" or "system").

Exit status 0 when every suite of every round passed, 1 otherwise.
"""
from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

# The busy work: spins until its parent, this program, is gone.
SPIN = ("import os, time\n"
        "parent = os.getppid()\n"
        "while os.getppid() == parent:\n"
        "    end = time.monotonic() + 0.5\n"
        "    while time.monotonic() < end:\n"
        "        pass\n")


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class Busy:
    """N spinning processes, ended by stop() (or when this process ends)."""

    def __init__(self, n: int) -> None:
        self.procs = [subprocess.Popen([sys.executable, "-c", SPIN],
                                       stdin=subprocess.DEVNULL) for _ in range(n)]

    def stop(self) -> None:
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def run_build(build: Path, env: dict, only: str | None, results: dict,
              lock: threading.Lock) -> None:
    log_path = build / "Testing" / "suites.log"
    log_path.parent.mkdir(parents=True, exist_ok=True)
    t0 = time.monotonic()
    with open(log_path, "wb") as log:
        # -j 2: the unit tests run beside the system tests of the same build.
        cmd = ["ctest", "--output-on-failure", "-j", "2"] + (["-R", f"^{only}$"] if only else [])
        rc = subprocess.call(cmd, cwd=build, env=env,
                             stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    took = time.monotonic() - t0
    with lock:
        results[build] = (rc, took)
        sys.stdout.write(f"\n===== {build}: ctest {'passed' if rc == 0 else 'FAILED'}"
                         f" in {took:.0f} s =====\n")
        sys.stdout.write(log_path.read_text(errors="replace"))
        sys.stdout.flush()


def one_round(builds: list[Path], only: str | None) -> dict:
    env = dict(os.environ)
    env["VEXLON_SUITES_IN_PARALLEL"] = str(len(builds))
    results: dict = {}
    lock = threading.Lock()
    threads = [threading.Thread(target=run_build, args=(b, env, only, results, lock)) for b in builds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="+", type=Path)
    ap.add_argument("--busy", default="0", help='extra spinning processes, a number or "cores"')
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--only", choices=("unit", "system"))
    args = ap.parse_args(argv)
    builds = [b.resolve() for b in args.builds]
    for b in builds:
        if not (b / "CTestTestfile.cmake").exists():
            print(f"suites: {b} is not a configured build", file=sys.stderr)
            return 1
    busy_n = cores() if args.busy == "cores" else int(args.busy)

    ok = True
    summary = []
    for n in range(1, args.rounds + 1):
        busy = Busy(busy_n) if busy_n > 0 else None
        t0 = time.monotonic()
        try:
            results = one_round(builds, args.only)
        finally:
            if busy:
                busy.stop()
        wall = time.monotonic() - t0
        passed = all(rc == 0 for rc, _ in results.values())
        summary.append((n, wall, passed, results))
        if not passed:
            ok = False
            break

    print(f"\n===== suites: {len(builds)} build(s) side by side on {cores()} core(s)"
          + (f", {busy_n} busy process(es) beside them" if busy_n else "") + " =====")
    for n, wall, passed, results in summary:
        parts = ", ".join(f"{b.name} {'ok' if rc == 0 else 'FAILED'} {took:.0f} s"
                          for b, (rc, took) in sorted(results.items()))
        print(f"round {n}: {'passed' if passed else 'FAILED'} in {wall:.0f} s ({parts})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
