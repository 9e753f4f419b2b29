"""The standing TCP link to the server, seen from the simulated link server:
the hello, pokes and the schedule checks they cause, the keepalive on the
socket, loss and reconnection, refusal, a server that never answers, and
Ctrl-C while a connection attempt is under way.

A controller run takes about 10 s to start, so each test is one run that
walks through several cases in turn."""
from __future__ import annotations

import re
import subprocess
import time

import harness

RX_TX = re.compile(r"rx = (-?\d+)\.\.\. tx = (-?\d+)")
REAPED = ["rx = 0", "tx = 0"]
KEEPALIVE = re.compile(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)sec)?(?:(\d+)ms)?,\d+\)")


def schedule_checks(site) -> int:
    return len(site.mgmt.requests("schedule"))


def wait_checks(site, count: int, timeout: float) -> int:
    site.mgmt.wait_for("schedule", count=count, timeout=timeout)
    return schedule_checks(site)


def keepalive_seconds(port: int) -> tuple[list[float], str]:
    """Remaining keepalive time of each established connection to port on
    loopback, as `ss` reports it; a connection without the timer gives none."""
    out = subprocess.run(
        ["ss", "-tnoH", "state", "established", "dport", "=", f":{port}"],
        capture_output=True, text=True, timeout=10, check=True).stdout
    found = []
    for line in out.splitlines():
        m = KEEPALIVE.search(line)
        if m:
            mins, secs, ms = (int(g) if g else 0 for g in m.groups())
            found.append(mins * 60 + secs + ms / 1000)
    return found, out


def lines_after(c: harness.Controller, mark: int) -> list[harness.Line]:
    return [l for l in c.out_lines() if l.n >= mark]


def test_hello_pokes_loss_refusal_and_reconnect(site, controller_factory):
    slow = harness.slowdown()
    site.mgmt.phones = ["token-1"]   # the registry then holds the site id "0001"
    c = controller_factory(site.config())
    c.wait_running()
    conn = site.link.wait_connection(timeout=10 * slow)
    c.wait_line("Connected to Server!", stream="out", timeout=5)

    # The hello is the site id alone, the first thing on the stream.
    assert conn.wait_bytes(4, timeout=5) == b"0001"

    # The link socket carries keepalive with a one-minute idle time.
    remaining, ss_out = keepalive_seconds(site.link.port)
    assert len(remaining) == 1, ss_out
    assert 30 <= remaining[0] <= 60, ss_out

    # The first pass of the main loop runs its own check; then the interval
    # (3600 s) keeps the main loop quiet, so every later check is a poke's.
    base = wait_checks(site, 1, timeout=10 * slow)
    time.sleep(1.0)
    base = schedule_checks(site)

    # A chunk whose first byte is zero asks for nothing and keeps the link.
    site.link.poke(b"\x00\x01\x02")
    time.sleep(1.5)
    assert schedule_checks(site) == base
    assert not conn.closed

    # One non-zero byte: exactly one check.
    site.link.poke(b"\x07")
    base = wait_checks(site, base + 1, timeout=5 * slow)
    time.sleep(1.5)
    assert schedule_checks(site) == base

    # 1200 bytes in one burst arrive in receives of at most 511 bytes, each
    # of which starts with a non-zero byte: at least three checks.
    site.link.poke(b"A" * 1200)
    wait_checks(site, base + 3, timeout=15 * slow)
    time.sleep(2.0)
    burst = schedule_checks(site) - base
    assert 3 <= burst <= 1200
    assert not conn.closed
    assert conn.received == b"0001", "nothing but the hello is ever sent"

    # The server closes the link: it is given up, and the next supervisor pass
    # (connectRetryTime 1 s) reaps the old threads and reconnects.
    mark = len(c.lines)
    t_close = time.monotonic()
    site.link.close_client(conn)
    conn2 = site.link.wait_connection(timeout=5 * slow, count=2)
    assert conn2.t_accept - t_close < 1 + 2 * slow
    assert conn2.wait_bytes(4, timeout=5) == b"0001"
    # The output is read by another thread of this test: wait for it to catch up.
    c.wait_line("Connected to Server!", stream="out", since=mark, timeout=5)
    got = harness.assert_in_order(lines_after(c, mark), [RX_TX, *REAPED, "Connected to Server!"])
    rx_held, tx_held = (int(v) for v in RX_TX.fullmatch(got[0].text).groups())
    assert rx_held != 0 and tx_held != 0, got[0].text

    # Refused connections: each attempt prints nothing or the immediate line,
    # and the attempts go on every connectRetryTime.
    site.link.stop_listening()
    mark = len(c.lines)
    site.link.close_client(conn2)
    c.wait_line("rx = 0... tx = 0", stream="out", since=mark, timeout=5 * slow)
    time.sleep(4.0)
    during = lines_after(c, mark)
    attempts = [l for l in during if l.text == "rx = 0... tx = 0"]
    assert len(attempts) >= 2, [l.text for l in during]
    assert all(t.t - s.t > 0.8 for s, t in zip(attempts, attempts[1:])), "no busy retry loop"
    wrong = ("Connected to Server!", "Connection timeout", "select() error", "Socket creation failed")
    odd = [l.text for l in during if l.text.startswith(wrong)]
    assert odd == [], odd
    assert len(site.link.connections) == 2

    # Listening again: the next pass connects and says hello.
    site.link.resume()
    conn3 = site.link.wait_connection(timeout=5 * slow, count=3)
    assert conn3.wait_bytes(4, timeout=5) == b"0001"

    # Ctrl-C: the shutdown shuts the live link down, and the program ends.
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    conn3.wait_closed(timeout=5)
    assert conn3.peer_closed
    assert "Invalid server address" not in c.stderr_text()


