"""Runs the controller binary for system tests.

A `Controller` starts the built program in its own working directory with a
generated config.ini and the fake GPIO chip library preloaded, captures
standard output and standard error line by line with the time each line
arrived, and offers waits on lines, GPIO events and the exit status.

Paths come from the environment so that the same tests run against the plain
and the sanitizer builds:
  VEXLON_BIN       the controller (default <repo>/build/vexlon)
  FAKEGPIOD_LIB    the fake chip library (default <repo>/build/libfakegpiod.so)
  VEXLON_SANITIZE  "address" or "thread" when those are sanitizer builds
"""
from __future__ import annotations

import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Optional, Pattern, Union

REPO = Path(__file__).resolve().parents[2]

VERSION = "2026.05.29.17"

# Loopback port on which nothing listens: below 1024, so no test server
# (which all bind port 0) can ever be given it.
REFUSED_PORT = 1

SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "WARNING: ThreadSanitizer",
    "ERROR: ThreadSanitizer",
    "ERROR: UndefinedBehaviorSanitizer",
    "runtime error:",
    "LeakSanitizer",
)

# One entry per line of the chip, as the controller claims them.
SWITCH, DOOR_LAMP, RUN_LAMP, RELAY1, RELAY2, CID_LAMP = 27, 2, 3, 14, 15, 4

# Exit status of a stop by the switch (the service manager leaves it stopped).
SWITCH_STOP = 10
LINE_NAMES = {SWITCH: "switch", DOOR_LAMP: "door lamp", RUN_LAMP: "run lamp",
              RELAY1: "relay 1", RELAY2: "relay 2", CID_LAMP: "caller-ID lamp"}


def vexlon_bin() -> str:
    return os.environ.get("VEXLON_BIN") or str(REPO / "build" / "vexlon")


def fakegpiod_lib() -> str:
    return os.environ.get("FAKEGPIOD_LIB") or str(REPO / "build" / "libfakegpiod.so")


_sanitizer_cache: dict[str, str] = {}


def sanitizer_of(path: str) -> str:
    """"address", "thread" or "" for the binary or library at path, from the
    sanitizer runtime it links."""
    if path not in _sanitizer_cache:
        kind = ""
        try:
            data = Path(path).read_bytes()
        except OSError:
            data = b""
        if b"libasan.so" in data:
            kind = "address"
        elif b"libtsan.so" in data:
            kind = "thread"
        _sanitizer_cache[path] = kind
    return _sanitizer_cache[path]


def sanitizer() -> str:
    """The sanitizer of the controller under test."""
    return os.environ.get("VEXLON_SANITIZE", "") or sanitizer_of(vexlon_bin())


# The sanitizer builds do their work about this many times slower.
SANITIZER_FACTOR = 3.0
# Median time of one calibration round on an idle machine of the kind the
# suites were tuned on; a busier or slower machine takes longer.
CALIBRATION_REFERENCE = 0.0045
# Waits never stretch further than this for load alone.
LOAD_FACTOR_CAP = 4.0
# How long a measured load factor is trusted before it is measured again.
CALIBRATION_TTL = 20.0

_load_cache: list[float] = []  # [factor, time measured]


def _calibration_round() -> float:
    """A fixed slice of interpreter work, timed."""
    t = time.perf_counter()
    x = 0
    for i in range(100000):
        x ^= i * 7
    return time.perf_counter() - t


