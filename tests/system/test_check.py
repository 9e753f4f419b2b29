"""The options: --help, --version and an unknown option start nothing;
--check reads config.ini as the controller would and reports each finding
without claiming a line or changing anything at the server; the controller
tells the same findings at start and goes on; --status reads the status file
back for a person."""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import pytest

import harness

VERSION_LINE = f"vexlon {harness.VERSION}"
MS = r"\d+ ms"


def run_option(controller_factory, workdir, args, config=None, env=None, timeout=None):
    """Runs the program with args in workdir and waits for its end."""
    c = controller_factory(config=config, workdir=workdir, args=args, env=env)
    status = c.wait_exit(timeout=timeout or 20 * harness.slowdown())
    return c, status


def no_claim(c: harness.Controller) -> None:
    events = [e for e in c.gpio_events() if e.kind == "request"]
    assert not events, f"lines claimed: {events}"
    assert not list((c.gpio_dir / "out").iterdir()), "an output line was driven"


# ------------------------------------------------------------------ options

@dataclass
class OptionCase:
    name: str
    args: list
    status: int
    out: Optional[str]  # regular expression for the whole standard output
    err: str            # the whole standard error


OPTION_CASES = [
    OptionCase("version", ["--version"], 0, re.escape(VERSION_LINE) + r"\n", ""),
    OptionCase("help", ["--help"], 0, r"Usage: vexlon \[option\]\n(.*\n)*  --check  .*\n(.*\n)*", ""),
    OptionCase("h", ["-h"], 0, r"Usage: vexlon \[option\]\n(.*\n)*", ""),
    OptionCase("help-wins", ["--check", "--help"], 0, r"Usage: vexlon \[option\]\n(.*\n)*", ""),
    OptionCase("unknown-t", ["-t"], 2, "",
               "vexlon: unknown option '-t'\nTry 'vexlon --help'.\n"),
    OptionCase("unknown-long", ["--verbose"], 2, "",
               "vexlon: unknown option '--verbose'\nTry 'vexlon --help'.\n"),
    OptionCase("argument", ["start"], 2, "",
               "vexlon: unexpected argument 'start'\nTry 'vexlon --help'.\n"),
    OptionCase("offline-alone", ["--offline"], 2, "",
               "vexlon: --offline goes with --check\nTry 'vexlon --help'.\n"),
    OptionCase("json-alone", ["--json"], 2, "",
               "vexlon: --json goes with --status\nTry 'vexlon --help'.\n"),
    OptionCase("two-modes", ["--check", "--status"], 2, "",
               "vexlon: --check, --status and --version go one at a time\nTry 'vexlon --help'.\n"),
    OptionCase("config-without-file", ["--check", "-c"], 2, "",
               "vexlon: -c needs the settings file to read\nTry 'vexlon --help'.\n"),
    OptionCase("config-empty-name", ["--config="], 2, "",
               "vexlon: --config needs the settings file to read\nTry 'vexlon --help'.\n"),
    OptionCase("two-config-files", ["-c", "a.ini", "--config", "b.ini"], 2, "",
               "vexlon: one settings file at a time\nTry 'vexlon --help'.\n"),
    OptionCase("config-with-status", ["--status", "-c", "a.ini"], 2, "",
               "vexlon: --config goes with --check or with no option\nTry 'vexlon --help'.\n"),
]


def test_options_that_start_nothing(controller_factory, site, workdir):
    """With a config.ini that names the live site, none of these options asks
    a peer or claims a line; with a config.ini that is a FIFO no one writes,
    a read of it would hang, so each ends at once without reading it."""
    for case in OPTION_CASES:
        for kind in ("site", "fifo"):
            d = workdir / f"{case.name}-{kind}"
            d.mkdir()
            config = site.config()
            if kind == "fifo":
                os.mkfifo(d / "config.ini")
                config = None
            c, status = run_option(controller_factory, d, case.args, config=config,
                                   timeout=10 * harness.slowdown())
            assert status == case.status, (case.name, kind, c.transcript())
            assert re.fullmatch(case.out, c.stdout_text()), (case.name, c.stdout_text())
            assert c.stderr_text() == case.err, (case.name, c.stderr_text())
            no_claim(c)
    assert site.mgmt.requests() == [], [r.path for r in site.mgmt.requests()]
    assert site.link.connections == []
    assert site.google.token_requests == [] and site.google.fcm_requests == []


