#!/usr/bin/python3
"""The controller at work against the simulated site, with a live view and a prompt.

    /usr/bin/python3 -m sim.demo [--script FILE] [--workdir DIR] [--bin PATH] [--gpio-lib PATH]
    /usr/bin/python3 sim/demo.py ...          (the same)
    make demo [SCRIPT=FILE]                   (bootstrap, build, then this)

It makes a scratch directory (demo-run/<timestamp> under the repository unless
--workdir names one), starts the whole simulated site on 127.0.0.1 (test CA,
throw-away service account, management server with its address file, link
server, token and FCM endpoints, address echo, internet probe listener, a
caller-ID line on a pseudo-terminal), writes a config.ini that points every
peer at loopback, and runs build/vexlon there with the fake GPIO chip preloaded.
Nothing but loopback is ever contacted: the demo refuses to start if a network
setting names any other host.

On a terminal it shows a live view (relays, lamps, switch, the server's last
requests, the pushes the phones got, the controller's console) and a prompt;
`help` lists the commands. With --script, or when standard input or output is
not a terminal, it prints plain log lines and reads commands from the script
(or standard input) instead.

The run ends with the stop switch, `quit`, Ctrl-C or the end of the commands:
the controller gets SIGINT and is given time for its orderly shutdown, then the
timing diagram of every GPIO line is written to <scratch>/diagram.svg and the
site is stopped. The exit status is 0 when the controller ended cleanly
(status 0, or 10 after the stop switch), 1 otherwise.

Files in the scratch directory: config.ini, gpio/ (the fake chip: events, out/,
in/), marks (the demo's own events, for the diagram), console.log (everything
the controller printed), controller.pid, diagram.svg, site/ (CA, certificates,
service account), update and bin/sudo (recording stand-ins for the update
program and the reboot command: update.calls, sudo.calls).
"""

from __future__ import annotations

import argparse
import collections
import datetime
import importlib
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unicodedata
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# Run as a file (sim/demo.py), the script's folder would come first on the
# module path and its modules would shadow the package; the repository goes there.
if sys.path and os.path.abspath(sys.path[0] or ".") == HERE:
    sys.path[0] = REPO
elif REPO not in sys.path:
    sys.path.insert(0, REPO)

from sim.site import Site, write_config  # noqa: E402

DEFAULT_BIN = os.path.join(REPO, "build", "vexlon")
DEFAULT_GPIO_LIB = os.path.join(REPO, "build", "libfakegpiod.so")

# Settings that make the controller lively enough to watch.
SCHEDULE_CHECK = 10
INTERNET_CHECK = 5
CONNECT_RETRY = 2
DOOR_OPEN = 3
OWN_LINE = "00000001001"
PHONES = ("demo-phone-1", "demo-phone-2")

START_TIMEOUT = 60      # start-up takes ~10 s (fixed pauses and the 6 s lamp test)
SHUTDOWN_TIMEOUT = 45   # supervisor pause, a connect under way, the "End" report
# A clean end: after Ctrl-C (0) or after the stop switch (10, so that the
# service manager leaves a switch stop stopped).
CLEAN_EXITS = (0, 10)

WEEK_ATTRS = ("FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT", "FSUN")  # date.weekday() order

SWITCH, DOOR_LAMP, RUN_LAMP, RELAY1, RELAY2, CID_LAMP = 27, 2, 3, 14, 15, 4
LINE_NAMES = {RELAY1: "relay 1", RELAY2: "relay 2", DOOR_LAMP: "door lamp",
              RUN_LAMP: "run lamp", CID_LAMP: "caller-ID lamp", SWITCH: "switch"}

# The request form's fixed prefix fields; the view leaves them out.
FORM_PREFIX_KEYS = ("r7", "n6")

HELP = [
    ("ring <number>", "a call on the caller-ID line (010... numbers are screened)"),
    ("bar <number>", "the server lists the number as barred"),
    ("unbar <number>", "the server lists it no more"),
    ("phone add <token>", "register a phone at the server (read at the next start)"),
    ("phone del <token>", "remove a phone at the server (read at the next start)"),
    ("open", "manual open: schedule row FNOW=1, held until close"),
    ("close", "manual close: schedule row FNOW=2"),
    ("week", "weekly plan open today: FUSEWEEK=1, today's weekday 1"),
    ("day", "one-day plan open today: FDAY=1<date>, FDAYSCH=FUSEDAY=1"),
    ("plan off", "schedule rows that close: no command, no plan"),
    ("poke", "the server pokes over the link: a schedule check now"),
    ("net cut | net ok", "the internet probe host goes down | comes back"),
    ("slow <seconds>", "the management server answers after <seconds>"),
    ("broken | healthy", "the server answers HTTP 500 error pages | normally"),
    ("switch", "press the stop switch (GPIO line 27)"),
    ("reboot", "the server asks for a reboot (FUPDATE=1; stand-in sudo)"),
    ("update", "the server asks for ./update (FUPDATE=2; stand-in)"),
    ("wait <seconds>", "pause (for scripts)"),
    ("help | quit", "this list | stop the controller and end the run"),
]
HELP_NOTE = (f"Schedule commands take effect at the next check (every {SCHEDULE_CHECK} s)"
             " or at once after poke.")