def measure_load_factor(rounds: int = 11) -> float:
    """How much slower than the reference this machine is right now: the
    median of a few timed rounds of fixed work against CALIBRATION_REFERENCE,
    or the run queue per core when that says more, between 1 and
    LOAD_FACTOR_CAP."""
    times = sorted(_calibration_round() for _ in range(rounds))
    factor = times[len(times) // 2] / CALIBRATION_REFERENCE
    try:
        factor = max(factor, os.getloadavg()[0] / (os.cpu_count() or 1))
    except OSError:
        pass
    return min(LOAD_FACTOR_CAP, max(1.0, factor))


def load_factor() -> float:
    """The load factor, measured at the first call and again once it is older
    than CALIBRATION_TTL. VEXLON_LOAD_FACTOR fixes it instead."""
    fixed = os.environ.get("VEXLON_LOAD_FACTOR")
    if fixed:
        return max(1.0, float(fixed))
    now = time.monotonic()
    if not _load_cache or now - _load_cache[1] > CALIBRATION_TTL:
        _load_cache[:] = [measure_load_factor(), now]
    return _load_cache[0]


def slowdown() -> float:
    """Factor for waits that cover work rather than fixed pauses: the measured
    load of the machine times the sanitizer's own cost."""
    return load_factor() * (SANITIZER_FACTOR if sanitizer() else 1.0)


def sanitizer_env(kind: str) -> dict[str, str]:
    if kind == "address":
        return {
            "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:exitcode=66",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        }
    if kind == "thread":
        return {"TSAN_OPTIONS": "halt_on_error=0:exitcode=66:second_deadlock_stack=1"}
    return {}


# ---------------------------------------------------------------- config.ini

ConfigDict = dict[str, dict[str, object]]


def loopback_config(**overrides) -> ConfigDict:
    """Every setting of config.ini, with every peer on 127.0.0.1 at a port that
    refuses connections, so that a run without the simulated site never leaves
    the machine and every request fails at once.

    Overrides either replace a whole section (SECTION={"key": value}, merged
    into the section; a value of None drops that key, a section of None drops
    the section) or one key (SECTION__key=value).
    """
    refused = f"https://127.0.0.1:{REFUSED_PORT}"
    cfg: ConfigDict = {
        "SCHEDULECHECKTIME": {"sec": 3600},
        "INTERNETCHECKTIME": {"sec": 3600},
        "DOOROPENTIME": {"sec": 3},
        "TEL": {"tel": "00000001001"},
        "SYSTEM": {"debug": "false"},
        "CALLDELAY": {"callDelay": 100000},
        "CONNECTRETRYTIME": {"sec": 1},
        "SENDCLOSEDOOR": {"value": 0},
        "TESTBLUE": {"mac": "FF"},
        "SERVER": {
            "url": f"{refused}/CID/",
            "addressFile": f"{refused}/CID/serveradd.txt",
            "ip": "127.0.0.1",
            "port": REFUSED_PORT,
        },
        "HTTP": {"timeout": 5},
        "PUSH": {
            "account": "service-account.json",
            "tokenUrl": f"{refused}/token",
            "fcmUrl": refused,
        },
        "NETWORK": {
            "probeHost": "127.0.0.1",
            "probePort": REFUSED_PORT,
            "publicIpUrl": f"{refused}/",
        },
        "GPIO": {"chip": "gpiochip4"},
        # Relative to the working directory; absent unless a test makes them.
        "CID": {"usbPort": "ttyUSB0", "bluetoothPort": "rfcomm0"},
    }
    for name, value in overrides.items():
        if "__" in name:
            section, key = name.split("__", 1)
            if value is None:
                cfg.get(section, {}).pop(key, None)
            else:
                cfg.setdefault(section, {})[key] = value
        elif value is None:
            cfg.pop(name, None)
        else:
            section = cfg.setdefault(name, {})
            for key, v in dict(value).items():
                if v is None:
                    section.pop(key, None)
                else:
                    section[key] = v
    return cfg


def config_text(cfg: Union[ConfigDict, str, bytes]) -> bytes:
    if isinstance(cfg, bytes):
        return cfg
    if isinstance(cfg, str):
        return cfg.encode()
    out = []
    for section, keys in cfg.items():
        out.append(f"[{section}]")
        for key, value in keys.items():
            out.append(f"{key}={value}")
        out.append("")
    return ("\n".join(out) + "\n").encode()


def write_config(path: Union[str, Path], cfg: Union[ConfigDict, str, bytes]) -> None:
    Path(path).write_bytes(config_text(cfg))


# ---------------------------------------------------------- recording stand-ins

_RECORDER = """#!/usr/bin/python3
import json, os, sys
calls = {calls!r}
line = (json.dumps(sys.argv) + "\\n").encode()
fd = os.open(calls, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(fd, line)
os.close(fd)
fd = os.open(calls[:-len(".calls")] + ".pids", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(fd, ("%d\\n" % os.getpid()).encode())
os.close(fd)
message = {message!r}
if message is not None:
    sys.stdout.write(message + "\\n")
    sys.stdout.flush()
sys.exit({exit_code!r})
"""


def make_recorder(dirpath: Union[str, Path], name: str, exit_code: int = 0,
                  message: Optional[str] = None) -> Path:
    """Writes dirpath/<name>, an executable that appends its argv (argv[0]
    included, as a JSON array on one line) to dirpath/<name>.calls and its
    process id to dirpath/<name>.pids, prints message (if given) on standard
    output and exits with exit_code."""
    dirpath = Path(dirpath)
    dirpath.mkdir(parents=True, exist_ok=True)
    script = dirpath / name
    calls = str((dirpath / f"{name}.calls").resolve())
    script.write_text(_RECORDER.format(calls=calls, message=message, exit_code=exit_code))
    script.chmod(0o755)
    return script


def recorded_calls(dirpath: Union[str, Path], name: str) -> list[list[str]]:
    path = Path(dirpath) / f"{name}.calls"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def recorded_pids(dirpath: Union[str, Path], name: str) -> list[int]:
    path = Path(dirpath) / f"{name}.pids"
    if not path.exists():
        return []
    return [int(line) for line in path.read_text().split()]


# ----------------------------------------------------------- loopback listener

class TcpListener:
    """A TCP listener on 127.0.0.1 (OS-chosen port) that accepts connections
    and closes them at once: a reachable probe host."""

    def __init__(self) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=2)
        self.sock.close()

    def __enter__(self) -> "TcpListener":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# ----------------------------------------------------------------- controller

