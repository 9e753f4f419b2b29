#!/usr/bin/python3
"""What a call costs after a quiet spell, against management servers that
drop idle connections after different times.

    /usr/bin/python3 bench/quiet.py --bin build/vexlon --gpio-lib build/libfakegpiod.so \
        [--rtt 60] [--idle 10,75,120] [--quiet 20,120,600] [--out FILE]

One controller per server idle time-out, all at once, each against its own
simulated site one round trip away (sim.proxy.DelayProxy). Each makes a call
to open its connections, a call 1 s later (a live connection), then a call
after each quiet spell, measured from the end of the call before. A call's
figure is frame written -> relay 1 switching on, and the new connections the
server accepted for it. Time is real: nothing is compressed, so the default
spells take about 13 minutes. Nothing but loopback is contacted.
"""
import argparse
import os
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
if sys.path and Path(sys.path[0]).resolve() == REPO / "bench":
    sys.path.pop(0)
for p in (str(REPO), str(REPO / "tests" / "system")):
    if p not in sys.path:
        sys.path.insert(0, p)

RELAY1 = 14


def relay_on_after(c, t, timeout=20.0):
    import harness
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        on = [e for e in harness.sets(c.gpio_events(), RELAY1) if e.value == 1 and e.t > t]
        if on:
            return on[0].t
        time.sleep(0.005)
    raise RuntimeError("relay 1 did not switch on")


def one_server(args, idle, results, log):
    import harness
    from sim.site import Site
    work = Path(args.work) / f"idle-{idle}"
    work.mkdir(parents=True, exist_ok=True)
    site = Site(work / "site", rtt=args.rtt / 1000).start()
    try:
        site.mgmt.idle_timeout = float(idle)
        site.google.idle_timeout = float(idle)
        cfg = site.config(DOOROPENTIME={"sec": "0"}, SCHEDULECHECKTIME={"sec": "3600"},
                          INTERNETCHECKTIME={"sec": "3600"})
        c = harness.Controller(site.workdir, cfg)
        try:
            c.wait_running(timeout=60)
            site.mgmt.wait_for("schedule", timeout=20)
            time.sleep(2)
            rows = []
            spells = [("warm-up", 0), ("live connection", 1)] + [(f"{q} s quiet", q) for q in args.quiet]
            for i, (label, quiet) in enumerate(spells):
                time.sleep(quiet)
                before = site.mgmt.stats()["connections"]
                number = f"010{idle:03d}{i:05d}"
                site.cid.ring(number)
                written = site.cid.written[-1][0]
                on = relay_on_after(c, written)
                site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == number, timeout=20)
                time.sleep(0.5)
                conns = site.mgmt.stats()["connections"] - before
                rows.append((label, (on - written) * 1000, conns))
                log(f"idle {idle} s, {label}: {(on - written) * 1000:.1f} ms, {conns} new connection(s)")
            results[idle] = rows
        finally:
            c.sigint()
            c.wait_exit(timeout=30)
            c.close()
    finally:
        site.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "vexlon"))
    ap.add_argument("--gpio-lib", default=str(REPO / "build" / "libfakegpiod.so"))
    ap.add_argument("--rtt", type=float, default=60.0)
    ap.add_argument("--idle", default="10,75,120")
    ap.add_argument("--quiet", default="20,120,600")
    ap.add_argument("--work", default="/tmp/vexlon-quiet")
    ap.add_argument("--out")
    args = ap.parse_args()
    args.quiet = [int(q) for q in args.quiet.split(",")]
    os.environ["VEXLON_BIN"] = os.path.abspath(args.bin)
    os.environ["FAKEGPIOD_LIB"] = os.path.abspath(args.gpio_lib)
    started = time.monotonic()

    def log(text):
        print(f"[{time.monotonic() - started:6.1f}s] {text}", flush=True)

    results = {}
    threads = [threading.Thread(target=one_server, args=(args, int(i), results, log))
               for i in args.idle.split(",")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = [f"Calls after quiet spells, {args.bin}, round trip {args.rtt:g} ms: "
             "frame written -> relay 1 (ms), new connections", "",
             "| server idle time-out | " + " | ".join(label for label, _, _ in next(iter(results.values()))) + " |",
             "|---" * (1 + len(next(iter(results.values())))) + "|"]
    for idle in sorted(results):
        lines.append(f"| {idle} s | " + " | ".join(f"{ms:.0f} ms ({n})" for _, ms, n in results[idle]) + " |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