def _load_diagram_tool():
    tools = os.path.join(REPO, "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("gpiodiagram")


# ------------------------------------------------------------------ text helpers

def clean(text: str) -> str:
    """Printable text only: control characters become blanks."""
    return "".join(c if c.isprintable() else " " for c in text)


def cell_width(ch: str) -> int:
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def fit(text: str, width: int) -> str:
    """Cuts text to `width` terminal cells (wide characters count two)."""
    out, used = [], 0
    for ch in text:
        w = cell_width(ch)
        if used + w > width:
            if out and width > 0:
                # room for the ellipsis
                while out and used + 1 > width:
                    used -= cell_width(out.pop())
                out.append("…")
            break
        out.append(ch)
        used += w
    return "".join(out)


def fit_segments(segments, width: int) -> str:
    """[(text, ansi style or "")] cut to `width` cells, styles applied."""
    out, used = [], 0
    for text, style in segments:
        room = width - used
        if room <= 0:
            break
        piece = fit(text, room)
        used += sum(cell_width(c) for c in piece)
        out.append(f"\x1b[{style}m{piece}\x1b[0m" if style else piece)
    return "".join(out)


def form_text(form: dict) -> str:
    return " ".join(f"{k}={v}" for k, v in form.items() if k not in FORM_PREFIX_KEYS)


def check_loopback(cfg: dict) -> None:
    """Refuses a configuration in which any network setting leaves loopback."""
    loop = ("127.0.0.1", "localhost", "::1")
    for section, keys in cfg.items():
        for key, value in keys.items():
            v = str(value)
            if "://" in v:
                host = urlsplit(v).hostname or ""
                if host not in loop:
                    raise SystemExit(f"demo: [{section}] {key}={v} is not on loopback")
    for section, key in (("SERVER", "ip"), ("NETWORK", "probeHost")):
        host = cfg.get(section, {}).get(key)
        if host is None or str(host) not in loop:
            raise SystemExit(f"demo: [{section}] {key}={host} is not on loopback")


def write_all(fd: int, data: bytes) -> None:
    while data:
        n = os.write(fd, data)
        data = data[n:]


def write_executable(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


# ------------------------------------------------------------------ recording

class Marks:
    """The demo's own events, appended to <scratch>/marks in the diagram tool's
    format: '<t> <kind> <text>' and '<t> input <offset> <value>'."""

    def __init__(self, path: str):
        self.path = path
        self.items = []          # (t, kind, text)
        self._lock = threading.Lock()
        open(path, "w").close()

    def _append(self, line: str) -> None:
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def mark(self, kind: str, text: str, t: float | None = None) -> float:
        t = time.monotonic() if t is None else t
        with self._lock:
            self.items.append((t, kind, text))
            self._append(f"{t:.6f} {kind} {clean(text)}")
        return t

    def input(self, offset: int, value: int, t: float | None = None) -> float:
        t = time.monotonic() if t is None else t
        with self._lock:
            self._append(f"{t:.6f} input {offset} {value}")
        return t


class ControllerRun:
    """The controller process with its console captured line by line."""

    def __init__(self, binary, workdir, env, on_line):
        self.binary = binary
        self.workdir = workdir
        self.env = env
        self.on_line = on_line
        self.proc = None
        self.lines = []           # (t, stream, text)
        self.running_at = None    # time of "Running..."
        self.returncode = None
        self._cond = threading.Condition()
        self._readers = []
        self._log = None

    def start(self):
        self._log = open(os.path.join(self.workdir, "console.log"), "w", encoding="utf-8")
        self.proc = subprocess.Popen(
            [self.binary], cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            # Its own session: a Ctrl-C on the demo's terminal reaches the demo,
            # which then stops the controller in order.
            start_new_session=True)
        # For whoever has to clean up after a demo that was itself killed.
        with open(os.path.join(self.workdir, "controller.pid"), "w") as f:
            f.write(f"{self.proc.pid}\n")
        for stream, pipe in (("out", self.proc.stdout), ("err", self.proc.stderr)):
            th = threading.Thread(target=self._read, args=(stream, pipe), daemon=True)
            th.start()
            self._readers.append(th)

    def _read(self, stream, pipe):
        for raw in iter(pipe.readline, b""):
            t = time.monotonic()
            text = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            with self._cond:
                self.lines.append((t, stream, text))
                if self.running_at is None and stream == "out" and "Running..." in text:
                    self.running_at = t
                try:
                    self._log.write(("" if stream == "out" else "[stderr] ") + text + "\n")
                    self._log.flush()
                except (OSError, ValueError):
                    pass
                self._cond.notify_all()
            self.on_line(t, stream, text)

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_running(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.running_at is None:
                left = deadline - time.monotonic()
                if left <= 0 or not self.alive():
                    return self.running_at is not None
                self._cond.wait(min(left, 0.2))
        return True

    def sigint(self):
        if self.alive():
            self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout: float):
        """The exit status, or None if the controller is still running."""
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        for th in self._readers:
            th.join(timeout=3)
        return self.returncode

    def kill(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.returncode = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass

    def close(self):
        for th in self._readers:
            th.join(timeout=3)
        for pipe in (self.proc.stdout, self.proc.stderr) if self.proc else ():
            try:
                pipe.close()
            except OSError:
                pass
        if self._log:
            with self._cond:
                self._log.close()


# ------------------------------------------------------------------ the demo

class Stop(Exception):
    """Ends the command loop: the run is over."""


class Demo:
    def __init__(self, args):
        self.args = args
        self.t0 = time.monotonic()
        self.live = False                 # the in-place view is on
        self.print_lock = threading.RLock()
        self.messages = collections.deque(maxlen=200)    # demo feedback (t, text)
        self.ctl_lines = collections.deque(maxlen=400)   # (t, stream, text)
        self.gpio_levels = {}
        self.switch_pressed = False
        self.stopping = False
        self.stop_reason = None
        self.site = None
        self.ctl = None
        self.view = None
        # What the server's schedule row says.
        self.sched_now = "0"
        self.sched_update = "0"
        self.sched_week = False
        self.sched_day = False
        self.server_state = "healthy"
        self.internet = "up"
        self._running_marked = False

    # ---- output

    def stamp(self, t=None) -> str:
        t = time.monotonic() if t is None else t
        return f"{t - self.t0:7.1f}"

    def log(self, source: str, text: str, t=None) -> None:
        """A plain log line (when the view is off)."""
        if self.live:
            return
        with self.print_lock:
            sys.stdout.write(f"[{self.stamp(t)}] {source:<6} {clean(text)}\n")
            sys.stdout.flush()

    def say(self, text: str) -> None:
        """Feedback to the user: in the view's message area or as a log line."""
        t = time.monotonic()
        self.messages.append((t, text))
        self.log("demo", text, t)

    def on_ctl_line(self, t, stream, text):
        self.ctl_lines.append((t, stream, text))
        if stream == "out" and "Running..." in text and not self._running_marked:
            self._running_marked = True
            self.marks.mark("start", "controller running", t)
        self.log("ctl" if stream == "out" else "ctl!", text, t)

    # ---- set-up

    def make_workdir(self) -> str:
        if self.args.workdir:
            wd = os.path.abspath(self.args.workdir)
            os.makedirs(wd, exist_ok=True)
            return wd
        base = os.path.join(REPO, "demo-run")
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        wd = os.path.join(base, stamp)
        n = 1
        while os.path.exists(wd):
            n += 1
            wd = os.path.join(base, f"{stamp}-{n}")
        os.makedirs(wd)
        return wd

    def setup(self):
        binary = os.path.abspath(self.args.bin)
        gpio_lib = os.path.abspath(self.args.gpio_lib)
        for path, what in ((binary, "controller"), (gpio_lib, "fake GPIO chip library")):
            if not os.access(path, os.R_OK):
                raise SystemExit(f"demo: {what} not found: {path} (run `make build` first)")
        self.workdir = self.make_workdir()
        self.gpio_dir = os.path.join(self.workdir, "gpio")
        os.makedirs(os.path.join(self.gpio_dir, "in"), exist_ok=True)
        os.makedirs(os.path.join(self.gpio_dir, "out"), exist_ok=True)
        self.marks = Marks(os.path.join(self.workdir, "marks"))
        self.marks.input(SWITCH, 0, self.t0)
        self._set_switch_file(0)

        # Recording stand-ins for what the controller may run on the server's word.
        bindir = os.path.join(self.workdir, "bin")
        os.makedirs(bindir, exist_ok=True)
        for name in ("sudo", "rfcomm"):
            calls = os.path.join(self.workdir, f"{name}.calls")
            write_executable(os.path.join(bindir, name), (
                "#!/bin/sh\n"
                f"# demo stand-in: records the call in {name}.calls and does nothing else\n"
                f"printf '%s\\n' \"$*\" >> '{calls}'\n"
                f"echo \"{name} (demo stand-in): would run: {name} $*\"\n"
                "exit 0\n"))
        write_executable(os.path.join(self.workdir, "update"), (
            "#!/bin/sh\n"
            "# demo stand-in for the update program: records that it ran\n"
            "printf '%s %s\\n' \"$(date '+%Y-%m-%d %H:%M:%S')\" \"$0 $*\" >> update.calls\n"
            "echo \"update (demo stand-in): the update program ran\"\n"
            "exit 0\n"))

        self.say(f"scratch directory {self.workdir}")
        self.site = Site(self.workdir).start()
        mgmt = self.site.mgmt
        mgmt.phones = list(PHONES)
        self.apply_schedule(quiet=True)
        cfg = self.site.config(
            SCHEDULECHECKTIME={"sec": SCHEDULE_CHECK},
            INTERNETCHECKTIME={"sec": INTERNET_CHECK},
            CONNECTRETRYTIME={"sec": CONNECT_RETRY},
            DOOROPENTIME={"sec": DOOR_OPEN},
            SENDCLOSEDOOR={"value": 1},
            TEL={"tel": OWN_LINE},
            TESTBLUE={"mac": "FF"},
        )
        check_loopback(cfg)
        write_config(os.path.join(self.workdir, "config.ini"), cfg)
        if self.site.google is None:
            self.say("note: the token/FCM simulator is not available; pushes fail")

        env = dict(os.environ)
        for name in list(env):
            if name.startswith("FAKEGPIOD_"):
                del env[name]
        # A sanitizer build must accept the preloaded chip library ahead of its
        # runtime; the option means nothing to a plain build.
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        env["LD_PRELOAD"] = gpio_lib
        env["FAKEGPIOD_DIR"] = self.gpio_dir
        env["PATH"] = bindir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        self.ctl = ControllerRun(binary, self.workdir, env, self.on_ctl_line)

    # ---- the site's state

    def schedule_row(self) -> dict:
        today = datetime.date.today()
        row = {"FID": self.site.mgmt.fid, "FNOW": self.sched_now, "FUPDATE": self.sched_update}
        for i, attr in enumerate(WEEK_ATTRS):
            row[attr] = "1" if self.sched_week and i == today.weekday() else "0"
        row["FUSEWEEK"] = "1" if self.sched_week else "0"
        row["FDAY"] = ("1" + today.strftime("%Y%m%d")) if self.sched_day else "0"
        row["FDAYSCH"] = "1" if self.sched_day else "0"
        row["FUSEDAY"] = "1" if self.sched_day else "0"
        return row

    def apply_schedule(self, quiet=False):
        self.site.mgmt.schedule_rows = [self.schedule_row()]
        if not quiet:
            self.say("schedule row now: " + " ".join(f"{k}={v}" for k, v in
                                                     self.schedule_row().items()))

    def schedule_summary(self) -> str:
        if self.sched_now == "1":
            s = "manual open"
        elif self.sched_now == "2":
            s = "manual close"
        else:
            plans = [p for p, on in (("weekly", self.sched_week), ("one-day", self.sched_day)) if on]
            s = (" + ".join(plans) + " plan open") if plans else "no plan"
        if self.sched_update == "1":
            s += ", reboot asked"
        elif self.sched_update == "2":
            s += ", update asked"
        return s

    def _set_switch_file(self, value: int):
        path = os.path.join(self.gpio_dir, "in", str(SWITCH))
        tmp = os.path.join(self.gpio_dir, "in", f".{SWITCH}.tmp")
        with open(tmp, "w") as f:
            f.write(f"{value}\n")
        os.replace(tmp, path)

    def line_level(self, offset: int):
        try:
            with open(os.path.join(self.gpio_dir, "out", str(offset))) as f:
                return 1 if f.read().strip() not in ("", "0") else 0
        except (FileNotFoundError, OSError):
            return None

    # ---- commands

    def run_command(self, line: str) -> None:
        text = line.split("#", 1)[0].strip()
        if not text:
            return
        words = text.split()
        cmd, rest = words[0].lower(), words[1:]
        handler = COMMANDS.get(cmd)
        if handler is None:
            self.say(f"unknown command {cmd!r}; `help` lists the commands")
            return
        handler(self, rest)

    def cmd_help(self, rest):
        if self.live and self.view is not None:
            self.view.show_help = True       # drawn over the panels until the next command
            return
        for usage, what in HELP:
            self.say(f"  {usage:<18} {what}")
        self.say("  " + HELP_NOTE)

    def cmd_ring(self, rest):
        if len(rest) != 1 or not re.fullmatch(r"[0-9+*]{1,13}", rest[0]):
            self.say("ring <number>: up to 13 digits, e.g. ring 01012345678")
            return
        number = rest[0]
        barred = number in self.site.mgmt.barred
        self.site.cid.ring(number)
        self.marks.mark("barred" if barred else "call",
                        f"ring {number}" + (" (barred)" if barred else ""))
        note = "listed as barred" if barred else "not barred"
        if not number.startswith("010"):
            note = "not a mobile number: the controller ignores it"
        self.say(f"ring {number} on the caller-ID line ({note})")

    def cmd_bar(self, rest):
        if len(rest) != 1:
            self.say("bar <number>")
            return
        self.site.mgmt.barred.add(rest[0])
        self.marks.mark("server", f"bar {rest[0]}")
        self.say(f"the server lists {rest[0]} as barred")

    def cmd_unbar(self, rest):
        if len(rest) != 1:
            self.say("unbar <number>")
            return
        self.site.mgmt.barred.discard(rest[0])
        self.marks.mark("server", f"unbar {rest[0]}")
        self.say(f"the server no longer lists {rest[0]}")

    def cmd_phone(self, rest):
        if len(rest) != 2 or rest[0] not in ("add", "del"):
            self.say("phone add <token> | phone del <token>")
            return
        op, token = rest
        phones = self.site.mgmt.phones
        if op == "add":
            if token not in phones:
                phones.append(token)
        elif token in phones:
            phones.remove(token)
        else:
            self.say(f"no phone {token} registered")
            return
        self.marks.mark("server", f"phone {op} {token}")
        self.say(f"server phones: {', '.join(phones) or 'none'} (the controller reads them at "
                 "start: this run keeps the ones it loaded)")

    def _schedule_changed(self, kind_text):
        self.apply_schedule()
        self.marks.mark("command", kind_text)
        self.say(f"{kind_text}: seen at the next schedule check (within {SCHEDULE_CHECK} s)"
                 " or at once after `poke`")

    def cmd_open(self, rest):
        self.sched_now = "1"
        self._schedule_changed("manual open")

    def cmd_close(self, rest):
        self.sched_now = "2"
        self._schedule_changed("manual close")

    def cmd_week(self, rest):
        self.sched_now = "0"
        self.sched_week = True
        attr = WEEK_ATTRS[datetime.date.today().weekday()]
        self._schedule_changed(f"weekly plan open today ({attr})")

    def cmd_day(self, rest):
        self.sched_now = "0"
        self.sched_day = True
        self._schedule_changed("one-day plan open today")

    def cmd_plan(self, rest):
        if rest != ["off"]:
            self.say("plan off")
            return
        self.sched_now = "0"
        self.sched_week = self.sched_day = False
        self._schedule_changed("plans off")

    def cmd_reboot(self, rest):
        self.sched_update = "1"
        self._schedule_changed("reboot asked")

    def cmd_update(self, rest):
        self.sched_update = "2"
        self._schedule_changed("update asked")

    def cmd_poke(self, rest):
        try:
            self.site.link.poke(b"\x01")
        except (ConnectionError, OSError) as e:
            self.say(f"poke failed: {e} (the controller reconnects every {CONNECT_RETRY} s)")
            return
        self.marks.mark("poke", "poke")
        self.say("poked the controller over the link")

    def cmd_net(self, rest):
        if rest == ["cut"]:
            self.site.probe.down()
            self.internet = "cut"
            self.marks.mark("net", "internet cut")
            self.say(f"internet cut: the probe host refuses (checked every {INTERNET_CHECK} s)")
        elif rest == ["ok"]:
            self.site.probe.up()
            self.internet = "up"
            self.marks.mark("net", "internet restored")
            self.say("internet restored: the probe host accepts again")
        else:
            self.say("net cut | net ok")

    def cmd_slow(self, rest):
        try:
            seconds = float(rest[0]) if len(rest) == 1 else -1
        except ValueError:
            seconds = -1
        if not (0 <= seconds <= 120):
            self.say("slow <seconds>: 0 to 120")
            return
        self.site.mgmt.fault = ("delay", seconds)
        self.server_state = f"slow {seconds:g} s"
        self.marks.mark("server", f"server slow {seconds:g} s")
        self.say(f"the management server answers after {seconds:g} s (the controller gives "
                 "up on a request after 5 s)")

    def cmd_broken(self, rest):
        self.site.mgmt.fault = ("status", 500)
        self.server_state = "broken (HTTP 500)"
        self.marks.mark("server", "server broken")
        self.say("the management server answers HTTP 500 error pages")

    def cmd_healthy(self, rest):
        self.site.mgmt.fault = None
        self.server_state = "healthy"
        self.marks.mark("server", "server healthy")
        self.say("the management server answers normally")

    def cmd_switch(self, rest):
        self._set_switch_file(1)
        self.switch_pressed = True
        self.marks.input(SWITCH, 1)
        self.marks.mark("stop", "stop switch pressed")
        self.say("stop switch pressed (held until the controller has stopped)")

    def cmd_wait(self, rest):
        try:
            seconds = float(rest[0]) if len(rest) == 1 else -1
        except ValueError:
            seconds = -1
        if not (0 <= seconds <= 3600):
            self.say("wait <seconds>: 0 to 3600")
            return
        self.sleep(seconds)

    def cmd_quit(self, rest):
        raise Stop("quit")

    def sleep(self, seconds: float) -> None:
        """Sleeps, but ends early (with Stop) once the controller is gone."""
        deadline = time.monotonic() + seconds
        while True:
            if not self.ctl.alive():
                raise Stop("controller ended")
            left = deadline - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.1))

    # ---- watching the site and the chip

    def watch(self, halt: threading.Event):
        """Turns new chip events, server requests and pushes into log lines."""
        events_path = os.path.join(self.gpio_dir, "events")
        partial_box = [0, b""]    # read position and unfinished last line
        n_req = 0
        n_msg = 0
        while True:
            stopping = halt.is_set()
            try:
                n_req, n_msg = self._watch_once(events_path, n_req, n_msg, partial_box)
            except Exception as e:  # keep watching; one bad read must not end the log
                self.log("demo", f"watcher: {e}")
            if stopping:
                return
            halt.wait(0.1)

    def _watch_once(self, events_path, n_req, n_msg, box):
        """One look at the chip log, the server's requests and the pushes."""
        pos, partial = box
        # GPIO events, read as they grow.
        try:
            with open(events_path, "rb") as f:
                f.seek(pos)
                data = f.read()
                pos += len(data)
        except FileNotFoundError:
            data = b""
        if data:
            data = partial + data
            lines = data.split(b"\n")
            partial = lines.pop()
            changed = []
            for raw in lines:
                parts = raw.decode("ascii", "replace").split()
                try:
                    if len(parts) == 4 and parts[1] == "set":
                        offset, level = int(parts[2]), 1 if int(parts[3]) else 0
                    elif len(parts) == 6 and parts[1] == "request" and parts[3] == "output":
                        offset, level = int(parts[2]), 1 if parts[5] not in ("0", "-") else 0
                    else:
                        continue
                except ValueError:
                    continue
                if self.gpio_levels.get(offset) != level:
                    self.gpio_levels[offset] = level
                    if offset != CID_LAMP:   # it blinks five times a second
                        changed.append(f"{LINE_NAMES.get(offset, f'line {offset}')}={level}")
            if changed:
                self.log("gpio", " ".join(changed))
        if self.site:
            reqs = self.site.mgmt.requests()
            for r in reqs[n_req:]:
                self.log("server", f"{r.endpoint or '/CID/'} {form_text(r.form)}", r.t)
            n_req = len(reqs)
            if self.site.google is not None:
                msgs = list(self.site.google.messages)
                for m in msgs[n_msg:]:
                    self.log("push", push_text(m))
                n_msg = len(msgs)
        box[0], box[1] = pos, partial
        return n_req, n_msg

    # ---- the run

    def finish(self, reason: str) -> int:
        """Stops the controller in order, writes the diagram, stops the site."""
        self.stopping = True
        status = 1
        if self.ctl and self.ctl.proc:
            if self.switch_pressed:
                # The controller stops by itself at its next read of the switch.
                if self.ctl.alive():
                    self.say("waiting for the controller to stop (stop switch)")
                try:
                    rc = self.ctl.wait(SHUTDOWN_TIMEOUT)
                except KeyboardInterrupt:
                    rc = None
                if rc is not None:
                    reason = "stop switch"
            if self.ctl.alive() and self.ctl.running_at is None:
                # A SIGINT before the controller has installed its handler would
                # just kill it: let it finish starting first.
                self.say("waiting for the controller to finish starting")
                try:
                    self.ctl.wait_running(START_TIMEOUT)
                except KeyboardInterrupt:
                    pass
            if self.ctl.alive():
                self.marks.mark("stop", reason)
                self.say(f"{reason}: SIGINT to the controller, waiting for its shutdown")
                self.ctl.sigint()
                try:
                    rc = self.ctl.wait(SHUTDOWN_TIMEOUT)
                except KeyboardInterrupt:
                    rc = None
                if rc is None:
                    self.say("the controller did not stop in time: killed")
                    self.ctl.kill()
                    rc = None
            else:
                rc = self.ctl.wait(5)
            self.ctl.close()
            if rc is not None:
                status = 0 if rc in CLEAN_EXITS else 1
                self.stop_reason = reason
                self.marks.mark("end", f"controller ended, status {rc}")
                self.say(f"controller ended with status {rc}")
            else:
                self.marks.mark("end", "controller killed")
        if self.switch_pressed:
            self._set_switch_file(0)
            self.marks.input(SWITCH, 0)
        return status

    def write_diagram(self) -> str | None:
        try:
            tool = _load_diagram_tool()
            events = os.path.join(self.gpio_dir, "events")
            if not os.path.exists(events):
                open(events, "a").close()
            d = tool.load(events, self.marks.path)
            out = os.path.join(self.workdir, "diagram.svg")
            title = (f"vexlon demo {datetime.datetime.now():%Y-%m-%d %H:%M} "
                     f"(doorOpenTime {DOOR_OPEN} s, schedule check {SCHEDULE_CHECK} s, "
                     f"internet check {INTERNET_CHECK} s)")
            tool.write_svg(out, d, t_from=self.t0, t_to=time.monotonic() + 0.5, title=title)
            return out
        except Exception as e:  # the run's outcome must not hang on the picture
            self.say(f"the diagram could not be written: {e}")
            return None

    def recorded(self, name: str) -> list:
        try:
            with open(os.path.join(self.workdir, name), encoding="utf-8") as f:
                return [l.rstrip("\n") for l in f if l.strip()]
        except FileNotFoundError:
            return []


def push_text(m: dict) -> str:
    """One push as the phone shows it: recipient, title, body (and any data
    that says more than those two)."""
    token = m.get("token") or "?"
    title = m.get("title")
    body = m.get("body")
    text = f"to {token}: {title if title is not None else ''} | {body if body is not None else ''}"
    data = m.get("data")
    if isinstance(data, dict):
        extra = {k: v for k, v in data.items() if v not in (title, body)}
        if extra:
            text += f"  data={extra}"
    return text


COMMANDS = {
    "help": Demo.cmd_help, "?": Demo.cmd_help,
    "ring": Demo.cmd_ring, "bar": Demo.cmd_bar, "unbar": Demo.cmd_unbar,
    "phone": Demo.cmd_phone, "open": Demo.cmd_open, "close": Demo.cmd_close,
    "week": Demo.cmd_week, "day": Demo.cmd_day, "plan": Demo.cmd_plan,
    "poke": Demo.cmd_poke, "net": Demo.cmd_net, "slow": Demo.cmd_slow,
    "broken": Demo.cmd_broken, "healthy": Demo.cmd_healthy, "switch": Demo.cmd_switch,
    "reboot": Demo.cmd_reboot, "update": Demo.cmd_update, "wait": Demo.cmd_wait,
    "quit": Demo.cmd_quit, "exit": Demo.cmd_quit,
}


# ------------------------------------------------------------------ the live view

class LiveView:
    """The in-place terminal view with its prompt line, redrawn about 5 times a
    second. Keys are read in cbreak mode (no echo); the prompt line is drawn by
    the view itself."""

    def __init__(self, demo: Demo):
        self.demo = demo
        self.buf = ""
        self.history = []
        self.hist_pos = 0
        self.fd_in = sys.stdin.fileno()
        self.fd_out = sys.stdout.fileno()
        self._saved = None
        self._halt = threading.Event()
        self._thread = None
        self._decoder = None
        self.busy = None          # the command being run, shown on the prompt line
        self.show_help = False

    def __enter__(self):
        import codecs
        import termios
        import tty
        self._saved = termios.tcgetattr(self.fd_in)
        tty.setcbreak(self.fd_in)
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        os.write(self.fd_out, b"\x1b[?1049h\x1b[H\x1b[2J")   # the terminal's second screen
        self.demo.live = True
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        import termios
        self._halt.set()
        if self._thread:
            self._thread.join(2)
        with self.demo.print_lock:
            self.demo.live = False
            os.write(self.fd_out, b"\x1b[?25h\x1b[?1049l")
        if self._saved is not None:
            termios.tcsetattr(self.fd_in, termios.TCSADRAIN, self._saved)

    def _loop(self):
        while not self._halt.is_set():
            try:
                self.draw()
            except Exception:  # a drawing glitch must not end the demo
                pass
            self._halt.wait(0.2)

    # Input ----------------------------------------------------------------------

    def read_command(self):
        """Waits for a line; None at end of input (Ctrl-D on an empty line).
        Returns early with "" when the controller has ended."""
        self.busy = None
        self.draw()
        pending = ""
        while True:
            if not self.demo.ctl.alive():
                return ""
            r, _, _ = select.select([self.fd_in], [], [], 0.1)
            if not r:
                continue
            data = os.read(self.fd_in, 1024)
            if not data:
                return None
            pending += self._decoder.decode(data)
            while pending:
                ch = pending[0]
                if ch == "\x1b":                       # escape sequences: arrows
                    m = re.match(r"\x1b\[([0-9;]*)([A-Za-z~])", pending)
                    if not m:
                        if len(pending) < 3:
                            break                      # wait for the rest
                        pending = pending[1:]
                        continue
                    pending = pending[m.end():]
                    if m.group(2) == "A" and self.history:
                        self.hist_pos = max(0, self.hist_pos - 1)
                        self.buf = self.history[self.hist_pos]
                    elif m.group(2) == "B" and self.history:
                        self.hist_pos = min(len(self.history), self.hist_pos + 1)
                        self.buf = (self.history[self.hist_pos]
                                    if self.hist_pos < len(self.history) else "")
                    continue
                pending = pending[1:]
                if ch in ("\r", "\n"):
                    line, self.buf = self.buf, ""
                    if line.strip():
                        self.history.append(line)
                    self.hist_pos = len(self.history)
                    self.show_help = False
                    self.busy = line
                    self.draw()
                    return line
                if ch in ("\x7f", "\b"):
                    self.buf = self.buf[:-1]
                elif ch == "\x04":                      # Ctrl-D
                    if not self.buf:
                        return None
                elif ch == "\x15":                      # Ctrl-U
                    self.buf = ""
                elif ch == "\x17":                      # Ctrl-W
                    self.buf = self.buf.rstrip()
                    self.buf = self.buf[:self.buf.rfind(" ") + 1] if " " in self.buf else ""
                elif ch == "\x0c":                      # Ctrl-L
                    os.write(self.fd_out, b"\x1b[2J")
                elif ch.isprintable():
                    self.buf += ch
            self.draw()

    # Drawing --------------------------------------------------------------------

    def draw(self):
        d = self.demo
        if not d.live:
            return
        size = shutil.get_terminal_size((100, 30))
        width, height = max(20, size.columns), max(8, size.lines)
        now = time.monotonic()
        rows = []

        # Title.
        ctl = d.ctl
        if ctl.proc is None:
            state = "not started"
        elif ctl.alive():
            state = "running" if ctl.running_at else "starting (lamp test)…"
        else:
            state = f"ended ({ctl.proc.returncode})"
        up = int(now - d.t0)
        rows.append([("vexlon demo", "1"), (f"   {up // 60:02d}:{up % 60:02d}   controller ", ""),
                     (state, "1;32" if state == "running" else "1;33"),
                     (f"   {d.workdir}", "2")])

        # Lines.
        segs = [("lines  ", "1")]
        for offset in (RELAY1, RELAY2, DOOR_LAMP, RUN_LAMP, CID_LAMP):
            level = d.line_level(offset)
            segs.append((LINE_NAMES[offset] + " ", ""))
            if level is None:
                segs.append(("--", "2"))
            elif level:
                segs.append((" ON ", "1;30;42" if offset in (RELAY1, RELAY2) else "1;30;43"))
            else:
                segs.append(("off ", "2"))
            segs.append(("  ", ""))
        segs.append(("switch ", ""))
        segs.append(("PRESSED" if d.switch_pressed else "up", "1;37;41" if d.switch_pressed else "2"))
        rows.append(segs)

        # Site.
        site = d.site
        link = site.link.live() if site and site.link else None
        rows.append([
            ("site   ", "1"),
            ("internet ", ""), (d.internet, "1;31" if d.internet != "up" else "32"),
            ("   server ", ""), (d.server_state, "32" if d.server_state == "healthy" else "1;31"),
            ("   link ", ""), ("connected" if link else "down", "32" if link else "33"),
            ("   schedule ", ""), (d.schedule_summary(), "36"),
            ("   phones ", ""), (str(len(site.mgmt.phones)) if site else "-", ""),
            ("   barred ", ""), (", ".join(sorted(site.mgmt.barred)) or "none" if site else "-", ""),
        ])

        # Panels: sizes from what is left of the screen.
        fixed = len(rows) + 4 + 1     # four headings and the prompt line
        room = max(0, height - fixed)
        shares = [0.30, 0.20, 0.32, 0.18]
        sizes = [max(1, int(room * s)) for s in shares]
        while sum(sizes) > room and max(sizes) > 1:
            sizes[sizes.index(max(sizes))] -= 1
        sizes[2] += max(0, room - sum(sizes))

        def heading(text):
            rows.append([("── " + text + " ", "1;34"), ("─" * width, "34")])

        def stamp(t):
            return f"{t - d.t0:7.1f} "

        if self.show_help:
            rows[1:] = []        # the whole screen for the list
            heading("commands  (the next command closes this list)")
            lines = [f"  {usage:<18} {what}" for usage, what in HELP] + ["  " + HELP_NOTE]
            room_all = height - len(rows) - 1
            for text in lines[:room_all]:
                rows.append([(text, "")])
            rows.extend([[("", "")]] * (room_all - min(room_all, len(lines))))
            self._finish(rows, width, height)
            return

        heading("requests at the management server")
        reqs = site.mgmt.requests()[-sizes[0]:] if site else []
        for r in reqs:
            rows.append([(stamp(r.t), "2"), (f"{(r.endpoint or '/CID/'):<18}", "36"),
                         (form_text(r.form), "")])
        rows.extend([[("", "")]] * (sizes[0] - len(reqs)))

        heading("pushes the phones got")
        msgs = list(site.google.messages)[-sizes[1]:] if site and site.google else []
        for m in msgs:
            rows.append([(stamp(m.get("t", now)) if isinstance(m.get("t"), float) else "        ",
                          "2"), (push_text(m), "")])
        rows.extend([[("", "")]] * (sizes[1] - len(msgs)))

        heading("controller console")
        lines = list(d.ctl_lines)[-sizes[2]:]
        for t, stream, text in lines:
            rows.append([(stamp(t), "2"), (clean(text), "31" if stream == "err" else "")])
        rows.extend([[("", "")]] * (sizes[2] - len(lines)))

        heading("demo  (type help; Ctrl-C or quit ends the run)")
        msgs = list(d.messages)[-sizes[3]:]
        for t, text in msgs:
            rows.append([(stamp(t), "2"), (clean(text), "33")])
        rows.extend([[("", "")]] * (sizes[3] - len(msgs)))

        self._finish(rows, width, height)

    def _finish(self, rows, width, height):
        d = self.demo
        rows = rows[:height - 1]
        if self.busy is not None:
            prompt = [("> ", "1"), (self.busy, "2"), ("  … running", "2")]
        else:
            prompt = [("> ", "1"), (self.buf, "")]
        out = ["\x1b[?25l\x1b[H"]
        for segs in rows:
            out.append(fit_segments(segs, width - 1) + "\x1b[K\r\n")
        out.append(fit_segments(prompt, width - 1) + "\x1b[K\x1b[J")
        if self.busy is None:
            out.append("\x1b[?25h")
        with d.print_lock:
            if d.live:
                write_all(self.fd_out, "".join(out).encode("utf-8", "replace"))


# ------------------------------------------------------------------ main

def command_source(demo: Demo, args):
    """Yields (line, timed) from the script, the live prompt or standard input."""
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            for raw in f:
                line = raw.rstrip("\n")
                if line.split("#", 1)[0].strip():
                    yield line
        return
    if demo.view is not None:
        while True:
            line = demo.view.read_command()
            if line is None:
                return
            if line == "" and not demo.ctl.alive():
                return
            yield line
        return
    # Commands from a pipe: one per line, until the end of input. Read from the
    # descriptor itself, so that waiting for input never hides lines in a buffer.
    fd = sys.stdin.fileno()
    pending = b""
    while True:
        while b"\n" in pending:
            raw, pending = pending.split(b"\n", 1)
            yield raw.decode("utf-8", "replace")
        if not demo.ctl.alive():
            return
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            continue
        data = os.read(fd, 4096)
        if not data:
            if pending.strip():
                yield pending.decode("utf-8", "replace")
            return
        pending += data


def main(argv=None) -> int:
    p = argparse.ArgumentParser(
        description="The door controller against the simulated site, with a live view.")
    p.add_argument("--script", help="run the commands in FILE (one a line, `wait N` for timing)")
    p.add_argument("--workdir", help="scratch directory (default: demo-run/<timestamp>)")
    p.add_argument("--bin", default=os.environ.get("VEXLON_BIN") or DEFAULT_BIN,
                   help="the controller binary")
    p.add_argument("--gpio-lib", default=os.environ.get("FAKEGPIOD_LIB") or DEFAULT_GPIO_LIB,
                   help="the fake GPIO chip library")
    p.add_argument("--plain", action="store_true", help="plain log lines even on a terminal")
    args = p.parse_args(argv)
    if args.script and not os.path.isfile(args.script):
        print(f"demo: no script {args.script}", file=sys.stderr)
        return 2

    demo = Demo(args)
    interactive = (not args.script and not args.plain and sys.stdin.isatty()
                   and sys.stdout.isatty())

    # SIGTERM and SIGHUP end the run like Ctrl-C.
    def to_interrupt(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            signal.signal(sig, to_interrupt)
        except (ValueError, OSError):
            pass

    halt = threading.Event()
    watcher = None
    status = 1
    reason = "end of input"
    try:
        demo.setup()
        watcher = threading.Thread(target=demo.watch, args=(halt,), daemon=True)
        watcher.start()
        demo.say(f"site up on 127.0.0.1; phones {', '.join(PHONES)}; own line {OWN_LINE}")
        demo.ctl.start()
        demo.marks.mark("start", "controller started")
        demo.say("controller starting (about 10 s: pauses and the 6 s lamp test)")
        if interactive:
            demo.view = LiveView(demo)
            demo.view.__enter__()
            demo.say("type help for the commands")
        elif not demo.ctl.wait_running(START_TIMEOUT):
            raise Stop("the controller did not get to Running...")
        try:
            for line in command_source(demo, args):
                if not demo.ctl.alive():
                    raise Stop("controller ended")
                if not interactive:
                    demo.log(">", line.strip())
                demo.run_command(line)
            reason = "end of the script" if args.script else "end of input"
        except Stop as s:
            reason = str(s)
        if demo.ctl.alive() is False and reason in ("end of input", "end of the script"):
            reason = "controller ended"
    except KeyboardInterrupt:
        reason = "Ctrl-C"
    except Stop as s:
        reason = str(s)
    finally:
        try:
            if demo.view is not None:
                demo.view.__exit__(None, None, None)
                demo.view = None
            if demo.ctl is not None:
                demo.say(f"ending: {reason}")
                status = demo.finish(reason)
                reason = demo.stop_reason or reason
            halt.set()
            if watcher:
                watcher.join(3)
            path = demo.write_diagram() if demo.ctl is not None else None
        except KeyboardInterrupt:
            if demo.ctl:
                demo.ctl.kill()
            path = None
            status = 1
        finally:
            if demo.site is not None:
                demo.site.stop()
    if demo.ctl is None:
        return status
    # The summary, after the view has given the screen back.
    for what, name in (("update program", "update.calls"), ("reboot command (sudo)", "sudo.calls")):
        for call in demo.recorded(name):
            print(f"demo: the {what} was run: {call}")
    if status != 0:
        for t, stream, text in list(demo.ctl_lines)[-15:]:
            print(f"demo: controller {'stderr' if stream == 'err' else 'said'}: {clean(text)}")
    print(f"demo: controller console in {os.path.join(demo.workdir, 'console.log')}")
    if path:
        print(f"demo: timing diagram {path}")
    print(f"demo: finished ({reason}), exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