# ----------------------------------------------------- configuration faults

def lines_of(text: str) -> list[str]:
    return text.splitlines()


def line_no(text: str, start: str) -> int:
    """The number of the first line of text that begins with start."""
    for i, line in enumerate(lines_of(text), 1):
        if line.startswith(start):
            return i
    raise AssertionError(f"no line begins with {start!r} in\n{text}")


@dataclass
class Fault:
    name: str
    make: Callable      # (site config dict) -> config.ini text
    told: Callable      # (config text) -> the --check line that tells it
    at_start: Callable  # (config text) -> the line on standard error at start
    shown: Optional[str] = None  # a settings line at start that shows what is used


def _text(cfg) -> str:
    return harness.config_text(cfg).decode()


def _replace(old, new):
    def make(cfg):
        text = _text(cfg)
        assert old in text, old
        return text.replace(old, new, 1)
    return make


def _setting(section, key, value):
    def make(cfg):
        cfg = {s: dict(k) for s, k in cfg.items()}
        cfg.setdefault(section, {})[key] = value
        return _text(cfg)
    return make


def _bom_told(text):
    lines = lines_of(text)
    keys = 0
    for line in lines[1:]:
        if line.startswith("["):
            break
        keys += "=" in line
    return ("error: config.ini line 1: the line begins with a byte-order mark (bytes EF BB BF), so "
            f'"{lines[0][1:]}" is not read as a section line; its {keys} settings are ignored; '
            "save config.ini without the mark")


MISSING = f"/nonexistent-{uuid.uuid4().hex[:8]}"


FAULTS = [
    Fault("misspelt-key", _replace("\nurl=", "\nulr="),
          lambda t: f'error: config.ini line {line_no(t, "ulr=")}: unknown key "ulr" in [SERVER] '
                    '(nearest known: "url"); ignored',
          lambda t: f'error: config.ini line {line_no(t, "ulr=")}: unknown key "ulr" in [SERVER] '
                    '(nearest known: "url"); ignored'),
    Fault("misspelt-section", _replace("[SERVER]", "[SEVER]"),
          lambda t: f"error: config.ini line {line_no(t, '[SEVER]')}: unknown section [SEVER] "
                    "(nearest known: [SERVER]); its 4 settings are ignored",
          lambda t: f"error: config.ini line {line_no(t, '[SEVER]')}: unknown section [SEVER] "
                    "(nearest known: [SERVER]); its 4 settings are ignored"),
    Fault("byte-order-mark", lambda cfg: "\ufeff" + _text(cfg), _bom_told, _bom_told),
    Fault("quoted-value", _setting("SCHEDULECHECKTIME", "sec", '"30"'),
          lambda t: f'error: config.ini line {line_no(t, "sec=" + chr(34))}: [SCHEDULECHECKTIME] sec="30" is '
                    "quoted; write it without quotes; 60 s (the default) is used",
          lambda t: f'error: config.ini line {line_no(t, "sec=" + chr(34))}: [SCHEDULECHECKTIME] sec="30" is '
                    "quoted; write it without quotes; 60 s (the default) is used",
          "scheduleCheckTime: 60"),
    Fault("seconds-suffix", _setting("SCHEDULECHECKTIME", "sec", "60s"),
          lambda t: f"error: config.ini line {line_no(t, 'sec=60s')}: [SCHEDULECHECKTIME] sec=60s is not a whole "
                    "number; 60 s is used",
          lambda t: f"error: config.ini line {line_no(t, 'sec=60s')}: [SCHEDULECHECKTIME] sec=60s is not a whole "
                    "number; 60 s is used",
          "scheduleCheckTime: 60"),
    Fault("missing-ca", _setting("HTTP", "ca", MISSING + "/ca.pem"),
          lambda t: f"error: [HTTP] ca={MISSING}/ca.pem: No such file or directory; every HTTPS request will fail",
          lambda t: f"error: [HTTP] ca={MISSING}/ca.pem: No such file or directory; every HTTPS request will fail"),
    Fault("missing-service-account", _setting("PUSH", "account", MISSING + "/sa.json"),
          lambda t: f"error: [PUSH] account={MISSING}/sa.json: cannot be opened: No such file or directory; "
                    "no push can be sent",
          lambda t: f"Service account {MISSING}/sa.json: cannot be opened: No such file or directory"),
    Fault("missing-port", _setting("CID", "usbPort", MISSING + "/ttyUSB0"),
          lambda t: f"error: [CID] usbPort={MISSING}/ttyUSB0: No such file or directory; no caller ID is read "
                    "until the adapter is plugged in",
          lambda t: f"error: [CID] usbPort={MISSING}/ttyUSB0: No such file or directory; no caller ID is read "
                    "until the adapter is plugged in"),
    Fault("bluetooth-16", _setting("TESTBLUE", "mac", "00:11:22:33:44:5"),
          lambda t: "error: [TESTBLUE] mac=00:11:22:33:44:5 has 16 characters; a Bluetooth address has 17, so "
                    "the USB port",
          lambda t: "error: [TESTBLUE] mac=00:11:22:33:44:5 has 16 characters; a Bluetooth address has 17, so "
                    "the USB port"),
]


