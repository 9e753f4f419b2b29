#!/usr/bin/python3
"""How fast and how light the controller is, next to the least work the same
jobs need, measured in one run on loopback.

    /usr/bin/python3 bench/run.py --bin build/vexlon --gpio-lib build/libfakegpiod.so \
        [--calls 200] [--pokes 200] [--idle 60] [--broadcasts 20] [--out bench/results.md]

Two controller runs against the simulated site (sim.site), each in its own
directory under /tmp:

  A  the built-in timings (callDelay 100000 us, the 60 ms main-loop pass, the
     60 s schedule and 20 s internet timers), no registered phone,
     doorOpenTime 0: idle cost, ring to relay, poke to relay, the controller's
     CPU per call and per schedule check, resident memory over the run.
  B  five registered phones and a short poll (callDelay 10000 us): push
     broadcast from the screening reply of a listed caller (the reply is then
     followed by the broadcast alone), and ring to relay with most of the
     poll wait taken out.

Floors are measured in the same run, right after each event, from the
requests the controller made for it (the same URLs and bodies, the test CA):
  time  the requests that stand between the event and the relay, made by a
        curl process that has already made them once and has then waited
        100 ms, as the controller's requests come after idle time; each is a
        new connection and TLS handshake, timed by curl's own time_total (its
        process start and first-use set-up are not counted). Pushes: openssl
        dgst -sha256 -sign less the same program hashing without a key, and
        curl's token and FCM POSTs back to back.
  CPU   all of the event's requests made by one curl process (and openssl
        for pushes), getrusage of children.
The waits the controller must make (the caller-ID poll cycle, the main-loop
pass) are added as the issue's floor defines them (half of each), and also
with their full spread, drawn at random.

The idle cost is set next to bench/idle_model.c, a program with the same
threads sleeping the same way and no other work, run in the same window:
waits alone, with the fake chip's lamp and switch calls, and with libcurl,
libxml2 and OpenSSL set up (its resident memory is that of the libraries).

The run checks itself: every call must set relay 1 and be screened and
recorded, every poke must drive relay 1 to the value its schedule row asks
for, every broadcast must reach all five phones in registry order with the
right text, and a listed caller must leave the relays alone. Any failed check
makes the exit status 1. A missed target is shown in the table; the exit status
stays 0 unless --strict is given.

Every wait is bounded; the whole run takes about five minutes.
"""
from __future__ import annotations

import argparse
import base64
import bisect
import datetime
import json
import os
import platform
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

REPO = Path(__file__).resolve().parents[1]
for p in (str(REPO), str(REPO / "tests" / "system")):
    if p not in sys.path:
        sys.path.insert(0, p)

import harness  # noqa: E402
from harness import CID_LAMP, RELAY1, RUN_LAMP  # noqa: E402
from sim.google import FCM_SCOPE, GRANT_TYPE  # noqa: E402
from sim.mgmt import endpoint_of  # noqa: E402
from sim.site import Site  # noqa: E402

FLOOR_UA = "vexlon-bench-floor"   # the floor's requests carry it; the controller's carry none
TEL = "01055550000"
PHONES = [f"bench-phone-{i}-" + "x" * 140 for i in range(1, 6)]
CLK_TCK = os.sysconf("SC_CLK_TCK")
MAIN_PASS = 0.060          # the main loop's sleeps per pass
HALF_PASS = MAIN_PASS / 2
SENDER_POLL = 0.010        # the link sender looks at its buffer this often
CALL_TIMEOUT = 10.0        # bound of every wait for one event
RUN_LIMIT = 15 * 60        # the whole benchmark


class CheckFailed(Exception):
    pass


# ------------------------------------------------------------------ numbers

def pct(values, p):
    """The p-th percentile (0..100), linear between closest ranks."""
    v = sorted(values)
    if not v:
        return float("nan")
    if len(v) == 1:
        return v[0]
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def ms(x):
    return f"{x * 1000:.1f} ms"


# ------------------------------------------------------------------ the process

def proc_cpu(pid):
    """utime + stime of the whole process (dead threads included), seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_tasks(pid):
    """{tid: (context switches, run ns)} for every thread alive now."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            switches = 0
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            with open(f"{base}/{tid}/schedstat") as f:
                run_ns = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        out[int(tid)] = (switches, run_ns)
    return out


def smaps_summary(pid):
    """Resident KiB by mapping: {"total", "anon", "file", "top": [(name, kib)]}."""
    by = {}
    name = "?"
    total = anon = 0
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if not head[0].endswith(":"):
                    name = os.path.basename(head[5]) if len(head) > 5 else "[anon]"
                    continue
                if head[0] == "Rss:":
                    kib = int(head[1])
                    total += kib
                    by[name] = by.get(name, 0) + kib
                elif head[0] == "Anonymous:":
                    anon += int(head[1])
    except OSError:
        return None
    top = sorted(by.items(), key=lambda kv: -kv[1])[:8]
    return {"total": total, "anon": anon, "file": total - anon, "top": top}


# ------------------------------------------------------------------ GPIO log

