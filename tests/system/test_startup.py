"""Start-up of the controller: the console lines and settings in order, the
pauses, the claim of the GPIO lines with its failures, the lamp test, the
first pass of the main loop, and a missing config.ini."""
from __future__ import annotations

import os
import re
import time
from dataclasses import dataclass

import pytest

import harness
from harness import CID_LAMP, DOOR_LAMP, RELAY1, RELAY2, RUN_LAMP, SWITCH

DATE_TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"

# The claims in order: (offset, direction, consumer, initial value).
CLAIMS = [
    (SWITCH, "input", "switch", None),
    (DOOR_LAMP, "output", "led", 0),
    (RUN_LAMP, "output", "run_led", 0),
    (RELAY1, "output", "RelayControl1", 0),
    (RELAY2, "output", "RelayControl2", 0),
    (CID_LAMP, "output", "CidCheck", 0),
]

# The lamp test: groups of sets, each group one second after the one before.
LAMP_TEST = [
    [(RUN_LAMP, 0), (CID_LAMP, 0), (DOOR_LAMP, 0)],
    [(RUN_LAMP, 1)],
    [(CID_LAMP, 1)],
    [(DOOR_LAMP, 1)],
    [(DOOR_LAMP, 0)],
    [(CID_LAMP, 0)],
    [(RELAY1, 0), (RELAY2, 0), (DOOR_LAMP, 0)],
]
LAMP_TEST_SETS = sum(len(g) for g in LAMP_TEST)


@dataclass
class StartRun:
    c: harness.Controller
    running: harness.Line
    events: list            # GPIO events up to 3 s after "Running..."
    probe_accepts: int
    status: int


@pytest.fixture(scope="module")
def start_run(tmp_path_factory):
    """One run with settings that differ from every default, a reachable
    probe host, stopped by SIGINT a few seconds after "Running..."."""
    workdir = tmp_path_factory.mktemp("start_run")
    with harness.TcpListener() as probe:
        cfg = harness.loopback_config(
            SCHEDULECHECKTIME__sec=3601, INTERNETCHECKTIME__sec=3602, DOOROPENTIME__sec=7,
            TEL__tel="01012345678", SYSTEM__debug="true", CALLDELAY__callDelay=50000,
            CONNECTRETRYTIME__sec=1, SENDCLOSEDOOR__value=1, NETWORK__probePort=probe.port)
        c = harness.Controller(workdir, cfg)
        try:
            running = c.wait_running()
            # Past the run lamp's dark gap of the first schedule check.
            time.sleep(3.0)
            events = c.gpio_events()
            accepts = probe.accepted
            c.sigint()
            status = c.wait_exit(timeout=30 * harness.slowdown())
            yield StartRun(c, running, events, accepts, status)
        finally:
            c.close()
    c.assert_no_sanitizer_report()


startup_group = pytest.mark.xdist_group("start_run")


@startup_group
def test_start_up_lines_in_order_with_the_settings(start_run):
    out = start_run.c.out_lines()
    assert [l.text for l in out[:8]] == [
        f"Starting...{harness.VERSION}",
        "scheduleCheckTime: 3601",
        "internetCheckTime: 3602",
        "doorOpenTime: 7",
        "tel: 01012345678",
        "system: true",
        "Call Delay: 50000",
        "ConnectRetryTime Delay: 1",
    ]
    harness.assert_in_order(out[8:], [
        re.compile(f"{DATE_TIME} ===========================initCID==========================="),
        "Ctrl-C를 누르면 종료됩니다.",
        "Running...",
        "Internet OK",
    ])
    # No main-loop line comes before "Running...".
    assert not [l for l in out if l.n < start_run.running.n and l.text.startswith("Internet")]
    # The caller-ID port of the settings does not exist: its failure is
    # reported and start-up goes on.
    assert "포트 열기 실패: No such file or directory" in [l.text for l in start_run.c.err_lines()]
    assert start_run.status == 0


@startup_group
def test_lines_claimed_before_the_three_pauses(start_run):
    # The lines are claimed first, so that the stop switch is obeyed during
    # the start-up requests; then initCID, 1 s, local address, 1 s, public
    # address, 1 s, registry, and the lamp test.
    banner = start_run.c.wait_line("initCID", stream="out", timeout=0)
    claims = [e for e in start_run.events if e.kind == "request"]
    assert claims and claims[-1].t <= banner.t
    first_set = next(e for e in start_run.events if e.kind == "set")
    pause = first_set.t - banner.t
    assert 2.9 <= pause <= 3.0 + 5.0 * harness.slowdown(), pause


@startup_group
def test_lines_claimed_in_order_with_labels(start_run):
    requests = [e for e in start_run.events if e.kind == "request"]
    assert [(e.offset, e.direction, e.consumer, e.value) for e in requests] == CLAIMS
    # Every claim comes before the first set.
    first_set = next(i for i, e in enumerate(start_run.events) if e.kind == "set")
    assert all(e.kind == "request" for e in start_run.events[:first_set])


@startup_group
def test_lamp_test_sequence_and_one_second_steps(start_run):
    sets = harness.sets(start_run.events)[:LAMP_TEST_SETS]
    assert [(e.offset, e.value) for e in sets] == [p for g in LAMP_TEST for p in g]
    groups, i = [], 0
    for g in LAMP_TEST:
        groups.append(sets[i:i + len(g)])
        i += len(g)
    for g in groups:
        assert g[-1].t - g[0].t < 0.25, [(e.offset, e.value, e.t) for e in g]
    steps = [b[0].t - a[0].t for a, b in zip(groups, groups[1:])]
    assert all(0.95 <= s <= 1.6 for s in steps), steps
    assert 5.9 <= groups[-1][0].t - groups[0][0].t <= 7.5
    # "Running..." follows the end of the test.
    assert start_run.running.t >= groups[-1][-1].t


