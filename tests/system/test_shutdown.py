"""Stopping the controller: the stop switch and SIGINT each run the whole
shutdown; a switch that already reads 1 at start stops on the first pass; a
switch that cannot be read stops nothing. SIGTERM and SIGHUP stop it the
way SIGINT does."""
from __future__ import annotations

import os
import signal
import time

import pytest

import harness
from harness import CID_LAMP, DOOR_LAMP, RELAY1, RELAY2, RUN_LAMP, SWITCH, SWITCH_STOP

DOTS = [".", "..", "...", "....", ".....", "End!"]


def stop_lines_after(c: harness.Controller, t: float) -> list[harness.Line]:
    return harness.assert_in_order([l for l in c.out_lines() if l.t >= t], DOTS)


def assert_shutdown_lamps(events_after_stop: list[harness.Event]) -> None:
    """Run lamp, caller-ID lamp, door lamp set to 0 in that order; the relays
    are not touched."""
    s = harness.sets(events_after_stop)
    assert not [e for e in s if e.offset in (RELAY1, RELAY2)], s
    assert [e.value for e in s if e.offset == RUN_LAMP] == [0], s
    assert [e.value for e in s if e.offset == DOOR_LAMP] == [0], s
    i_run = next(i for i, e in enumerate(s) if e.offset == RUN_LAMP)
    # The caller-ID thread may still pulse its lamp until it sees the stop,
    # so the shutdown's own set is the first 0 after the run lamp's.
    i_cid = next(i for i, e in enumerate(s) if e.offset == CID_LAMP and e.value == 0 and i > i_run)
    i_door = next(i for i, e in enumerate(s) if e.offset == DOOR_LAMP)
    assert i_run < i_cid < i_door, s
    assert s[i_door].t - s[i_run].t < 0.5, s


@pytest.mark.parametrize("how", ["sigint", "sigterm", "sighup", "switch"])
def test_stop_runs_the_whole_shutdown_and_leaves_the_relays(controller_factory, how):
    # The probe host refuses: the first pass holds the door open, so the
    # relays are on when the stop comes.
    c = controller_factory()
    running = c.wait_running()
    c.wait_line("Internet Fail!. Door Open", stream="out", since=running, timeout=10 * harness.slowdown())
    for offset in (RELAY1, RELAY2, DOOR_LAMP):
        c.wait_gpio(offset, 1, timeout=5)
    # Past the run lamp's dark gap of the first schedule check.
    time.sleep(max(0.0, running.t + 3.0 - time.monotonic()))
    assert c.line_value(RUN_LAMP) == 1
    before = len(c.gpio_events())
    t_stop = time.monotonic()
    if how == "switch":
        c.press_switch()
    else:
        os.kill(c.pid, {"sigint": signal.SIGINT, "sigterm": signal.SIGTERM, "sighup": signal.SIGHUP}[how])
    # A switch stop has a status of its own, so that the service manager
    # leaves it stopped; the signals end with 0.
    assert c.wait_exit(timeout=30 * harness.slowdown()) == (SWITCH_STOP if how == "switch" else 0)

    stop_lines_after(c, t_stop)
    events = c.gpio_events()
    assert_shutdown_lamps(events[before:])
    assert [c.line_value(o) for o in (RUN_LAMP, CID_LAMP, DOOR_LAMP, RELAY1, RELAY2)] == [0, 0, 0, 1, 1]
    # No line is given back and the chip is not closed by the program.
    assert c.gpio_released() == []
    assert not [e for e in events if e.kind == "request" and e.t >= t_stop]


def test_switch_pressed_at_start_stops_on_the_first_pass(controller_factory, workdir):
    # The chip name comes from the settings.
    cfg = harness.loopback_config(GPIO__chip="gpiochip0")
    (workdir / "gpio" / "in").mkdir(parents=True)
    (workdir / "gpio" / "in" / str(SWITCH)).write_text("1\n")
    c = controller_factory(cfg, env={"FAKEGPIOD_CHIP": "gpiochip0"})
    running = c.wait_running()
    assert c.wait_exit(timeout=30 * harness.slowdown()) == SWITCH_STOP
    stop_lines_after(c, running.t)
    # Neither check ran: no internet line, no relay change, and the run lamp
    # only went off in the shutdown (a schedule check would have darkened it
    # before).
    assert not c.find_lines("Internet", stream="out")
    events = c.gpio_events()
    lamp_test_end = [i for i, e in enumerate(events)
                     if e.kind == "set" and e.offset == RELAY2][0] + 2
    assert_shutdown_lamps(events[lamp_test_end:])


def test_switch_read_failure_is_reported_and_does_not_stop(controller_factory, workdir):
    (workdir / "gpio" / "in").mkdir(parents=True)
    (workdir / "gpio" / "in" / str(SWITCH)).write_text("1\n")
    c = controller_factory(env={"FAKEGPIOD_FAIL": f"read:{SWITCH}"})
    running = c.wait_running()
    time.sleep(2.0)
    assert c.running(), c.transcript()
    failures = [l for l in c.err_lines() if l.t > running.t]
    # One report per pass of about 60 ms; a few are enough to show that
    # every pass reads the switch again.
    assert len([l for l in failures if l.text == "Read switch failed: Input/output error"]) >= 3, \
        c.transcript()
    t_stop = time.monotonic()
    c.sigint()
    assert c.wait_exit(timeout=30 * harness.slowdown()) == 0
    stop_lines_after(c, t_stop)