def test_empty_site_id_and_poke_restarts_the_schedule_interval(site, controller_factory):
    slow = harness.slowdown()
    interval = 6
    site.mgmt.phones = []            # no registry rows: the site id is empty
    c = controller_factory(site.config(SCHEDULECHECKTIME={"sec": str(interval)}))
    c.wait_running()
    conn = site.link.wait_connection(timeout=10 * slow)
    c.wait_line("Connected to Server!", stream="out", timeout=5)

    # The main loop's first check starts the interval.
    first = site.mgmt.wait_for("schedule", count=1, timeout=10 * slow)[0]

    # With an empty site id the hello sends no bytes.
    time.sleep(max(0.0, first.t + 3.5 - time.monotonic()))
    assert conn.received == b""

    # A poke 3.5 s into the interval: the receiver checks at once, and the
    # main loop's next check moves to a full interval after the poke instead
    # of coming about 2.5 s later.
    t_poke = time.monotonic()
    site.link.poke(b"\x01")
    poked = site.mgmt.wait_for("schedule", count=2, timeout=5 * slow)[1]
    assert poked.t - t_poke < 3 * slow
    nxt = site.mgmt.wait_for("schedule", count=3, timeout=(interval + 5) * slow)[2]
    # Whole calendar seconds: the next check comes between interval - 1 and
    # interval after the poke's check.
    assert nxt.t - poked.t > interval - 1.5, (first.t, poked.t, nxt.t)
    assert nxt.t - poked.t < interval + 2 * slow, (first.t, poked.t, nxt.t)
    assert conn.received == b""

    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0


def test_silent_server_times_out_and_sigint_ends_the_attempt(site, controller_factory):
    slow = harness.slowdown()
    retry = 1
    site.link.listen_no_accept()
    c = controller_factory(site.config(CONNECTRETRYTIME={"sec": str(retry)}))
    c.wait_running()

    # Each attempt: the three reaping lines (nothing held), then the time-out
    # after 10 s; the next attempt follows one retry pause later.
    first = c.wait_line("Connection timeout (10 seconds)", stream="out", timeout=20 * slow)
    second = c.wait_line("Connection timeout (10 seconds)", stream="out", since=first,
                         timeout=20 * slow)
    assert retry + 10 - 0.5 <= second.t - first.t <= retry + 10 + 2.5 * slow
    starts = c.find_lines(RX_TX, stream="out")
    assert all(l.text == "rx = 0... tx = 0" for l in starts), [l.text for l in starts]
    before_second = [l for l in c.out_lines() if first.n < l.n < second.n]
    harness.assert_in_order(before_second, ["rx = 0... tx = 0", *REAPED])
    assert "Connected to Server!" not in c.stdout_text()
    assert site.link.connections == []

    # Ctrl-C two seconds into the third attempt: the supervisor ends once the
    # attempt is over (or cut short) and within one retry pause after it.
    third = c.wait_line(re.compile(r"^tx = 0$"), stream="out", since=second, timeout=5 * slow)
    time.sleep(max(0.0, third.t + 2 - time.monotonic()))
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    joined = c.wait_line(re.compile(r"^\.\.\.\.\.$"), stream="out", since=third, timeout=1)
    assert joined.t - third.t <= 10 + retry + 1.5 * slow


def test_invalid_server_address_is_reported_once_and_never_connects(site, controller_factory):
    slow = harness.slowdown()
    c = controller_factory(site.config(SERVER={"ip": "999.1.2.3"}))
    running = c.wait_running()
    c.wait_line("Invalid server address: 999.1.2.3", stream="err", timeout=5 * slow)
    time.sleep(max(0.0, running.t + 4 - time.monotonic()))
    attempts = c.find_lines("rx = 0... tx = 0", stream="out")
    assert len(attempts) >= 3, c.transcript()
    assert len(c.find_lines("Invalid server address", stream="err")) == 1
    link_lines = ("Connected to Server!", "Connection", "select() error", "Socket creation failed")
    assert not [l.text for l in c.out_lines() if l.text.startswith(link_lines)]
    assert site.link.connections == []
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
