"""Whether systemd starts the controller again after each way it can end.

The restart settings of deploy/vexlon.service (the unit the package installs)
are run through systemd's documented rules (systemd.service(5): Restart=,
SuccessExitStatus=, RestartPreventExitStatus=, RestartForceExitStatus=; a
stop through systemctl is never undone). The ends that can be made here are
made with the real controller and its exit status is what the rules judge;
a watchdog time-out and a stop through systemctl are systemd's own doing and
are judged from how systemd records them.

Meant: a stop switch, a stop through systemctl and a stop the server asked for
without an action stay stopped; a crash, a watchdog time-out, a failed
start-up and the end of the update program (whatever its status) come back.
"""
from __future__ import annotations

import signal
from dataclasses import dataclass
from typing import Optional

import pytest

import harness

UNIT = harness.REPO / "deploy" / "vexlon.service"

# Signals a service may end by and still count as a clean end.
CLEAN_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE}


def service_section(text: str) -> dict[str, list[str]]:
    """The [Service] settings, each key with its assignments in order."""
    out: dict[str, list[str]] = {}
    section = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]":
            key, _, value = line.partition("=")
            out.setdefault(key.strip(), []).append(value.strip())
    return out


@dataclass(frozen=True)
class StatusSet:
    codes: frozenset
    signals: frozenset

    @classmethod
    def parse(cls, assignments: list[str]) -> "StatusSet":
        codes: set[int] = set()
        signals: set[int] = set()
        for value in assignments:
            if not value:  # an empty assignment clears the list
                codes.clear()
                signals.clear()
                continue
            for word in value.split():
                if word.isdigit():
                    assert 0 <= int(word) <= 255, word
                    codes.add(int(word))
                else:
                    name = word if word.startswith("SIG") else "SIG" + word
                    signals.add(int(getattr(signal, name)))
        return cls(frozenset(codes), frozenset(signals))

    def holds(self, code: Optional[int], sig: Optional[int]) -> bool:
        return code in self.codes if sig is None else sig in self.signals


@dataclass(frozen=True)
class Rules:
    restart: str
    success: StatusSet
    prevent: StatusSet
    force: StatusSet

    @classmethod
    def of(cls, text: str) -> "Rules":
        s = service_section(text)
        return cls(restart=(s.get("Restart") or ["no"])[-1],
                   success=StatusSet.parse(s.get("SuccessExitStatus", [])),
                   prevent=StatusSet.parse(s.get("RestartPreventExitStatus", [])),
                   force=StatusSet.parse(s.get("RestartForceExitStatus", [])))

    def result(self, code: Optional[int] = None, sig: Optional[int] = None,
               watchdog: bool = False) -> str:
        """systemd's result of the run: success, exit-code, signal or watchdog."""
        if watchdog:
            return "watchdog"
        if sig is None:
            return "success" if code == 0 or self.success.holds(code, None) else "exit-code"
        return "success" if sig in CLEAN_SIGNALS or self.success.holds(None, sig) else "signal"

    def restarts(self, code: Optional[int] = None, sig: Optional[int] = None,
                 watchdog: bool = False, stopped_by_systemctl: bool = False) -> bool:
        if stopped_by_systemctl:
            return False
        if self.prevent.holds(code, sig):
            return False
        if self.force.holds(code, sig):
            return True
        result = self.result(code, sig, watchdog)
        return {
            "no": False,
            "always": True,
            "on-success": result == "success",
            "on-failure": result != "success",
            "on-abnormal": result in ("signal", "watchdog"),
            "on-abort": result == "signal",
            "on-watchdog": result == "watchdog",
        }[self.restart]


@pytest.fixture(scope="module")
def rules() -> Rules:
    return Rules.of(UNIT.read_text())


def test_the_evaluator_follows_systemds_table():
    # The rules themselves, on settings whose outcome systemd documents.
    plain = Rules.of("[Service]\nRestart=on-failure\n")
    assert not plain.restarts(code=0) and plain.restarts(code=1)
    assert not plain.restarts(sig=signal.SIGTERM) and plain.restarts(sig=signal.SIGSEGV)
    assert plain.restarts(watchdog=True, sig=signal.SIGABRT)
    tuned = Rules.of("[Service]\nRestart=always\nRestartPreventExitStatus=3 SIGUSR1\n"
                     "SuccessExitStatus=3\nSuccessExitStatus=\nSuccessExitStatus=4\n")
    assert tuned.success.codes == {4}
    assert not tuned.restarts(code=3) and not tuned.restarts(sig=signal.SIGUSR1)
    assert tuned.restarts(code=0) and not tuned.restarts(code=0, stopped_by_systemctl=True)
    assert not Rules.of("[Service]\nRestart=on-abnormal\n").restarts(code=1)


