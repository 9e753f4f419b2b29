#!/usr/bin/python3
"""Soak: one long controller run against the simulated site.

    /usr/bin/python3 tools/soak.py [--calls 2000] [--pokes 2000] [--flaps 200]
                                   [--link-drops 100] [--max-minutes 20]

Three drivers work at once, each as fast as the controller's timings let it:
  calls   a caller-ID frame, then the screening request and the call record of
          that number before the next ring (every tenth caller is barred);
  pokes   a poke over the link, then the schedule check it causes and the
          notification that check sends before the next poke (the replies
          alternate between a manual close and a closing plan, so that every
          check notifies the phones and the door stays closed for the callers);
          now and then the link server drops the connection instead, and the
          next poke waits for the reconnection and its hello;
  flaps   the internet probe refused until the controller says the internet
          has failed, then accepted until it says it is back.

The descriptors, threads and resident memory of the controller are taken
right after start-up, again after a short warm-up (a few of each action,
which brings in the TLS and push code), and once more at the end after the
detached door threads have run out. At the end every report the controller
owes the server is counted against what the server received. The figures go
to standard output and to tools/soak-results.md; the exit status is 0 when
every check holds.

The run is bounded: each driver stops at --max-minutes, and the counts then
show how far it got.
"""
from __future__ import annotations

import argparse
import os
import re
import sys
import tempfile
import threading
import time
from collections import Counter
from datetime import datetime
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
for p in (str(REPO / "tests" / "system"), str(REPO)):
    if p not in sys.path:
        sys.path.insert(0, p)

import harness  # noqa: E402
from sim.site import Site  # noqa: E402

TEL = "01066667777"
WEEK = ["FSUN", "FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT"]
MANUAL_CLOSE = [{"FID": "0001", "FNOW": "2", "FUPDATE": "0"}]
PLAN_CLOSED = [dict({d: "0" for d in WEEK}, FID="0001", FNOW="0", FUSEWEEK="0",
                    FDAY="10000101", FDAYSCH="0", FUSEDAY="0", FUPDATE="0")]
CLOSED_TEXT = "문닫힘"
FAIL, OK = "Internet Fail!. Door Open", "Internet OK"
INTERNET_LINE = re.compile(r"^Internet (OK|Fail!\. Door Open)$")
BLINK_SECONDS = 7.5     # a barred caller's blink pattern
DOOR_OPEN = 1           # [DOOROPENTIME] of the run


def fd_targets(pid: int) -> list[str]:
    out = []
    for name in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            out.append(f"{name}:{os.readlink(f'/proc/{pid}/fd/{name}')}")
        except OSError:
            pass
    return out


def fd_kinds(fds: list[str]) -> list[str]:
    """What the descriptors are, without inode numbers: the link socket is a
    new one after each drop."""
    return sorted(re.sub(r"\[\d+\]", "", f.split(":", 1)[1]) for f in fds)


def proc_figures(pid: int) -> dict:
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": int(fields["Threads"].split()[0]),
            "rss_kib": int(fields["VmRSS"].split()[0])}


