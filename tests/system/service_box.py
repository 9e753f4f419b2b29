"""A private root with the real systemd as its PID 1, for the tests of the
installed service.

ServiceBox(base) boots systemd in new PID, mount, network, UTS and IPC
namespaces: service_box_boot.sh makes an overlay of / whose upper layer lies on
a tmpfs of its own, fresh /tmp and /run, pivots into it and refuses to start
systemd unless every step held. Every unit but the journal is masked, so
nothing the machine has installed starts. The tests install the built package
there with dpkg, drive systemctl and journalctl through nsenter, run the
simulated site in the box's network namespace (netns()) and read the box's
files through /proc/<pid>/root (path()).

The box's processes die with it, and it dies with the test process (the
parent-death signal of its launcher). Its cgroups lie below the host's, in a
folder named after the box, and are removed once it has ended.
"""
from __future__ import annotations

import contextlib
import ctypes
import json
import os
import re
import secrets
import shutil
import subprocess
import threading
import time
from pathlib import Path
from typing import Optional

import pytest

import harness

HERE = Path(__file__).resolve().parent
BOOT = HERE / "service_box_boot.sh"
SYSTEMD = "/usr/lib/systemd/systemd"
CLONE_NEWNET = 0x40000000
UNIT = "vexlon.service"


def cannot_box() -> Optional[str]:
    """Why no box can be made on this machine, or None."""
    if os.geteuid() != 0:
        return "the service box needs root (namespaces, mounts, dpkg)"
    for tool in ("unshare", "nsenter", "dpkg", "setpriv"):
        if not shutil.which(tool):
            return f"{tool} not installed"
    if not os.access(SYSTEMD, os.X_OK):
        return f"no systemd at {SYSTEMD} (scripts/bootstrap package installs it)"
    try:
        r = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--net", "--uts", "--ipc",
                            "true"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return f"unshare cannot run: {exc}"
    if r.returncode != 0:
        return f"this machine cannot make namespaces: {r.stderr.strip()}"
    return None


def _setns(fd: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


class Journal:
    """Follows the box's journal for one unit (its own lines and systemd's
    about it), each entry with its CLOCK_MONOTONIC time in seconds: the box
    shares the kernel's clock, so these compare with time.monotonic().

    journalctl -f runs as a transient service of the box's own, writing to a
    file there that is read from here: run through nsenter, it would have to
    be in the box's PID namespace to follow, and at a reboot or power-off
    systemd stops every process there, nsenter's child too, which stops
    nsenter itself and holds up the end of the box. The file stays readable
    once the box has gone, through the descriptor kept open here."""

    FILE = "/run/vexlon-test-journal.json"

    def __init__(self, box: "ServiceBox", unit: str = UNIT):
        self.entries: list[dict] = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        # Stopped after the unit at a power-off or reboot, and only a moment
        # later, so that it has written the unit's last lines.
        box.run(["systemd-run", "--quiet", "--unit=vexlon-test-journal",
                 f"--property=StandardOutput=file:{self.FILE}",
                 f"--property=Before={unit}", "--property=ExecStop=/bin/sleep 1",
                 "journalctl", "-f", "-n", "all", "-o", "json", "-u", unit])
        deadline = time.monotonic() + 30
        while True:
            try:
                self._file = open(box.path(self.FILE), "rb")
                break
            except FileNotFoundError:
                if time.monotonic() > deadline:
                    raise AssertionError("the journal follower never started")
                time.sleep(0.05)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        pending = b""
        while True:
            chunk = self._file.read(65536)
            if not chunk:
                if self._stop.is_set():
                    return
                time.sleep(0.05)
                continue
            pending += chunk
            *whole, pending = pending.split(b"\n")
            for raw in whole:
                self._add(raw)

    def _add(self, raw: bytes) -> None:
        try:
            e = json.loads(raw)
        except ValueError:
            return
        msg = e.get("MESSAGE")
        if isinstance(msg, list):  # bytes that are not UTF-8
            msg = bytes(msg).decode("utf-8", "replace")
        entry = {"t": int(e.get("__MONOTONIC_TIMESTAMP", 0)) / 1e6, "text": msg or "",
                 "pid": e.get("_PID"), "unit": e.get("_SYSTEMD_UNIT")}
        with self._cond:
            self.entries.append(entry)
            self._cond.notify_all()

    def lines(self, pattern=None, since: float = 0.0) -> list[dict]:
        with self._cond:
            return [e for e in self.entries
                    if e["t"] >= since and (pattern is None or _match(pattern, e["text"]))]

    def wait(self, pattern, timeout: float, since: float = 0.0) -> dict:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.entries:
                    if e["t"] >= since and _match(pattern, e["text"]):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no journal line matching {pattern!r} within "
                                         f"{timeout:.0f} s\n{self.text()}")
                self._cond.wait(min(left, 0.5))

    def text(self, last: int = 80) -> str:
        with self._cond:
            tail = self.entries[-last:]
        return "\n".join(f"{e['t']:12.3f} [{e['pid']}] {e['text']}" for e in tail)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self._file.close()


