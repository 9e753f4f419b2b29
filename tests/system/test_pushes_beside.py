"""Pushes go out beside the main loop: a push endpoint that hangs or is slow
holds no caller, pushes resume once the endpoint's rest is over, every push
carries its own call's number, a full push queue drops its oldest push with
a line, and a stop with the queue full still ends within 5 s."""
from __future__ import annotations

import os
import re
import time

import pytest

import harness
from harness import RELAY1

PHONES = [f"phone-{i}" for i in range(1, 6)]
FCM_FAIL = "FCM 전송 요청 실패: "
PUSH_LINE = re.compile(r"^FCM 전송 요청 실패: (.*) \(push (\d+), phone (\d) of 5\)$")
FIRST_REST = 5      # seconds of the first rest of a failing endpoint
STOP_BOUND = 5.0    # seconds from a stop to the end of the process
QUEUE = 40          # pushes that may wait


def slow() -> float:
    return harness.slowdown()


def start(controller_factory, site, timeout, **overrides):
    site.mgmt.phones = list(PHONES)
    c = controller_factory(config=site.config(HTTP={"timeout": str(timeout)}, DOOROPENTIME={"sec": "0"},
                                              **overrides),
                           workdir=site.workdir)
    c.wait_running(timeout=40 * slow())
    site.mgmt.wait_for("schedule", timeout=10 * slow())
    return c


def ring_and_time(c, site, number) -> float:
    """Rings number; seconds from its frame's write to relay 1 switching on."""
    site.cid.ring(number)
    written = site.cid.written[-1][0]
    deadline = time.monotonic() + 10 * slow()
    while time.monotonic() < deadline:
        on = [e for e in harness.sets(c.gpio_events(), RELAY1) if e.value == 1 and e.t > written]
        if on:
            return on[0].t - written
        time.sleep(0.01)
    raise AssertionError(f"{number} was not let in\n{c.transcript()}")


def push_lines(c) -> list[tuple[str, int, int]]:
    """(reason, push number, phone place) of every push line so far."""
    out = []
    for line in c.find_lines(FCM_FAIL, stream="err"):
        m = PUSH_LINE.match(line.text)
        assert m, line.text
        out.append((m.group(1), int(m.group(2)), int(m.group(3))))
    return out


def wait_push_lines(c, n, timeout) -> list[tuple[str, int, int]]:
    deadline = time.monotonic() + timeout
    while len(push_lines(c)) < n and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = push_lines(c)
    assert len(lines) >= n, (lines, c.transcript())
    return lines


@pytest.mark.parametrize("endpoint", ["token_fault", "fcm_fault"])
def test_a_hung_push_endpoint_holds_no_caller_and_pushes_resume_after_its_rest(
        controller_factory, site, endpoint):
    limit = 3  # [HTTP] timeout: each hung request ends after it
    c = start(controller_factory, site, limit)
    g = site.google
    if endpoint == "fcm_fault":
        # A token first, so that it is the send that hangs.
        site.cid.ring("01050000000")
        g.wait_messages(5, timeout=10 * slow())
        g.clear()
    setattr(g, endpoint, "hang")
    callers = ["01050000001", "01050000002", "01050000003"]
    took = []
    for number in callers:
        took.append(ring_and_time(c, site, number))
        time.sleep(0.3)
    print("frame written -> relay: " + ", ".join(f"{t * 1000:.0f} ms" for t in took))
    # Loopback: a round trip is well under a millisecond; the hung requests
    # would have held each caller for seconds.
    assert max(took) < 1.0, took
    records = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") in callers, count=3,
                                 timeout=5 * slow())
    assert [r.form["f3"] for r in records] == callers

    # The first call's pushes wait out the limit together; the endpoint then
    # rests, and the next calls' pushes wait in the queue meanwhile: no line
    # for them, nothing dropped.
    lines = wait_push_lines(c, 5, (limit + 10) * slow())
    timed_out = "no access token, token endpoint: Timeout was reached" if endpoint == "token_fault" \
        else "Timeout was reached"
    assert [r for r, _, _ in lines] == [timed_out] * 5, lines
    assert sorted(p for _, _, p in lines) == [1, 2, 3, 4, 5], lines
    requests = g.token_requests if endpoint == "token_fault" else g.fcm_requests
    assert len(requests) == (1 if endpoint == "token_fault" else 5)

    # The endpoint answers again: once the rest is over the waiting pushes go
    # out, each phone's in the order they were made, then the next call's.
    setattr(g, endpoint, None)
    g.drop_connections()
    failed_at = c.find_lines(timed_out, stream="err")[0].t
    msgs = g.wait_messages(10, timeout=(FIRST_REST + 10) * slow())
    assert min(m["t"] for m in msgs) >= failed_at + FIRST_REST - 0.5, (failed_at, msgs)
    for phone in PHONES:
        mine = [m["body"] for m in sorted(msgs, key=lambda m: m["t"]) if m["token"] == phone]
        assert mine == [f"{callers[1]} ", f"{callers[2]} "], (phone, mine)
    assert len(push_lines(c)) == 5
    g.clear()
    ring_and_time(c, site, "01050000004")
    msgs = g.wait_messages(5, timeout=10 * slow())
    assert sorted(m["token"] for m in msgs) == PHONES
    assert [m["body"] for m in msgs] == ["01050000004 "] * 5
    assert len(push_lines(c)) == 5
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0