class Soak:
    def __init__(self, args, site: Site, c: harness.Controller):
        self.args, self.site, self.c = args, site, c
        self.deadline = time.monotonic() + args.max_minutes * 60
        self.stop = threading.Event()
        self.errors: list[str] = []
        self.done = Counter()
        self.calls: list[tuple[str, int]] = []      # (number, expected flag)
        self.pokes = 0
        self.drops = 0
        self.lock = threading.Lock()

    # ---- helpers

    def left(self) -> bool:
        return not self.stop.is_set() and time.monotonic() < self.deadline

    def fail(self, what: str) -> None:
        with self.lock:
            self.errors.append(what)
        self.stop.set()

    def closed_pushes(self) -> int:
        return sum(1 for m in list(self.site.google.messages)
                   if m["body"].endswith(" " + CLOSED_TEXT))

    # ---- drivers

    def call(self, i: int) -> None:
        number = f"0107{i:07d}"
        barred = i % 10 == 0
        if barred:
            self.site.mgmt.barred.add(number)
        with self.lock:
            self.calls.append((number, 1 if barred else 0))
        self.site.cid.ring(number)
        record = self.site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == number,
                                         timeout=30)[0]
        # The main loop empties the caller slot only after the record's reply,
        # and a number that comes in before that is dropped with it. With the
        # internet check on every pass, each pass prints one internet line
        # before it handles a caller; the second such line after the record
        # comes from a pass after the emptying, so the next ring is safe.
        self.wait_internet_lines(after=record.t, count=2)
        self.done["calls"] += 1

    def wait_internet_lines(self, after: float, count: int) -> None:
        seen, since = 0, max(0, len(self.c.lines) - 200)
        while seen < count:
            line = self.c.wait_line(INTERNET_LINE, stream="out", since=since, timeout=30)
            since = line.n + 1
            if line.t > after:
                seen += 1

    def drop_link(self) -> None:
        """The link server drops the connection; back once the controller
        has reconnected and said hello."""
        link = self.site.link
        seen = len(link.connections)
        link.close_client()
        conn = link.wait_connection(timeout=30, count=seen + 1)
        if conn.wait_bytes(4, timeout=10) != b"0001":
            self.fail(f"hello after drop {self.drops + 1}: {conn.received!r}")
        self.drops += 1

    def poke(self, k: int) -> None:
        link = self.site.link
        drop_every = self.args.pokes // self.args.link_drops if self.args.link_drops else 0
        if drop_every and k % drop_every == drop_every // 2 and self.drops < self.args.link_drops:
            self.drop_link()
        self.site.mgmt.schedule_rows = MANUAL_CLOSE if k % 2 == 0 else PLAN_CLOSED
        want = (self.pokes + 1) * len(self.args.phone_list)
        link.poke(b"\x01")
        deadline = time.monotonic() + 30
        while self.closed_pushes() < want:
            if time.monotonic() > deadline:
                raise AssertionError(f"poke {k + 1}: no notification within 30 s")
            time.sleep(0.01)
        self.pokes += 1
        self.done["pokes"] += 1

    def flap(self, _j: int) -> None:
        probe = self.site.probe
        mark = len(self.c.lines)
        probe.down()
        fail = self.c.wait_line(FAIL, stream="out", since=mark, timeout=30)
        probe.up()
        self.c.wait_line(OK, stream="out", since=fail, timeout=30)
        self.done["flaps"] += 1

    def drive(self, name: str, count: int, step) -> None:
        try:
            for i in range(count):
                if not self.left():
                    return
                step(i)
        except Exception as exc:  # one driver's failure ends the soak
            self.fail(f"{name}: {exc}")

    def run(self, calls: int, pokes: int, flaps: int, progress: bool = True) -> float:
        t0 = time.monotonic()
        base = Counter(self.done)
        drivers = [threading.Thread(target=self.drive, args=a, daemon=True) for a in (
            ("calls", calls, lambda i: self.call(base["calls"] + i)),
            ("pokes", pokes, lambda k: self.poke(base["pokes"] + k)),
            ("flaps", flaps, lambda j: self.flap(base["flaps"] + j)))]
        for d in drivers:
            d.start()
        last = time.monotonic()
        while any(d.is_alive() for d in drivers):
            time.sleep(0.5)
            if progress and time.monotonic() - last >= 30:
                last = time.monotonic()
                fig = proc_figures(self.c.pid)
                print(f"[{last - t0:6.0f} s] calls {self.done['calls'] - base['calls']}/{calls}"
                      f"  pokes {self.done['pokes'] - base['pokes']}/{pokes}"
                      f"  flaps {self.done['flaps'] - base['flaps']}/{flaps}"
                      f"  drops {self.drops}  fds {fig['fds']}  threads {fig['threads']}"
                      f"  rss {fig['rss_kib']} KiB", flush=True)
            if not self.c.running():
                self.fail("the controller ended during the soak")
        return time.monotonic() - t0

    def quiet(self) -> dict:
        """Figures once the detached door threads have run out."""
        time.sleep(BLINK_SECONDS + DOOR_OPEN + 1)
        return proc_figures(self.c.pid)


