"""The internet watchdog: the probe against loopback listeners and the
fail-open action on the door lines."""
from __future__ import annotations

import contextlib
import socket
import time

import harness
from harness import DOOR_LAMP, RELAY1, RELAY2

FAIL = "Internet Fail!. Door Open"
OK = "Internet OK"


def sets_after(c, t0, offset, value):
    return [e for e in c.gpio_events()
            if e.kind == "set" and e.offset == offset and e.value == value and e.t > t0]


@contextlib.contextmanager
def silent_listener():
    """A listener that never accepts, with its queue filled: SYNs go unanswered."""
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.bind(("127.0.0.1", 0))
    lsn.listen(0)
    port = lsn.getsockname()[1]
    fillers = []
    try:
        for _ in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            fillers.append(s)
        time.sleep(0.2)
        yield port
    finally:
        for s in fillers:
            s.close()
        lsn.close()


def test_refused_probe_fails_at_once_and_opens_the_door(controller_factory):
    c = controller_factory(harness.loopback_config())
    running = c.wait_running()
    fail = c.wait_line(FAIL, stream="out", timeout=10, since=running)
    # Refused on loopback: no waiting on the 2 s time-out.
    assert fail.t - running.t < 1.5 * harness.slowdown()
    for offset in (RELAY1, RELAY2, DOOR_LAMP):
        c.wait_gpio(offset, 1, timeout=5)
    c.sigint()
    assert c.wait_exit() == 0
    # The shutdown leaves the relays as they are: still open.
    assert c.line_value(RELAY1) == 1 and c.line_value(RELAY2) == 1


def test_silent_probe_host_fails_after_the_two_second_time_out(controller_factory):
    with silent_listener() as port:
        c = controller_factory(harness.loopback_config(NETWORK__probePort=port))
        running = c.wait_running()
        fail = c.wait_line(FAIL, stream="out", timeout=15, since=running)
        took = fail.t - running.t
        assert 1.7 <= took <= 6 * harness.slowdown(), took
        c.sigint()
        assert c.wait_exit() == 0


def test_release_happens_once_when_the_internet_returns(controller_factory):
    from sim.echo import ProbeListener

    probe = ProbeListener().start()
    try:
        probe.down()
        c = controller_factory(harness.loopback_config(
            INTERNETCHECKTIME__sec=1, NETWORK__probePort=probe.port))
        running = c.wait_running()
        third = running
        for _ in range(3):
            third = c.wait_line(FAIL, stream="out", timeout=10, since=third)
        probe.up()
        first_ok = c.wait_line(OK, stream="out", timeout=10, since=third)
        later = first_ok
        for _ in range(2):
            later = c.wait_line(OK, stream="out", timeout=10, since=later)
        c.sigint()
        assert c.wait_exit() == 0

        fails = [l for l in c.find_lines(FAIL, stream="out") if l.t < first_ok.t]
        assert len(fails) >= 3
        # Each failing check sets the three lines again; the return releases them once.
        for offset in (RELAY1, RELAY2, DOOR_LAMP):
            assert len(sets_after(c, running.t, offset, 1)) == len(fails), offset
        for offset in (RELAY1, RELAY2):
            assert len(sets_after(c, running.t, offset, 0)) == 1, offset
        # Lamp off at shutdown comes on top of the one release of the door lamp.
        assert len(sets_after(c, running.t, DOOR_LAMP, 0)) == 2
        # Order within one action: relay 1, relay 2, door lamp.
        release = [e for e in c.gpio_events() if e.kind == "set" and e.value == 0
                   and e.t > first_ok.t - 1 and e.offset in (RELAY1, RELAY2, DOOR_LAMP)]
        assert [e.offset for e in release[:3]] == [RELAY1, RELAY2, DOOR_LAMP]
    finally:
        probe.stop()


def test_interval_zero_is_raised_to_one_second(controller_factory):
    # 0 once made a probe on every pass (about 16 a second); it is told at
    # start and 1 s is used.
    with harness.TcpListener() as probe:
        c = controller_factory(harness.loopback_config(
            INTERNETCHECKTIME__sec=0, NETWORK__probePort=probe.port))
        running = c.wait_running()
        time.sleep(3)
        window = time.monotonic() - running.t
        c.sigint()
        assert c.wait_exit() == 0
    assert [l.text for l in c.find_lines("[INTERNETCHECKTIME]", stream="err")] == [
        f"warning: config.ini line {_line_of(c, 'INTERNETCHECKTIME') + 1}: [INTERNETCHECKTIME] sec=0 is below 1 s; "
        "1 s is used"]
    assert c.find_lines("internetCheckTime: 1", stream="out")
    oks = [l for l in c.find_lines(OK, stream="out") if running.t < l.t <= running.t + window]
    # About one a second (whole seconds of the clock), never one a pass.
    assert 2 <= len(oks) <= window + 2, (len(oks), window)
    assert not c.find_lines(FAIL)
    # Reachable from the start: the lines are never touched by the probe.
    assert not sets_after(c, running.t, RELAY1, 1)


def _line_of(c, section):
    """The number of the line [section] of the run's config.ini."""
    lines = (c.workdir / "config.ini").read_text().splitlines()
    return lines.index(f"[{section}]") + 1


def test_ctrl_c_during_a_probe_does_not_open_the_door(controller_factory):
    # Ctrl-C cuts the probe's connect short, which says nothing about the
    # internet, so the door must stay shut.
    with silent_listener() as port:
        c = controller_factory(harness.loopback_config(NETWORK__probePort=port))
        running = c.wait_running()
        time.sleep(0.8)
        c.sigint()
        assert c.wait_exit() == 0
    assert not c.find_lines(FAIL)
    assert not sets_after(c, running.t, RELAY1, 1)
