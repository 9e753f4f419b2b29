"""The schedule check end to end: the running-time report at the first check
and the sixth, the request fields, the run lamp's dark gap at each check, and
the door following manual, weekly and one-day plans with one door report per
change and one notification per change of kind.

The controller runs in a time zone whose local time is near noon, so that no
check straddles midnight and today's weekday and date stay put for the run."""
from __future__ import annotations

import re
import time
from datetime import datetime, timedelta, timezone

import harness
from harness import DOOR_LAMP, RELAY1, RELAY2, RUN_LAMP

TEL = "01077778888"
PREFIX = b"r7=8514&n6=71354963943&"
# Local day of the week counted from Sunday, as the schedule rows name it.
WEEK = ["FSUN", "FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT"]
DOOR = (RELAY1, RELAY2, DOOR_LAMP)


def noon_zone() -> tuple[str, int]:
    """A POSIX TZ value whose local time is within an hour of noon now, and its
    offset from UTC in hours."""
    offset = 12 - datetime.now(timezone.utc).hour
    return f"VXT{-offset:+d}", offset


class Clock:
    def __init__(self, offset: int) -> None:
        self.tz = timezone(timedelta(hours=offset))

    def at(self, t_mono: float) -> datetime:
        wall = time.time() - (time.monotonic() - t_mono)
        return datetime.fromtimestamp(wall, self.tz).replace(tzinfo=None)

    def now(self) -> datetime:
        return self.at(time.monotonic())


def week_name(d: datetime) -> str:
    return WEEK[(d.weekday() + 1) % 7]


def slot_plus_one(d: datetime) -> int:
    return d.hour * 6 + d.minute // 10 + 2


def check_schedule_request(req, clock: Clock) -> None:
    assert req.raw.startswith(PREFIX), req.raw
    assert [f.split(b"=")[0] for f in req.raw.split(b"&")] == [
        b"r7", b"n6", b"todayweek", b"tel", b"date", b"time"], req.raw
    # The fields were formed a little before the server got them.
    then, sent = clock.at(req.t - 1.0), clock.at(req.t)
    assert req.form["todayweek"] == week_name(sent)
    assert req.form["tel"] == TEL
    assert req.form["date"] == sent.strftime("%Y%m%d")
    assert int(req.form["time"]) in {slot_plus_one(then), slot_plus_one(sent)}, req.form


def check_run_time_report(req, clock: Clock) -> None:
    m = re.fullmatch(rb"r7=8514&n6=71354963943&f1=(\d{4}-\d\d-\d\d)%20(\d\d:\d\d:\d\d)&f2="
                     + TEL.encode(), req.raw)
    assert m, req.raw
    sent = datetime.strptime(f"{m.group(1).decode()} {m.group(2).decode()}", "%Y-%m-%d %H:%M:%S")
    assert abs((clock.at(req.t) - sent).total_seconds()) <= 3, (sent, clock.at(req.t))


class Run:
    """One controller run driven by pokes over the link."""

    def __init__(self, c, site, clock):
        self.c, self.site, self.clock = c, site, clock
        self.slow = harness.slowdown()

    def checks(self) -> list:
        return self.site.mgmt.requests("schedule")

    def poke_check(self):
        """One check started by a poke; returns its schedule request."""
        n = len(self.checks())
        self.site.link.poke(b"\x01")
        return self.site.mgmt.wait_for("schedule", count=n + 1, timeout=10 * self.slow)[n]

    def reports(self) -> list[str]:
        return [r.form.get("f1") + "/" + r.form.get("f2", "?")
                for r in self.site.mgmt.requests("updateDoorStatus")]

    def pushes(self) -> list[str]:
        return [m["body"] for m in self.site.google.messages]

    def apply(self, rows: list[dict]):
        """Serves rows, pokes, and waits until the reply has been applied (the
        door lamp set after the request) and a report could have followed."""
        self.site.mgmt.schedule_rows = rows
        req = self.poke_check()
        deadline = time.monotonic() + 10 * self.slow
        while not [e for e in harness.sets(self.c.gpio_events(), DOOR_LAMP) if e.t > req.t]:
            assert time.monotonic() < deadline, self.c.transcript()
            time.sleep(0.02)
        time.sleep(0.5 * self.slow)
        check_schedule_request(req, self.clock)
        return req

    def door(self) -> list:
        return [self.c.line_value(o) for o in DOOR]

    def door_sets_since(self, t: float) -> list:
        return [(e.offset, e.value) for e in harness.sets(self.c.gpio_events())
                if e.offset in DOOR and e.t > t]


