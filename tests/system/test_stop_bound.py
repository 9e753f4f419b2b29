"""A stop ends the controller within 5 s whatever the management server does:
with the server holding a request without ever answering, SIGINT or the stop
switch ends the request under way, the "End" log entry gets a short limit of
its own, and the orderly shutdown (lamps off, threads ended, "End!") still
runs. A stop during start-up (a signal or the switch, in the lamp test,
during a start-up request that hangs or while the link's connect goes
unanswered) ends it in the same order."""
from __future__ import annotations

import os
import signal
import time
from pathlib import Path

import pytest

import harness
from harness import CID_LAMP, DOOR_LAMP, RELAY1, RELAY2, RUN_LAMP, SWITCH_STOP
from sim.mgmt import ADDRESS_FILE
from test_internet import silent_listener

ABORTED = "curl_easy_perform() failed: Operation was aborted by an application callback"
TIMED_OUT = "curl_easy_perform() failed: Timeout was reached"
DOTS = [".", "..", "...", "....", ".....", "End!"]
BOUND = 5.0  # seconds from the stop to the end of the process


def hanging_site_config(site):
    # The product's own transfer limit, so that only the stop can end the wait early.
    return site.config(HTTP={"timeout": "30"})


SIGNALS = {"sigint": signal.SIGINT, "sigterm": signal.SIGTERM, "sighup": signal.SIGHUP}


def stop(c: harness.Controller, how: str) -> float:
    """The stop switch or one of the stop signals."""
    t = time.monotonic()
    if how == "switch":
        c.press_switch()
    else:
        os.kill(c.pid, SIGNALS[how])
    return t


def assert_orderly_end(c: harness.Controller, t_stop: float) -> None:
    harness.assert_in_order([l for l in c.out_lines() if l.t >= t_stop], DOTS)
    assert [c.line_value(o) for o in (RUN_LAMP, CID_LAMP, DOOR_LAMP)] == [0, 0, 0]


@pytest.mark.parametrize("how", ["sigint", "sigterm", "sighup", "switch"])
def test_stop_during_a_hung_schedule_check(controller_factory, site, how):
    slow = harness.slowdown()
    site.mgmt.fault = "hang"
    site.mgmt.fault_endpoints = {"schedule"}
    c = controller_factory(config=hanging_site_config(site), workdir=site.workdir)
    running = c.wait_running()
    # The first pass's schedule check is held by the server; from now on the
    # "End" entry is held as well.
    check = site.mgmt.wait_for("schedule", lambda r: r.t >= running.t - 1, timeout=10 * slow)[0]
    site.mgmt.fault_endpoints = {"schedule", "insertCIDLog"}
    # Past the run lamp's 2 s dark gap of that check, whose relight would
    # otherwise race the shutdown's lamps-off.
    time.sleep(max(0.5, check.t + 2.5 - time.monotonic()))
    assert c.running()

    t_stop = stop(c, how)
    assert c.wait_exit(timeout=BOUND * slow + 30) == (SWITCH_STOP if how == "switch" else 0)
    took = time.monotonic() - t_stop
    print(f"stop took {took:.2f} s")
    assert took < BOUND * slow, f"took {took:.1f} s\n{c.transcript()}"

    assert_orderly_end(c, t_stop)
    # The "End" entry was sent, and given up once its own limit ran out.
    site.mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f2") == "End", timeout=1)
    errors = [l.text for l in c.err_lines() if l.t >= t_stop - 0.1]
    assert errors[:1] == [ABORTED], c.stderr_text()
    assert TIMED_OUT in errors, c.stderr_text()


def test_switch_during_a_hung_start_entry(controller_factory, site):
    # The switch is seen while "Start" is held, before the loop has begun: the
    # entry is given up and the controller runs its shutdown from the first pass.
    slow = harness.slowdown()
    site.mgmt.fault = "hang"
    site.mgmt.fault_endpoints = {"insertCIDLog"}
    c = controller_factory(config=hanging_site_config(site), workdir=site.workdir)
    site.mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f2") == "Start", timeout=30 * slow)
    time.sleep(0.5)
    t_stop = stop(c, "switch")
    assert c.wait_exit(timeout=BOUND * slow + 30) == SWITCH_STOP
    took = time.monotonic() - t_stop
    print(f"stop took {took:.2f} s")
    assert took < BOUND * slow, f"took {took:.1f} s\n{c.transcript()}"
    assert_orderly_end(c, t_stop)
    assert not c.find_lines("Internet", stream="out"), "no check ran after the stop"
    assert c.find_lines(ABORTED, stream="err"), c.stderr_text()


def lamp_test_lit(c, site):
    # Run lamp, caller-ID lamp and door lamp all lit, half-way through.
    c.wait_gpio(DOOR_LAMP, 1, timeout=30 * harness.slowdown())


def hung_request(endpoint):
    def reach(c, site):
        site.mgmt.wait_for(endpoint, timeout=30 * harness.slowdown())
        time.sleep(0.3)
    return reach


def hung_public_address(c, site):
    site.echo.fault = "hang"
    c.wait_line("initCID End", stream="out", timeout=30 * harness.slowdown())
    time.sleep(1.5)  # past the 1 s pause, inside the request


def silent_link(c, site):
    c.wait_running()
    time.sleep(1.0)  # the attempt at a peer that never answers is under way


