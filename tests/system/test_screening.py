"""Caller screening end to end: a caller who is not listed opens the door for
doorOpenTime with reports 1 and 0; a listed caller makes the door lamp blink
seven times and opens nothing; an unparsable screening reply opens the door
and pushes nothing; a caller while the schedule holds the door open changes
nothing at the relays. Each call is recorded with its screening flag. The
same calls run with the management server speaking HTTP/1.1, and behind a
front that offers HTTP/2 in the TLS handshake, which the controller then uses."""
from __future__ import annotations

import re
import statistics
import time
from datetime import datetime

import pytest

import harness
from harness import DOOR_LAMP, RELAY1, RELAY2

TEL = "01033334444"
OPEN_TIME = 2
DOOR = (RELAY1, RELAY2, DOOR_LAMP)
WEEK = ["FSUN", "FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT"]


def door_sets(c, since: float, until: float = float("inf")) -> list:
    return [e for e in harness.sets(c.gpio_events()) if e.offset in DOOR and since < e.t <= until]


def check_call_record(req, number: str, flag: int) -> None:
    m = re.fullmatch(rb"r7=8514&n6=71354963943&f1=" + TEL.encode()
                     + rb"&f2=(\d{4}-\d\d-\d\d)%20(\d\d:\d\d:\d\d)&f3=" + number.encode()
                     + rb"&f4=(\d+)", req.raw)
    assert m, req.raw
    assert int(m.group(3)) == flag, req.raw
    sent = datetime.strptime(f"{m.group(1).decode()} {m.group(2).decode()}", "%Y-%m-%d %H:%M:%S")
    wall = time.time() - (time.monotonic() - req.t)
    assert abs((datetime.fromtimestamp(wall) - sent).total_seconds()) <= 3


class Calls:
    def __init__(self, c, site):
        self.c, self.site = c, site
        self.slow = harness.slowdown()

    def ring(self, number: str):
        """Rings number; returns (ring time, screening request, call record)."""
        t = time.monotonic()
        self.site.cid.ring(number)
        screen = self.site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == number,
                                         timeout=10 * self.slow)[0]
        record = self.site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == number,
                                         timeout=10 * self.slow)[0]
        assert screen.raw == f"r7=8514&n6=71354963943&f1={TEL}&f2={number}".encode()
        assert screen.t < record.t
        return t, screen, record

    def reports_since(self, t: float) -> list:
        return [r for r in self.site.mgmt.requests("updateDoorStatus") if r.t > t]

    def wait_reports(self, t: float, count: int) -> list:
        return self.site.mgmt.wait_for("updateDoorStatus", lambda r: r.t > t, count=count,
                                       timeout=(OPEN_TIME + 10) * self.slow)

    def pushes_since(self, t: float) -> list:
        return [m["body"] for m in self.site.google.messages if m["t"] > t]

    def assert_timed_opening(self, t_ring: float, screen) -> None:
        """Both relays and the door lamp on, report 1; doorOpenTime later off,
        report 0."""
        reports = self.wait_reports(t_ring, 2)
        assert [r.raw.split(b"&", 2)[2] for r in reports] == [b"f1=1&f2=0001", b"f1=0&f2=0001"]
        sets = door_sets(self.c, t_ring)
        assert [(e.offset, e.value) for e in sets] == [
            (RELAY1, 1), (RELAY2, 1), (DOOR_LAMP, 1), (RELAY1, 0), (RELAY2, 0), (DOOR_LAMP, 0)]
        # The door switches before its report goes out, and closes after the
        # opening time.
        assert screen.t < sets[2].t < reports[0].t
        held = sets[3].t - sets[0].t
        assert OPEN_TIME - 0.05 <= held <= OPEN_TIME + 1.0 * self.slow, held
        assert sets[5].t < reports[1].t


@pytest.fixture(params=["http/1.1", "h2"])
def mgmt_site(workdir, request):
    """The simulated site, its management server plain (HTTP/1.1) or behind
    the HTTP/2 front."""
    from sim import h2front
    from sim.site import Site
    h2 = request.param == "h2"
    if h2 and not h2front.available():
        pytest.skip("nghttpx (nghttp2-proxy) is not installed")
    with Site(workdir, mgmt_h2=h2) as s:
        s.h2 = h2
        yield s