def test_checks_reports_and_plans(controller_factory, site):
    zone, offset = noon_zone()
    clock = Clock(offset)
    site.mgmt.phones = ["tok-sched"]
    c = controller_factory(config=site.config(TEL={"tel": TEL}), workdir=site.workdir,
                           env={"TZ": zone})
    run = Run(c, site, clock)
    slow = run.slow
    c.wait_running()
    site.link.wait_connection(timeout=10 * slow)
    start_log = site.mgmt.wait_for("insertCIDLog", timeout=5)[0]

    # The first check (the main loop's first pass) sends the running-time
    # report before its schedule request.
    first = site.mgmt.wait_for("schedule", timeout=10 * slow)[0]
    runtime = site.mgmt.requests("updateCIDSchedule")
    assert len(runtime) == 1 and start_log.t < runtime[0].t < first.t
    check_run_time_report(runtime[0], clock)
    check_schedule_request(first, clock)

    # Checks two to five send none; the sixth sends it again, first.
    c.wait_line("Connected to Server!", stream="out", timeout=5 * slow)
    time.sleep(0.5)
    for _ in range(4):
        run.poke_check()
        time.sleep(0.4)
        assert len(site.mgmt.requests("updateCIDSchedule")) == 1
    sixth = run.poke_check()
    runtime = site.mgmt.requests("updateCIDSchedule")
    assert len(runtime) == 2 and run.checks()[4].t < runtime[1].t < sixth.t
    check_run_time_report(runtime[1], clock)
    for req in run.checks():
        check_schedule_request(req, clock)

    # Each check darkens the run lamp just before its request; the lamp is
    # lit again 2 s after the last gap, a gap within those 2 s restarting them.
    time.sleep(2.5 * slow)
    lamp = [e for e in harness.sets(c.gpio_events(), RUN_LAMP) if e.t > start_log.t]
    dark = [e.t for e in lamp if e.value == 0]
    lit = [e.t for e in lamp if e.value == 1]
    assert len(dark) == 6, lamp
    for off, req in zip(dark, run.checks()):
        assert off <= req.t
    for on in lit:
        last = max(t for t in dark if t <= on)
        assert 1.95 <= on - last <= 2.0 + 0.5 * slow, (last, on)
    for off, nxt in zip(dark, dark[1:] + [float("inf")]):
        if nxt - off > 2.0 + 0.5 * slow:
            assert [on for on in lit if off < on < nxt], (off, nxt, lit)
    assert c.line_value(RUN_LAMP) == 1
    # Replies without rows moved nothing and reported nothing.
    assert run.door_sets_since(start_log.t) == [] and run.reports() == [] and run.pushes() == []

    def no_update(**row):
        return dict(row, FUPDATE="0")

    # Manual open: both relays and the door lamp on, one report of 1, one
    # notification.
    t0 = time.monotonic()
    run.apply([no_update(FID="0001", FNOW="1")])
    assert run.door() == [1, 1, 1]
    assert run.door_sets_since(t0) == [(RELAY1, 1), (RELAY2, 1), (DOOR_LAMP, 1)]
    assert run.reports() == ["1/0001"]
    site.google.wait_messages(1, timeout=10 * slow)
    assert run.pushes() == [" 문열림(수동)"]

    # The same reply again sets the lines again and reports nothing.
    t0 = time.monotonic()
    run.apply([no_update(FID="0001", FNOW="1")])
    assert run.door_sets_since(t0) == [(RELAY1, 1), (RELAY2, 1), (DOOR_LAMP, 1)]
    assert run.reports() == ["1/0001"] and run.pushes() == [" 문열림(수동)"]

    # While the manual open holds, an open weekly plan changes nothing.
    today = week_name(clock.now())
    week_closed = {d: "0" for d in WEEK}
    run.apply([no_update(FNOW="0", FUSEWEEK="1", **dict(week_closed, **{today: "1"}))])
    assert run.door() == [1, 1, 1] and run.reports() == ["1/0001"]

    # Manual close.
    run.apply([no_update(FNOW="2")])
    assert run.door() == [0, 0, 0]
    assert run.reports() == ["1/0001", "0/0001"]
    site.google.wait_messages(2, timeout=10 * slow)
    assert run.pushes()[1:] == [" 문닫힘"]

    # A weekly plan open today (and only today) opens; the same plan with
    # today closed closes again.
    today = week_name(clock.now())
    run.apply([no_update(FNOW="0", FUSEWEEK="1", **dict(week_closed, **{today: "1"}))])
    assert run.door() == [1, 1, 1]
    assert run.reports()[2:] == ["1/0001"]
    run.apply([no_update(FNOW="0", FUSEWEEK="1",
                         **{d: ("0" if d == today else "1") for d in WEEK})])
    assert run.door() == [0, 0, 0]
    assert run.reports()[2:] == ["1/0001", "0/0001"]
    # A weekly plan for today that is not in use keeps it closed.
    run.apply([no_update(FNOW="0", FUSEWEEK="0", **dict(week_closed, **{today: "1"}))])
    assert run.door() == [0, 0, 0] and len(run.reports()) == 4

    # A one-day plan for today opens; one for another date closes.
    d = clock.now()
    day = {**week_closed, "FNOW": "0", "FUSEWEEK": "1", "FDAYSCH": "1", "FUSEDAY": "1"}
    run.apply([no_update(**day, FDAY="1" + d.strftime("%Y%m%d"))])
    assert run.door() == [1, 1, 1]
    assert run.reports()[4:] == ["1/0001"]
    run.apply([no_update(**day, FDAY="1" + (d + timedelta(days=1)).strftime("%Y%m%d"))])
    assert run.door() == [0, 0, 0]
    assert run.reports()[4:] == ["1/0001", "0/0001"]

    # One notification per change of kind: the second line-6 close sent none.
    site.google.wait_messages(6, timeout=10 * slow)
    time.sleep(0.5)
    assert run.pushes() == [" 문열림(수동)", " 문닫힘", " 문열림(Week)", " 문닫힘",
                            " 문열림(Day)", " 문닫힘"]
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