def test_check_of_the_sound_site_config_finds_no_error(controller_factory, site, workdir):
    c, status = run_option(controller_factory, workdir / "check", ["--check", "--offline"],
                           config=site.config())
    out = lines_of(c.stdout_text())
    assert status == 0, c.transcript()
    d = workdir / "check"
    assert out[0] == f"checking {d}/config.ini (relative paths from {d})"
    assert out[1] == "ok: config.ini: every section, key and value is known"
    assert out[-1] == "ok: no error, 0 warnings (no peer asked)"
    assert all(l.startswith("ok: ") for l in out[1:]), out
    assert "ok: GPIO chip gpiochip4 (named in config.ini): lines 27, 2, 3, 14, 15 and 4 are free" in out
    assert c.stderr_text() == ""
    no_claim(c)
    assert site.mgmt.requests() == [] and site.link.connections == []


@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
def test_installer_faults_told_by_check_and_at_start(controller_factory, site, workdir, fault):
    slow = harness.slowdown()
    text = fault.make(site.config())
    told, at_start = fault.told(text), fault.at_start(text)

    check, status = run_option(controller_factory, workdir / "check", ["--check", "--offline"], config=text)
    out = lines_of(check.stdout_text())
    assert status == 1, check.transcript()
    assert [l for l in out if l.startswith(told)], f"{told!r} not in\n" + "\n".join(out)
    assert out[0].startswith("checking "), out
    assert all(re.match(r"(ok|warning|error): ", l) for l in out[1:]), out
    assert out[-1].startswith("error: "), out
    no_claim(check)

    # The controller tells the same at start and goes on to claim its lines.
    # (The finding is on standard error and the lines' report on standard
    # output, written a moment apart: their order across the two pipes is not
    # something a reader can see.)
    c = controller_factory(config=text, workdir=workdir / "start")
    told_line = c.wait_line(at_start, stream="err", timeout=15 * slow)
    assert told_line.text.startswith(at_start), told_line.text
    c.wait_line("GPIO chip: ", stream="out", timeout=20 * slow)
    if fault.shown:
        assert c.find_lines(fault.shown, stream="out"), c.transcript()
    assert c.running(), c.transcript()
    c.kill()


# ------------------------------------------------------ which file is read

def _sever(cfg) -> str:
    return _text(cfg).replace("[SERVER]", "[SEVER]", 1)


@pytest.mark.parametrize("args", [["--config", "other.ini"], ["-c", "other.ini"], ["--config=other.ini"]],
                         ids=["long", "short", "equals"])