def test_screening_outcomes(controller_factory, mgmt_site):
    site = mgmt_site
    site.mgmt.phones = ["tok-screen"]
    cfg = site.config(TEL={"tel": TEL}, DOOROPENTIME={"sec": str(OPEN_TIME)})
    c = controller_factory(config=cfg, workdir=site.workdir)
    calls = Calls(c, site)
    slow = calls.slow
    c.wait_running()
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    site.link.wait_connection(timeout=10 * slow)

    # Not listed: the door opens for doorOpenTime; the push carries the
    # number and the empty text; the call record's flag is 0.
    t, screen, record = calls.ring("01011110001")
    calls.assert_timed_opening(t, screen)
    check_call_record(record, "01011110001", 0)
    site.google.wait_messages(1, timeout=10 * slow)
    assert calls.pushes_since(t) == ["01011110001 "]

    # Listed: seven blinks of the door lamp, relays untouched, no report,
    # "Black List" pushed, the call record's flag 1.
    site.mgmt.barred = {"01011110002"}
    t, screen, record = calls.ring("01011110002")
    check_call_record(record, "01011110002", 1)
    site.google.wait_messages(2, timeout=10 * slow)
    assert calls.pushes_since(t) == ["01011110002 Black List"]
    deadline = time.monotonic() + 12 * slow
    while len([e for e in door_sets(c, t) if e.value == 0]) < 7 and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(0.7)
    blink = door_sets(c, t)
    assert [(e.offset, e.value) for e in blink] == [(DOOR_LAMP, 1), (DOOR_LAMP, 0)] * 7, blink
    lit = [b.t - a.t for a, b in zip(blink[0::2], blink[1::2])]
    dark = [b.t - a.t for a, b in zip(blink[1::2], blink[2::2])]
    assert 0.45 <= statistics.median(lit) <= 0.5 + 0.2 * slow, lit
    assert 0.45 <= statistics.median(dark) <= 0.5 + 0.2 * slow, dark
    assert min(lit + dark) >= 0.45
    assert blink[-1].t - screen.t <= 7 + 1.5 * slow
    assert calls.reports_since(t) == []
    assert c.line_value(DOOR_LAMP) == 0
    site.mgmt.barred = set()

    # A screening reply that does not parse (an error page) opens the door
    # and pushes nothing; the flag goes back to 0.
    site.mgmt.fault_endpoints = {"checkBlack"}
    site.mgmt.fault = ("status", 500)
    mark = len(c.lines)
    t, screen, record = calls.ring("01011110003")
    c.wait_line("Failed to parse XML", stream="err", since=mark, timeout=1)
    calls.assert_timed_opening(t, screen)
    check_call_record(record, "01011110003", 0)
    assert calls.pushes_since(t) == []
    site.mgmt.fault = None
    site.mgmt.fault_endpoints = set()

    # The schedule holds the door open: a caller who is not listed moves no
    # line, is reported by nobody and closes nothing later; the push with the
    # empty text still goes out.
    site.mgmt.schedule_rows = [dict({d: "1" for d in WEEK}, FNOW="0", FUSEWEEK="1", FUPDATE="0")]
    t_poke = time.monotonic()
    site.link.poke(b"\x01")
    calls.wait_reports(t_poke, 1)
    for offset in DOOR:
        c.wait_gpio(offset, 1, timeout=5 * slow)
    # The plan's notification goes out beside the door; it is in before the call.
    site.google.wait_messages(3, timeout=10 * slow)
    t, screen, record = calls.ring("01011110004")
    check_call_record(record, "01011110004", 0)
    site.google.wait_messages(4, timeout=10 * slow)   # the call's, after the plan's notification
    assert calls.pushes_since(t) == ["01011110004 "]
    time.sleep(OPEN_TIME + 1.0 * slow)
    assert door_sets(c, t) == []
    assert calls.reports_since(t) == []
    assert [c.line_value(o) for o in DOOR] == [1, 1, 1]

    # Every request of the calls went over the protocol the server offered.
    vias = {r.headers.get("Via") for r in site.mgmt.requests()
            if r.endpoint in ("checkBlack", "updateDoorStatus", "insertCIDINDATA")}
    assert vias == ({"2 nghttpx"} if site.h2 else {None}), vias

    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0


def test_next_caller_does_not_wait_for_the_call_record(controller_factory, mgmt_site):
    """The server takes 3 s over each call record: the next caller is
    screened and let in meanwhile, and the records arrive in the callers'
    order."""
    site = mgmt_site
    cfg = site.config(TEL={"tel": TEL}, DOOROPENTIME={"sec": "1"})
    c = controller_factory(config=cfg, workdir=site.workdir)
    slow = harness.slowdown()
    c.wait_running()
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    site.mgmt.fault_endpoints = {"insertCIDINDATA"}
    site.mgmt.fault = ("delay", 3.0)
    first, second = "01022220001", "01022220002"
    site.cid.ring(first)
    site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == first, timeout=10 * slow)
    t_record = time.monotonic()
    site.cid.ring(second)
    screen = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == second,
                                timeout=10 * slow)[0]
    # Screened while the first record's reply is still 3 s away.
    assert screen.t - t_record < 2.5, screen.t - t_record
    c.wait_line(f"door open: caller {second}", timeout=5 * slow)
    records = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") in (first, second),
                                 count=2, timeout=15 * slow)
    assert [r.form.get("f3") for r in records] == [first, second]
    site.mgmt.fault = None
    time.sleep(3.0 + 1.0 * slow)   # the second record's reply, delayed like the first
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    assert "outbox: kept" not in c.stdout_text()