# (id, how the run ends, its exit status or signal as systemd sees it,
#  whether systemd starts the controller again)
DECLARED = [
    ("systemctl-stop", dict(code=0, stopped_by_systemctl=True), False),
    ("systemctl-stop-cut-short", dict(sig=signal.SIGKILL, stopped_by_systemctl=True), False),
    ("watchdog-time-out", dict(sig=signal.SIGABRT, watchdog=True), True),
    # Under the unit the reboot command ends the controller with status 12 and
    # the unit's own step reboots the board: nothing to start again.
    ("reboot-command-run", dict(code=12), False),
    ("update-program-ends-0", dict(code=0), True),
    ("update-program-ends-7", dict(code=7), True),
    ("update-program-killed", dict(sig=signal.SIGKILL), True),
    ("update-program-cannot-start", dict(code=1), True),
    ("out-of-memory-kill", dict(sig=signal.SIGKILL), True),
]


@pytest.mark.parametrize("end, restarted", [c[1:] for c in DECLARED],
                         ids=[c[0] for c in DECLARED])
def test_declared_ends(rules, end, restarted):
    assert rules.restarts(**end) is restarted, (end, rules)


def ended(rc: int) -> dict:
    """A Popen return code as systemd records the end of the main process."""
    return dict(sig=-rc) if rc < 0 else dict(code=rc)


def test_switch_held_at_start_stays_stopped(rules, controller_factory, workdir):
    (workdir / "gpio" / "in").mkdir(parents=True)
    (workdir / "gpio" / "in" / str(harness.SWITCH)).write_text("1\n")
    c = controller_factory()
    c.wait_running()
    rc = c.wait_exit(timeout=30 * harness.slowdown())
    assert c.find_lines("End!", stream="out")
    assert not rules.restarts(**ended(rc)), rc
    # An orderly end: the unit shows inactive, not failed.
    assert rules.result(**ended(rc)) == "success", rc


def test_server_stop_without_action_stays_stopped(rules, controller_factory, site):
    site.mgmt.schedule_rows = [{"FID": "0001", "FNOW": "0", "FUPDATE": "3"}]
    c = controller_factory(config=site.config(), workdir=site.workdir)
    c.wait_running()
    rc = c.wait_exit(timeout=30 * harness.slowdown())
    assert not rules.restarts(**ended(rc)), rc


def test_update_program_ending_cleanly_comes_back(rules, controller_factory, site, workdir):
    harness.make_recorder(site.workdir, "update", exit_code=0, message="update stand-in ran")
    site.mgmt.schedule_rows = [{"FID": "0001", "FNOW": "0", "FUPDATE": "2"}]
    c = controller_factory(config=site.config(), workdir=site.workdir)
    c.wait_running()
    rc = c.wait_exit(timeout=30 * harness.slowdown())
    assert c.find_lines("update stand-in ran", stream="out"), c.transcript()
    assert rc == 0 and rules.restarts(**ended(rc))


# (id, config.ini or None for none, environment, signal sent once the program
#  runs or None). SIGABRT stands for a crash (abort, a failed check); the
# sanitizer builds take over SIGSEGV themselves, so it is not sent here.
STARTS = [
    ("no-config-ini", None, {}, None),
    ("gpio-chip-missing", "default", {"FAKEGPIOD_CHIP": "gpiochip9"}, None),
    ("crash", "default", {}, signal.SIGABRT),
    ("killed", "default", {}, signal.SIGKILL),
]


@pytest.mark.parametrize("config, env, sig", [c[1:] for c in STARTS],
                         ids=[c[0] for c in STARTS])
def test_failed_start_and_crash_come_back(rules, controller_factory, config, env, sig):
    c = controller_factory(None if config is None else harness.loopback_config(), env=env)
    if sig is not None:
        c.wait_line("Starting...", stream="out", timeout=20 * harness.slowdown())
        c.proc.send_signal(sig)
    rc = c.wait_exit(timeout=30 * harness.slowdown())
    assert rc == (-sig if sig is not None else 1), c.transcript()
    assert rules.restarts(**ended(rc)), rc
