"""The demo's run: the scratch directory, the simulated site and the
controller process, the watcher that turns what happens into log lines, the
orderly end and the timing diagram. The commands come from
sim.demo_commands, the live view from sim.demo_view."""
from __future__ import annotations

import collections
import datetime
import importlib
import os
import signal
import stat
import subprocess
import sys
import threading
import time
from urllib.parse import urlsplit

from .demo_commands import Commands
from .demo_settings import (CID_LAMP, CLEAN_EXITS, CONNECT_RETRY, DOOR_OPEN, INTERNET_CHECK, LINE_NAMES,
                            OWN_LINE, PHONES, REPO, SCHEDULE_CHECK, SHUTDOWN_TIMEOUT,
                            START_TIMEOUT, SWITCH, WEEK_ATTRS)
from .demo_text import clean, form_text, push_text
from .site import Site, write_config

def _load_diagram_tool():
    tools = os.path.join(REPO, "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("gpiodiagram")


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


class Demo(Commands):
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