def test_check_reads_the_file_it_is_given_and_names_it(controller_factory, site, workdir, args):
    """config.ini beside it is sound; the file named holds a misspelt section,
    which the check must find, naming that file on its first line and in its
    line findings."""
    d = workdir / "check"
    c = controller_factory(config=site.config(), workdir=d, args=["--check", "--offline", *args], start=False)
    (d / "other.ini").write_text(_sever(site.config()))
    c.start()
    assert c.wait_exit(timeout=20 * harness.slowdown()) == 1, c.transcript()
    out = lines_of(c.stdout_text())
    assert out[0] == f"checking {d}/other.ini (relative paths from {d})", out
    assert [l for l in out if re.match(r"error: other\.ini line \d+: unknown section \[SEVER\]", l)], out
    no_claim(c)


EMPTY_OR_MISSING = [
    # (id, the file's text or None for no file, the line of the check, the
    # line at start: the controller goes on with the defaults after an empty
    # file and gives up without one)
    ("empty", "", "error: {d}/config.ini is empty: every setting would keep its default, and the controller "
                  "would ask nobody it knows",
     "error: {d}/config.ini is empty: every setting keeps its default"),
    ("missing", None, "error: {d}/config.ini cannot be opened: No such file or directory",
     "start failed: the settings file {d}/config.ini cannot be read as user "),
]


@pytest.mark.parametrize("text, told, at_start", [c[1:] for c in EMPTY_OR_MISSING],
                         ids=[c[0] for c in EMPTY_OR_MISSING])
def test_check_of_an_empty_or_missing_file_is_an_error(controller_factory, workdir, text, told, at_start):
    d = workdir / "check"
    c, status = run_option(controller_factory, d, ["--check", "--offline"], config=text)
    out = lines_of(c.stdout_text())
    assert status == 1, c.transcript()
    assert out[0] == f"checking {d}/config.ini (relative paths from {d})", out
    assert told.format(d=d) in out, out
    assert out[-1].startswith("error: "), out
    start = controller_factory(config=text, workdir=d)
    start.wait_line(at_start.format(d=d), stream="err", timeout=15 * harness.slowdown())


def test_controller_reads_the_file_it_is_given(controller_factory, site, workdir):
    """With --config the controller reads that file, and no config.ini needs
    to be there: its findings name the file, and it starts on its settings."""
    slow = harness.slowdown()
    d = workdir / "run"
    text = _text(site.config(TEL={"tel": "01012345678"})).replace("[TEL]", "[TEL]\ntel=01000000000", 1)
    c = controller_factory(config=None, workdir=d, args=["-c", "site.ini"], start=False)
    (d / "site.ini").write_text(text)
    c.start()
    told = c.wait_line(re.compile(r"^warning: site\.ini line \d+: \[TEL\] tel is given twice"), stream="err",
                       timeout=15 * slow)
    assert told.text.endswith('the later value "01012345678" is used'), told.text
    c.wait_line("tel: 01012345678", stream="out", timeout=15 * slow)
    c.wait_running()
    c.kill()


@dataclass
class StartFault:
    name: str
    config: object       # config.ini as Controller takes it (None: no file)
    env: dict
    told: str            # the one error line, after "start failed: "


START_FAULTS = [
    StartFault("no-settings-file", None, {},
               "the settings file {d}/config.ini cannot be read as user {user} (No such file or directory); put "
               "the settings there, then check it with: sudo vexlon --check"),
    StartFault("chip-missing", "site", {"FAKEGPIOD_CHIP": "gpiochip0"},
               "GPIO chip gpiochip4 cannot be opened (No such file or directory); set [GPIO] chip in "
               "{d}/config.ini to a chip that gpiodetect lists, owned by group gpio (ls -l /dev/gpiochip*)"),
    StartFault("line-missing", "site", {"FAKEGPIOD_FAIL": "get:15"},
               "GPIO chip gpiochip4 has no line 15 (RelayControl2: {err}); it is not the header's chip: set "
               "[GPIO] chip in {d}/config.ini (gpiodetect lists the chips)"),
]


