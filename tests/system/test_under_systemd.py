"""The installed package under the real systemd (tests/system/service_box.py):
each test boots its own private root, installs the package with dpkg, adds a
drop-in for the test (the fake GPIO chip, a folder for it, the caller-ID
pseudo-terminal, no core files) and runs the simulated site in the box's
network namespace. The unit's sandbox stays as packaged, so a system call or
a socket family that it denies fails a test here.

The box shares the kernel's monotonic clock, so the journal's times, the fake
chip's events and the simulated site's request times compare with each other
and with time.monotonic() here.
"""
from __future__ import annotations

import contextlib
import grp
import hashlib
import json
import os
import re
import secrets
import signal
import subprocess
import time
from pathlib import Path

import pytest

import harness
import service_box
from harness import CID_LAMP, DOOR_LAMP, RELAY1, RELAY2, RUN_LAMP, SWITCH
from service_box import UNIT, ServiceBox



def _built_for_another_machine() -> bool:
    """True when the build under test makes programs for another machine (the
    board's cross build run under qemu-user): its package cannot be installed
    in a root made from this machine's own file system."""
    program = service_box.build_dir() / "vexlon"
    try:
        with open(program, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return False
    machine = int.from_bytes(head[18:20], "little")
    return machine != {"x86_64": 62, "aarch64": 183}.get(os.uname().machine, machine)


pytestmark = [
    pytest.mark.skipif(harness.sanitizer() != "", reason="the package holds the plain build's program; "
                       "the sanitizer builds are not packaged"),
    pytest.mark.skipif(_built_for_another_machine(), reason="the build under test is for another machine; "
                       "its package cannot be installed here"),
]

GPIO_DIR = "/var/lib/vexlon-gpio"
FAKE_LIB = "/usr/local/lib/vexlon-test/libfakegpiod.so"
CA = "/etc/vexlon/site-ca.pem"
ACCOUNT = "/var/lib/vexlon/service-account.json"
LINES = (SWITCH, DOOR_LAMP, RUN_LAMP, RELAY1, RELAY2, CID_LAMP)
# Start-up's fixed pauses: 1 s after each of three steps and the 6 s lamp test.
STARTUP_PAUSES = 9.0
REBOOT_STATUS = 12


class Rig:
    """A box with the package installed, the simulated site in its network
    namespace and the journal of the unit followed."""

    def __init__(self, box: ServiceBox, site):
        self.box = box
        self.site = site
        self.journal = box.follow_journal()
        self.slow = harness.slowdown()

    def configure(self, **overrides) -> str:
        """config.ini for the site, written as an administrator would: root's
        file, group vexlon, 0640. Returns its text."""
        cfg = self.site.config(**overrides)
        cfg["HTTP"]["ca"] = CA
        cfg["PUSH"]["account"] = ACCOUNT
        pty = self.site.cid.slave_name
        cfg["CID"] = {"usbPort": pty, "bluetoothPort": pty}
        text = harness.config_text(cfg).decode()
        self.box.write("/etc/vexlon/config.ini", text, 0o640, "root:vexlon")
        return text

    def dropin(self, extra: str = "") -> None:
        self.box.write("/etc/systemd/system/vexlon.service.d/test.conf",
                       "[Service]\n"
                       f"Environment=LD_PRELOAD={FAKE_LIB} FAKEGPIOD_DIR={GPIO_DIR}\n"
                       f"ReadWritePaths={GPIO_DIR}\n"
                       "DeviceAllow=char-pts rw\n"
                       "LimitCORE=0\n" + extra)
        self.box.systemctl("daemon-reload")
        # Enabled, as on a board: multi-user.target keeps it loaded once it ends.
        self.box.systemctl("enable", UNIT)

    def start(self) -> float:
        """systemctl start; returns how long it took."""
        t = time.monotonic()
        self.box.systemctl("start", UNIT, timeout=120 * self.slow)
        return time.monotonic() - t

    def line(self, offset: int):
        try:
            return int(self.box.path(f"{GPIO_DIR}/out/{offset}").read_text().strip())
        except (FileNotFoundError, ValueError):
            return None

    def set_input(self, offset: int, value: int) -> None:
        path = self.box.path(f"{GPIO_DIR}/in/{offset}")
        tmp = path.with_name(f".{offset}.tmp")
        tmp.write_text(f"{value}\n")
        os.replace(tmp, path)

    def events(self) -> list[harness.Event]:
        path = self.box.path(f"{GPIO_DIR}/events")
        text = path.read_text() if path.exists() else ""
        return harness.parse_events(text[: text.rfind("\n") + 1])

    def claimed_after(self, t: float) -> set[int]:
        return {e.offset for e in self.events() if e.kind == "request" and e.t >= t}

    def log_entries(self, text: str):
        return [r for r in self.site.mgmt.requests("insertCIDLog") if r.form.get("f2") == text]

    def state(self) -> dict[str, str]:
        return self.box.show("ActiveState", "SubState", "Result", "ExecMainCode",
                             "ExecMainStatus", "NRestarts", "MainPID")

    def exit_time(self) -> float:
        """When the last run's main process ended, on this clock."""
        us = self.box.show("ExecMainExitTimestampMonotonic")["ExecMainExitTimestampMonotonic"]
        return int(us) / 1e6

    def wait_state(self, active: str, timeout: float) -> dict[str, str]:
        deadline = time.monotonic() + timeout
        while True:
            st = self.state()
            if st["ActiveState"] == active or time.monotonic() > deadline:
                return st
            time.sleep(0.1)


@pytest.fixture
def box(tmp_path, deb):
    b = ServiceBox(tmp_path)
    try:
        b.boot()
        b.install(deb)
        yield b
    finally:
        b.close()


@pytest.fixture
def rig(box, tmp_path):
    from sim.site import Site
    site = Site(tmp_path / "site")
    with box.netns():
        site.start()
    try:
        box.write(CA, Path(site.ca.cert_path).read_bytes())
        box.write(ACCOUNT, Path(site.account.path).read_bytes(), 0o600, "vexlon:vexlon")
        box.write(FAKE_LIB, Path(harness.fakegpiod_lib()).read_bytes(), 0o644)
        for d in ("", "/in", "/out"):
            box.run(["install", "-d", "-o", "vexlon", "-g", "vexlon", "-m", "0755", GPIO_DIR + d])
        # The caller-ID line, reached as the serial adapter is: through dialout.
        os.chown(site.cid.slave_name, 0, _gid("dialout"))
        os.chmod(site.cid.slave_name, 0o660)
        yield Rig(box, site)
    finally:
        site.stop()


def _gid(name: str) -> int:
    return grp.getgrnam(name).gr_gid


def journal_report(r: Rig) -> str:
    return f"-- journal of {UNIT}\n{r.journal.text()}\n-- site\n{r.site.report_text()}"


# ------------------------------------------------------------------ the cases

def test_start_is_done_only_once_running_and_the_line_works(rig):
    rig.configure()
    rig.dropin()
    took = rig.start()
    t_done = time.monotonic()
    running = rig.journal.wait("Running...", timeout=10)
    # Type=notify: systemctl start waited for the controller, which is ready
    # only after its start-up pauses; it came back as soon as it was ready.
    assert took >= STARTUP_PAUSES - 0.5, (took, journal_report(rig))
    assert running["t"] <= t_done + 0.5 and t_done - running["t"] < 3 * rig.slow, \
        (t_done - running["t"], journal_report(rig))
    st = rig.state()
    assert (st["ActiveState"], st["SubState"]) == ("active", "running"), st
    print(f"systemctl start took {took:.2f} s; Running... {t_done - running['t']:.2f} s before")

    # The caller-ID port and the door, under the sandbox: a call opens it.
    rig.site.cid.ring("01098765432")
    req = rig.site.mgmt.wait_for("checkBlack", timeout=10 * rig.slow)[0]
    assert "01098765432" in req.raw.decode(errors="replace"), req.raw
    deadline = time.monotonic() + 10 * rig.slow
    while rig.line(RELAY1) != 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert (rig.line(RELAY1), rig.line(RELAY2)) == (1, 1), journal_report(rig)
    assert not rig.journal.lines("포트 열기 실패"), journal_report(rig)


def test_systemctl_stop_is_orderly_and_within_5_s(rig):
    rig.configure()
    rig.dropin()
    rig.start()
    t = time.monotonic()
    rig.box.systemctl("stop", UNIT, timeout=60 * rig.slow)
    took = time.monotonic() - t
    assert took < 5 * rig.slow, (took, journal_report(rig))
    rig.journal.wait("End!", timeout=10 * rig.slow, since=t)
    ends = rig.log_entries("End")
    assert len(ends) == 1 and ends[0].t >= t, journal_report(rig)
    assert [rig.line(o) for o in (RUN_LAMP, CID_LAMP, DOOR_LAMP)] == [0, 0, 0]
    st = rig.state()
    assert (st["ActiveState"], st["Result"], st["ExecMainStatus"]) == \
        ("inactive", "success", "0"), st
    print(f"systemctl stop took {took:.2f} s")


# (id, what ends the run, exit status)
LASTING_STOPS = [
    ("stop-switch", "switch", 10),
    ("unknown-update-command", "server", 11),
]


@pytest.mark.parametrize("how, status", [c[1:] for c in LASTING_STOPS],
                         ids=[c[0] for c in LASTING_STOPS])
def test_stop_meant_to_last_stays_stopped(rig, how, status):
    rig.configure()
    rig.dropin()
    if how == "server":
        rig.site.mgmt.schedule_rows = [{"FID": "0001", "FNOW": "0", "FUPDATE": "3"}]
    rig.start()
    t = time.monotonic()
    if how == "switch":
        rig.set_input(SWITCH, 1)
    st = rig.wait_state("inactive", timeout=30 * rig.slow)
    assert (st["ActiveState"], st["Result"], st["ExecMainStatus"]) == \
        ("inactive", "success", str(status)), (st, journal_report(rig))
    ended = rig.exit_time()
    rig.journal.wait("Deactivated successfully", timeout=10 * rig.slow, since=ended)
    # Still stopped 30 s on, and the board was not rebooted for it.
    time.sleep(max(0.0, ended + 30 - time.monotonic()))
    st = rig.state()
    assert (st["ActiveState"], st["NRestarts"]) == ("inactive", "0"), (st, journal_report(rig))
    assert len(rig.journal.lines("Starting...")) == 1, journal_report(rig)
    assert rig.box.alive()
    print(f"{how}: ended {ended - t:.2f} s after the stop with status {status}")


# (id, signal sent to the controller)
CRASHES = [("killed", "SIGKILL"), ("segfault", "SIGSEGV")]


@pytest.mark.parametrize("sig", [c[1] for c in CRASHES], ids=[c[0] for c in CRASHES])
def test_crash_comes_back_after_restart_sec(rig, sig):
    rig.configure()
    rig.dropin()
    rig.start()
    restart = float(rig.box.show("RestartUSec")["RestartUSec"].rstrip("s"))
    first_pid = rig.state()["MainPID"]
    t = time.monotonic()
    rig.box.systemctl("kill", "--kill-who=main", "-s", sig, UNIT)
    again = rig.journal.wait("Starting...", timeout=(restart + 30) * rig.slow, since=t)
    gap = again["t"] - t
    assert restart - 0.2 <= gap <= restart + 5 * rig.slow, (gap, journal_report(rig))
    rig.journal.wait("Running...", timeout=40 * rig.slow, since=again["t"])
    st = rig.state()
    assert (st["ActiveState"], st["NRestarts"]) == ("active", "1") and \
        st["MainPID"] != first_pid, st
    # The lines are claimed again and the new run logged its start.
    assert rig.claimed_after(t) == set(LINES), rig.events()[-20:]
    assert len(rig.log_entries("Start")) == 2, journal_report(rig)
    print(f"{sig}: back {gap:.2f} s after (RestartSec {restart:g} s)")


def test_watchdog_kills_a_stopped_controller_and_it_comes_back(rig):
    rig.configure()
    rig.dropin("WatchdogSec=3\n")
    rig.start()
    first_pid = rig.state()["MainPID"]
    t = time.monotonic()
    rig.box.systemctl("kill", "--kill-who=main", "-s", "SIGSTOP", UNIT)
    timeout = rig.journal.wait("Watchdog timeout", timeout=30 * rig.slow, since=t)
    gap = timeout["t"] - t
    # A ping at most every 1.5 s: the 3 s run out between 1.5 and 3 s after the stop.
    assert 1.0 <= gap <= 3 + 2 * rig.slow, (gap, journal_report(rig))
    again = rig.journal.wait("Starting...", timeout=60 * rig.slow, since=t)
    rig.journal.wait("Running...", timeout=40 * rig.slow, since=again["t"])
    st = rig.state()
    assert st["ActiveState"] == "active" and st["MainPID"] != first_pid, st
    assert st["NRestarts"] == "1", st
    print(f"watchdog: timed out {gap:.2f} s after SIGSTOP, back {again['t'] - t:.2f} s after")


UPDATE = """#!/bin/sh
# The update program of the test: what it is and what it may do, then a run
# longer than the unit's stop time.
out=/var/lib/vexlon/update.out
{
  echo "pid=$$ user=$(id -un)"
  grep -E '^(NoNewPrivs|Seccomp|CapEff):' /proc/self/status
  if touch /etc/vexlon/written 2>/dev/null; then echo etc=written; else echo etc=read-only; fi
  if touch /var/lib/vexlon/written 2>/dev/null; then echo state=written; fi
} > "$out" 2>&1
echo "update program started"
sleep @SLEEP@
echo "update program done"
exit 0
"""


def test_update_program_runs_in_the_sandbox_and_the_controller_comes_back(rig):
    rig.configure()
    rig.dropin()
    stop_time = float(rig.box.show("TimeoutStopUSec")["TimeoutStopUSec"].rstrip("s"))
    sleep = stop_time + 5
    rig.box.write("/var/lib/vexlon/update", UPDATE.replace("@SLEEP@", f"{sleep:g}"),
                  0o750, "vexlon:vexlon")
    rig.start()
    pid = rig.state()["MainPID"]
    t = time.monotonic()
    rig.site.mgmt.schedule_rows = [{"FID": "0001", "FNOW": "0", "FUPDATE": "2"}]
    rig.site.link.wait_connection(timeout=10 * rig.slow)
    rig.site.link.poke(b"\x01")
    started = rig.journal.wait("update program started", timeout=30 * rig.slow, since=t)
    rig.site.mgmt.schedule_rows = []  # once: the next run is not told to update
    # Longer than the stop time of the unit: the controller asked for more.
    done = rig.journal.wait("update program done", timeout=sleep + 30 * rig.slow, since=t)
    assert done["t"] - started["t"] >= sleep - 0.5
    again = rig.journal.wait("Starting...", timeout=30 * rig.slow, since=done["t"])
    assert again["t"] - done["t"] >= 4.8, journal_report(rig)
    rig.journal.wait("Running...", timeout=40 * rig.slow, since=again["t"])
    report = rig.box.path("/var/lib/vexlon/update.out").read_text()
    facts = dict(re.split(r"[=:]\s*", l, 1) for l in report.split("\n") if l and
                 not l.startswith("pid"))
    # The controller's own process, its user, no way to gain privileges, the
    # system-call filter, no capabilities; it writes only its own folder.
    assert f"pid={pid} user=vexlon" in report, (report, journal_report(rig))
    assert (facts["NoNewPrivs"], facts["Seccomp"], facts["CapEff"]) == \
        ("1", "2", "0000000000000000"), report
    assert (facts["etc"], facts["state"]) == ("read-only", "written"), report
    assert not rig.journal.lines("Killing process", since=t), journal_report(rig)
    print(f"update program ran {done['t'] - started['t']:.1f} s (stop time {stop_time:g} s); "
          f"controller back {again['t'] - done['t']:.2f} s after it ended")


def test_reboot_command_ends_with_its_status_and_the_unit_reboots(rig):
    rig.configure()
    rig.dropin()
    rig.site.mgmt.schedule_rows = [{"FID": "0001", "FNOW": "0", "FUPDATE": "1"}]
    # systemd names a status it counts as success only at debug level.
    rig.box.run(["systemd-analyze", "log-level", "debug"])
    t = time.monotonic()
    rig.start()
    exited = rig.journal.wait(f"Main process exited, code=exited, status={REBOOT_STATUS}/",
                              timeout=30 * rig.slow, since=t)
    rig.journal.wait(re.compile(r"Control process exited, code=exited, status=0/"),
                     timeout=30 * rig.slow, since=exited["t"])
    assert len(rig.log_entries("End")) == 1, journal_report(rig)
    # The step with full privileges asks systemd to reboot: in a PID
    # namespace the reboot ends its PID 1 with SIGHUP (a power-off: SIGINT).
    status = rig.box.wait_end(timeout=60 * rig.slow)
    t_end = time.monotonic()
    assert status == -signal.SIGHUP, (status, rig.box.log(), journal_report(rig))
    assert len(rig.journal.lines("Starting...")) == 1, journal_report(rig)
    print(f"reboot: status {REBOOT_STATUS}, box rebooted {t_end - exited['t']:.2f} s later")


def test_start_with_the_internet_down_holds_the_door_open(rig):
    rig.configure()
    rig.dropin()
    rig.site.probe.down()
    rig.start()
    rig.journal.wait("Internet Fail!. Door Open", timeout=30 * rig.slow)
    deadline = time.monotonic() + 5 * rig.slow
    while rig.line(RELAY1) != 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [rig.line(o) for o in (RELAY1, RELAY2, DOOR_LAMP)] == [1, 1, 1], journal_report(rig)
    assert rig.state()["ActiveState"] == "active"


REWRITE = """#!/bin/sh
# Run by the service itself: tries to put settings of its own where the
# controller reads config.ini, then ends so that the controller starts again.
cd /var/lib/vexlon
printf '[SCHEDULECHECKTIME]\\nsec=7\\n' > mine.ini
{
  mv -f mine.ini config.ini; echo "replace=$?"
  echo '[SCHEDULECHECKTIME]' >> config.ini; echo "append=$?"
  rm -f config.ini; echo "remove=$?"
  ln -sf mine.ini config.ini; echo "link=$?"
  grep -c 'sec=7' config.ini; echo "reads-mine=$?"
} > rewrite.out 2>&1
exit 0
"""


def test_service_cannot_rewrite_its_settings(rig):
    packaged = rig.configure(SCHEDULECHECKTIME={"sec": "3600"})
    digest = hashlib.sha256(packaged.encode()).hexdigest()
    rig.dropin()
    rig.box.write("/var/lib/vexlon/update", REWRITE, 0o750, "vexlon:vexlon")
    rig.start()
    rig.journal.wait("scheduleCheckTime: 3600", timeout=10 * rig.slow)
    t = time.monotonic()
    rig.site.mgmt.schedule_rows = [{"FID": "0001", "FNOW": "0", "FUPDATE": "2"}]
    rig.site.link.wait_connection(timeout=10 * rig.slow)
    rig.site.link.poke(b"\x01")
    rig.journal.wait("End!", timeout=30 * rig.slow, since=t)
    rig.site.mgmt.schedule_rows = []  # once: the next run is not told to update
    again = rig.journal.wait("Starting...", timeout=60 * rig.slow, since=t)
    rig.journal.wait("Running...", timeout=40 * rig.slow, since=again["t"])
    out = rig.box.path("/var/lib/vexlon/rewrite.out").read_text()
    codes = dict(l.split("=") for l in out.split("\n") if "=" in l)
    # Every attempt failed, and what the controller reads there is root's file.
    assert [codes[k] != "0" for k in ("replace", "append", "remove", "link", "reads-mine")] == \
        [True] * 5, out
    settings = [e["text"] for e in rig.journal.lines("scheduleCheckTime:", since=again["t"])]
    assert settings == ["scheduleCheckTime: 3600"], journal_report(rig)
    inside = rig.box.path("/etc/vexlon/config.ini").read_bytes()
    assert hashlib.sha256(inside).hexdigest() == digest

    # The service user outside the service, with the controller stopped:
    # what it leaves in the working directory is not what the next start reads.
    rig.box.systemctl("stop", UNIT)
    as_vexlon = ["setpriv", "--reuid=vexlon", "--regid=vexlon", "--init-groups", "sh", "-c"]
    rig.box.run(as_vexlon + ["cd /var/lib/vexlon && rm -f config.ini && "
                             "printf '[SCHEDULECHECKTIME]\\nsec=7\\n' > config.ini"])
    t = time.monotonic()
    rig.start()
    rig.journal.wait("Running...", timeout=10 * rig.slow, since=t)
    settings = [e["text"] for e in rig.journal.lines("scheduleCheckTime:", since=t)]
    assert settings == ["scheduleCheckTime: 3600"], journal_report(rig)
    print(f"rewrite attempts: {codes}")


# ------------------------------------------------------ the installation guide

GUIDE = harness.REPO / "docs" / "install.md"
DEB_AS_WRITTEN = f"vexlon_{harness.VERSION}_arm64.deb"


def _as_written(command: str) -> str:
    """command as the guide writes it (it must be there, in a code block or
    in backquotes), to be run as root in the box: sudo is left out, root
    needs none (and sudo would drop the fake chip's LD_PRELOAD)."""
    guide = GUIDE.read_text()
    assert re.search(rf"(^|`){re.escape(command)}(\s+#.*)?($|`)", guide, re.M), \
        f"{command!r} is not in {GUIDE}"
    return command[len("sudo "):] if command.startswith("sudo ") else command


@pytest.fixture
def fresh_box(tmp_path, deb):
    """A booted box with nothing of the package, the simulated site in its
    network, the .deb in root's home under the guide's name and the fake
    chip's library; yields (box, site)."""
    from sim.site import Site
    b = ServiceBox(tmp_path)
    try:
        b.boot()
        site = Site(tmp_path / "site")
        with b.netns():
            site.start()
        try:
            # A board lets packages start and stop their services; the
            # machine under the box may forbid it (a container's
            # policy-rc.d). Removed in the box's own upper layer only.
            b.run(["rm", "-f", "/usr/sbin/policy-rc.d"])
            b.write(f"/root/{DEB_AS_WRITTEN}", Path(deb).read_bytes())
            b.write("/root/service-account.json", Path(site.account.path).read_bytes(), 0o600)
            b.write(FAKE_LIB, Path(harness.fakegpiod_lib()).read_bytes(), 0o644)
            os.chown(site.cid.slave_name, 0, _gid("dialout"))
            os.chmod(site.cid.slave_name, 0o660)
            yield b, site
        finally:
            site.stop()
    finally:
        b.close()


def test_installation_guide_works_as_written_on_a_fresh_install(fresh_box):
    """Sections 2, 4 and 5 of the guide, command by command in their order,
    on a box where the package has never been, then its removal and purge:
    each command does what the guide says. The test adds only the fake GPIO
    chip and the caller-ID pseudo-terminal (a drop-in, as on the other
    tests) and writes the settings where the guide has the editor."""
    box, site = fresh_box
    slow = harness.slowdown()
    fake = ["env", f"LD_PRELOAD={FAKE_LIB}", f"FAKEGPIOD_DIR={GPIO_DIR}"]

    def run(command, extra=(), check=True, timeout=120, answer=None):
        r = box.run([*extra, "sh", "-c", "cd /root && " + _as_written(command)], check=False,
                    timeout=timeout * slow, input=answer)
        if check:
            assert r.returncode == 0, f"{command}: status {r.returncode}\n{r.stdout}{r.stderr}"
        return r

    # 2. Install it. The working directory is there at once, as the unit has it.
    run(f"sudo apt-get install ./{DEB_AS_WRITTEN}", timeout=300)
    st = box.path("/var/lib/vexlon").stat()
    uid, gid = (int(box.run(["id", flag, "vexlon"]).stdout) for flag in ("-u", "-g"))
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (uid, gid, 0o750), st
    cfg = box.path("/etc/vexlon/config.ini").stat()
    assert cfg.st_mode & 0o7777 == 0o640, oct(cfg.st_mode)

    # 4. Settings: the editor's work (the file keeps its owner and mode), the
    # CA bundle in /etc/vexlon as the sample suggests, and the service-account
    # document by the guide's own command, found by the default relative name.
    box.write(CA, Path(site.ca.cert_path).read_bytes())
    site.mgmt.phones = ["phone-a"]
    settings = site.config()
    settings["HTTP"]["ca"] = CA
    settings["PUSH"]["account"] = "service-account.json"
    settings["CID"] = {"usbPort": site.cid.slave_name, "bluetoothPort": site.cid.slave_name}
    box.path("/etc/vexlon/config.ini").write_text(harness.config_text(settings).decode())
    run("sudo install -o vexlon -g vexlon -m 0600 service-account.json /var/lib/vexlon/service-account.json")
    for d in ("", "/in", "/out"):
        box.run(["install", "-d", "-o", "vexlon", "-g", "vexlon", "-m", "0755", GPIO_DIR + d])
    checked = run("sudo vexlon --check", extra=fake, check=False, timeout=60)
    out = checked.stdout.splitlines()
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert out[0] == ("checking /etc/vexlon/config.ini (relative paths from /var/lib/vexlon, the service's "
                      "working directory)"), out
    assert "ok: [PUSH] account=service-account.json: a usable service-account document, mode 0600" in out, out
    assert out[-1] == "ok: no error, 0 warnings", [l for l in out if not l.startswith("ok: ")]

    # 5. Start it and check that it runs.
    box.write("/etc/systemd/system/vexlon.service.d/test.conf",
              "[Service]\n"
              f"Environment=LD_PRELOAD={FAKE_LIB} FAKEGPIOD_DIR={GPIO_DIR}\n"
              f"ReadWritePaths={GPIO_DIR}\n"
              "DeviceAllow=char-pts rw\n"
              "LimitCORE=0\n")
    box.systemctl("daemon-reload")
    run("sudo systemctl enable --now vexlon", timeout=120)
    status = run("systemctl status vexlon")
    assert "active (running)" in status.stdout and 'Status: "door closed' in status.stdout, status.stdout
    follow = run("journalctl -u vexlon -f", extra=["timeout", "3"], check=False)
    assert follow.returncode == 124 and "Running..." in follow.stdout, follow.stdout + follow.stderr

    # Is it working? The four commands.
    checked = run("sudo vexlon --check", extra=fake, check=False, timeout=60)
    # (The fake chip lives in each process, so the lines show as free here.)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.splitlines()[-1] == "ok: no error, 0 warnings", checked.stdout
    shown = run("vexlon --status")
    assert re.search(r"^  door: +closed", shown.stdout, re.M), shown.stdout
    run("systemctl status vexlon")
    warnings = run("journalctl -u vexlon -p warning")
    controller_lines = [l for l in warnings.stdout.splitlines() if " vexlon[" in l]
    assert controller_lines == [], warnings.stdout

    # The check from the service's directory and from /etc/vexlon reads the
    # settings the service reads, not the empty mount point.
    for where in ("/var/lib/vexlon", "/etc/vexlon"):
        r = box.run([*fake, "sh", "-c", f"cd {where} && vexlon --check --offline"], check=False)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.startswith("checking /etc/vexlon/config.ini (relative paths from /var/lib/vexlon"), \
            r.stdout

    # 2. Removal, purge and the accounts, as the guide has them; apt asks
    # before it removes, and the person answers yes.
    removed = run("apt-get remove vexlon", timeout=300, answer="y\n")
    assert box.show("ActiveState")["ActiveState"] in ("inactive", "failed"), removed.stdout + removed.stderr
    assert box.path("/var/lib/vexlon/service-account.json").exists()
    purged = run("apt-get purge vexlon", timeout=300, answer="y\n")
    assert "vexlon: /etc/vexlon is kept: it holds files put there by hand: site-ca.pem" in \
        purged.stdout + purged.stderr, purged.stdout + purged.stderr
    assert sorted(p.name for p in box.path("/etc/vexlon").iterdir()) == ["site-ca.pem"]
    assert not box.path("/var/lib/vexlon").exists()
    run("sudo deluser vexlon")
    run("sudo delgroup gpio")
    assert box.run(["getent", "passwd", "vexlon"], check=False).returncode != 0


FAILED_STARTS = [
    # (id, the settings' overrides, the mode of config.ini, the line)
    ("no-such-chip", {"GPIO": {"chip": "gpiochip7"}}, 0o640,
     "start failed: GPIO chip gpiochip7 cannot be opened (No such file or directory); set [GPIO] chip in "
     "/var/lib/vexlon/config.ini (mounted from /etc/vexlon/config.ini) to a chip that gpiodetect lists, "
     "owned by group gpio (ls -l /dev/gpiochip*)"),
    ("settings-unreadable", {}, 0o600,
     "start failed: the settings file /var/lib/vexlon/config.ini (mounted from /etc/vexlon/config.ini) cannot be "
     "read as user vexlon (Permission denied); make it owner root, group vexlon, mode 0640, then check it with: "
     "sudo vexlon --check"),
]


@pytest.mark.parametrize("overrides, mode, want", [c[1:] for c in FAILED_STARTS],
                         ids=[c[0] for c in FAILED_STARTS])
def test_failed_start_under_the_service_manager_says_why(rig, overrides, mode, want):
    """A start that gives up: one error line in the journal at priority err
    naming what failed and what to look at, and, while systemd starts it
    again, the status line and the kept status file say the same. The check
    tells an unreadable settings file too."""
    rig.configure(**overrides)
    rig.box.run(["chmod", f"{mode:o}", "/etc/vexlon/config.ini"])
    rig.dropin()
    if mode != 0o640:
        r = rig.box.run(["vexlon", "--check", "--offline"], check=False)
        assert r.returncode == 1, r.stdout
        assert ("error: /etc/vexlon/config.ini: not readable by user vexlon (mode 0600); the service cannot start: "
                "make it owner root, group vexlon, mode 0640") in r.stdout.splitlines(), r.stdout
    rig.box.systemctl("start", "--no-block", UNIT)
    told = rig.journal.wait("start failed: ", timeout=30 * rig.slow)
    assert told["text"] == want, journal_report(rig)
    errors = rig.box.run(["journalctl", "-u", UNIT, "-p", "err", "-o", "cat", "--no-pager"]).stdout
    assert want in errors.splitlines(), errors
    deadline = time.monotonic() + 20 * rig.slow
    while True:
        text = rig.box.show("StatusText")["StatusText"]
        path = rig.box.path("/run/vexlon/status.json")
        try:
            kept = json.loads(path.read_text())
        except (FileNotFoundError, ValueError):
            kept = {}
        if (text == want and kept.get("last_error") == want) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert text == want, text
    assert kept.get("last_error") == want, kept
    rig.box.systemctl("stop", UNIT)


# ------------------------------------------------------------ the sandbox

def test_exposure_of_the_loaded_unit(box):
    r = box.run(["systemd-analyze", "security", "--no-pager", UNIT])
    score = service_box.exposure(r.stdout)
    assert score <= 1.5, r.stdout
    # The settings that make the score are in force, not only written.
    props = box.show("NoNewPrivileges", "PrivateUsers", "RestrictNamespaces",
                     "SystemCallArchitectures", "CapabilityBoundingSet", "LockPersonality",
                     "MemoryDenyWriteExecute", "RestrictSUIDSGID")
    assert props == {"NoNewPrivileges": "yes", "PrivateUsers": "yes", "RestrictNamespaces": "yes",
                     "SystemCallArchitectures": "native", "CapabilityBoundingSet": "",
                     "LockPersonality": "yes", "MemoryDenyWriteExecute": "yes",
                     "RestrictSUIDSGID": "yes"}, props
    print(f"systemd-analyze security {UNIT} in the box: {score}")


# ------------------------------------------------------------ the host

def _names(top: str) -> set[str]:
    out = set()
    for root, dirs, files in os.walk(top, onerror=lambda e: None):
        for n in dirs + files:
            out.add(os.path.join(root, n))
    return out


def _mount_points() -> set[str]:
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f}


