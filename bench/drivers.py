"""The benchmark's drivers: controller runs against the simulated site, the
events they are put through, and what is recorded of each.

One profile is a network round trip (None: plain loopback; a number of
seconds: every web and link peer behind a sim.proxy.DelayProxy) and two
controller runs:

  none    no registered phone: an idle window (CPU, wakeups per thread,
          memory), calls from callers who are not listed (the door opens),
          pokes that open and close the door, and (with --settle) a last
          stretch of calls and pokes that judges memory growth
  phones  five registered phones: listed callers (screening, then a push to
          every phone, then the call record) and pokes that open and close
          the door, each change pushed to the five phones

Each event is checked (a failed check is a failure of the run, not a slow
figure) and, right after it, its least work is measured (bench/floors.py).
Every wait is bounded.
"""

import contextlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parents[1]
for _p in (str(REPO), str(REPO / "tests" / "system")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import harness  # noqa: E402
from harness import CID_LAMP, RELAY1  # noqa: E402
from sim.mgmt import endpoint_of  # noqa: E402
from sim.site import Site  # noqa: E402

from . import floors as floors_mod  # noqa: E402
from . import procfs  # noqa: E402
from .floors import FLOOR_UA  # noqa: E402
from .gpiolog import EventTail  # noqa: E402

TEL = "01055550000"
PHONES = [f"bench-phone-{i}-" + "x" * 140 for i in range(1, 6)]
MAIN_PASS = 0.060          # the main loop's sleeps per pass
CALL_DELAY = 100000        # the built-in caller-ID poll, microseconds
EVENT_TIMEOUT = 15.0       # bound of every wait for one event


class CheckFailed(Exception):
    pass


# ------------------------------------------------------------------ records

@dataclass
class Counts:
    """Connections and TLS handshakes the HTTPS peers accepted, requests they
    served and access tokens issued, for one event (the floor's excluded)."""
    connections: int = 0
    handshakes: int = 0
    requests: int = 0
    tokens: int = 0


@dataclass
class Call:
    number: str
    t0: float                              # the frame written to the line
    listed: bool = False
    t_read: Optional[float] = None         # the poll that read it
    t_req: Optional[float] = None          # the screening request at the server
    t_reply: Optional[float] = None        # its reply sent
    t_relay: Optional[float] = None        # relay 1 set
    t_record_reply: Optional[float] = None  # the call record's reply sent
    t_fifth: Optional[float] = None        # the fifth push at the FCM endpoint
    counts: Counts = field(default_factory=Counts)
    floor_screen: Optional[float] = None
    floor_record: Optional[float] = None
    floor_door: float = 0.0      # the door-open report sent before the record, if any
    floor_pushes: Optional[float] = None
    floor_one_push: Optional[float] = None  # one FCM send on a kept-alive connection
    floor_cpu: Optional[float] = None


@dataclass
class Poke:
    want: int
    t0: float                              # the poke leaves the link server
    phones: bool = False
    t_req: Optional[float] = None
    t_relay: Optional[float] = None
    t_fifth: Optional[float] = None
    with_runtime: bool = False             # the running-time report came first
    counts: Counts = field(default_factory=Counts)
    floor_schedule: Optional[float] = None
    floor_cpu: Optional[float] = None


@dataclass
class Idle:
    seconds: float
    cpu: float
    threads: list          # [(tid, name, switches per second, CPU seconds)]
    switches: float        # all threads, per second
    memory: dict           # procfs.memory() at the end
    mappings: Optional[dict] = None  # procfs.uss_by_mapping() at the end
    checks: int = 0        # schedule checks of the built-in timer in the window


@dataclass
class Profile:
    name: str
    rtt: float                             # 0 for plain loopback
    idle: Optional[Idle] = None
    calls: list = field(default_factory=list)
    pokes: list = field(default_factory=list)
    listed: list = field(default_factory=list)
    pokes_phones: list = field(default_factory=list)
    calls_cpu: Optional[float] = None      # controller CPU per call, idle rate taken out
    pokes_cpu: Optional[float] = None
    listed_cpu: Optional[float] = None
    floor_memory: Optional[dict] = None
    floor_mappings: Optional[dict] = None
    settled: Optional[tuple] = None        # (cycles judged, USS before, after, VmRSS before, after)
    push_span: float = 0.0                 # seconds from the first push event to the last
    tokens_total: int = 0                  # token requests over the push events
    pushes_total: int = 0
    seconds: list = field(default_factory=list)  # (second caller's frame -> relay, first caller's Call)
    # first callers of the pairs (let in, five phones): frame written -> fifth push
    first_fifth: list = field(default_factory=list)
    # back-to-back callers: (second screening at the server - first screening there, first's screening floor)
    held: list = field(default_factory=list)
    # the FCM endpoint hung for a while: (pushes made meanwhile, arrived after, in order per phone)
    rest: Optional[tuple] = None


class ReplyLog:
    """When the management server finished sending each reply."""

    def __init__(self, server):
        self.entries = []   # (t, endpoint, from the controller)
        original = server.reply

        def reply(h, body, content_type, fault=None, status=200):
            original(h, body, content_type, fault, status)
            ua = h.headers.get("User-Agent")
            self.entries.append((time.monotonic(), endpoint_of(h.path), ua != FLOOR_UA))

        server.reply = reply

    def first(self, endpoint, after):
        for t, ep, mine in list(self.entries):
            if mine and ep == endpoint and t > after:
                return t
        return None


def ctl(req):
    """A request the controller made (not one of the floor's)."""
    return req.headers.get("User-Agent") != FLOOR_UA


def _ua(headers):
    for k, v in headers:
        if k.lower() == "user-agent":
            return v
    return None


# ------------------------------------------------------------------ a run

class Runner:
    """Drives the controller runs of every profile; the results go to
    `profiles` and failed checks to `failures`."""

    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.rng = random.Random(20260529)
        self.dirs = []
        self.failures = []
        self.notes = []
        self.profiles = []
        self.started = time.monotonic()
        self.floor_program = floors_mod.build(str(REPO), self.workdir("f"))

    # ---- bookkeeping

    def fail(self, what):
        self.failures.append(what)
        print(f"bench: CHECK FAILED: {what}", file=sys.stderr, flush=True)
        if len(self.failures) > 20:
            raise CheckFailed("too many failed checks")

    def bounded(self):
        if time.monotonic() - self.started > self.args.limit:
            raise CheckFailed(f"the benchmark ran past its limit of {self.args.limit:.0f} s")

    def workdir(self, tag):
        d = tempfile.mkdtemp(prefix=f"vxb{tag}-", dir="/tmp")
        self.dirs.append(d)
        return d

    def cleanup(self):
        if self.args.keep:
            self.log(f"kept: {' '.join(self.dirs)}")
            return
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    # ---- controller

    def start(self, site, phones=()):
        site.mgmt.phones = list(phones)
        cfg = site.config(
            SCHEDULECHECKTIME={"sec": "60"}, INTERNETCHECKTIME={"sec": "20"},
            DOOROPENTIME={"sec": "0"}, TEL={"tel": TEL}, SYSTEM={"debug": "false"},
            CALLDELAY={"callDelay": str(CALL_DELAY)}, CONNECTRETRYTIME={"sec": "10"},
            SENDCLOSEDOOR={"value": "0"}, TESTBLUE={"mac": "FF"}, HTTP={"timeout": "30"})
        c = harness.Controller(site.workdir, cfg, binary=self.args.bin)
        try:
            c.wait_running(timeout=60)
            site.link.wait_connection(timeout=20)
            site.mgmt.wait_for("schedule", timeout=20)
        except AssertionError as e:
            c.close()
            raise CheckFailed(f"controller did not come up: {e}") from None
        return c

    def stop(self, c, name):
        c.sigint()
        try:
            rc = c.wait_exit(timeout=60)
        except AssertionError as e:
            self.fail(f"{name}: no orderly stop: {e}")
            return
        if rc != 0 or "End!" not in c.stdout_text():
            self.fail(f"{name}: exit status {rc}, end line {'End!' in c.stdout_text()}")
        c.close()

    # ---- counts

    @staticmethod
    def snapshot(site):
        m = site.mgmt.stats()
        g = site.google.stats() if site.google else {"connections": 0, "handshakes": 0,
                                                      "requests": 0}
        return (m["connections"] + g["connections"], m["handshakes"] + g["handshakes"],
                m["requests"] + g["requests"])

    def counts_since(self, site, before, floor_before):
        """The event's counts: peers' counts since `before` less the floor's
        own requests and connections since `floor_before`."""
        after = self.snapshot(site)
        fl = self.floors.client
        f_req, f_conn = fl.requests - floor_before[0], fl.connects - floor_before[1]
        tokens = 0
        if site.google is not None:
            tokens = len([r for r in list(site.google.token_requests)
                          if _ua(r.headers) != FLOOR_UA])
        return Counts(connections=after[0] - before[0] - f_conn,
                      handshakes=after[1] - before[1] - f_conn,
                      requests=after[2] - before[2] - f_req, tokens=tokens)

    def forget(self, site, replies):
        """Drops what the peers recorded for earlier events, so the waits scan
        short lists while the measured requests run."""
        site.mgmt.clear()
        replies.entries.clear()
        if site.google is not None:
            site.google.clear()

    # ---- events

    def idle(self, c, site, seconds):
        pid = c.pid
        time.sleep(1.0)
        t0 = time.monotonic()
        cpu0, th0 = procfs.cpu_seconds(pid), procfs.threads(pid)
        checks0 = len([r for r in site.mgmt.requests("schedule") if ctl(r)])
        end = t0 + seconds
        while time.monotonic() < end:
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
        cpu1, th1 = procfs.cpu_seconds(pid), procfs.threads(pid)
        dur = time.monotonic() - t0
        both = sorted(set(th0) & set(th1))
        per_thread = [(tid, th1[tid][0], (th1[tid][1] - th0[tid][1]) / dur,
                       (th1[tid][2] - th0[tid][2]) / 1e9) for tid in both]
        checks = len([r for r in site.mgmt.requests("schedule") if ctl(r)]) - checks0
        return Idle(seconds=dur, cpu=cpu1 - cpu0, threads=per_thread,
                    switches=sum(x[2] for x in per_thread), memory=procfs.memory(pid),
                    checks=checks, mappings=procfs.uss_by_mapping(pid))

    def frame_read(self, tail, call, rtt):
        """The poll that read the frame: the caller-ID lamp's last rise before
        the screening request left (it reaches the server half a round trip
        later), or the ring itself when that is later."""
        tail.poll()
        times = tail.times.get(CID_LAMP, [])
        vals = tail.values.get(CID_LAMP, [])
        left = call.t_req - rtt / 2
        best = None
        for t, v in zip(times, vals):
            if t > left:
                break
            if v == 1:
                best = t
        return max(call.t0, best) if best is not None else call.t0

    def ring(self, c, site, tail, replies, rtt, number, listed=False, floor=True):
        mgmt = site.mgmt
        self.forget(site, replies)
        # A random phase against the poll cycle and the main-loop pass.
        time.sleep(self.rng.uniform(0.0, 2 * CALL_DELAY / 1e6))
        before = self.snapshot(site)
        fl = self.floors.client
        floor_before = (fl.requests, fl.connects)
        call = Call(number, time.monotonic(), listed=listed)
        site.cid.ring(number)
        try:
            record = mgmt.wait_for("insertCIDINDATA",
                                   lambda r: ctl(r) and r.form.get("f3") == number,
                                   timeout=EVENT_TIMEOUT)[0]
        except AssertionError:
            self.fail(f"call {number}: no call record within {EVENT_TIMEOUT} s")
            return call
        if record.form.get("f4") != ("1" if listed else "0"):
            self.fail(f"call {number}: call record flag {record.form.get('f4')!r}")
        if not listed:
            try:
                mgmt.wait_for("updateDoorStatus", lambda r: ctl(r) and r.t > call.t0
                              and r.form.get("f1") == "0", timeout=EVENT_TIMEOUT)
            except AssertionError:
                self.fail(f"call {number}: no report of the closed door")
            call.t_relay = tail.wait(RELAY1, 1, call.t0, timeout=2.0)
            if call.t_relay is None:
                self.fail(f"call {number}: relay 1 not set")
                return call
            if tail.wait(RELAY1, 0, call.t_relay, timeout=2.0) is None:
                self.fail(f"call {number}: the door did not close")
        screen = [r for r in mgmt.requests("checkBlack")
                  if ctl(r) and r.form.get("f2") == number and r.t > call.t0]
        if len(screen) != 1:
            self.fail(f"call {number}: {len(screen)} screening requests")
            return call
        call.t_req = screen[0].t
        call.t_reply = replies.first("checkBlack", call.t_req)
        deadline = time.monotonic() + EVENT_TIMEOUT
        while call.t_record_reply is None and time.monotonic() < deadline:
            call.t_record_reply = replies.first("insertCIDINDATA", record.t - 1e-6)
            if call.t_record_reply is None:
                time.sleep(0.002)
        call.t_read = self.frame_read(tail, call, rtt)
        if listed:
            msgs = self.wait_pushes(site, call.t0, f"{number} Black List")
            if msgs is None:
                self.fail(f"call {number}: the broadcast did not reach all five phones")
            else:
                call.t_fifth = msgs[4]["t"]
            tail.poll()
            if tail.find(RELAY1, None, call.t0) is not None:
                self.fail(f"call {number}: a listed caller moved relay 1")
        # The main loop empties the slot right after the call record's reply.
        time.sleep(0.03 + rtt)
        call.counts = self.counts_since(site, before, floor_before)
        if not floor:
            return call

        mine = sorted((r for r in mgmt.requests() if ctl(r) and r.t > call.t0
                       and r.endpoint in ("checkBlack", "updateDoorStatus", "insertCIDINDATA")),
                      key=lambda r: r.t)
        cpu = 0.0
        record_t = next((r.t for r in mine if r.endpoint == "insertCIDINDATA"), None)
        for r in mine:
            t = self.floors.replay(r)
            cpu += t.cpu
            if r.endpoint == "checkBlack":
                call.floor_screen = t.total
            elif r.endpoint == "insertCIDINDATA":
                call.floor_record = t.total
            elif record_t is not None and r.t < record_t and r.form.get("f1") == "1":
                # The report of the opening goes out before the record.
                call.floor_door += t.total
        if listed:
            total = 0.0
            each = []
            for phone in PHONES:
                t = self.floors.push(phone, f"{number} Black List")
                total += t.total
                each.append(t.total)
                cpu += t.cpu
            call.floor_pushes = total
            call.floor_one_push = sorted(each)[len(each) // 2]
        call.floor_cpu = cpu
        return call

    def wait_pushes(self, site, after, text):
        """The controller's messages after `after` whose body ends in text,
        once there are five; None when they do not come."""
        deadline = time.monotonic() + EVENT_TIMEOUT
        while time.monotonic() < deadline:
            msgs = [m for m in list(site.google.messages) if m["t"] > after
                    and (m["body"] or "").endswith(text) and _ua(m["headers"]) != FLOOR_UA]
            if len(msgs) >= 5:
                # The sends of a broadcast may go out together, so in any order.
                if sorted(m["token"] for m in msgs[:5]) != sorted(PHONES) or len(msgs) > 5:
                    self.fail(f"broadcast {text!r}: tokens {[m['token'][:14] for m in msgs]}")
                return msgs
            time.sleep(0.005)
        return None

    def poke(self, c, site, tail, replies, rtt, want, phones=False, floor=True):
        mgmt = site.mgmt
        self.forget(site, replies)
        mgmt.schedule_rows = [{"FID": "0001", "FNOW": "1" if want else "2", "FUPDATE": "0"}]
        time.sleep(self.rng.uniform(0.0, MAIN_PASS))
        before = self.snapshot(site)
        fl = self.floors.client
        floor_before = (fl.requests, fl.connects)
        p = Poke(want, time.monotonic(), phones=phones)
        site.link.poke(b"\x01")
        try:
            mgmt.wait_for("updateDoorStatus", lambda r: ctl(r) and r.t > p.t0
                          and r.form.get("f1") == str(want), timeout=EVENT_TIMEOUT)
        except AssertionError:
            self.fail(f"poke {want}: no door report within {EVENT_TIMEOUT} s")
            return p
        p.t_relay = tail.wait(RELAY1, want, p.t0, timeout=2.0)
        if p.t_relay is None:
            self.fail(f"poke {want}: relay 1 not set to {want}")
            return p
        if phones:
            text = "문열림(수동)" if want else "문닫힘"
            msgs = self.wait_pushes(site, p.t0, text)
            if msgs is None:
                self.fail(f"poke {want}: the change did not reach all five phones")
            else:
                p.t_fifth = msgs[4]["t"]
        time.sleep(0.01 + rtt)
        sched = [r for r in mgmt.requests("schedule") if ctl(r) and r.t > p.t0]
        if len(sched) != 1:
            self.fail(f"poke {want}: {len(sched)} schedule requests")
            return p
        p.t_req = sched[0].t
        p.with_runtime = any(r.endpoint == "updateCIDSchedule" for r in mgmt.requests()
                             if ctl(r) and r.t > p.t0)
        p.counts = self.counts_since(site, before, floor_before)
        if not floor:
            return p
        cpu = 0.0
        for r in sorted((r for r in mgmt.requests() if ctl(r) and r.t > p.t0
                         and r.endpoint in ("schedule", "updateDoorStatus")),
                        key=lambda r: r.t):
            t = self.floors.replay(r)
            cpu += t.cpu
            if r.endpoint == "schedule":
                p.floor_schedule = t.total
        if phones:
            for phone in PHONES:
                cpu += self.floors.push(phone, "문열림(수동)" if want else "문닫힘").cpu
        p.floor_cpu = cpu
        return p

    # ---- the two runs of a profile

    def site(self, tag, rtt):
        return Site(self.workdir(tag), rtt=rtt if rtt else None,
                    mgmt_h2=getattr(self.args, "mgmt_h2", False)).start()

    def run_profile(self, name, rtt, n):
        prof = Profile(name=name, rtt=rtt)
        self.profiles.append(prof)
        self.run_none(prof, n)
        self.run_phones(prof, n)
        return prof

    @contextlib.contextmanager
    def controller_run(self, prof, tag, what, phones=()):
        """One controller against a site of its own, with the floor client
        beside it: yields (site, controller, reply log, event tail). The run
        ends with the orderly stop when the body completes; whatever happens,
        the floor client, the controller and the site are closed."""
        site = self.site(tag, prof.rtt)
        c = None
        self.floors = None
        try:
            replies = ReplyLog(site.mgmt)
            self.log(f"{prof.name}: starting the controller ({what})")
            c = self.start(site, phones=phones)
            self.floors = floors_mod.Floors(self.floor_program, site)
            self.floors.warm()
            tail = EventTail(c.gpio_dir / "events")
            yield site, c, replies, tail
            tail.close()
            self.stop(c, f"{prof.name}, {what}")
            c = None
        finally:
            if self.floors is not None:
                self.floors.close()
            if c is not None:
                c.close()
            site.stop()

    def run_none(self, prof, n):
        rtt = prof.rtt
        with self.controller_run(prof, "n", "no phones") as (site, c, replies, tail):
            prof.floor_memory = self.floors.client.memory()
            prof.floor_mappings = procfs.uss_by_mapping(self.floors.client.proc.pid)
            pid = c.pid

            self.log(f"{prof.name}: {n['idle']:.0f} s linked and idle")
            prof.idle = self.idle(c, site, n["idle"])
            rate = prof.idle.cpu / prof.idle.seconds

            self.log(f"{prof.name}: {n['calls']} calls")
            cpu0, t0 = procfs.cpu_seconds(pid), time.monotonic()
            for i in range(n["calls"]):
                self.bounded()
                prof.calls.append(self.ring(c, site, tail, replies, rtt,
                                            f"010{20000000 + i:08d}"))
            prof.calls_cpu = self._cpu_per(pid, cpu0, t0, rate, n["calls"])

            self.log(f"{prof.name}: {n['pokes']} pokes")
            cpu0, t0 = procfs.cpu_seconds(pid), time.monotonic()
            for i in range(n["pokes"]):
                self.bounded()
                prof.pokes.append(self.poke(c, site, tail, replies, rtt, 1 if i % 2 == 0 else 0))
            prof.pokes_cpu = self._cpu_per(pid, cpu0, t0, rate, n["pokes"])
            if prof.pokes and prof.pokes[-1].want != 0:
                self.fail("the poke series did not end with the door closed")
            site.mgmt.schedule_rows = []

            cycles = n.get("settle", 0)
            if cycles:
                # Memory settles over the first events (allocator arenas,
                # cached thread stacks); the last two thirds of the stretch
                # are judged.
                self.log(f"{prof.name}: {cycles} cycles of a call and two pokes for memory growth")
                before = None
                for i in range(cycles):
                    self.bounded()
                    self.ring(c, site, tail, replies, rtt, f"010{50000000 + i:08d}", floor=False)
                    self.poke(c, site, tail, replies, rtt, 1, floor=False)
                    self.poke(c, site, tail, replies, rtt, 0, floor=False)
                    if i + 1 == cycles // 3:
                        time.sleep(2.5)   # the run lamp's relight threads end
                        before = procfs.memory(pid)
                site.mgmt.schedule_rows = []
                time.sleep(2.5)
                after = procfs.memory(pid)
                if before and after:
                    prof.settled = (cycles - cycles // 3, before["uss"], after["uss"],
                                    before["vmrss"], after["vmrss"])

    def run_phones(self, prof, n):
        rtt = prof.rtt
        with self.controller_run(prof, "p", "five phones", phones=PHONES) as (site, c, replies,
                                                                              tail):
            pid = c.pid
            time.sleep(1.0)
            cpu0, t0 = procfs.cpu_seconds(pid), time.monotonic()
            time.sleep(5.0)
            rate = (procfs.cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)

            self.log(f"{prof.name}: {n['broadcasts']} listed callers, five pushes each")
            t_first = time.monotonic()
            cpu0, t0 = procfs.cpu_seconds(pid), time.monotonic()
            for i in range(n["broadcasts"]):
                self.bounded()
                number = f"0109{i:07d}"
                site.mgmt.barred = set(site.mgmt.barred) | {number}
                prof.listed.append(self.ring(c, site, tail, replies, rtt, number, listed=True))
            prof.listed_cpu = self._cpu_per(pid, cpu0, t0, rate, n["broadcasts"])

            self.log(f"{prof.name}: {n['pokes_phones']} pokes with five phones")
            for i in range(n["pokes_phones"]):
                self.bounded()
                prof.pokes_phones.append(self.poke(c, site, tail, replies, rtt,
                                                   1 if i % 2 == 0 else 0, phones=True))
            site.mgmt.schedule_rows = []
            prof.push_span = time.monotonic() - t_first
            self.prof_first_fifth = prof.first_fifth
            self.log(f"{prof.name}: {n['seconds']} second callers 300 ms after a first, five phones")
            for i in range(n["seconds"]):
                self.bounded()
                prof.seconds.append(self.second_caller(c, site, tail, replies, rtt, i))
            n_held = n["seconds"]
            self.log(f"{prof.name}: {n_held} callers each rung while the one before is screened")
            for i in range(n_held):
                self.bounded()
                prof.held.append(self.back_to_back(c, site, tail, replies, rtt, i))
            self.log(f"{prof.name}: the FCM endpoint hangs 30 s while callers ring")
            prof.rest = self.hung_endpoint(c, site, tail, replies, rtt)
            events = prof.listed + prof.pokes_phones
            prof.tokens_total = sum(e.counts.tokens for e in events)
            prof.pushes_total = 5 * len(events)

    def second_caller(self, c, site, tail, replies, rtt, i):
        """A caller who is let in, whose five pushes go out, and a second
        caller 300 ms after the first frame: (seconds from the second frame
        written to its relay, the first caller's Call with its floors)."""
        first = self.ring_pair_first(site, i)
        time.sleep(max(0.0, first.t0 + 0.3 - time.monotonic()))
        number = f"0108{i:07d}"
        t_second = time.monotonic()
        site.cid.ring(number)
        relay = tail.wait(RELAY1, 1, t_second, timeout=EVENT_TIMEOUT)
        if relay is None:
            self.fail(f"second caller {number}: relay 1 not set")
            return None, first
        for who in (first.number, number):
            deadline = time.monotonic() + EVENT_TIMEOUT
            while time.monotonic() < deadline:
                got = [m for m in list(site.google.messages) if (m["body"] or "").startswith(who + " ")
                       and _ua(m["headers"]) != FLOOR_UA]
                if len(got) >= 5:
                    break
                time.sleep(0.01)
            else:
                self.fail(f"caller {who}: the broadcast did not reach all five phones")
        site.mgmt.wait_for("insertCIDINDATA", lambda r: ctl(r) and r.form.get("f3") == number,
                           timeout=EVENT_TIMEOUT)
        got = sorted(m["t"] for m in list(site.google.messages)
                     if (m["body"] or "").startswith(first.number + " ") and _ua(m["headers"]) != FLOOR_UA)
        if len(got) >= 5:
            self.prof_first_fifth.append(got[4] - first.t0)
        time.sleep(0.3 + 2 * rtt)
        return relay - t_second, first

    def screening_at(self, site, number, after):
        deadline = time.monotonic() + EVENT_TIMEOUT
        while time.monotonic() < deadline:
            got = [r for r in site.mgmt.requests("checkBlack")
                   if ctl(r) and r.form.get("f2") == number and r.t > after]
            if got:
                return got[0]
            time.sleep(0.005)
        return None

    def back_to_back(self, c, site, tail, replies, rtt, i):
        """A caller (let in for even i, listed for odd i; five pushes), and a
        second caller rung 20 ms after him, who waits while the main loop
        handles the first: (seconds between the two screenings reaching the
        server, the least work of the first one's screening, listed)."""
        a, b = f"0106{i:07d}", f"0105{i:07d}"
        listed = i % 2 == 1
        if listed:
            site.mgmt.barred = set(site.mgmt.barred) | {a}
        t0 = time.monotonic()
        site.cid.ring(a)
        time.sleep(0.02)
        site.cid.ring(b)
        ra = self.screening_at(site, a, t0)
        rb = self.screening_at(site, b, t0)
        for number in (a, b):
            site.mgmt.wait_for("insertCIDINDATA", lambda r, n=number: ctl(r) and r.form.get("f3") == n,
                               timeout=EVENT_TIMEOUT)
        time.sleep(0.3 + 2 * rtt)
        if ra is None or rb is None:
            self.fail(f"back-to-back callers {a}, {b}: a screening never came")
            return None, None, listed
        return rb.t - ra.t, self.floors.replay(ra).total, listed

    def hung_endpoint(self, c, site, tail, replies, rtt):
        """The FCM endpoint hangs for 30 s (a caller's pushes wait out the
        request time-out, then the endpoint rests); six listed callers ring
        meanwhile. (pushes made meanwhile, how many arrived after, whether
        each phone got them in the order made)."""
        g = site.google
        site.mgmt.barred = set(site.mgmt.barred) | {"01040000000"}
        g.fcm_fault = "hang"
        t_hang = time.monotonic()
        site.cid.ring("01040000000")
        time.sleep(2.0)
        callers = [f"0104{i + 1:07d}" for i in range(6)]
        site.mgmt.barred = set(site.mgmt.barred) | set(callers)
        for number in callers:
            site.cid.ring(number)
            site.mgmt.wait_for("insertCIDINDATA", lambda r, n=number: ctl(r) and r.form.get("f3") == n,
                               timeout=EVENT_TIMEOUT)
            time.sleep(2.0)
        time.sleep(max(0.0, t_hang + 30 - time.monotonic()))
        g.fcm_fault = None
        t_back = time.monotonic()
        want = 5 * len(callers)
        deadline = time.monotonic() + 120
        got = []
        while time.monotonic() < deadline:
            got = [m for m in list(g.messages) if _ua(m["headers"]) != FLOOR_UA
                   and any((m["body"] or "").startswith(n + " ") for n in callers)]
            if len(got) >= want:
                break
            time.sleep(0.1)
        in_order = True
        for phone in PHONES:
            seen = [m["body"].split(" ")[0] for m in sorted(got, key=lambda m: m["t"])
                    if m["token"] == phone]
            if seen != callers[:len(seen)] or len(seen) != len(set(seen)):
                in_order = False
        after = len([m for m in got if m["t"] >= t_back])
        return want, after, in_order

    def ring_pair_first(self, site, i):
        number = f"0107{i:07d}"
        call = Call(number, time.monotonic())
        site.cid.ring(number)
        return call

    @staticmethod
    def _cpu_per(pid, cpu0, t0, idle_rate, n):
        cpu1, t1 = procfs.cpu_seconds(pid), time.monotonic()
        return (cpu1 - cpu0 - idle_rate * (t1 - t0)) / max(1, n)


def curl_version():
    try:
        return subprocess.run(["curl", "--version"], stdout=subprocess.PIPE,
                              text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "curl"


def environment_checks(args):
    """A clear message (SystemExit) when something the run needs is missing."""
    for path in (args.bin, args.gpio_lib):
        if not os.path.exists(path):
            sys.exit(f"bench: {path} not found (make bench builds it)")
    if shutil.which("cc") is None:
        sys.exit("bench: a C compiler (cc) is needed for the floor client")
    if harness.sanitizer_of(args.bin):
        sys.exit("bench: the binary is a sanitizer build; measure a plain RelWithDebInfo build")