@pytest.mark.parametrize("fault", START_FAULTS, ids=[f.name for f in START_FAULTS])
def test_failed_start_says_what_failed_and_where_to_look(controller_factory, site, workdir, fault):
    """One error line (priority 3 in the journal) names what failed and what
    to look at, beside the older texts; the status file and the service
    manager's status line say the same."""
    import pwd
    slow = harness.slowdown()
    d = workdir / "start"
    sock = str(workdir / "notify.sock")
    notify = harness.NotifySocket(sock)
    try:
        c = controller_factory(config=site.config() if fault.config == "site" else fault.config, workdir=d,
                               env={**fault.env, "NOTIFY_SOCKET": sock, "RUNTIME_DIRECTORY": None},
                               journal="err")
        assert c.wait_exit(timeout=30 * slow) == 1, c.transcript()
        lines = split_journal(c.err_lines())
        failed = [(p, t) for p, t in lines if t.startswith("start failed: ")]
        assert len(failed) == 1, lines
        priority, text = failed[0]
        assert priority == 3, failed
        user = pwd.getpwuid(os.geteuid()).pw_name
        want = "start failed: " + fault.told.format(d=d, user=user, err="[^)]+")
        assert re.fullmatch(re.escape(want).replace(re.escape("[^)]+"), "[^)]+"), text), (text, want)
        status = json.loads((d / "status.json").read_text())
        assert status["last_error"] == text, status
        sent = [m for _, m in notify.messages if m.startswith("STATUS=")]
        assert sent and sent[-1] == "STATUS=" + text, sent
    finally:
        notify.close()


def split_journal(lines) -> list[tuple[int, str]]:
    out = []
    for line in lines:
        m = re.match(r"^<([0-7])>(.*)$", line.text, re.S)
        assert m, f"line without its priority: {line.text!r}"
        out.append((int(m.group(1)), m.group(2)))
    return out


def test_check_warns_of_a_key_given_twice_and_a_base_without_its_slash(controller_factory, site, workdir):
    """Both are read, so the check passes (status 0) with a warning; the
    controller tells the same at start and goes on."""
    slow = harness.slowdown()
    cfg = site.config(DOOROPENTIME={"sec": "4"})
    cfg["SERVER"]["url"] = cfg["SERVER"]["url"].rstrip("/")
    text = _text(cfg).replace("[DOOROPENTIME]\n", "[DOOROPENTIME]\nsec=9\n", 1)
    twice = line_no(text, "sec=9")
    later = line_no(text, "sec=4")
    assert twice < later, text
    base = cfg["SERVER"]["url"]
    warnings = [
        f'warning: config.ini line {later}: [DOOROPENTIME] sec is given twice, on line {twice} and on line '
        f'{later}; the later value "4" is used',
        f"warning: config.ini line {line_no(text, 'url=')}: [SERVER] url={base} does not end in /, so every "
        f"request goes to {base}schedule.asp and the like; write {base}/",
    ]
    check, status = run_option(controller_factory, workdir / "check", ["--check", "--offline"], config=text)
    out = lines_of(check.stdout_text())
    assert status == 0, check.transcript()
    for w in warnings:
        assert w in out, (w, out)
    c = controller_factory(config=text, workdir=workdir / "start")
    for w in warnings:
        c.wait_line(w, stream="err", timeout=15 * slow)
    c.wait_line("doorOpenTime: 4", stream="out", timeout=15 * slow)
    c.kill()


# ------------------------------------------------- the check with the peers

