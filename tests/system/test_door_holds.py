"""The door follows what holds it open: each accepted caller's opening (from
its own start, for doorOpenTime), a manual open, a plan and fail-open. The
relays go off only when the last hold ends; the close report and the
door-closed push follow that real close and name the caller whose opening
ended. A stop ends a caller's opening unless another hold keeps the door.

Each case prints its relay times and the reports the server got."""
from __future__ import annotations

import os
import signal
import time

import pytest

import harness
from harness import DOOR_LAMP, RELAY1, RELAY2, SWITCH_STOP

OPEN_TIME = 3
PHONE = "tok-door"
CLOSED_TEXT = "문닫힘"
MANUAL_OPEN = [{"FID": "0001", "FNOW": "1", "FUPDATE": "0"}]
MANUAL_CLOSE = [{"FID": "0001", "FNOW": "2", "FUPDATE": "0"}]
A, B = "01011112222", "01033334444"
BARRED = "01099998888"
# A weekly plan open on every day of the week, so today too.
WEEK_OPEN = [{"FID": "0001", "FNOW": "0", "FUPDATE": "0", "FUSEWEEK": "1",
              **{day: "1" for day in ("FSUN", "FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT")}}]


def slow() -> float:
    return harness.slowdown()


class Run:
    """A controller on the simulated site with one phone for the door-closed
    push, and what the cases look at."""

    def __init__(self, controller_factory, site, open_time=OPEN_TIME, **overrides):
        site.mgmt.phones = [PHONE]
        cfg = site.config(DOOROPENTIME={"sec": str(open_time)}, SENDCLOSEDOOR={"value": "1"},
                          INTERNETCHECKTIME={"sec": "1"}, **overrides)
        self.site = site
        self.c = controller_factory(config=cfg, workdir=site.workdir)
        self.running = self.c.wait_running()
        site.mgmt.wait_for("schedule", timeout=10 * slow())
        self.t0 = time.monotonic()

    def opened(self, number: str) -> float:
        """Rings number; the time its opening began (its console line)."""
        mark = len(self.c.lines)
        self.site.cid.ring(number)
        return self.c.wait_line(f"door open: caller {number}", stream="out", since=mark,
                                timeout=10 * slow()).t

    def recorded(self, number: str) -> None:
        """Waits for number's call record: the main loop is done with it."""
        self.site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == number,
                                timeout=10 * slow())
        time.sleep(0.1)

    def line(self, text: str, since: int = 0, timeout: float = 10) -> float:
        return self.c.wait_line(text, stream="out", since=since, timeout=timeout * slow()).t

    def poke_with(self, rows) -> None:
        """Puts rows in the schedule and has it applied now."""
        before = len(self.site.mgmt.requests("schedule"))
        self.site.mgmt.schedule_rows = rows
        self.site.link.wait_connection(timeout=10 * slow())
        self.site.link.poke()
        self.site.mgmt.wait_for("schedule", count=before + 1, timeout=10 * slow())

    def relay_periods(self) -> list[tuple[float, float | None]]:
        """(on, off) of relay 1 since t0, seconds after t0; off None while on."""
        periods, on = [], None
        for e in harness.sets(self.c.gpio_events(), RELAY1):
            if e.t < self.t0:
                continue
            if e.value == 1 and on is None:
                on = e.t
            elif e.value == 0 and on is not None:
                periods.append((round(on - self.t0, 2), round(e.t - self.t0, 2)))
                on = None
        if on is not None:
            periods.append((round(on - self.t0, 2), None))
        return periods

    def off_at(self, since: float) -> float:
        """The first relay 1 off after since."""
        self.c.wait_gpio(RELAY1, 0, timeout=10 * slow())
        return next(e.t for e in harness.sets(self.c.gpio_events(), RELAY1)
                    if e.t > since and e.value == 0)

    def reports(self) -> list[str]:
        return [r.form.get("f1") for r in self.site.mgmt.requests("updateDoorStatus")
                if r.t >= self.t0]

    def closed_pushes(self) -> list[str]:
        """Bodies of the door-closed pushes of callers' openings."""
        return [m["body"] for m in self.site.google.messages
                if m["body"].endswith(CLOSED_TEXT) and not m["body"].startswith(" ")]

    def show(self, name: str, *opens: float) -> None:
        starts = [round(t - self.t0, 2) for t in opens]
        print(f"{name}: openings began {starts}, relay 1 on/off {self.relay_periods()}"
              f" (s after the first schedule check),"
              f" reports {self.reports()}, door-closed pushes {self.closed_pushes()}")


def settle_closed(run: Run, reports: list[str], pushes: list[str]) -> None:
    """Waits until the server has the expected reports and pushes."""
    deadline = time.monotonic() + 10 * slow()
    while (run.reports() != reports or run.closed_pushes() != pushes) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)  # nothing more may come
    assert run.reports() == reports, run.c.transcript()
    assert run.closed_pushes() == pushes