def test_second_caller_while_the_first_callers_pushes_are_slow(controller_factory, site):
    c = start(controller_factory, site, 30)
    g = site.google
    site.cid.ring("01060000000")  # the token and kept-alive connections first
    g.wait_messages(5, timeout=10 * slow())
    g.clear()
    g.fcm_fault = ("delay", 2.0)
    first, second = "01060000001", "01060000002"
    took_first = ring_and_time(c, site, first)
    time.sleep(0.3)
    took_second = ring_and_time(c, site, second)
    print(f"frame written -> relay: first {took_first * 1000:.0f} ms, second {took_second * 1000:.0f} ms")
    # The first caller's pushes take 2 s; the second caller waits for none of them.
    assert took_second < 1.0, took_second
    msgs = g.wait_messages(10, timeout=(2 + 2 + 10) * slow())
    g.fcm_fault = None
    assert sorted(m["body"] for m in msgs) == [f"{first} "] * 5 + [f"{second} "] * 5
    for phone in PHONES:
        mine = [m["body"] for m in sorted(msgs, key=lambda m: m["t"]) if m["token"] == phone]
        assert mine == [f"{first} ", f"{second} "], (phone, mine)
    assert push_lines(c) == []
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0


def test_a_full_push_queue_drops_the_oldest_and_the_stop_stays_within_5_s(controller_factory, site):
    c = start(controller_factory, site, 30)
    g = site.google
    site.cid.ring("01070000000")
    g.wait_messages(5, timeout=10 * slow())
    g.fcm_fault = "hang"
    # One broadcast hangs; nine more calls bring 45 pushes for a queue of 40.
    callers = [f"0107000001{i}" for i in range(10)]
    for number in callers:
        ring_and_time(c, site, number)
        time.sleep(0.1)
    site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") in callers, count=10,
                       timeout=10 * slow())
    dropped = wait_push_lines(c, 5, 5 * slow())
    assert [r for r, _, _ in dropped] == ["dropped, the push queue is full"] * 5, dropped
    assert sorted(p for _, _, p in dropped) == [1, 2, 3, 4, 5]
    numbers = sorted(n for _, n, _ in dropped)
    assert numbers == list(range(numbers[0], numbers[0] + 5))

    t_stop = time.monotonic()
    c.sigint()
    assert c.wait_exit(timeout=STOP_BOUND * slow() + 30) == 0
    took = time.monotonic() - t_stop
    print(f"stop took {took:.2f} s")
    assert took < STOP_BOUND * slow(), f"took {took:.1f} s\n{c.transcript()}"
    site.mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f2") == "End", timeout=1)
    # The pushes under way were cut short, those waiting given up: each says so.
    lines = push_lines(c)
    cut = [n for r, n, _ in lines if r == "cut short by the stop"]
    given_up = [n for r, n, _ in lines if r == "not sent, the controller is stopping"]
    assert len(cut) == 5 and len(given_up) == QUEUE, lines
    # The oldest were dropped: after the ones under way, before every one given up.
    assert max(cut) < numbers[0] and numbers[-1] < min(given_up)
    assert len(lines) == 5 + 5 + QUEUE
    assert len(g.messages) == 5


def controller_connections(pid: int, port: int) -> int:
    """Established TCP connections of process pid to 127.0.0.1:port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    want = f"0100007F:{port:04X}"
    count = 0
    with open(f"/proc/{pid}/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2] == want and fields[3] == "01" and fields[9] in inodes:
                count += 1
    return count


def test_the_sends_of_a_broadcast_share_one_http2_connection_where_offered(controller_factory, site,
                                                                           workdir):
    from sim import h2front
    if not h2front.available():
        pytest.skip("nghttpx (nghttp2-proxy) is not installed")
    g = site.google
    with h2front.H2Front(site.ca, workdir / "h2", g.port) as front:
        site.mgmt.phones = list(PHONES)
        c = controller_factory(config=site.config(PUSH={"fcmUrl": front.base}), workdir=site.workdir)
        c.wait_running(timeout=40 * slow())
        for i, number in enumerate(["01080000001", "01080000002"]):
            # The second time each send takes 1 s at the endpoint: sent
            # together, they still reach it within moments of each other.
            g.fcm_fault = ("delay", 1.0) if i else None
            site.cid.ring(number)
            msgs = g.wait_messages(5 * (i + 1), timeout=(10 + 5) * slow())[5 * i:]
            assert sorted(m["token"] for m in msgs) == PHONES
            assert [m["body"] for m in msgs] == [f"{number} "] * 5
            if i:
                spread = max(m["t"] for m in msgs) - min(m["t"] for m in msgs)
                assert spread < 0.5, spread
            # Each send reached the front over HTTP/2 ...
            vias = [dict((k.lower(), v) for k, v in m["headers"]).get("via") for m in msgs]
            assert vias == ["2 nghttpx"] * 5, vias
            # ... and all five, of both broadcasts, on one kept-alive connection.
            assert controller_connections(c.pid, front.port) == 1
        assert push_lines(c) == []
        c.sigint()
        assert c.wait_exit(timeout=30 * slow()) == 0


def test_without_http2_the_sends_go_over_parallel_kept_alive_connections(controller_factory, site):
    # The simulated FCM endpoint speaks HTTP/1.1 only.
    c = start(controller_factory, site, 30)
    g = site.google
    for i, number in enumerate(["01081000001", "01081000002"]):
        site.cid.ring(number)
        msgs = g.wait_messages(5 * (i + 1), timeout=10 * slow())[5 * i:]
        assert sorted(m["token"] for m in msgs) == PHONES
        assert [m["body"] for m in msgs] == [f"{number} "] * 5
        assert all("via" not in (k.lower() for k, _ in m["headers"]) for m in msgs)
    # The second broadcast went over the connections of the first.
    assert g.stats()["connections"] <= 5
    assert controller_connections(c.pid, g.port) == 5
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0