def test_check_asks_each_peer_once_and_changes_nothing(controller_factory, site, workdir):
    site.mgmt.phones = ["phone-a", "phone-b"]
    c, status = run_option(controller_factory, workdir / "check", ["--check"], config=site.config(),
                           timeout=60 * harness.slowdown())
    out = lines_of(c.stdout_text())
    assert status == 0, c.transcript()
    mgmt = f"127.0.0.1:{site.mgmt.port}"
    expected = [
        rf"ok: address file {re.escape(site.mgmt.base)}/CID/serveradd.txt at {mgmt} answered in {MS}: "
        rf"the base address is {re.escape(site.mgmt.base)}/CID/",
        rf"ok: registry request {re.escape(site.mgmt.base)}/CID/getNoti.asp at {mgmt} answered in {MS}: "
        r"2 phones registered, site 0001",
        rf"ok: link server 127.0.0.1:{site.link_port} accepted a connection in {MS}",
        rf"ok: token endpoint {re.escape(site.google.token_url)} at "
        rf"{re.escape(site.google.token_url.split('/')[2])} gave an access token in {MS}",
        rf"ok: internet probe 127.0.0.1:{site.probe.port} connected in {MS}",
        r"ok: no error, 0 warnings",
    ]
    harness.assert_in_order(c.out_lines(), [re.compile(p) for p in expected])
    assert c.stderr_text() == ""
    # Only the address file and the registry were asked of the server; one
    # token and no push at the push endpoints; no hello on the link.
    assert [r.endpoint for r in site.mgmt.requests()] == ["serveradd", "getNoti"]
    assert len(site.google.token_requests) == 1 and site.google.fcm_requests == []
    assert len(site.link.connections) == 1
    site.link.connections[0].wait_closed(timeout=5 * harness.slowdown())
    assert site.link.connections[0].received == b""
    no_claim(c)


def test_check_names_each_peer_that_fails(controller_factory, workdir):
    from sim.site import Site
    with Site(workdir, mgmt=False, link=False, google=False, probe=False, echo=False) as site:
        cfg = site.config()
        c, status = run_option(controller_factory, workdir / "check", ["--check"], config=cfg,
                               timeout=60 * harness.slowdown())
        out = lines_of(c.stdout_text())
        assert status == 1, c.transcript()
        nowhere = f"127.0.0.1:{site.nowhere.port}"
        expected = [
            rf"error: address file https://{nowhere}/CID/serveradd.txt at {nowhere} failed after {MS}: .+",
            rf"error: registry request https://{nowhere}/CID/getNoti.asp at {nowhere} failed after {MS}: .+",
            rf"error: link server {nowhere} refused or unreachable after {MS}: Connection refused",
            rf"error: token endpoint https://{nowhere}/token at {nowhere} gave no access token after {MS}: .+",
            rf"error: internet probe {nowhere} could not connect within {MS}; "
            r"the controller would hold the door open",
            r"error: 5 errors, 0 warnings",
        ]
        harness.assert_in_order(c.out_lines(), [re.compile(p) for p in expected])


# ------------------------------------------------------ intervals at start

@pytest.mark.parametrize("value, used", [('"5"', 60), ("0", 1)], ids=["quoted", "zero"])
def test_interval_that_would_spin_is_replaced(controller_factory, site, workdir, value, used):
    """A quoted interval was read as 0 and made a schedule check on every
    pass; it takes the default now, and 0 is raised to 1 s."""
    slow = harness.slowdown()
    c = controller_factory(config=site.config(SCHEDULECHECKTIME={"sec": value}), workdir=site.workdir)
    c.wait_line(f"scheduleCheckTime: {used}", stream="out", timeout=15 * slow)
    running = c.wait_running()
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    time.sleep(4.0)
    window = time.monotonic() - running.t
    checks = [r for r in site.mgmt.requests("schedule") if r.t >= running.t - 1]
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    # 60 s: the first pass only; 1 s: about one a second, never one a pass.
    most = 1 if used == 60 else int(window) + 2
    assert 1 <= len(checks) <= most, (len(checks), window)


# ------------------------------------------------------------------- status

def fixture_status(pid, updated, **fields):
    doc = {"door": "open", "door_reason": "caller 01012345678", "server": "ok", "link": "up",
           "internet": "ok", "caller_id_port": "/dev/ttyUSB0", "outbox": 0, "calls_today": 2,
           "last_error": None, "updated": updated, "pid": pid}
    doc.update(fields)
    return json.dumps(doc, indent=1) + "\n"