def _started(pid: int) -> str:
    """The start time of a process, in clock ticks since boot: the same
    process for as long as it stays the same."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def _in_namespace(ns: str) -> list[int]:
    """The host's processes whose PID namespace is ns."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{entry}/ns/pid") == ns:
                    pids.append(int(entry))
    return pids


def test_nothing_outside_the_box_changes(tmp_path, deb):
    watched = ("/etc", "/var/log", "/var/lib", "/run")
    before = {top: _names(top) for top in watched}
    mounts = _mount_points()
    links = set(os.listdir("/sys/class/net"))
    init = _started(1)
    marker = f"vexlon-box-marker-{secrets.token_hex(4)}"
    canary = Path("/tmp") / f"vexlon-canary-{secrets.token_hex(4)}"
    canary.write_text(marker)
    passwd = Path("/etc/passwd").read_text()
    try:
        with ServiceBox(tmp_path) as box:
            # The service manager runs as PID 1 of namespaces of its own, not
            # in the host's: its mounts, network and processes stay inside.
            assert Path(f"/proc/{box.pid}/comm").read_text().strip() == "systemd"
            for kind in ("pid", "mnt", "net", "uts", "ipc"):
                assert os.readlink(f"/proc/{box.pid}/ns/{kind}") != os.readlink(f"/proc/self/ns/{kind}"), kind
            box_ns = os.readlink(f"/proc/{box.pid}/ns/pid")
            assert box.pid in _in_namespace(box_ns)  # so that none left after says something
            box.install(deb)
            for d in ("/tmp", "/etc", "/var/log", "/run"):
                box.run(["sh", "-c", f"echo inside > {d}/{marker}"])
            # Inside: the package, its user, a journal, the masked units.
            assert box.run(["id", "-u", "vexlon"]).returncode == 0
            assert box.path("/usr/bin/vexlon").exists()
            assert box.path(f"/tmp/{marker}").exists()
            assert not box.path(str(canary)).exists()  # a /tmp of its own
            # What the box itself wrote there since it booted.
            made = set(box.run(["find", *watched, "-xdev", "-cnewer", "/run/vexlon-box-made",
                                "-print"], check=False).stdout.split())
            assert {f"/etc/{marker}", "/etc/vexlon/config.ini", "/etc/systemd/system/vexlon-box.target",
                    "/var/lib/dpkg/status", "/var/log/dpkg.log"} <= made, sorted(made)[:40]
        assert canary.read_text() == marker
        for d in ("/tmp", "/etc", "/var/log", "/run"):
            assert not (Path(d) / marker).exists(), d
        assert Path("/etc/passwd").read_text() == passwd
        # Other jobs on this machine may add files meanwhile: only what the
        # box made must never show up here.
        new = set().union(*(_names(top) - before[top] for top in watched))
        assert sorted(new & made) == []
        assert not list(Path("/sys/fs/cgroup").glob(f"*/{box.id}")), "box cgroups left"
        assert _in_namespace(box_ns) == [], "box processes left"
        # No mount of the box shows on the host: none over its root, /tmp,
        # /run or the watched trees, none from the box's folder.
        added = _mount_points() - mounts
        assert not [m for m in added if m in ("/", "/tmp", *watched) or m.startswith(str(box.dir))], added
        assert set(os.listdir("/sys/class/net")) == links
        assert _started(1) == init, "the host's PID 1 is another process"
    finally:
        canary.unlink()