@dataclass
class _StreamState:
    """A console stream as its reader has got through it: bytes taken from
    the pipe and bytes made into lines."""
    fd: int
    taken: int = 0
    done: int = 0
    reading: bool = False
    open: bool = True


def _unread(fd: int) -> int:
    """Bytes waiting in a pipe (0 when it cannot be asked)."""
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
    except OSError:
        return 0


SETPRIV = shutil.which("setpriv")
ENV = shutil.which("env") or "/usr/bin/env"


def tied_to_this_process(argv: list[str], env: dict) -> tuple[list[str], dict]:
    """The command line that runs argv so that it is killed when the thread
    starting it (here: this process's main thread) ends, however it ends.

    A controller runs in a session of its own, so a test process that dies
    without its clean-up (killed, or a CI time limit) would leave it running,
    and it would go on reopening its caller-ID port by name once a second.
    Its port is a symlink to a pseudo-terminal that the machine hands out
    again to the next line made anywhere, so such an orphan opens another
    test's line and reads that test's rings. setpriv asks the kernel to kill
    the program when its parent goes; it execs /usr/bin/env, which puts the
    preload back and execs the program, so the process id stays the same and
    setpriv itself never loads the fake chip library. Without setpriv, or off
    the main thread (the kernel ties the signal to the starting thread),
    argv runs as it is."""
    if not SETPRIV or threading.current_thread() is not threading.main_thread():
        return argv, env
    outer = dict(env)
    preload = outer.pop("LD_PRELOAD", None)
    inner = [f"LD_PRELOAD={preload}"] if preload is not None else []
    return [SETPRIV, "--pdeathsig", "KILL", "--", ENV] + inner + argv, outer


def restore_stop_signals() -> None:
    """A program started as a background job of a shell that has no job
    control (`cmd &` in a script, many CI runners) starts with SIGINT and
    SIGQUIT ignored, and an ignored signal stays ignored in every program it
    runs: the controller would then ignore Ctrl-C until it installs its own
    handler. This gives both signals their ordinary action back in this
    process (Python's KeyboardInterrupt for SIGINT), so that the controllers
    started from here begin with the default action. Only the main thread
    may change a handler; elsewhere this does nothing."""
    if threading.current_thread() is not threading.main_thread():
        return
    for sig, action in ((signal.SIGINT, signal.default_int_handler),
                        (signal.SIGQUIT, signal.SIG_DFL)):
        try:
            if signal.getsignal(sig) == signal.SIG_IGN:
                signal.signal(sig, action)
        except (ValueError, OSError):
            pass


# Every Controller made in this process, in order, so that a failing test can
# show what each of its runs printed and did (see conftest.py).
_runs: list["Controller"] = []


def begin_test() -> int:
    """Forgets the runs that have ended; returns the mark for runs_from()."""
    _runs[:] = [c for c in _runs if c.running()]
    return len(_runs)


def runs_from(index: int) -> list["Controller"]:
    """The runs made since len(all_runs()) was index, and any older one that
    is still running."""
    return [c for i, c in enumerate(_runs) if i >= index or c.running()]


def all_runs() -> list["Controller"]:
    return list(_runs)

@dataclass
class Line:
    stream: str  # "out" or "err"
    text: str
    t: float     # time.monotonic() when the line arrived
    n: int = 0   # arrival order over both streams