@startup_group
def test_first_pass_runs_both_checks_and_leaves_the_door_alone(start_run):
    c = start_run.c
    after = [e for e in harness.sets(start_run.events)[LAMP_TEST_SETS:]]
    # The internet check ran at once and reached the probe host; being
    # online from the start, it touched no line.
    assert start_run.probe_accepts >= 1
    assert c.find_lines("Internet OK", stream="out")
    assert not [e for e in after if e.offset in (RELAY1, RELAY2, DOOR_LAMP)], after
    # The schedule check ran at once: the run lamp goes dark for 2 s.
    run = [e for e in after if e.offset == RUN_LAMP]
    assert [e.value for e in run] == [0, 1], run
    assert run[0].t - start_run.running.t < 1.0 * harness.slowdown()
    assert 1.8 <= run[1].t - run[0].t <= 3.0


def test_defaults_when_config_ini_names_none_of_the_nine(controller_factory):
    nine = ["SCHEDULECHECKTIME", "INTERNETCHECKTIME", "DOOROPENTIME", "TEL", "SYSTEM",
            "CALLDELAY", "CONNECTRETRYTIME", "SENDCLOSEDOOR", "TESTBLUE"]
    cfg = harness.loopback_config(**{name: None for name in nine})
    c = controller_factory(cfg)
    c.wait_line("ConnectRetryTime Delay:", stream="out", timeout=20 * harness.slowdown())
    assert [l.text for l in c.out_lines()[:8]] == [
        f"Starting...{harness.VERSION}",
        "scheduleCheckTime: 60",
        "internetCheckTime: 20",
        "doorOpenTime: 3",
        "tel: 00000001001",
        "system: false",
        "Call Delay: 100000",
        "ConnectRetryTime Delay: 10",
    ]


def _no_config(workdir):
    pass


def _dangling_link(workdir):
    os.symlink(workdir / "elsewhere.ini", workdir / "config.ini")


def _unreadable(workdir):
    if os.geteuid() == 0:
        pytest.skip("root reads any file")
    p = workdir / "config.ini"
    p.write_text("[TEL]\ntel=0101\n")
    p.chmod(0)


@pytest.mark.parametrize("make,reason", [
    (_no_config, "No such file or directory"),
    (_dangling_link, "No such file or directory"),
    (_unreadable, "Permission denied"),
], ids=["missing", "dangling-link", "unreadable"])
def test_config_ini_that_cannot_be_opened_ends_start_up(controller_factory, workdir, make, reason):
    make(workdir)
    c = controller_factory(None)
    assert c.wait_exit(timeout=20 * harness.slowdown()) == 1
    assert [l.text for l in c.out_lines()] == [f"Starting...{harness.VERSION}"]
    assert f"파일 열기 실패: {reason}" in [l.text for l in c.err_lines()]
    # Nothing was claimed.
    assert c.gpio_events() == []


# FAKEGPIOD_FAIL (or a chip setting) -> message, system text, lines claimed before.
ORDER = [SWITCH, DOOR_LAMP, RUN_LAMP, RELAY1, RELAY2, CID_LAMP]
EINVAL, EBUSY = "Invalid argument", "Device or resource busy"
GPIO_FAILURES = [
    ("open", "Open chip failed", "Permission denied", 0),
    ("get:27", "Get switch line failed", EINVAL, 0),
    ("request:27", "Request switch input failed", EBUSY, 0),
    ("get:2", "Get LED line failed", EINVAL, 1),
    ("request:2", "Request LED output failed", EBUSY, 1),
    ("get:3", "Get LED line failed", EINVAL, 2),
    ("request:3", "Request RUN LED output failed", EBUSY, 2),
    ("get:14", "Get relay_line1 failed", EINVAL, 3),
    ("request:14", "Request relay_line1 as output failed", EBUSY, 3),
    ("get:15", "Get relay_line2 failed", EINVAL, 4),
    ("request:15", "Request relay_line2 as output failed", EBUSY, 4),
    ("get:4", "Get CID CHECK failed", EINVAL, 5),
    ("request:4", "Request CID CHECK output failed", EBUSY, 5),
    # The chip of the settings is not there.
    ("chip:gpiochip0", "Open chip failed", "No such file or directory", 0),
]


@pytest.mark.parametrize("fail,message,reason,claimed", GPIO_FAILURES,
                         ids=[f[0] for f in GPIO_FAILURES])
def test_gpio_claim_failure_ends_start_up(controller_factory, fail, message, reason, claimed):
    if fail.startswith("chip:"):
        c = controller_factory(harness.loopback_config(GPIO__chip=fail[5:]))
    else:
        c = controller_factory(env={"FAKEGPIOD_FAIL": fail})
    assert c.wait_exit(timeout=30 * harness.slowdown()) == 1
    assert f"{message}: {reason}" in [l.text for l in c.err_lines()]
    events = c.gpio_events()
    requested = [e.offset for e in events if e.kind == "request"]
    assert requested == ORDER[:claimed]
    # No lamp test, no loop.
    assert harness.sets(events) == []
    assert not c.find_lines("Running...")
    assert not c.find_lines("Ctrl-C")
    # Lines claimed before the failure are given back.
    assert sorted(c.gpio_released()) == sorted(requested)