# (how the stop comes, the phase it comes in, what brings the controller
# there, whether the "Start" entry went out before it)
START_UP_STOPS = [
    ("sigint", "lamp test", lamp_test_lit, False),
    ("switch", "lamp test", lamp_test_lit, False),
    ("sigterm", "lamp test", lamp_test_lit, False),
    ("sighup", "lamp test", lamp_test_lit, False),
    ("sigint", "hung registry request", hung_request("getNoti"), False),
    ("switch", "hung registry request", hung_request("getNoti"), False),
    ("sigterm", "hung version report", hung_request("updateVersion"), False),
    ("switch", "hung address file", hung_request(ADDRESS_FILE), False),
    ("switch", "hung public address", hung_public_address, False),
    ("sigint", "silent link connect", silent_link, True),
    ("switch", "silent link connect", silent_link, True),
    ("sighup", "silent link connect", silent_link, True),
]


@pytest.mark.parametrize("how,phase,reach,started", START_UP_STOPS,
                         ids=[f"{h}-{p.replace(' ', '-')}" for h, p, _, _ in START_UP_STOPS])
def test_a_stop_during_start_up_ends_it_in_order(controller_factory, site, how, phase, reach,
                                                  started):
    slow = harness.slowdown()
    with silent_listener() as silent_port:
        hung = {"hung registry request": "getNoti", "hung version report": "updateVersion",
                "hung address file": ADDRESS_FILE}
        if phase in hung:
            site.mgmt.fault = "hang"
            site.mgmt.fault_endpoints = {hung[phase]}
        link = {"SERVER": {"port": str(silent_port)}} if phase == "silent link connect" else {}
        cfg = site.config(HTTP={"timeout": "30"}, **link)
        c = controller_factory(config=cfg, workdir=site.workdir)
        reach(c, site)
        assert c.running(), c.transcript()
        t_stop = stop(c, how)
        assert c.wait_exit(timeout=BOUND * slow + 30) == (SWITCH_STOP if how == "switch" else 0)
        took = time.monotonic() - t_stop
    print(f"{how} during {phase}: stop took {took:.2f} s")
    assert took < BOUND * slow, f"took {took:.1f} s\n{c.transcript()}"
    assert_orderly_end(c, t_stop)
    assert [c.line_value(o) for o in (RELAY1, RELAY2)] == [0, 0]
    assert bool(c.find_lines("Running...", stream="out")) == (phase == "silent link connect")
    # "End" only after a "Start".
    entries = [r.form.get("f2") for r in site.mgmt.requests("insertCIDLog")]
    assert entries == (["Start", "End"] if started else []), entries


def test_switch_held_from_the_start_leaves_the_start_up_requests(controller_factory, site):
    # Only a press ends a transfer: a switch that reads 1 from the start lets
    # the start-up reports through and stops the loop on its first pass.
    slow = harness.slowdown()
    inputs = Path(site.workdir) / "gpio" / "in"
    inputs.mkdir(parents=True)
    (inputs / str(harness.SWITCH)).write_text("1\n")
    c = controller_factory(config=site.config(), workdir=site.workdir)
    assert c.wait_exit(timeout=60 * slow) == SWITCH_STOP
    assert not c.find_lines("curl_easy_perform() failed", stream="err"), c.stderr_text()
    site.mgmt.wait_for("updateVersion", timeout=1)
    entries = [r.form.get("f2") for r in site.mgmt.requests("insertCIDLog")]
    assert entries == ["Start", "End"], entries
    assert not site.mgmt.requests("schedule"), "the loop stopped before any check"


def test_run_lamp_stays_dark_after_a_stop_during_its_gap(controller_factory, site):
    # A stop inside a schedule check's 2 s dark gap, with a shutdown that
    # outlasts the gap (the "End" entry is held by the server): the relight
    # that falls due after the shutdown's lamps-off must not light the lamp.
    slow = harness.slowdown()
    c = controller_factory(config=site.config(), workdir=site.workdir)
    running = c.wait_running()
    site.mgmt.wait_for("schedule", lambda r: r.t >= running.t - 1, timeout=10 * slow)
    site.mgmt.fault = ("delay", "2.4")
    site.mgmt.fault_endpoints = {"insertCIDLog"}
    t_stop = stop(c, "sigint")
    assert c.wait_exit(timeout=BOUND * slow + 30) == 0
    off = [e for e in harness.sets(c.gpio_events(), RUN_LAMP) if e.t >= t_stop]
    assert off and off[0].value == 0, off
    assert [e.value for e in off] == [0] * len(off), f"the run lamp came back on: {off}"
    assert c.line_value(RUN_LAMP) == 0


def test_callers_waiting_at_a_stop_are_each_named(controller_factory, site):
    # The screening of the first caller hangs; two more ring behind it. The
    # stop cuts the screening short: no call record claims it, and each of
    # the three callers gets one line.
    slow = harness.slowdown()
    site.mgmt.fault = "hang"
    site.mgmt.fault_endpoints = {"checkBlack"}
    c = controller_factory(config=hanging_site_config(site), workdir=site.workdir)
    c.wait_running()
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    callers = ["01050000001", "01050000002", "01050000003"]
    site.cid.ring(callers[0])
    site.mgmt.wait_for("checkBlack", timeout=10 * slow)
    for number in callers[1:]:
        time.sleep(0.3)
        site.cid.ring(number)
    time.sleep(1.0 * slow)  # the reader has put both in the queue
    t_stop = stop(c, "sigint")
    assert c.wait_exit(timeout=BOUND * slow + 30) == 0
    assert time.monotonic() - t_stop < BOUND * slow
    out = [l.text for l in c.out_lines() if l.t >= t_stop]
    assert [t for t in out if t.startswith("caller ")] == [
        f"caller {callers[0]} not screened: the controller is stopping",
        f"caller {callers[1]} not handled: the controller is stopping",
        f"caller {callers[2]} not handled: the controller is stopping",
    ], out
    assert site.mgmt.requests("insertCIDINDATA") == []
    outbox = Path(site.workdir) / "outbox"
    assert not outbox.exists() or "insertCIDINDATA" not in outbox.read_text(errors="replace")