@pytest.mark.parametrize("gap", [0.3, 2.0, 2.7])
def test_a_second_caller_gets_a_whole_opening(controller_factory, site, gap):
    run = Run(controller_factory, site)
    t_a = run.opened(A)
    time.sleep(max(0.0, t_a + gap - time.monotonic()))
    t_b = run.opened(B)
    off = run.off_at(t_b)
    # One opening from A's start to B's end, not cut at A's end.
    assert OPEN_TIME - 0.2 <= off - t_b <= OPEN_TIME + 1.0 * slow(), off - t_b
    assert len(run.relay_periods()) == 1, run.relay_periods()
    # One change each way, one report each: the second caller found the door open.
    settle_closed(run, ["1", "0"], [f"{B} {CLOSED_TEXT}"])
    run.show(f"two callers {gap} s apart", t_a, t_b)
    assert run.c.find_lines("door closed: opening time over", stream="out")


def test_a_call_during_fail_open_leaves_the_door_held(controller_factory, site):
    run = Run(controller_factory, site)
    mark = len(run.c.lines)
    site.probe.down()
    run.line("door held open: internet unreachable", since=mark)
    t_a = run.opened(A)
    time.sleep(OPEN_TIME + 1.5)
    run.show("a call during fail-open, before the internet is back")
    assert [run.c.line_value(o) for o in (RELAY1, RELAY2)] == [1, 1]
    assert run.reports() == ["1"] and run.closed_pushes() == []
    # The internet back ends the last hold: the door closes at that check and
    # the caller's close is reported and pushed then.
    mark = len(run.c.lines)
    site.probe.up()
    t_back = run.line("door closed: internet back", since=mark)
    off = run.off_at(t_a)
    assert abs(off - t_back) < 0.5
    settle_closed(run, ["1", "0"], [f"{A} {CLOSED_TEXT}"])
    run.show("a call during fail-open", t_a)


def test_a_remote_open_during_a_callers_opening_outlasts_it(controller_factory, site):
    run = Run(controller_factory, site)
    t_a = run.opened(A)
    run.recorded(A)
    run.poke_with(MANUAL_OPEN)
    run.line("door open: manual command")
    time.sleep(max(0.0, t_a + OPEN_TIME + 1.5 - time.monotonic()))
    assert [run.c.line_value(o) for o in (RELAY1, RELAY2)] == [1, 1]
    # The door opened once: one report; no close at the caller's end.
    assert run.reports() == ["1"] and run.closed_pushes() == []
    mark = len(run.c.lines)
    run.poke_with(MANUAL_CLOSE)
    run.line("door closed: manual command", since=mark)
    run.off_at(t_a)
    settle_closed(run, ["1", "0"], [])
    run.show("a remote open during a caller's opening", t_a)


def test_a_manual_close_during_a_callers_opening_waits_for_its_end(controller_factory, site):
    run = Run(controller_factory, site)
    t_a = run.opened(A)
    run.recorded(A)
    run.poke_with(MANUAL_CLOSE)
    assert run.c.line_value(RELAY1) == 1
    off = run.off_at(t_a)
    assert OPEN_TIME - 0.2 <= off - t_a <= OPEN_TIME + 1.0 * slow(), off - t_a
    settle_closed(run, ["1", "0"], [f"{A} {CLOSED_TEXT}"])
    run.show("a manual close during a caller's opening", t_a)


def test_the_internet_back_during_a_callers_opening_keeps_it(controller_factory, site):
    run = Run(controller_factory, site)
    mark = len(run.c.lines)
    site.probe.down()
    run.line("door held open: internet unreachable", since=mark)
    t_a = run.opened(A)
    mark = len(run.c.lines)
    site.probe.up()
    t_ok = run.line("Internet OK", since=mark)
    assert t_ok < t_a + OPEN_TIME - 0.5, "the internet came back too late for the case"
    time.sleep(0.3)
    assert run.c.line_value(RELAY1) == 1, "the caller's opening was cut"
    off = run.off_at(t_a)
    assert OPEN_TIME - 0.2 <= off - t_a <= OPEN_TIME + 1.0 * slow(), off - t_a
    settle_closed(run, ["1", "0"], [f"{A} {CLOSED_TEXT}"])
    run.show("the internet back during a caller's opening", t_a)


def send_stop(c: harness.Controller, how: str) -> None:
    if how == "switch":
        c.press_switch()
    else:
        os.kill(c.pid, signal.SIGINT)