def iso(t: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


@pytest.fixture
def vexlon_named_process(workdir):
    """A live process whose name is vexlon (a copy of sleep)."""
    exe = workdir / "fake" / "vexlon"
    exe.parent.mkdir()
    shutil.copy("/bin/sleep", exe)
    p = subprocess.Popen([str(exe), "120"])
    try:
        yield p.pid
    finally:
        p.kill()
        p.wait()


def test_status_reads_the_file_back(controller_factory, workdir, vexlon_named_process):
    runtime = workdir / "runtime"
    runtime.mkdir()
    now = time.time()
    env = {"RUNTIME_DIRECTORY": str(runtime)}
    gone_pid = subprocess.Popen(["true"])
    gone_pid.wait()

    cases = [
        # (name, file text or None, args, status, expected lines (regex) in order)
        ("current", fixture_status(vexlon_named_process, iso(now)), ["--status"], 0,
         [r"vexlon status, updated \S+ \(\d+ s ago\)", rf"  process: +{vexlon_named_process} \(running\)",
          r"  door: +open", r"  door reason: +caller 01012345678", r"  caller-ID port: +/dev/ttyUSB0",
          r"  last error: +none"]),
        ("port-closed", fixture_status(vexlon_named_process, iso(now), caller_id_port=None,
                                       last_error="POST https://x.example/CID/schedule.asp failed"),
         ["--status"], 0,
         [r"  caller-ID port: +none open", r"  last error: +POST https://x\.example/CID/schedule\.asp failed"]),
        ("stale", fixture_status(vexlon_named_process, iso(now - 600)), ["--status"], 1,
         [r"warning: stale: last written 10 min ago, .*"]),
        ("gone", fixture_status(gone_pid.pid, iso(now)), ["--status"], 1,
         [rf"warning: the controller is not running \(process {gone_pid.pid} is gone\); .*",
          rf"  process: +{gone_pid.pid} \(gone\)"]),
        ("not-json", "{\"door\": ", ["--status"], 1, [r"error: the status file is not a JSON object"]),
    ]
    for name, text, args, status, expected in cases:
        (runtime / "status.json").write_text(text)
        c, got = run_option(controller_factory, workdir / name, args, config=None, env=env)
        assert got == status, (name, c.transcript())
        harness.assert_in_order(c.out_lines(), [re.compile(p) for p in expected])

    # --json: the file as it stands.
    text = fixture_status(vexlon_named_process, iso(now))
    (runtime / "status.json").write_text(text)
    c, got = run_option(controller_factory, workdir / "json", ["--status", "--json"], config=None, env=env)
    assert got == 0 and c.stdout_text() == text

    # Without RUNTIME_DIRECTORY the working directory's file is read.
    here = workdir / "cwd"
    here.mkdir()
    (here / "status.json").write_text(fixture_status(vexlon_named_process, iso(now), door="closed"))
    c, got = run_option(controller_factory, here, ["--status"], config=None,
                        env={"RUNTIME_DIRECTORY": None})
    assert got == 0 and c.find_lines(re.compile(r"^  door: +closed$")), c.transcript()

    # No file: said on standard error, status 1.
    (runtime / "status.json").unlink()
    c, got = run_option(controller_factory, workdir / "none", ["--status"], config=None, env=env)
    assert got == 1 and c.stdout_text() == ""
    assert c.stderr_text() == (f"vexlon: no status at {runtime}/status.json: No such file or directory "
                               "(is the controller running here?)\n")


@pytest.mark.parametrize("env, told", [
    ({"FAKEGPIOD_FAIL": "open"},
     r"error: GPIO chip gpiochip4 \(named in config\.ini\) cannot be opened: .+"),
    ({"FAKEGPIOD_CHIP": "gpiochip0"},
     r"error: GPIO chip gpiochip4 \(named in config\.ini\) cannot be opened: No such file or directory"),
    ({"FAKEGPIOD_FAIL": "get:15"},
     r"error: GPIO chip gpiochip4 \(named in config\.ini\): line 15 \(RelayControl2\) cannot be got: .+"),
], ids=["open-fails", "no-such-chip", "line-not-got"])
def test_check_tells_a_chip_it_cannot_use(controller_factory, site, workdir, env, told):
    c, status = run_option(controller_factory, workdir / "check", ["--check", "--offline"],
                           config=site.config(), env=env)
    assert status == 1, c.transcript()
    assert [l for l in c.out_lines() if re.fullmatch(told, l.text)], c.stdout_text()
    no_claim(c)
