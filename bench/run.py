#!/usr/bin/python3
"""How fast and how light the controller is next to the least work its jobs
need, on plain loopback and with a network round trip.

    /usr/bin/python3 bench/run.py --bin build/vexlon --gpio-lib build/libfakegpiod.so \
        [--rtt 60] [--quick] [--out bench/results.md]

The pieces, each of one purpose:
  bench/drivers.py       controller runs, the events and what is recorded
  bench/floors.py        the least work of each event (bench/floor_client.c)
  bench/report.py        the tables, the targets and results.md
  bench/procfs.py        CPU, memory and per-thread wakeups from /proc
  bench/gpiolog.py       the fake GPIO chip's event log
  bench/figures.py       percentiles and formats

A failed check makes the exit status 1; a missed target shows in the table
and makes the exit status 2 only with --strict. Every wait is bounded; the
whole run takes about eight minutes (--quick: about three).
"""
import argparse
import os
import shutil
import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# Run as a script, this folder comes first on the path; the package is
# imported by its name from the repository instead.
if sys.path and Path(sys.path[0]).resolve() == REPO / "bench":
    sys.path.pop(0)
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from bench import drivers, report  # noqa: E402

SIZES = {
    # events per profile: idle window (s), calls and pokes with no phones,
    # listed callers and pokes with five phones, memory cycles
    "loopback": {"idle": 30, "calls": 60, "pokes": 60, "broadcasts": 15, "pokes_phones": 20,
                 "settle": 60, "seconds": 10},
    "rtt": {"idle": 30, "calls": 40, "pokes": 40, "broadcasts": 15, "pokes_phones": 20,
            "settle": 0, "seconds": 10},
}
QUICK = {"idle": 10, "calls": 12, "pokes": 12, "broadcasts": 5, "pokes_phones": 6, "settle": 0,
         "seconds": 4}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "vexlon"))
    ap.add_argument("--gpio-lib", default=str(REPO / "build" / "libfakegpiod.so"))
    ap.add_argument("--rtt", default="60",
                    help="round trips of the profiles after loopback in ms, comma separated "
                         "(0: loopback only)")
    ap.add_argument("--no-loopback", action="store_true", help="leave out the loopback profile")
    ap.add_argument("--quick", action="store_true", help="a few events of each kind")
    ap.add_argument("--mgmt-h2", action="store_true",
                    help="the management server behind an HTTP/2 front (nghttpx) that offers "
                         "HTTP/2 and HTTP/1.1")
    ap.add_argument("--out", default=str(REPO / "bench" / "results.md"))
    ap.add_argument("--limit", type=float, default=15 * 60, help="bound of the whole run, s")
    ap.add_argument("--keep", action="store_true", help="keep the working directories")
    ap.add_argument("--strict", action="store_true", help="exit 2 when a target is missed")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.gpio_lib = os.path.abspath(args.gpio_lib)
    drivers.environment_checks(args)
    os.environ["VEXLON_BIN"] = args.bin
    os.environ["FAKEGPIOD_LIB"] = args.gpio_lib
    os.environ.pop("VEXLON_SANITIZE", None)

    started = time.monotonic()

    def log(text):
        print(f"[{time.monotonic() - started:6.1f}s] {text}", flush=True)

    runner = drivers.Runner(args, log)

    def on_term(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)
    args.rtts = [float(r) for r in str(args.rtt).split(",") if float(r) > 0]
    profiles = [] if args.no_loopback else [("loopback", 0.0, SIZES["loopback"])]
    for rtt in args.rtts:
        profiles.append((f"{rtt:g} ms" + (", HTTP/2 front" if args.mgmt_h2 else ""), rtt / 1000,
                         SIZES["rtt"]))
    aborted = None
    try:
        for name, rtt, sizes in profiles:
            runner.run_profile(name, rtt, QUICK if args.quick else sizes)
    except drivers.CheckFailed as e:
        aborted = str(e)
        runner.fail(aborted)
    except KeyboardInterrupt:
        aborted = "interrupted"
        runner.failures.append(aborted)
    finally:
        runner.cleanup()
    text, misses = report.render(runner, args, time.monotonic() - started,
                                 drivers.curl_version())
    print()
    print(text)
    if aborted != "interrupted":
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"bench: wrote {os.path.relpath(args.out, os.getcwd())}")
    if runner.failures:
        sys.exit(1)
    if args.strict and misses:
        sys.exit(2)


if __name__ == "__main__":
    if shutil.which("cc") is None:
        sys.exit("bench: a C compiler (cc) is needed")
    main()