@pytest.mark.parametrize("how", ["switch", "sigint"])
@pytest.mark.parametrize("during", ["caller", "fail-open"])
def test_a_stop_leaves_the_door_as_its_holds_say(controller_factory, site, how, during):
    run = Run(controller_factory, site, open_time=5)
    if during == "fail-open":
        mark = len(run.c.lines)
        site.probe.down()
        run.line("door held open: internet unreachable", since=mark)
    t_a = run.opened(A)
    time.sleep(max(0.0, t_a + 1.0 - time.monotonic()))
    send_stop(run.c, how)
    assert run.c.wait_exit(timeout=30 * slow()) == (SWITCH_STOP if how == "switch" else 0)
    relays = [run.c.line_value(o) for o in (RELAY1, RELAY2)]
    run.show(f"{how} during a caller's opening{' in fail-open' if during == 'fail-open' else ''}", t_a)
    print(f"  relays after exit: {relays}")
    if during == "caller":
        # The opening is ended and reported as its own end would be.
        assert relays == [0, 0]
        assert run.reports() == ["1", "0"]
        assert run.c.find_lines("door closed: controller stopping", stream="out")
    else:
        # Fail-open still holds the door: it stays unlocked.
        assert relays == [1, 1]
        assert run.reports() == ["1"]
        assert not run.c.find_lines("door closed", stream="out")


def test_a_manual_open_during_a_plan_keeps_the_door_open(controller_factory, site):
    run = Run(controller_factory, site)
    run.poke_with(WEEK_OPEN)
    run.line("door open: schedule (weekly plan)")
    mark = len(run.c.lines)
    run.poke_with(MANUAL_OPEN)
    run.line("door open: manual command", since=mark)
    time.sleep(1.0)
    assert not run.c.find_lines("door closed", stream="out"), run.c.transcript()
    assert [run.c.line_value(o) for o in (RELAY1, RELAY2, DOOR_LAMP)] == [1, 1, 1]
    mark = len(run.c.lines)
    site.cid.ring(A)
    run.line(f"door stays open: caller {A} (held by manual command)", since=mark)
    run.recorded(A)
    assert run.c.line_value(RELAY1) == 1
    settle_closed(run, ["1"], [])
    run.show("a manual open during a plan")


@pytest.mark.parametrize("hold", ["manual open", "fail-open"])
def test_the_door_lamp_shows_a_held_door_after_a_barred_callers_blinks(controller_factory, site, hold):
    run = Run(controller_factory, site)
    mark = len(run.c.lines)
    if hold == "fail-open":
        site.probe.down()
        run.line("door held open: internet unreachable", since=mark)
    else:
        run.poke_with(MANUAL_OPEN)
        run.line("door open: manual command", since=mark)
    site.mgmt.barred = {BARRED}
    mark = len(run.c.lines)
    site.cid.ring(BARRED)
    t = run.line(f"door stays open: caller {BARRED} barred", since=mark)
    # Seven blinks of a second each, then the lamp shows the open door again.
    time.sleep(max(0.0, t + 7.0 + 1.0 * slow() - time.monotonic()))
    lamp = [e for e in harness.sets(run.c.gpio_events(), DOOR_LAMP) if e.t > t]
    assert len(lamp) >= 14, lamp
    assert [run.c.line_value(o) for o in (RELAY1, RELAY2, DOOR_LAMP)] == [1, 1, 1], lamp[-3:]


def test_a_door_report_the_server_refused_is_sent_again_once_it_answers(controller_factory, site):
    run = Run(controller_factory, site)
    site.mgmt.fault_endpoints = {"updateDoorStatus"}
    site.mgmt.fault = ("status", 500)
    mark = len(run.c.lines)
    run.poke_with(MANUAL_OPEN)
    run.line("door open: manual command", since=mark)
    refused = site.mgmt.wait_for("updateDoorStatus", lambda r: r.t >= run.t0 and r.form.get("f1") == "1",
                                 timeout=10 * slow())[0]
    time.sleep(0.5)
    site.mgmt.fault = None
    site.mgmt.fault_endpoints = set()
    # The next request that goes through (this check) tells the door the
    # server is back: the door's state goes again.
    run.poke_with(MANUAL_OPEN)
    again = site.mgmt.wait_for("updateDoorStatus", lambda r: r.t > refused.t and r.form.get("f1") == "1",
                               timeout=10 * slow())[0]
    assert again.form["f2"] == "0001"
    time.sleep(1.0)
    assert run.reports() == ["1", "1"], run.reports()


@pytest.mark.parametrize("end", ["plan ends", "manual close"])
def test_a_plans_end_inside_a_callers_opening_is_reported_once_at_the_real_close(
        controller_factory, site, end):
    run = Run(controller_factory, site, open_time=5)
    t_a = run.opened(A)
    run.recorded(A)
    run.poke_with(WEEK_OPEN)
    run.line("door open: schedule (weekly plan)")
    run.poke_with(MANUAL_CLOSE if end == "manual close" else [])
    time.sleep(0.5)
    assert run.c.line_value(RELAY1) == 1, "the caller's opening was cut"
    assert run.reports() == ["1"], run.reports()
    off = run.off_at(t_a)
    assert 5 - 0.2 <= off - t_a <= 5 + 1.0 * slow(), off - t_a
    settle_closed(run, ["1", "0"], [f"{A} {CLOSED_TEXT}"])
    closed = [r for r in run.site.mgmt.requests("updateDoorStatus") if r.form.get("f1") == "0"]
    assert closed[-1].t >= off, "closed was told before the relays went off"
    run.show(f"a plan's end ({end}) inside a caller's opening", t_a)