def _match(pattern, text: str) -> bool:
    return pattern in text if isinstance(pattern, str) else pattern.search(text) is not None


def starter_namespaces() -> str:
    """This process's mount, network, UTS and IPC namespaces, as the boot
    script takes them: "mnt:[...] net:[...] uts:[...] ipc:[...]"."""
    return " ".join(os.readlink(f"/proc/self/ns/{ns}") for ns in ("mnt", "net", "uts", "ipc"))


class ServiceBox:
    def __init__(self, base: Path):
        reason = cannot_box()
        if reason:
            pytest.skip(reason)
        self.base = Path(base)
        self.id = f"vexlon-box-{secrets.token_hex(4)}"
        self.dir = self.base / "box"
        self.dir.mkdir(parents=True)
        self.log_path = self.base / "box.log"
        self.pid: Optional[int] = None
        self.launcher: Optional[subprocess.Popen] = None
        self.returncode: Optional[int] = None
        self.journal: Optional[Journal] = None
        # The box's mount namespace, as the host names it: commands and paths
        # reach the box only while its PID 1 still lives in it.
        self.mnt_ns: Optional[str] = None

    # ---- life cycle

    def boot(self, timeout: float = 60) -> "ServiceBox":
        argv = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--net", "--uts",
                "--ipc", "sh", str(BOOT), str(self.dir), self.id, starter_namespaces()]
        argv, env = harness.tied_to_this_process(argv, {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        with open(self.log_path, "wb") as log:
            self.launcher = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                             stdout=log, stderr=subprocess.STDOUT,
                                             start_new_session=True)
        deadline = time.monotonic() + timeout * harness.slowdown()
        while self.pid is None:
            self._check_alive("while making the private root")
            kids = self._children(self.launcher.pid)
            if kids:
                ns = os.readlink(f"/proc/{kids[0]}/ns/mnt")
                assert ns != os.readlink("/proc/self/ns/mnt"), "the box shares the host's mounts"
                self.pid, self.mnt_ns = kids[0], ns
            elif time.monotonic() > deadline:
                raise AssertionError(f"the box never started\n{self.log()}")
            else:
                time.sleep(0.05)
        while "private root ready" not in self.log():
            self._check_alive("while making the private root")
            if time.monotonic() > deadline:
                raise AssertionError(f"the private root was not made in time\n{self.log()}")
            time.sleep(0.05)
        # systemd, booted: its state is "running" once the boot target is reached.
        while True:
            self._check_alive("while systemd booted")
            r = self.run(["systemctl", "is-system-running"], check=False, timeout=30)
            state = r.stdout.strip()
            if state in ("running", "degraded"):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"systemd in the box is {state!r}\n{self.log()}")
            time.sleep(0.1)
        if state != "running":
            failed = self.run(["systemctl", "--failed", "--no-legend"], check=False).stdout
            raise AssertionError(f"systemd in the box is degraded:\n{failed}")
        return self

    def _check_alive(self, when: str) -> None:
        if self.launcher is not None and self.launcher.poll() is not None:
            raise AssertionError(f"the box ended {when} (status {self.launcher.returncode})\n"
                                 f"{self.log()}")

    @staticmethod
    def _children(pid: int) -> list[int]:
        out = []
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    out += [int(x) for x in f.read().split()]
        except OSError:
            pass
        return out

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def alive(self) -> bool:
        return self.launcher is not None and self.launcher.poll() is None

    def wait_end(self, timeout: float) -> int:
        """Waits for the box to end; the launcher's status (negative: the
        signal that ended the box's PID 1, as unshare passes it on)."""
        assert self.launcher is not None
        self.returncode = self.launcher.wait(timeout=timeout)
        return self.returncode

    def close(self) -> None:
        try:
            if self.journal is not None:
                self.journal.close()
                self.journal = None
            if self.alive() and self.pid is not None:
                with contextlib.suppress(subprocess.TimeoutExpired, AssertionError):
                    self.run(["systemctl", "--no-block", "poweroff"], check=False, timeout=30)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.launcher.wait(timeout=20)
            if self.alive():
                # unshare --kill-child takes the box's PID 1, and with it the
                # whole PID namespace.
                self.launcher.kill()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.launcher.wait(timeout=20)
        finally:
            self._remove_cgroups()
            with contextlib.suppress(OSError):
                self.dir.rmdir()

    def _remove_cgroups(self) -> None:
        root = Path("/sys/fs/cgroup")
        for top in list(root.glob(f"*/{self.id}")) + list(root.glob(self.id)):
            dirs = sorted((p for p in top.rglob("*") if p.is_dir()),
                          key=lambda p: len(p.parts), reverse=True)
            for d in dirs + [top]:
                for _ in range(50):
                    try:
                        d.rmdir()
                        break
                    except FileNotFoundError:
                        break
                    except OSError:
                        time.sleep(0.1)  # its last processes are still leaving

    def __enter__(self) -> "ServiceBox":
        try:
            return self.boot()
        except BaseException:
            self.close()  # a box that failed to boot is ended all the same
            raise

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- inside

    def _inside(self) -> int:
        """The box's PID 1, once more seen in the box's mount namespace: a
        PID the box no longer holds may be a host process by now."""
        assert self.pid is not None and self.mnt_ns is not None, "the box has not started"
        try:
            same = os.readlink(f"/proc/{self.pid}/ns/mnt") == self.mnt_ns
        except OSError:
            same = False
        assert same, "the box has ended"
        return self.pid

    def command(self, argv: list[str]) -> list[str]:
        self._inside()
        return ["nsenter", "-t", str(self.pid), "-p", "-m", "-n", "-u", "-i", "--"] + \
            [str(a) for a in argv]

    def run(self, argv: list, check: bool = True, timeout: float = 120,
            input: Optional[str] = None) -> subprocess.CompletedProcess:
        r = subprocess.run(self.command(argv), capture_output=True, text=True,
                           timeout=timeout, input=input,
                           stdin=None if input is not None else subprocess.DEVNULL)
        if check:
            assert r.returncode == 0, f"{argv}: status {r.returncode}\n{r.stdout}{r.stderr}"
        return r

    def systemctl(self, *args, check: bool = True, timeout: float = 120):
        return self.run(["systemctl", *args], check=check, timeout=timeout)

    def show(self, *props: str, unit: str = UNIT) -> dict[str, str]:
        r = self.systemctl("show", unit, "-p", ",".join(props))
        return dict(l.split("=", 1) for l in r.stdout.splitlines() if "=" in l)

    def path(self, inside: str) -> Path:
        """A path of the box's, as the host reaches it."""
        return Path(f"/proc/{self._inside()}/root") / inside.lstrip("/")

    def write(self, inside: str, text, mode: int = 0o644, owner: str = "root:root") -> None:
        p = self.path(inside)
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            p.write_bytes(text)
        else:
            p.write_text(text)
        self.run(["chown", owner, inside])
        self.run(["chmod", f"{mode:o}", inside])

    @contextlib.contextmanager
    def netns(self):
        """Runs the block on this thread in the box's network namespace: the
        sockets it makes, and the threads it starts, stay there."""
        own = os.open(f"/proc/thread-self/ns/net", os.O_RDONLY)
        box = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY)
        try:
            _setns(box)
            try:
                yield
            finally:
                _setns(own)
        finally:
            os.close(box)
            os.close(own)

    def follow_journal(self) -> Journal:
        if self.journal is None:
            self.journal = Journal(self)
        return self.journal

    # ---- the package

    def install(self, deb: Path) -> subprocess.CompletedProcess:
        """dpkg -i of the package, as on a board."""
        self.write("/root/vexlon.deb", Path(deb).read_bytes())
        return self.run(["dpkg", "-i", "/root/vexlon.deb"], timeout=300)

    def main_pid(self) -> int:
        return int(self.show("MainPID")["MainPID"])


def build_dir() -> Path:
    return Path(os.environ.get("VEXLON_BUILD_DIR") or harness.REPO / "build")


def build_package(out: Path) -> Path:
    """The Debian package of the build under test (VEXLON_BUILD_DIR), made
    with cpack into out, so that build/vexlon_*.deb is left alone."""
    bd = build_dir()
    if not (bd / "CMakeCache.txt").exists():
        pytest.skip(f"no configured build in {bd} (set VEXLON_BUILD_DIR)")
    config = bd / "CPackConfig.cmake"
    assert config.exists(), f"{config} missing: the build has no package rules"
    for tool in ("cpack", "dpkg-deb"):
        assert shutil.which(tool), f"{tool} not found"
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(config), "-B", str(out)],
                       capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = sorted(out.glob("vexlon_*.deb"))
    assert len(debs) == 1, (debs, r.stdout)
    return debs[0]


def exposure(text: str) -> float:
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", text)
    assert m, text
    return float(m.group(1))