def expected_vs_received(soak: Soak, first_checks: int) -> list[tuple[str, int, int]]:
    """(what, expected, received) for every report the run owes the server."""
    m = soak.site.mgmt
    rows = []
    by_number = Counter(r.form.get("f2") for r in m.requests("checkBlack"))
    records = {}
    for r in m.requests("insertCIDINDATA"):
        records.setdefault(r.form.get("f3"), []).append(r)
    numbers = [n for n, _ in soak.calls]
    rows.append(("screening requests, one per call",
                 len(numbers), sum(1 for n in numbers if by_number[n] == 1)))
    rows.append(("call records, one per call with its screening flag",
                 len(numbers), sum(1 for n, flag in soak.calls
                                   if [x.form.get("f4") for x in records.get(n, [])] == [str(flag)])))
    opened = sum(1 for _, flag in soak.calls if flag == 0)
    reports = m.requests("updateDoorStatus")
    rows.append(("door reports 1 (each unbarred call opens)", opened,
                 sum(1 for r in reports if r.form.get("f1") == "1" and r.form.get("f2") == "0001")))
    rows.append(("door reports 0 (each opening ends)", opened,
                 sum(1 for r in reports if r.form.get("f1") == "0" and r.form.get("f2") == "0001")))
    checks = first_checks + soak.pokes
    rows.append(("schedule requests (first pass + one per poke)", checks,
                 len(m.requests("schedule"))))
    rows.append(("running-time reports (first check, then every fifth)",
                 1 + (checks - 1) // 5, len(m.requests("updateCIDSchedule"))))
    phones = len(soak.args.phone_list)
    msgs = list(soak.site.google.messages)
    rows.append(("call pushes (one per phone and call)", phones * len(numbers),
                 sum(1 for m_ in msgs if re.fullmatch(r"0107\d{7} (Black List)?", m_["body"]))))
    rows.append(("schedule pushes (one per phone and check)", phones * soak.pokes,
                 soak.closed_pushes()))
    conns = soak.site.link.connections
    rows.append(("link connections (first + one per drop), each with the hello",
                 1 + soak.drops, sum(1 for x in conns if x.received[:4] == b"0001")))
    logs = Counter(r.form.get("f2") for r in m.requests("insertCIDLog"))
    rows.append(("\"Start\" and \"End\" log entries", 2, logs["Start"] + logs["End"]))
    rows.append(("version report", 1, len(m.requests("updateVersion"))))
    return rows


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--pokes", type=int, default=2000)
    ap.add_argument("--flaps", type=int, default=200)
    ap.add_argument("--link-drops", type=int, default=100)
    ap.add_argument("--phones", type=int, default=1, help="registered push recipients")
    ap.add_argument("--warmup", type=int, default=5, help="actions of each kind before the baseline")
    ap.add_argument("--max-minutes", type=float, default=20.0)
    ap.add_argument("--fd-slack", type=int, default=2)
    ap.add_argument("--thread-slack", type=int, default=0)
    ap.add_argument("--rss-slack-kib", type=int, default=4096)
    ap.add_argument("--out", default=str(REPO / "tools" / "soak-results.md"))
    ap.add_argument("--workdir", default=None)
    args = ap.parse_args()
    args.phone_list = [f"soak-phone-{i}" for i in range(args.phones)]

    workdir = Path(args.workdir or tempfile.mkdtemp(prefix="vexlon-soak-"))
    workdir.mkdir(parents=True, exist_ok=True)
    print(f"soak in {workdir} with {harness.vexlon_bin()}"
          f"{' (' + harness.sanitizer() + ' sanitizer)' if harness.sanitizer() else ''}", flush=True)
    with Site(workdir) as site:
        site.mgmt.phones = list(args.phone_list)
        cfg = site.config(
            TEL={"tel": TEL}, HTTP={"timeout": "5"}, DOOROPENTIME={"sec": str(DOOR_OPEN)},
            CALLDELAY={"callDelay": "20000"}, INTERNETCHECKTIME={"sec": "0"},
            SCHEDULECHECKTIME={"sec": "3600"}, CONNECTRETRYTIME={"sec": "1"})
        c = harness.Controller(workdir, cfg)
        try:
            return soak_run(args, site, c)
        finally:
            c.close()


def soak_run(args, site: Site, c: harness.Controller) -> int:
    slow = harness.slowdown()
    c.wait_running()
    site.link.wait_connection(timeout=10 * slow).wait_bytes(4, timeout=10 * slow)
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    c.wait_line(OK, stream="out", timeout=10 * slow)
    time.sleep(3.0)                  # the first check's run-lamp relight
    start = proc_figures(c.pid)
    first_checks = len(site.mgmt.requests("schedule"))

    soak = Soak(args, site, c)
    # The warm-up brings in what the process sets up once: TLS and push code,
    # and the placeholder descriptor of the first dropped link.
    soak.run(args.warmup, args.warmup, args.warmup, progress=False)
    if args.link_drops:
        soak.drop_link()
    warm = soak.quiet()
    warm_fds = fd_targets(c.pid)
    print(f"after start-up {start}; after the warm-up {warm}", flush=True)

    took = soak.run(max(0, args.calls - args.warmup), max(0, args.pokes - args.warmup),
                    max(0, args.flaps - args.warmup))
    site.probe.up()
    end = soak.quiet() if c.running() else None
    end_fds = fd_targets(c.pid) if end else []

    t_stop = time.monotonic()
    c.press_switch()
    rc = c.wait_exit(timeout=60 * slow)
    stop_took = time.monotonic() - t_stop
    time.sleep(0.5)
    owed = expected_vs_received(soak, first_checks)

    checks = []
    # A sanitizer's allocator keeps freed memory back (ASan's quarantine alone
    # is 256 MiB), so there the resident memory says nothing about leaks; the
    # leak check at exit (a sanitizer report) covers them instead.
    rss_bounded = not harness.sanitizer()
    if end is not None:
        checks += [
            ("descriptors", end["fds"] <= warm["fds"] + args.fd_slack),
            ("threads", end["threads"] <= warm["threads"] + args.thread_slack),
        ]
        if rss_bounded:
            checks.append(("resident memory", end["rss_kib"] <= warm["rss_kib"] + args.rss_slack_kib))
    checks += [(what, exp == got) for what, exp, got in owed]
    # 10: the stop switch's own status, which the service manager leaves stopped.
    checks += [("exit status 10 after the stop switch", rc == 10),
               ("no sanitizer report", not c.sanitizer_reports()),
               ("every action done", soak.done["calls"] == args.calls
                and soak.done["pokes"] == args.pokes and soak.done["flaps"] == args.flaps)]
    ok = not soak.errors and all(passed for _, passed in checks)

    lines = [
        f"# Soak of {datetime.now():%Y-%m-%d %H:%M}",
        "",
        f"Controller `{os.path.relpath(harness.vexlon_bin(), REPO)}`"
        f"{' (' + harness.sanitizer() + ' sanitizer)' if harness.sanitizer() else ''};"
        f" {args.phones} phone(s), callDelay 20000 us, internet check on every pass,"
        f" doorOpenTime {DOOR_OPEN} s, HTTP time limit 5 s.",
        "",
        f"Asked: {args.calls} calls, {args.pokes} pokes, {args.flaps} internet flaps,"
        f" {args.link_drops} link drops, at most {args.max_minutes:g} minutes.",
        f"Done: {soak.done['calls']} calls, {soak.done['pokes']} pokes,"
        f" {soak.done['flaps']} flaps, {soak.drops} link drops in {took:.0f} s"
        f" (plus a warm-up of {args.warmup} of each); the stop switch ended the program"
        f" with status {rc} in {stop_took:.2f} s.",
        "",
        "| figure | after start-up | after the warm-up | at the end | bound |",
        "|---|---|---|---|---|",
    ]
    bounds = {"fds": f"warm-up + {args.fd_slack}", "threads": f"warm-up + {args.thread_slack}",
              "rss_kib": f"warm-up + {args.rss_slack_kib} KiB" if rss_bounded
              else "none (sanitizer allocator)"}
    names = {"fds": "open descriptors", "threads": "threads", "rss_kib": "resident memory (KiB)"}
    for key in ("fds", "threads", "rss_kib"):
        lines.append(f"| {names[key]} | {start[key]} | {warm[key]} |"
                     f" {end[key] if end else 'n/a'} | {bounds[key]} |")
    lines += ["", "| report the server must have received | expected | received |", "|---|---|---|"]
    lines += [f"| {what} | {exp} | {got} |" for what, exp, got in owed]
    lines += ["", "Checks: " + ", ".join(f"{what} {'ok' if passed else 'FAILED'}"
                                        for what, passed in checks)]
    if end and fd_kinds(end_fds) != fd_kinds(warm_fds):
        lines += ["", "Descriptors after the warm-up: " + ", ".join(warm_fds),
                  "", "Descriptors at the end: " + ", ".join(end_fds)]
    if soak.errors:
        lines += ["", "Driver errors:", *[f"- {e}" for e in soak.errors]]
    lines += ["", f"Result: {'PASS' if ok else 'FAIL'}", ""]
    text = "\n".join(lines)
    print(text)
    Path(args.out).write_text(text, encoding="utf-8")
    if not ok:
        print(c.transcript(40), file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