class EventTail:
    """Follows the fake chip's events file as it grows; keeps every set."""

    def __init__(self, path):
        self.path = str(path)
        self.fd = None
        self.rest = b""
        self.times = {}    # offset -> [t]
        self.values = {}   # offset -> [value]

    def poll(self):
        if self.fd is None:
            try:
                self.fd = os.open(self.path, os.O_RDONLY)
            except FileNotFoundError:
                return
        chunks = [self.rest]
        while True:
            data = os.read(self.fd, 1 << 16)
            if not data:
                break
            chunks.append(data)
        lines = b"".join(chunks).split(b"\n")
        self.rest = lines.pop()
        for raw in lines:
            parts = raw.split()
            if len(parts) == 4 and parts[1] == b"set":
                off = int(parts[2])
                self.times.setdefault(off, []).append(float(parts[0]))
                self.values.setdefault(off, []).append(int(parts[3]))

    def find(self, offset, value, after, before=float("inf")):
        """The first set of offset to value with after < t < before, or None."""
        times = self.times.get(offset, [])
        vals = self.values.get(offset, [])
        i = bisect.bisect_right(times, after)
        while i < len(times) and times[i] < before:
            if value is None or vals[i] == value:
                return times[i]
            i += 1
        return None

    def wait(self, offset, value, after, timeout=CALL_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            self.poll()
            t = self.find(offset, value, after)
            if t is not None:
                return t
            if time.monotonic() > deadline:
                return None
            time.sleep(0.002)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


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
        for t, ep, ctl in list(self.entries):
            if ctl and ep == endpoint and t > after:
                return t
        return None


def ctl(req):
    """A request the controller made (not one of the floor's)."""
    return req.headers.get("User-Agent") != FLOOR_UA


def wait_req(mgmt, endpoint, pred, timeout=CALL_TIMEOUT):
    try:
        return mgmt.wait_for(endpoint, lambda r: ctl(r) and pred(r), timeout=timeout)[0]
    except AssertionError:
        return None


# ------------------------------------------------------------------ floors

CURL_W = "::bench %{http_code} %{time_pretransfer} %{time_total}::\n"
_CURL_OUT = re.compile(rb"::bench (\d{3}) ([\d.]+) ([\d.]+)::\n")


@dataclass
class Transfer:
    ok: bool
    body: bytes
    pretransfer: float   # connect and TLS done
    total: float


def run_child(cmd, stdin=None, timeout=30):
    """Runs cmd; returns (completed process, wall seconds, CPU seconds)."""
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    wall = time.monotonic() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return p, wall, cpu


def curl_run(reqs, ca, rounds, rate=None):
    """One curl process making the requests [(url, body, headers)] `rounds`
    times over, each on a new connection with no TLS session kept; with rate
    ("10/s"), curl waits between the starts of its transfers. Returns
    ([[Transfer per request] per round], CPU seconds of the process)."""
    cmd = ["curl"]
    if rate:
        cmd += ["--rate", rate]
    for r in range(rounds):
        for url, body, headers in reqs:
            # A leading "@" would make curl read a file instead.
            if body.startswith(b"@"):
                raise CheckFailed(f"body {body[:40]!r} cannot be given to curl as it stands")
            if len(cmd) > 1 + (2 if rate else 0):
                cmd.append("--next")
            cmd += ["-sS", "--cacert", ca, "-A", FLOOR_UA, "--no-sessionid", "--max-time", "20",
                    "-o", "-", "-w", CURL_W,
                    "--data-binary", body.decode("utf-8", "surrogateescape")]
            for h in headers:
                cmd += ["-H", h]
            cmd.append(url)
    p, _wall, cpu = run_child(cmd)
    out = p.stdout
    transfers = []
    pos = 0
    for m in _CURL_OUT.finditer(out):
        transfers.append(Transfer(m.group(1) == b"200", out[pos:m.start()], float(m.group(2)),
                                  float(m.group(3))))
        pos = m.end()
    n = len(reqs)
    if p.returncode != 0 or len(transfers) != n * rounds:
        transfers += [Transfer(False, p.stderr[-300:], 0.0, 0.0)] * (n * rounds - len(transfers))
    return [transfers[i * n:(i + 1) * n] for i in range(rounds)], cpu


# Between its two rounds the warm curl process waits this long, as the
# controller waits between events: a request made after an idle spell costs
# more than one made straight after another (cold caches, a sleeping CPU).
FLOOR_RATE = "10/s"


class Replay:
    """The requests of one event made again by curl. All of them once in a
    process of their own: cold, its CPU is what a curl per event costs (its
    start included). The requests that stand before the relay (`timed`, a
    list of indexes) twice in another process, with a 100 ms pause between:
    the second round, in a warm process after a pause, gives the time floor,
    a new connection and TLS handshake each."""

    def __init__(self, reqs, ca, timed, rate=FLOOR_RATE):
        cold, self.cpu_cold = curl_run(reqs, ca, 1)
        self.cold = cold[0]
        both, _ = curl_run([reqs[i] for i in timed], ca, 2, rate)
        self.warm = both[1]
        self.ok = all(t.ok for t in self.cold + both[0] + both[1])
        self.failed = [t.body for t in self.cold + both[0] + both[1] if not t.ok][:1]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class PushFloor:
    """Pushes done by hand: RS256 by openssl, then the token POST and the FCM
    POST by curl (cold and warm as in Replay; the FCM POST carries an access
    token the token endpoint issued earlier, so both POSTs go in one process)."""

    def __init__(self, site, workdir):
        self.site = site
        self.ca = site.ca.cert_path
        self.key = os.path.join(workdir, "floor-key.pem")
        with open(self.key, "wb") as f:
            f.write(site.account.private_key_pem)
        os.chmod(self.key, 0o600)
        self.signs, self.hashes = [], []
        self.tokens, self.sends, self.tokens_cold, self.sends_cold = [], [], [], []
        self.cpu_cold = []
        self.access = None

    def _assertion(self):
        acct = self.site.account
        iat = int(time.time())
        header = b64url(b'{"alg":"RS256","typ":"JWT"}')
        claims = b64url(json.dumps({"iss": acct.client_email, "scope": FCM_SCOPE,
                                    "aud": self.site.google.token_url, "iat": iat,
                                    "exp": iat + 3600}, separators=(",", ":")).encode())
        signing_input = f"{header}.{claims}".encode()
        p, wall, cpu = run_child(["openssl", "dgst", "-sha256", "-sign", self.key],
                                 stdin=signing_input)
        if p.returncode != 0 or len(p.stdout) != 256:
            raise CheckFailed(f"openssl could not sign: {p.stderr[-300:]!r}")
        # The same program without the key: its start and the hash, to take out.
        _, wall_hash, cpu_hash = run_child(["openssl", "dgst", "-sha256"], stdin=signing_input)
        return f"{signing_input.decode()}.{b64url(p.stdout)}", wall, wall_hash, cpu, cpu_hash

    def _token_req(self, assertion):
        body = f"grant_type={GRANT_TYPE.replace(':', '%3A')}&assertion={assertion}".encode()
        return (self.site.google.token_url, body,
                ["Content-Type: application/x-www-form-urlencoded"])

    def one(self, phone, body_text):
        assertion, wall, wall_hash, cpu, _cpu_hash = self._assertion()
        if self.access is None:
            rounds, _ = curl_run([self._token_req(assertion)], self.ca, 1)
            if not rounds[0][0].ok:
                raise CheckFailed(f"floor token request failed: {rounds[0][0].body[-300:]!r}")
            self.access = json.loads(rounds[0][0].body)["access_token"]
        acct = self.site.account
        msg = {"message": {"token": phone, "data": {"title": "2026-01-01 00:00:00",
                                                    "body": body_text}}}
        send = (f"{self.site.google.fcm_url}/v1/projects/{acct.project_id}/messages:send",
                json.dumps(msg).encode(),
                [f"Authorization: Bearer {self.access}", "Content-Type: application/json"])
        # A broadcast's pushes follow each other at once: no pause in the warm round.
        r = Replay([self._token_req(assertion), send], self.ca, [0, 1], rate=None)
        if not r.ok:
            raise CheckFailed(f"floor push requests failed: {r.failed!r}")
        self.signs.append(wall)
        self.hashes.append(wall_hash)
        self.tokens.append(r.warm[0].total)
        self.sends.append(r.warm[1].total)
        self.tokens_cold.append(r.cold[0].total)
        self.sends_cold.append(r.cold[1].total)
        self.cpu_cold.append(cpu + r.cpu_cold)

    def sign_cost(self):
        """Reading the key and signing: openssl's time less its start and hash."""
        return max(0.0, statistics.median(self.signs) - statistics.median(self.hashes))

    def floor(self):
        return 5 * (self.sign_cost() + statistics.median(self.tokens) + statistics.median(self.sends))

    def floor_cold(self):
        return 5 * (statistics.median(self.signs) + statistics.median(self.tokens_cold)
                    + statistics.median(self.sends_cold))


# ------------------------------------------------------------------ a run

@dataclass
class Call:
    number: str
    t0: float
    t_read: Optional[float] = None
    t_req: Optional[float] = None
    t_reply: Optional[float] = None
    t_relay: Optional[float] = None
    t_fifth: Optional[float] = None
    floor_total: Optional[float] = None   # curl, warm process
    floor_cold: Optional[float] = None    # curl, a process of its own
    floor_pre: Optional[float] = None
    floor_cpu: Optional[float] = None
    requests: int = 0


@dataclass
class Poke:
    want: int
    t0: float
    t_req: Optional[float] = None
    t_reply: Optional[float] = None
    t_relay: Optional[float] = None
    t_lamp: Optional[float] = None       # the run lamp going dark: the check has begun
    with_runtime: bool = False
    floor_total: Optional[float] = None
    floor_cold: Optional[float] = None
    floor_pre: Optional[float] = None
    floor_before_relay: Optional[float] = None   # every request the check makes before the relay
    floor_cpu: Optional[float] = None
    requests: int = 0


@dataclass
class Results:
    failures: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    data: dict = field(default_factory=dict)


class Bench:
    def __init__(self, args):
        self.args = args
        self.res = Results()
        self.started = time.monotonic()
        self.rng = random.Random(20260529)
        self.dirs = []
        self.model = self.build_model()

    def build_model(self):
        """Compiles bench/idle_model.c; None (and a note) when that fails."""
        out = os.path.join(self.workdir("m"), "idle_model")
        p = subprocess.run(["cc", "-O2", "-pthread", "-I/usr/include/libxml2",
                            str(REPO / "bench" / "idle_model.c"),
                            "-o", out, "-lgpiod", "-lcurl", "-lxml2"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            self.res.notes.append("the idle model could not be built: "
                                  + p.stdout.decode(errors="replace")[-300:])
            return None
        return out

    # ---- bookkeeping

    def fail(self, what):
        self.res.failures.append(what)
        print(f"bench: CHECK FAILED: {what}", file=sys.stderr, flush=True)
        if len(self.res.failures) > 20:
            raise CheckFailed("too many failed checks")

    def log(self, text):
        print(f"[{time.monotonic() - self.started:6.1f}s] {text}", flush=True)

    def bounded(self):
        if time.monotonic() - self.started > RUN_LIMIT:
            raise CheckFailed(f"the benchmark ran past its limit of {RUN_LIMIT} s")

    def workdir(self, tag):
        d = tempfile.mkdtemp(prefix=f"vxb{tag}-", dir="/tmp")
        self.dirs.append(d)
        return d

    def start(self, site, call_delay, phones=()):
        site.mgmt.phones = list(phones)
        cfg = site.config(
            SCHEDULECHECKTIME={"sec": "60"}, INTERNETCHECKTIME={"sec": "20"},
            DOOROPENTIME={"sec": "0"}, TEL={"tel": TEL}, SYSTEM={"debug": "false"},
            CALLDELAY={"callDelay": str(call_delay)}, CONNECTRETRYTIME={"sec": "10"},
            SENDCLOSEDOOR={"value": "0"}, TESTBLUE={"mac": "FF"}, HTTP={"timeout": "30"})
        c = harness.Controller(site.workdir, cfg, binary=self.args.bin)
        try:
            c.wait_running(timeout=40)
            site.link.wait_connection(timeout=15)
            site.mgmt.wait_for("schedule", timeout=15)
        except AssertionError as e:
            c.close()
            raise CheckFailed(f"controller did not come up: {e}") from None
        return c

    def stop(self, c, name):
        c.sigint()
        try:
            rc = c.wait_exit(timeout=40)
        except AssertionError as e:
            self.fail(f"run {name}: no orderly stop: {e}")
            return
        if rc != 0 or "End!" not in c.stdout_text():
            self.fail(f"run {name}: exit status {rc}, end line {'End!' in c.stdout_text()}")
        c.close()

    # ---- phases

    def idle(self, c, seconds, call_delay, models=False, site=None):
        """The controller's cost over `seconds` of doing nothing, and, with
        models, that of the idle model (the same waits with no work) next to it
        in the same window."""
        pid = c.pid
        procs = []
        if models and self.model:
            for mode in ("waits", "chip", "libs"):
                gdir = Path(c.workdir) / f"model-{mode}"
                gdir.mkdir(exist_ok=True)
                env = dict(os.environ)
                if mode != "waits":
                    env.update(LD_PRELOAD=self.args.gpio_lib, FAKEGPIOD_DIR=str(gdir))
                cmd = [self.model, mode, str(call_delay), "10", str(int(seconds) + 5)]
                if mode == "libs":
                    cmd += [site.mgmt.base + "/CID/updateVersion.asp", site.ca.cert_path]
                p = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env)
                procs.append((mode, p))
            for mode, p in procs:
                if p.stdout.readline().strip() != b"ready":
                    self.res.notes.append(f"the idle model ({mode}) did not start")
        time.sleep(1.0)
        watched = [("controller", pid)] + [(m, p.pid) for m, p in procs]

        def sample():
            return {name: (proc_cpu(q), proc_tasks(q), proc_rss_kib(q)) for name, q in watched}

        probes0 = site.probe.accepted if site and site.probe else 0
        s0, t0 = sample(), time.monotonic()
        rss_samples = [s0["controller"][2]]
        end = t0 + seconds
        while time.monotonic() < end:
            time.sleep(min(5.0, max(0.0, end - time.monotonic())))
            rss_samples.append(proc_rss_kib(pid))
        s1, t1 = sample(), time.monotonic()
        dur = t1 - t0
        out = {}
        for name, _ in watched:
            cpu0, tasks0, _ = s0[name]
            cpu1, tasks1, rss1 = s1[name]
            both = sorted(set(tasks0) & set(tasks1))
            per_thread = [(tid, (tasks1[tid][0] - tasks0[tid][0]) / dur,
                           (tasks1[tid][1] - tasks0[tid][1]) / 1e9) for tid in both]
            out[name] = {"seconds": dur, "cpu": cpu1 - cpu0,
                         "cpu_sched": sum(x[2] for x in per_thread),
                         "switches": sum(x[1] for x in per_thread),
                         "threads": per_thread, "rss": rss1, "rate": (cpu1 - cpu0) / dur}
        for _, p in procs:
            p.kill()
            p.wait(timeout=5)
            p.stdout.close()
        res = out["controller"]
        res["rss"] = max(rss_samples)
        res["rss_samples"] = rss_samples
        res["smaps"] = smaps_summary(pid)
        res["models"] = {k: v for k, v in out.items() if k != "controller"}
        if site:
            res["checks"] = len([r for r in site.mgmt.requests("schedule")
                                 if ctl(r) and t0 < r.t < t1])
            res["probes"] = (site.probe.accepted if site.probe else 0) - probes0
        return res

    def ring_once(self, c, site, tail, replies, number, call_delay, listed=False,
                  replay_all=True, push=None, pushes_expected=False, floor=True):
        """One call: ring, wait for its effects, check them, make the floor's
        requests. Returns the Call (t_relay None when the door did not open)."""
        mgmt = site.mgmt
        self.forget(site, replies)
        # A random phase against both the poll cycle and the main-loop pass.
        time.sleep(self.rng.uniform(0.0, max(2 * call_delay / 1e6, MAIN_PASS)))
        call = Call(number, time.monotonic())
        site.cid.ring(number)
        # The waits block on the server's own notifications, not on polling, so
        # the benchmark stays out of the way of the simulated peers. The relay
        # moves before the report of it goes out, so the GPIO log is read after.
        record = wait_req(mgmt, "insertCIDINDATA", lambda r: r.form.get("f3") == number)
        if record is None:
            self.fail(f"call {number}: no call record within {CALL_TIMEOUT} s")
            return call
        if not listed:
            if wait_req(mgmt, "updateDoorStatus",
                        lambda r: r.t > call.t0 and r.form.get("f1") == "0") is None:
                self.fail(f"call {number}: no report of the closed door")
            call.t_relay = tail.wait(RELAY1, 1, call.t0, timeout=1.0)
            if call.t_relay is None:
                self.fail(f"call {number}: relay 1 not set")
                return call
            if tail.wait(RELAY1, 0, call.t_relay, timeout=1.0) is None:
                self.fail(f"call {number}: the door did not close")
        if record.form.get("f4") != ("1" if listed else "0"):
            self.fail(f"call {number}: call record flag {record.form.get('f4')!r}")
        screen = [r for r in mgmt.requests("checkBlack")
                  if ctl(r) and r.form.get("f2") == number and r.t > call.t0]
        if len(screen) != 1:
            self.fail(f"call {number}: {len(screen)} screening requests")
            return call
        call.t_req = screen[0].t
        call.t_reply = replies.first("checkBlack", call.t_req)
        tail.poll()
        call.t_read = tail.find(CID_LAMP, 1, call.t0)
        if pushes_expected:
            text = f"{number} Black List" if listed else f"{number} "
            msgs = self.wait_pushes(site, call.t0, text)
            if msgs is None:
                self.fail(f"call {number}: the broadcast did not reach all five phones")
            else:
                call.t_fifth = msgs[4]["t"]
        if listed:
            tail.poll()
            if tail.find(RELAY1, None, call.t0) is not None:
                self.fail(f"call {number}: a listed caller moved relay 1")
        # The main loop empties the slot right after the call record's reply.
        time.sleep(0.03)

        if not floor:
            return call
        # The floor: the same requests again, by curl.
        mine = sorted((r for r in mgmt.requests() if ctl(r) and r.t > call.t0
                       and r.endpoint in ("checkBlack", "updateDoorStatus", "insertCIDINDATA")),
                      key=lambda r: r.t)
        if not replay_all:
            mine = [r for r in mine if r.endpoint == "checkBlack"]
        i = [r.endpoint for r in mine].index("checkBlack")
        rep = Replay([(mgmt.base + r.path, r.raw, []) for r in mine], site.ca.cert_path, [i])
        if not rep.ok:
            self.fail(f"call {number}: a floor request failed: {rep.failed!r}")
            return call
        call.floor_total, call.floor_cold = rep.warm[0].total, rep.cold[i].total
        call.floor_pre = rep.warm[0].pretransfer
        call.floor_cpu = rep.cpu_cold
        if push is not None:
            for phone in PHONES:
                push.one(phone, f"{number} Black List" if listed else f"{number} ")
            call.floor_cpu += sum(push.cpu_cold[-5:])
        call.requests = len(mine)
        return call

    @staticmethod
    def forget(site, replies):
        """Drops what the peers recorded for earlier events: every wait scans
        these lists while holding the server's lock, so long lists would slow
        the very requests being measured."""
        site.mgmt.clear()
        replies.entries.clear()
        if site.google is not None:
            site.google.clear()

    def wait_pushes(self, site, after, text):
        deadline = time.monotonic() + CALL_TIMEOUT
        while time.monotonic() < deadline:
            msgs = [m for m in list(site.google.messages) if m["t"] > after
                    and m["body"] == text and _ua(m) != FLOOR_UA]
            if len(msgs) >= 5:
                if [m["token"] for m in msgs[:5]] != PHONES or len(msgs) > 5:
                    self.fail(f"broadcast {text!r}: tokens {[m['token'][:14] for m in msgs]}")
                return msgs
            time.sleep(0.005)
        return None

    def poke_once(self, c, site, tail, replies, want, floor=True):
        mgmt = site.mgmt
        self.forget(site, replies)
        mgmt.schedule_rows = [{"FID": "0001", "FNOW": "1" if want else "2", "FUPDATE": "0"}]
        time.sleep(self.rng.uniform(0.0, MAIN_PASS))
        p = Poke(want, time.monotonic())
        site.link.poke(b"\x01")
        report = wait_req(mgmt, "updateDoorStatus",
                          lambda r: r.t > p.t0 and r.form.get("f1") == str(want))
        if report is None:
            self.fail(f"poke {want}: no door report within {CALL_TIMEOUT} s")
            return p
        p.t_relay = tail.wait(RELAY1, want, p.t0, timeout=1.0)
        if p.t_relay is None:
            self.fail(f"poke {want}: relay 1 not set to {want}")
            return p
        p.t_lamp = tail.find(RUN_LAMP, 0, p.t0)
        time.sleep(0.01)
        sched = [r for r in mgmt.requests("schedule") if ctl(r) and r.t > p.t0]
        if len(sched) != 1:
            self.fail(f"poke {want}: {len(sched)} schedule requests")
            return p
        p.t_req = sched[0].t
        p.t_reply = replies.first("schedule", p.t_req)
        if not floor:
            return p
        mine = sorted((r for r in mgmt.requests() if ctl(r) and r.t > p.t0
                       and r.endpoint in ("schedule", "updateDoorStatus", "updateCIDSchedule")),
                      key=lambda r: r.t)
        eps = [r.endpoint for r in mine]
        p.with_runtime = "updateCIDSchedule" in eps
        i = eps.index("schedule")
        timed = [k for k, ep in enumerate(eps) if ep in ("schedule", "updateCIDSchedule")]
        rep = Replay([(mgmt.base + r.path, r.raw, []) for r in mine], site.ca.cert_path, timed)
        if not rep.ok:
            self.fail(f"poke {want}: a floor request failed: {rep.failed!r}")
            return p
        j = timed.index(i)
        p.floor_total, p.floor_cold = rep.warm[j].total, rep.cold[i].total
        p.floor_pre = rep.warm[j].pretransfer
        p.floor_before_relay = sum(t.total for t in rep.warm)
        p.floor_cpu = rep.cpu_cold
        p.requests = len(mine)
        return p

    # ---- run A: the built-in timings

    def run_a(self):
        a = self.args
        cd = 100000
        wd = self.workdir("a")
        site = Site(wd).start()
        c = None
        try:
            replies = ReplyLog(site.mgmt)
            self.log("run A: starting the controller (callDelay 100000 us, no phones)")
            c = self.start(site, cd)
            tail = EventTail(c.gpio_dir / "events")
            pid = c.pid
            rss = [("after start-up", proc_rss_kib(pid))]

            self.log(f"run A: {a.idle} s linked and idle")
            idle = self.idle(c, a.idle, cd, models=True, site=site)
            rss.append(("after idle", proc_rss_kib(pid)))
            self.res.data["idle"] = idle

            self.log(f"run A: {a.calls} calls")
            calls = []
            cpu0, t0 = proc_cpu(pid), time.monotonic()
            rss_calls = []
            for i in range(a.calls):
                self.bounded()
                calls.append(self.ring_once(c, site, tail, replies, f"010{20000000 + i:08d}", cd))
                if (i + 1) % 25 == 0:
                    rss_calls.append((i + 1, proc_rss_kib(pid)))
                if i + 1 == 20:
                    rss.append(("after 20 calls", proc_rss_kib(pid)))
            cpu1, t1 = proc_cpu(pid), time.monotonic()
            rss.append((f"after {a.calls} calls", proc_rss_kib(pid)))
            self.res.data["calls"] = calls
            self.res.data["calls_cpu"] = (cpu1 - cpu0 - idle["rate"] * (t1 - t0)) / max(1, len(calls))
            self.res.data["calls_rss"] = rss_calls

            self.log(f"run A: {a.pokes} pokes")
            site.link.wait_connection(timeout=10)
            pokes = []
            cpu0, t0 = proc_cpu(pid), time.monotonic()
            rss_pokes = []
            for i in range(a.pokes):
                self.bounded()
                pokes.append(self.poke_once(c, site, tail, replies, 1 if i % 2 == 0 else 0))
                if (i + 1) % 25 == 0:
                    rss_pokes.append((i + 1, proc_rss_kib(pid)))
            cpu1, t1 = proc_cpu(pid), time.monotonic()
            self.res.data["pokes"] = pokes
            self.res.data["pokes_cpu"] = (cpu1 - cpu0 - idle["rate"] * (t1 - t0)) / max(1, len(pokes))
            self.res.data["pokes_rss"] = rss_pokes
            if pokes and pokes[-1].want != 0:
                self.fail("the poke series did not end with the door closed")
            site.mgmt.schedule_rows = []
            # The run lamp's relight threads of the last checks end within 2 s.
            time.sleep(2.5)
            rss.append((f"after {a.pokes} pokes", proc_rss_kib(pid)))

            # Resident memory settles over the first few hundred events (the
            # allocator's arenas and the cached stacks of the short door
            # threads reach their high-water marks), so growth is judged over a
            # last stretch of call, opening poke, closing poke cycles after all
            # of the above, without the floor's requests in between: the first
            # third of the stretch still settles, the rest is judged.
            n = a.settle
            self.log(f"run A: {n} more cycles of a call and two pokes for the memory check")
            series = []
            before = None
            for i in range(n):
                self.bounded()
                self.ring_once(c, site, tail, replies, f"010{50000000 + i:08d}", cd, floor=False)
                self.poke_once(c, site, tail, replies, 1, floor=False)
                self.poke_once(c, site, tail, replies, 0, floor=False)
                if (i + 1) % 10 == 0:
                    series.append(proc_rss_kib(pid))
                if i + 1 == n // 3:
                    before = proc_rss_kib(pid)
            site.mgmt.schedule_rows = []
            after = proc_rss_kib(pid)
            rss.append((f"after {n} more cycles", after))
            self.res.data["settled"] = (n - n // 3, before or after, after, series)
            self.res.data["rss"] = rss
            self.res.data["curl_version"] = subprocess.run(
                ["curl", "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()[0]
            tail.close()
            self.stop(c, "A")
            c = None
        finally:
            if c is not None:
                c.close()
            site.stop()

    # ---- run B: five phones

    def run_b(self):
        a = self.args
        cd = 10000
        wd = self.workdir("b")
        site = Site(wd).start()
        c = None
        try:
            replies = ReplyLog(site.mgmt)
            push = PushFloor(site, wd)
            self.log("run B: starting the controller (callDelay 10000 us, five phones)")
            c = self.start(site, cd, phones=PHONES)
            tail = EventTail(c.gpio_dir / "events")
            pid = c.pid
            idle = self.idle(c, 10, cd, site=site)
            self.res.data["idle_b"] = idle

            self.log(f"run B: {a.broadcasts} listed callers, one broadcast each")
            listed = []
            cpu0, t0 = proc_cpu(pid), time.monotonic()
            for i in range(a.broadcasts):
                self.bounded()
                number = f"0109{i:07d}"
                site.mgmt.barred = set(site.mgmt.barred) | {number}
                listed.append(self.ring_once(c, site, tail, replies, number, cd, listed=True,
                                             push=push, pushes_expected=True))
            cpu1, t1 = proc_cpu(pid), time.monotonic()
            self.res.data["listed"] = listed
            self.res.data["listed_cpu"] = (cpu1 - cpu0 - idle["rate"] * (t1 - t0)) / max(1, len(listed))
            self.res.data["push_floor"] = push

            n_open = a.calls_b
            self.log(f"run B: {n_open} callers who are not listed (open, then broadcast)")
            opened = []
            for i in range(n_open):
                self.bounded()
                opened.append(self.ring_once(c, site, tail, replies, f"0108{i:07d}", cd,
                                             replay_all=False, pushes_expected=True))
            self.res.data["opened_b"] = opened
            tail.close()
            self.stop(c, "B")
            c = None
        finally:
            if c is not None:
                c.close()
            site.stop()

    def cleanup(self):
        if self.args.keep:
            self.log(f"kept: {' '.join(self.dirs)}")
            return
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)


def _ua(msg):
    for k, v in msg.get("headers", []):
        if k.lower() == "user-agent":
            return v
    return None


# ------------------------------------------------------------------ the report

def spread_floor(call_delay, curl_totals, p, rng, n=20000):
    """The p-th percentile of the fixed waits (a uniform phase within the poll
    cycle and within the main-loop pass) plus a curl request drawn from the
    measured ones."""
    cycle = 2 * call_delay / 1e6
    samples = [rng.uniform(0, cycle) + rng.uniform(0, MAIN_PASS) + rng.choice(curl_totals)
               for _ in range(n)]
    return pct(samples, p)


def build_report(bench, args):
    d = bench.res.data
    rows = []     # (figure, measured, floor, ratio, target, verdict)
    notes = list(bench.res.notes)
    misses = []
    rng = random.Random(7)

    def row(fig, measured, floor, target_ratio=None, fmt=ms, target_text=None):
        ratio = measured / floor if floor else float("nan")
        if target_ratio is not None:
            ok = ratio <= target_ratio
            verdict = "met" if ok else "MISSED"
            if not ok:
                misses.append(fig)
            target = f"<= {target_ratio:g}x"
        else:
            verdict, target = "-", target_text or "-"
        rows.append((fig, fmt(measured), fmt(floor) if floor else "-",
                     f"{ratio:.2f}x" if floor else "-", target, verdict))

    def plain(fig, measured, target, ok):
        verdict = "-" if ok is None else ("met" if ok else "MISSED")
        if ok is False:
            misses.append(fig)
        rows.append((fig, measured, "-", "-", target, verdict))

    # Ring to relay, built-in timings.
    calls = [x for x in d.get("calls", []) if x.t_relay is not None and x.floor_total]
    if calls:
        lat = [x.t_relay - x.t0 for x in calls]
        curl = [x.floor_total for x in calls]
        wait = 0.100000 + HALF_PASS
        f50, f95 = wait + pct(curl, 50), wait + pct(curl, 95)
        row(f"ring to relay p50 ({len(calls)} calls)", pct(lat, 50), f50, 1.2)
        row("ring to relay p95", pct(lat, 95), f95, 1.5)
        row("ring to relay max", max(lat), wait + max(curl))
        s95 = spread_floor(100000, curl, 95, rng)
        s50 = spread_floor(100000, curl, 50, rng)
        row("ring to relay p95, floor with the spread of the fixed waits", pct(lat, 95), s95, 1.5)
        poll = [x.t_read - x.t0 for x in calls if x.t_read is not None]
        to_req = [x.t_req - x.t_read for x in calls if x.t_read is not None]
        server = [x.t_reply - x.t_req for x in calls if x.t_reply]
        after = [x.t_relay - x.t_reply for x in calls if x.t_reply]
        pre = [x.floor_pre for x in calls]
        notes.append(
            f"ring to relay, where the time goes (p50 of {len(calls)} calls): poll wait "
            f"{ms(pct(poll, 50))} (uniform over the {ms(0.2)} cycle), poll to screening "
            f"request at the server {ms(pct(to_req, 50))} (main-loop wait, uniform over "
            f"{ms(MAIN_PASS)}, plus connect and TLS; curl's connect+TLS {ms(pct(pre, 50))}), "
            f"server {ms(pct(server, 50))}, reply to relay {ms(pct(after, 50))}. With the "
            f"spread of the fixed waits the floor is {ms(s50)} at p50 and {ms(s95)} at p95: "
            f"measured/floor {pct(lat, 50) / s50:.2f}x and {pct(lat, 95) / s95:.2f}x.")
        cold = [x.floor_cold for x in calls]
        notes.append(
            f"ring to relay against curl in a fresh process per request (its own start-up "
            f"work then falls inside time_total: {ms(pct(cold, 50))} instead of "
            f"{ms(pct(curl, 50))} for the screening POST): floor {ms(wait + pct(cold, 50))}, "
            f"ratio {pct(lat, 50) / (wait + pct(cold, 50)):.2f}x at p50.")

    # Poke to relay.
    pokes = [x for x in d.get("pokes", []) if x.t_relay is not None and x.floor_total]
    if pokes:
        lat = [x.t_relay - x.t0 for x in pokes]
        curl = [x.floor_total for x in pokes]
        row(f"poke to relay p50 ({len(pokes)} pokes)", pct(lat, 50), pct(curl, 50), 1.2)
        row("poke to relay p95", pct(lat, 95), pct(curl, 95), 1.5)
        row("poke to relay max", max(lat), max(curl))
        with_report = [x.floor_before_relay for x in pokes]
        row("poke to relay p50, floor with the fifth check's running-time report", pct(lat, 50),
            pct(with_report, 50), 1.2)
        row("poke to relay p95, floor with the fifth check's running-time report", pct(lat, 95),
            pct(with_report, 95), 1.5)
        plainp = [x for x in pokes if not x.with_runtime]
        rt = [x for x in pokes if x.with_runtime]
        lat_plain = [x.t_relay - x.t0 for x in plainp]
        to_req = [x.t_req - x.t0 for x in plainp]
        server = [x.t_reply - x.t_req for x in plainp if x.t_reply]
        after = [x.t_relay - x.t_reply for x in plainp if x.t_reply]
        wake = [x.t_lamp - x.t0 for x in plainp if x.t_lamp]
        lamp_req = [x.t_req - x.t_lamp for x in plainp if x.t_lamp]
        opening = [x.t_relay - x.t0 for x in pokes if x.want == 1]
        pre = [x.floor_pre for x in plainp if x.floor_pre]
        txt = (f"poke to relay, where the time goes (p50 of the {len(plainp)} pokes without the "
               f"running-time report): poke to schedule request at the server {ms(pct(to_req, 50))} "
               f"(poke to the check's first step, the run lamp, {ms(pct(wake, 50))}; from there "
               f"to the request at the server {ms(pct(lamp_req, 50))}) "
               f"(curl's connect+TLS {ms(pct(pre, 50))} of its {ms(pct(curl, 50))} total), server "
               f"{ms(pct(server, 50))}, reply to relay {ms(pct(after, 50))}; "
               f"p50 {ms(pct(lat_plain, 50))}, p95 {ms(pct(lat_plain, 95))}. ")
        if rt:
            lat_rt = [x.t_relay - x.t0 for x in rt]
            txt += (f"{len(rt)} pokes ({100 * len(rt) / len(pokes):.0f} %) also carried the "
                    f"running-time report that every fifth check sends before its request: "
                    f"p50 {ms(pct(lat_rt, 50))}, so the p95 of all pokes includes a second request. ")
        txt += f"Opening pokes alone: p50 {ms(pct(opening, 50))}, p95 {ms(pct(opening, 95))}."
        notes.append(txt)
        cold = [x.floor_cold for x in pokes]
        notes.append(
            f"poke to relay against curl in a fresh process per request: schedule POST "
            f"{ms(pct(cold, 50))} at p50 ({ms(pct(curl, 50))} warm), ratio "
            f"{pct(lat, 50) / pct(cold, 50):.2f}x at p50.")

    # Push broadcast.
    listed = [x for x in d.get("listed", []) if x.t_fifth is not None and x.t_reply is not None]
    push = d.get("push_floor")
    if listed and push and push.tokens:
        lat = [x.t_fifth - x.t_reply for x in listed]
        floor = push.floor()
        row(f"push broadcast p50 ({len(listed)} x 5 phones)", pct(lat, 50), floor, 1.2)
        row("push broadcast max", max(lat), None)
        notes.append(
            f"push floor per phone: key read + RS256 by openssl {ms(push.sign_cost())} "
            f"(openssl dgst -sign {ms(statistics.median(push.signs))} less the same program "
            f"hashing without a key {ms(statistics.median(push.hashes))}), token POST "
            f"{ms(statistics.median(push.tokens))}, FCM POST {ms(statistics.median(push.sends))} "
            f"(curl time_total in a warm process, p50 of {len(push.tokens)}). With openssl and "
            f"curl each in a fresh process (their start-up included) the floor is "
            f"{ms(push.floor_cold())}, ratio {pct(lat, 50) / push.floor_cold():.2f}x.")
    opened = [x for x in d.get("opened_b", []) if x.t_relay is not None and x.floor_total]
    if opened:
        lat = [x.t_relay - x.t0 for x in opened]
        curl = [x.floor_total for x in opened]
        wait = 0.010 + HALF_PASS
        with_push = [x.t_fifth - x.t_reply for x in opened if x.t_fifth and x.t_reply]
        txt = (f"ring to relay with callDelay 10000 us ({len(opened)} calls): p50 {ms(pct(lat, 50))}, "
               f"p95 {ms(pct(lat, 95))} against a floor of {ms(wait + pct(curl, 50))} "
               f"({pct(lat, 50) / (wait + pct(curl, 50)):.2f}x) and {ms(wait + pct(curl, 95))} "
               f"({pct(lat, 95) / (wait + pct(curl, 95)):.2f}x).")
        if with_push:
            txt += (f" An opening caller's broadcast (screening reply to the fifth FCM message) "
                    f"takes {ms(pct(with_push, 50))} at p50: the door report that the opening makes "
                    f"before the pushes comes first.")
        notes.append(txt)

    # Idle.
    idle = d.get("idle")
    call_delay_a = 0.1
    if idle:
        secs = idle["seconds"]
        core = 100 * idle["cpu_sched"] / secs
        models = idle.get("models", {})

        def pc(x):
            return f"{x:.3f} %"

        def cell(fig, measured, floor, target, ok, fmt):
            ratio = f"{measured / floor:.2f}x" if floor else "-"
            verdict = "-" if ok is None else ("met" if ok else "MISSED")
            if ok is False:
                misses.append(fig)
            rows.append((fig, fmt(measured), fmt(floor) if floor else "-", ratio, target, verdict))

        waits = models.get("waits")
        chip = models.get("chip")
        cell(f"idle CPU, % of one core ({secs:.0f} s linked; floor: the fixed waits alone)",
             core, 100 * waits["cpu_sched"] / secs if waits else None, "< 0.2 %", core < 0.2, pc)
        if chip:
            cell("idle CPU, floor: the fixed waits + the fake chip's file writes", core,
                 100 * chip["cpu_sched"] / secs, "< 0.2 %", core < 0.2, pc)
        wakes = 1 / SENDER_POLL + 2 / MAIN_PASS + 2 / 0.2
        cell(f"idle context switches /s (the fixed waits: {wakes:.0f} wakes/s)", idle["switches"],
             waits["switches"] if waits else None, "-", None, lambda x: f"{x:.0f}")
        mem = idle.get("smaps") or {}
        libs = models.get("libs")
        cell("idle resident memory, VmRSS (floor: the waits with libcurl, libxml2 and "
             "OpenSSL set up and one request made)", idle["rss"] / 1024,
             libs["rss"] / 1024 if libs else None, "< 10 MiB",
             idle["rss"] < 10 * 1024, lambda x: f"{x:.2f} MiB")
        if mem:
            notes.append(
                f"resident memory at the end of the idle phase: {mem['total']} KiB, of which "
                f"{mem['anon']} KiB anonymous (heap, stacks, library data) and {mem['file']} KiB "
                f"mapped files (program and library code, shared with every other process that "
                f"maps them); largest: " + ", ".join(f"{n} {k} KiB" for n, k in mem["top"]) + ".")
        if waits:
            notes.append(
                f"idle models over the same {secs:.0f} s (bench/idle_model.c: the same threads "
                f"sleeping the same way, no other work): waits alone "
                f"{1000 * waits['cpu_sched']:.1f} ms CPU, {waits['switches']:.0f} switches/s; "
                f"with the fake chip's lamp and switch calls {1000 * chip['cpu_sched']:.1f} ms "
                f"CPU, {chip['switches']:.0f} switches/s"
                + (f"; with the libraries set up, {1000 * libs['cpu_sched']:.1f} ms CPU and "
                   f"{libs['rss']} KiB resident" if libs else "") + "."
                if chip else "")
            per_wake = waits["cpu_sched"] / max(1.0, waits["switches"] * secs)
            notes.append(f"on this machine one sleep-and-wake costs {per_wake * 1e6:.0f} us of CPU "
                         f"(the waits model's CPU over its switches), so the fixed "
                         f"{wakes:.0f} wakes/s alone take {100 * wakes * per_wake:.2f} % of a core.")
            if chip:
                calls_per_s = 2 / (2 * call_delay_a) + 1 / MAIN_PASS
                per_call = (chip["cpu_sched"] - waits["cpu_sched"]) / (calls_per_s * secs)
                notes.append(f"the fake chip costs {per_call * 1e6:.0f} us of CPU per line set or "
                             f"read (files written and renamed; on the board a line set is one "
                             f"ioctl): {calls_per_s:.1f} such calls/s while idle.")
        names = ["main loop", "caller-ID reader", "link supervisor", "link receiver",
                 "link sender"]
        parts = []
        for i, (tid, sw, run) in enumerate(idle["threads"]):
            name = names[i] if len(idle["threads"]) == len(names) else f"thread {tid}"
            parts.append(f"{name} {sw:.1f} switches/s, {run * 1000:.1f} ms CPU")
        notes.append(f"idle per thread over {idle['seconds']:.0f} s ({idle.get('checks', 0)} "
                     f"schedule check(s) and {idle.get('probes', 0)} internet probe(s) of the "
                     f"built-in timers fell in the window): " + "; ".join(parts) + ".")
    rss = d.get("rss")
    if rss:
        grows = []
        for key, label in (("calls_rss", "calls"), ("pokes_rss", "pokes")):
            series = d.get(key) or []
            if len(series) >= 2:
                (n0, v0), (n1, v1) = series[0], series[-1]
                grows.append((label, n1 - n0, v1 - v0))
        settled = d.get("settled")
        if settled:
            n, before, after, series = settled
            plain(f"resident memory growth over the last {n} calls and {2 * n} pokes",
                  f"{after - before:+d} KiB ({before} to {after} KiB)", "none (<= 64 KiB)",
                  after - before <= 64)
            notes.append("resident memory every 10 cycles of the memory check: "
                         + " ".join(str(v) for v in series) + " KiB.")
        if grows:
            notes.append("resident memory while the measured events ran (the allocator still "
                         "settling): " + ", ".join(f"{g:+d} KiB over {n} {label}"
                                                   for label, n, g in grows) + ".")
        notes.append("resident memory: " + ", ".join(f"{k} {v} KiB" for k, v in rss) + ".")
        for key, label in (("calls_rss", "calls"), ("pokes_rss", "pokes")):
            series = d.get(key) or []
            if len(series) >= 2:
                notes.append(f"resident memory every 25 {label}: "
                             + " ".join(f"{v}" for _, v in series) + " KiB.")

    # Cost per event.
    for key, cpu_key, label in (("calls", "calls_cpu", "CPU per handled call"),
                                ("pokes", "pokes_cpu", "CPU per schedule check"),
                                ("listed", "listed_cpu", "CPU per listed call + broadcast")):
        evs = [x for x in d.get(key, []) if x.floor_cpu]
        if evs and cpu_key in d:
            curl_cpu = statistics.mean(x.floor_cpu for x in evs)
            reqs = statistics.mean(x.requests for x in evs)
            what = f"{reqs:.1f} requests" + (" + 5 pushes" if key == "listed" else "")
            row(label, d[cpu_key], curl_cpu, None,
                target_text=f"floor: curl (+ openssl), one process per event, {what}")
    return rows, notes, misses


def render(bench, args, rows, notes, misses, elapsed):
    f = bench.res
    now = datetime.datetime.now().astimezone()
    cpu_model = ""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu_model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    out = []
    out.append("# Benchmark: the controller next to the least work the same jobs need")
    out.append("")
    out.append(f"Date {now:%Y-%m-%d %H:%M %Z}; {os.cpu_count()} cores ({cpu_model}); "
               f"Linux {platform.release()}; {f.data.get('curl_version', 'curl')}; "
               f"binary {os.path.relpath(args.bin, REPO)} (RelWithDebInfo); loopback only; "
               f"run time {elapsed:.0f} s.")
    out.append("")
    out.append("Run A: built-in timings (callDelay 100000 us, 60 ms main-loop pass, schedule "
               "check every 60 s, internet probe every 20 s), doorOpenTime 0, no phones. "
               "Run B: five phones, callDelay 10000 us. Time floors: right after each event "
               "the requests that stand between it and the relay are made again by curl, a "
               "new connection and TLS handshake each, timed by curl's time_total in a curl "
               "process already warm and after a 100 ms pause (as the controller's requests "
               "come after idle time); pushes: openssl dgst -sign (less its start-up) and "
               "curl's token and FCM POSTs back to back. CPU floors: curl (and openssl) "
               "processes making all of the event's requests, one process per event.")
    out.append("")
    out.append("| Figure | Measured | Floor | Ratio | Target | Result |")
    out.append("|---|---|---|---|---|---|")
    for r in rows:
        out.append("| " + " | ".join(r) + " |")
    out.append("")
    if f.failures:
        out.append(f"**Checks failed ({len(f.failures)}):** " + "; ".join(f.failures[:20]))
    else:
        out.append("Checks: every call set relay 1 and was screened and recorded once, every "
                   "poke drove relay 1 to its row's value, every broadcast reached the five "
                   "phones in registry order, listed callers left the relays alone, both runs "
                   "stopped in order.")
    out.append("")
    out.append("Targets missed: " + (", ".join(misses) if misses else "none") + ".")
    out.append("")
    for n in notes:
        out.append(f"- {n}")
    out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=str(REPO / "build" / "vexlon"))
    ap.add_argument("--gpio-lib", default=str(REPO / "build" / "libfakegpiod.so"))
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--pokes", type=int, default=200)
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--broadcasts", type=int, default=20)
    ap.add_argument("--calls-b", type=int, default=40)
    ap.add_argument("--settle", type=int, default=60,
                    help="cycles (a call and two pokes) of the last stretch, whose last two "
                         "thirds judge memory growth")
    ap.add_argument("--out", default=str(REPO / "bench" / "results.md"))
    ap.add_argument("--keep", action="store_true", help="keep the working directories")
    ap.add_argument("--strict", action="store_true", help="exit 2 when a target is missed")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.gpio_lib = os.path.abspath(args.gpio_lib)
    for tool in ("curl", "openssl"):
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} is needed")
    for path in (args.bin, args.gpio_lib):
        if not os.path.exists(path):
            sys.exit(f"bench: {path} not found (make bench builds it)")
    if harness.sanitizer_of(args.bin):
        sys.exit("bench: the binary is a sanitizer build; measure a plain RelWithDebInfo build")
    os.environ["VEXLON_BIN"] = args.bin
    os.environ["FAKEGPIOD_LIB"] = args.gpio_lib
    os.environ.pop("VEXLON_SANITIZE", None)

    bench = Bench(args)
    # A stray Ctrl-C still stops the controllers and the site.
    def on_term(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)
    aborted = None
    try:
        bench.run_a()
        bench.run_b()
    except CheckFailed as e:
        aborted = str(e)
        bench.fail(aborted)
    except KeyboardInterrupt:
        aborted = "interrupted"
        bench.res.failures.append(aborted)
    finally:
        bench.cleanup()
    elapsed = time.monotonic() - bench.started
    rows, notes, misses = build_report(bench, args)
    text = render(bench, args, rows, notes, misses, elapsed)
    print()
    print(text)
    if aborted != "interrupted":
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"bench: wrote {os.path.relpath(args.out, os.getcwd())}")
    if bench.res.failures:
        sys.exit(1)
    if args.strict and misses:
        sys.exit(2)


if __name__ == "__main__":
    main()