# (case, unshare flag left out, the starter's namespaces given, the refusal)
HOST_NAMESPACE_CASES = [
    ("host mounts", "--mount", True, "not in a mnt namespace of its own"),
    ("host network", "--net", True, "not in a net namespace of its own"),
    ("starter unknown", None, False, "usage: sh "),
]


@pytest.mark.parametrize("left_out,given,refusal", [c[1:] for c in HOST_NAMESPACE_CASES],
                         ids=[c[0] for c in HOST_NAMESPACE_CASES])
def test_box_refuses_to_boot_in_the_hosts_namespaces(tmp_path, left_out, given, refusal):
    box = ServiceBox(tmp_path)
    # A file in the folder as well: should the namespace check ever let it
    # through, the empty-folder check still stops it before any mount.
    (box.dir / "left-over").write_text("x")
    flags = [f for f in ("--mount", "--net", "--uts", "--ipc") if f != left_out]
    args = [str(box.dir), box.id] + ([service_box.starter_namespaces()] if given else [])
    argv, env = harness.tied_to_this_process(
        ["unshare", "--pid", "--fork", "--kill-child", *flags, "sh", str(service_box.BOOT), *args],
        {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 70, r.stderr
    assert refusal in r.stderr and "systemd not started" in r.stderr, r.stderr
    assert (box.dir / "left-over").read_text() == "x"
    box.close()


def test_box_refuses_to_boot_when_a_step_of_the_private_root_fails(tmp_path):
    box = ServiceBox(tmp_path)
    # The tmpfs must go on an empty folder: a file there stops the boot
    # before anything is mounted, and systemd is never started.
    (box.dir / "left-over").write_text("x")
    try:
        with pytest.raises(AssertionError, match="systemd not started"):
            box.boot(timeout=30)
        assert box.launcher.wait(timeout=30) == 70, box.log()
    finally:
        box.close()
    assert (box.dir / "left-over").read_text() == "x"