@dataclass
class Event:
    t: float                 # CLOCK_MONOTONIC seconds, as time.monotonic()
    kind: str                # "request" or "set"
    offset: int
    value: Optional[int]     # set: the value; request: the initial value or None
    direction: Optional[str] = None  # request: "input" or "output"
    consumer: Optional[str] = None   # request: the consumer label


def parse_events(text: str) -> list[Event]:
    events = []
    for raw in text.splitlines():
        parts = raw.split()
        if len(parts) == 6 and parts[1] == "request":
            value = None if parts[5] == "-" else int(parts[5])
            events.append(Event(float(parts[0]), "request", int(parts[2]), value,
                                parts[3], parts[4]))
        elif len(parts) == 4 and parts[1] == "set":
            events.append(Event(float(parts[0]), "set", int(parts[2]), int(parts[3])))
        else:
            raise AssertionError(f"malformed line in the GPIO events file: {raw!r}")
    return events


Matcher = Union[str, Pattern[str]]


def _matches(pattern: Matcher, text: str) -> bool:
    if isinstance(pattern, str):
        return pattern in text
    return pattern.search(text) is not None


class Controller:
    """One run of the controller in workdir.

    config: a dict of sections -> keys (written as config.ini), raw text or
    bytes (written as they are), or None (no config.ini is written).
    env: extra environment; a value of None removes the variable.
    path_dirs: folders put in front of PATH (recording stand-ins).
    args: command-line arguments given to the program.
    journal: "out" or "err" to connect that stream the way the service manager
    connects the journal: JOURNAL_STREAM then holds the device and inode of
    its pipe (made before the start, so that the value can be given).
    preload: libraries loaded after the fake GPIO chip (LD_PRELOAD).
    """

    def __init__(self, workdir: Union[str, Path], config, env: Optional[dict] = None,
                 path_dirs: Iterable[Union[str, Path]] = (), start: bool = True,
                 binary: Optional[str] = None, args: Iterable[str] = (),
                 journal: Optional[str] = None, preload: Iterable[Union[str, Path]] = ()) -> None:
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.gpio_dir = self.workdir / "gpio"
        (self.gpio_dir / "in").mkdir(parents=True, exist_ok=True)
        (self.gpio_dir / "out").mkdir(parents=True, exist_ok=True)
        if config is not None:
            write_config(self.workdir / "config.ini", config)
        self.binary = binary or vexlon_bin()
        self.args = [str(a) for a in args]
        self.lines: list[Line] = []
        self._cond = threading.Condition()
        self._readers: list[threading.Thread] = []
        # Per stream: how far its reader has got (see caught_up).
        self._streams: dict[str, _StreamState] = {}
        self._open_streams = 0
        self.proc: Optional[subprocess.Popen] = None
        self.returncode: Optional[int] = None
        self.t_start: Optional[float] = None
        assert journal in (None, "out", "err"), journal
        self.journal = journal
        self._journal_pipe = None

        full = dict(os.environ)
        for name in list(full):
            if name.startswith(("FAKEGPIOD_", "ASAN_", "TSAN_", "UBSAN_", "LSAN_")):
                del full[name]
        full["LD_PRELOAD"] = ":".join([fakegpiod_lib()] + [str(p) for p in preload])
        full["FAKEGPIOD_DIR"] = str(self.gpio_dir)
        full["LC_ALL"] = "C.UTF-8"
        dirs = [str(Path(d)) for d in path_dirs]
        full["PATH"] = os.pathsep.join(dirs + [full.get("PATH", "/usr/bin:/bin")])
        full.update(sanitizer_env(sanitizer()))
        for name, value in (env or {}).items():
            if value is None:
                full.pop(name, None)
            else:
                full[name] = str(value)
        self.env = full
        _runs.append(self)
        if start:
            self.start()

    # ---- process

    def start(self) -> None:
        assert self.proc is None, "already started"
        if not os.access(self.binary, os.X_OK):
            raise AssertionError(f"controller binary not found: {self.binary}")
        for lib in self.env["LD_PRELOAD"].split(":"):
            if not Path(lib).exists():
                raise AssertionError(f"preloaded library not found: {lib}")
        restore_stop_signals()
        targets = {"out": subprocess.PIPE, "err": subprocess.PIPE}
        write_end = None
        if self.journal:
            read_end, write_end = os.pipe()
            st = os.fstat(write_end)
            self.env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
            targets[self.journal] = write_end
            self._journal_pipe = os.fdopen(read_end, "rb", buffering=0)
        argv, env = tied_to_this_process([self.binary] + self.args, self.env)
        self.t_start = time.monotonic()
        try:
            self.proc = subprocess.Popen(
                argv, cwd=self.workdir, env=env,
                stdin=subprocess.DEVNULL, stdout=targets["out"], stderr=targets["err"],
                start_new_session=True)
        finally:
            if write_end is not None:
                os.close(write_end)
        pipes = {"out": self.proc.stdout, "err": self.proc.stderr}
        if self.journal:
            pipes[self.journal] = self._journal_pipe
        for stream, pipe in pipes.items():
            th = threading.Thread(target=self._read, args=(stream, pipe), daemon=True)
            self._open_streams += 1
            self._streams[stream] = _StreamState(pipe.fileno())
            th.start()
            self._readers.append(th)

    def _read(self, stream: str, pipe) -> None:
        fd = pipe.fileno()
        st = self._streams[stream]
        pending = b""
        try:
            while True:
                # Waits without taking anything from the pipe, so that a byte
                # is always either still in the pipe or counted as taken.
                try:
                    select.select([fd], [], [])
                except (OSError, ValueError):   # the pipe was closed under it
                    break
                with self._cond:
                    st.reading = True
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                with self._cond:
                    st.reading = False
                    st.taken += len(chunk)
                    self._cond.notify_all()
                if not chunk:
                    break
                now = time.monotonic()
                pending += chunk
                *whole, pending = pending.split(b"\n")
                self._add_lines(stream, whole, now, len(chunk))
            if pending:
                self._add_lines(stream, [pending], time.monotonic(), 0)
        finally:
            with self._cond:
                st.open = False
                self._open_streams -= 1
                self._cond.notify_all()

    def _add_lines(self, stream: str, raws: list[bytes], now: float, nbytes: int) -> None:
        with self._cond:
            for raw in raws:
                text = raw.decode("utf-8", errors="replace")
                if text.endswith("\r"):
                    text = text[:-1]
                self.lines.append(Line(stream, text, now, len(self.lines)))
            self._streams[stream].done += nbytes
            self._cond.notify_all()

    def caught_up(self, timeout: float = 5) -> bool:
        """Waits until every line that the controller had written when this
        was called is in `lines`. The console is read on threads of the
        test's own, which on a busy machine may be a moment behind what a
        peer has already seen from the controller. False if that took over
        timeout."""
        deadline = time.monotonic() + timeout

        def wait(cond) -> bool:
            while not cond():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(timeout=min(left, 0.05))
            return True

        with self._cond:
            targets = []
            for st in self._streams.values():
                # A read under way returns at once (the pipe was readable).
                if not wait(lambda: not st.reading or not st.open):
                    return False
                if st.open:
                    targets.append((st, st.taken + _unread(st.fd)))
            return wait(lambda: all(st.done >= n or not st.open for st, n in targets))

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def sigint(self) -> None:
        """Sends SIGINT to the controller (not to the programs it runs)."""
        assert self.proc is not None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def wait_exit(self, timeout: float = 30) -> int:
        """Waits for the end of the process and of its output; returns the exit
        status (negative for a signal)."""
        assert self.proc is not None
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(
                f"controller still running after {timeout} s\n{self.transcript()}")
        self._join_readers(5)
        return self.returncode

    def _join_readers(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        for th in self._readers:
            th.join(timeout=max(0.0, deadline - time.monotonic()))

    def kill(self) -> None:
        """Kills the controller and whatever it started that is still there."""
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        if self.returncode is None:
            self.returncode = self.proc.returncode

    def close(self) -> None:
        """Teardown: kills leftovers and releases the pipes."""
        if self.proc is None:
            # The start failed: only the journal pipe's read end was opened.
            if self._journal_pipe:
                self._journal_pipe.close()
                self._journal_pipe = None
            return
        self.kill()
        self._join_readers(5)
        for pipe in (self.proc.stdout, self.proc.stderr, self._journal_pipe):
            if pipe:
                pipe.close()

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- output

    def wait_line(self, pattern: Matcher, stream: Optional[str] = None,
                  timeout: float = 30, since: Union[int, Line] = 0) -> Line:
        """The first line (from arrival index since on) that holds pattern, a
        substring or a compiled regular expression."""
        start = since.n + 1 if isinstance(since, Line) else since
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if (stream is None or line.stream == stream) and _matches(pattern, line.text):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self._open_streams == 0):
                    break
                self._cond.wait(timeout=min(left, 0.5))
        raise AssertionError(
            f"no line matching {pattern!r} within {timeout} s\n{self.transcript()}")

    def find_lines(self, pattern: Matcher, stream: Optional[str] = None) -> list[Line]:
        self.caught_up()
        with self._cond:
            return [l for l in self.lines
                    if (stream is None or l.stream == stream) and _matches(pattern, l.text)]

    def wait_running(self, timeout: float = 40) -> Line:
        return self.wait_line("Running...", stream="out", timeout=timeout * slowdown())

    def out_lines(self) -> list[Line]:
        self.caught_up()
        with self._cond:
            return [l for l in self.lines if l.stream == "out"]

    def err_lines(self) -> list[Line]:
        self.caught_up()
        with self._cond:
            return [l for l in self.lines if l.stream == "err"]

    def stdout_text(self) -> str:
        return "".join(l.text + "\n" for l in self.out_lines())

    def stderr_text(self) -> str:
        return "".join(l.text + "\n" for l in self.err_lines())

    def transcript(self, last: int = 60) -> str:
        with self._cond:
            tail = self.lines[-last:]
        return "\n".join(f"[{l.stream} {l.t - (self.t_start or 0):8.3f}] {l.text}" for l in tail)

    def failure_report(self, lines: int = 80, events: int = 40) -> str:
        """What a failing test's log shows of this run: its state, the last
        lines of its console (both streams, in arrival order) and the last
        events of the fake chip, all timed from the start of the run."""
        t0 = self.t_start or 0.0
        if self.proc is None:
            state = "never started"
        elif self.proc.poll() is None:
            state = f"running, pid {self.proc.pid}"
        else:
            state = f"ended with status {self.proc.returncode}"
        with self._cond:
            total = len(self.lines)
        out = [f"{self.binary} in {self.workdir}: {state}",
               f"-- console, last {min(lines, total)} of {total} lines "
               f"([stream seconds-since-start] text)",
               self.transcript(lines) or "(nothing printed)"]
        path = self.gpio_dir / "events"
        try:
            raw = path.read_text(errors="replace").splitlines()
        except OSError:
            raw = []

        def when(text: str) -> Optional[float]:
            try:
                return float(text.split(None, 1)[0]) - t0
            except (ValueError, IndexError):
                return None

        # The caller-ID lamp pulses five times a second: summed up in one line
        # (its pulses show the reader thread's pace), the other events listed.
        pulse = re.compile(rf"^\S+ set {CID_LAMP} [01]$")
        pulses = [when(t) for t in raw if pulse.match(t)]
        pulses = [t for t in pulses if t is not None]
        others = [t for t in raw if not pulse.match(t)]
        out.append(f"-- fake GPIO chip, last {min(events, len(others))} of {len(others)} events "
                   f"other than the caller-ID lamp (seconds since start)")
        for text in others[-events:]:
            t = when(text)
            stamp = f"{t:9.3f}" if t is not None else " " * 9
            rest = text.split(None, 1)[1] if " " in text else text
            bits = rest.split()
            if len(bits) >= 2 and bits[1].isdigit():
                rest += f"  ({LINE_NAMES.get(int(bits[1]), '?')})"
            out.append(f"{stamp} {rest}")
        if not others:
            out.append("(no events)")
        stacks = self.thread_stacks()
        if stacks:
            out.append("-- threads of the running controller (gdb)")
            out.append(stacks)
        if pulses:
            gap, at = max(((b - a, a) for a, b in zip(pulses, pulses[1:])), default=(0.0, pulses[0]))
            out.append(f"caller-ID lamp: {len(pulses)} sets from {pulses[0]:.3f} to {pulses[-1]:.3f};"
                       f" longest gap {gap:.3f} s after {at:.3f}")
        return "\n".join(out)

    def thread_stacks(self, timeout: float = 30) -> str:
        """The stack of every thread of a controller that still runs, from gdb
        when it is installed ("" otherwise): where a stuck run is stuck."""
        if not self.running() or not shutil.which("gdb"):
            return ""
        try:
            r = subprocess.run(
                ["gdb", "-p", str(self.proc.pid), "-batch", "-nx", "-q",
                 "-ex", "set pagination off", "-ex", "thread apply all bt 16"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                timeout=timeout)
        except (OSError, subprocess.TimeoutExpired) as exc:
            return f"(gdb gave no stacks: {exc})"
        frame = re.compile(r"^(#\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*?\)( at \S+| from \S+)?")
        keep = []
        for l in r.stdout.decode("utf-8", "replace").splitlines():
            m = frame.match(l)
            if m:
                keep.append(f"  {m.group(1)} {m.group(2)}{m.group(3) or ''}")
            elif l.startswith("Thread "):
                keep.append(l)
        return "\n".join(keep) or "(gdb gave no stacks)"

    def sanitizer_reports(self) -> list[str]:
        return [l.text for l in self.err_lines()
                if any(m in l.text for m in SANITIZER_MARKERS)]

    def assert_no_sanitizer_report(self) -> None:
        reports = self.sanitizer_reports()
        if reports:
            raise AssertionError("sanitizer report on standard error:\n"
                                 + "\n".join(reports[:20]) + "\n" + self.stderr_text()[-20000:])

    # ---- GPIO

    def set_input(self, offset: int, value: Union[int, str]) -> None:
        """Sets what a read of input offset returns, atomically."""
        path = self.gpio_dir / "in" / str(offset)
        tmp = path.with_name(f".{offset}.tmp")
        tmp.write_text(f"{value}\n")
        os.replace(tmp, path)

    def press_switch(self) -> None:
        self.set_input(SWITCH, 1)

    def release_switch(self) -> None:
        self.set_input(SWITCH, 0)

    def gpio_events(self) -> list[Event]:
        path = self.gpio_dir / "events"
        if not path.exists():
            return []
        text = path.read_text()
        # A line being appended right now is not complete yet.
        if text and not text.endswith("\n"):
            text = text[: text.rfind("\n") + 1]
        return parse_events(text)

    def gpio_released(self) -> list[int]:
        """Offsets given back (gpiod_line_release or chip close), in order."""
        path = self.gpio_dir / "releases"
        if not path.exists():
            return []
        return [int(line.split()[2]) for line in path.read_text().splitlines() if line]

    def line_value(self, offset: int) -> Optional[int]:
        """The level last driven on output offset, None if never driven."""
        try:
            return int((self.gpio_dir / "out" / str(offset)).read_text().strip())
        except FileNotFoundError:
            return None

    def wait_gpio(self, offset: int, value: int, timeout: float = 10) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.line_value(offset) == value:
                return
            time.sleep(0.02)
        raise AssertionError(
            f"line {offset} not {value} within {timeout} s (is {self.line_value(offset)})\n"
            f"{self.transcript()}")


# ----------------------------------------------------------------- checks

def assert_in_order(lines: list[Line], patterns: list[Matcher]) -> list[Line]:
    """Each pattern matches a whole line (a str equals the text, a regex must
    match it fully), in this order, other lines allowed in between. Returns
    the lines matched."""
    found = []
    i = 0
    for pattern in patterns:
        while i < len(lines):
            text = lines[i].text
            ok = text == pattern if isinstance(pattern, str) else pattern.fullmatch(text)
            i += 1
            if ok:
                found.append(lines[i - 1])
                break
        else:
            shown = "\n".join(l.text for l in lines[-80:])
            raise AssertionError(
                f"line {pattern!r} not found in order after {[l.text for l in found]}\n{shown}")
    return found


def sets(events: list[Event], offset: Optional[int] = None) -> list[Event]:
    return [e for e in events if e.kind == "set" and (offset is None or e.offset == offset)]


# ------------------------------------------------ the notification protocol

class NotifySocket:
    """A datagram socket bound where the controller is told to notify, with
    every message and its arrival time recorded."""

    def __init__(self, address: str):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + address[1:] if address.startswith("@") else address)
        self.sock.settimeout(0.2)
        self.messages: list[tuple[float, str]] = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.messages.append((time.monotonic(), data.decode(errors="replace")))
                self._cond.notify_all()

    def wait(self, text: str, timeout: float) -> float:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for t, m in self.messages:
                    if m == text:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {text!r} within {timeout} s: {self.messages}")
                self._cond.wait(min(left, 0.5))

    def times(self, text: str) -> list[float]:
        with self._cond:
            return [t for t, m in self.messages if m == text]

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=2)
        self.sock.close()
