"""The standing TCP link to the server, seen from the simulated link server:
the hello, pokes and the schedule checks they cause, the keepalive on the
socket, loss and reconnection, refusal, a server that never answers,
Ctrl-C while a connection attempt is under way, and a flood of pokes: checks
one at a time, a bounded number of threads, one run-lamp gap, a call still
answered.

A controller run takes about 10 s to start, so each test is one run that
walks through several cases in turn."""
from __future__ import annotations

import os
import re
import subprocess
import threading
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


def thread_count(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


class ThreadPeak:
    """Samples the thread count of pid every 10 ms on a thread of its own,
    until stopped (at most `limit` seconds)."""

    def __init__(self, pid: int, limit: float) -> None:
        self.pid = pid
        self.limit = limit
        self.peak = 0
        self.samples = 0
        self._halt = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        end = time.monotonic() + self.limit
        while not self._halt.is_set() and time.monotonic() < end:
            self.peak = max(self.peak, thread_count(self.pid))
            self.samples += 1
            self._halt.wait(0.01)

    def stop(self) -> int:
        self._halt.set()
        self._thread.join(5)
        return self.peak


def assert_serial(reqs, last_open: bool = False) -> None:
    """No two requests overlap: each arrives after the reply to the one before
    began to go out. With last_open, the latest may still wait for its reply."""
    reqs = sorted(reqs, key=lambda r: r.t)
    open_ = [r for r in reqs if r.t_reply is None]
    allowed = reqs[-1:] if last_open else []
    assert all(r in allowed for r in open_), f"{len(open_)} request(s) without a reply"
    overlaps = [(a.t, a.t_reply, b.t) for a, b in zip(reqs, reqs[1:])
                if a.t_reply is None or b.t < a.t_reply]
    assert overlaps == [], overlaps


def assert_one_relight_per_gap_run(events, t_from: float, slow: float) -> None:
    """The run lamp goes dark at each check and is lit again 2 s after the
    last gap of a run of checks, never sooner."""
    lamp = [e for e in harness.sets(events, harness.RUN_LAMP) if e.t >= t_from]
    darks = [e.t for e in lamp if e.value == 0]
    lights = [e.t for e in lamp if e.value == 1]
    assert darks, lamp
    for t1 in lights:
        before = [t0 for t0 in darks if t0 <= t1]
        assert before, (t1, darks)
        assert t1 - max(before) >= 1.9, (
            f"run lamp lit {t1 - max(before):.2f} s after a gap", darks, lights)
    after_last = [t1 for t1 in lights if t1 > darks[-1]]
    assert after_last, ("the run lamp stays dark after the last gap", darks, lights)
    assert after_last[0] - darks[-1] <= 2 + 1.0 * slow, (darks[-1], after_last)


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

    # 1200 bytes in one burst arrive in receives of at most 511 bytes (three
    # at least), each of which starts with a non-zero byte. The first asks for
    # a check; a receive that comes while a check runs folds into one more
    # after it, so there is never more than one check per receive (and, on a
    # kept-alive connection, a check can end before the next receive).
    site.link.poke(b"A" * 1200)
    wait_checks(site, base + 1, timeout=5 * slow)
    time.sleep(2.0 * slow)
    burst = schedule_checks(site) - base
    assert 1 <= burst <= 3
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


def test_flood_of_pokes_checks_one_at_a_time_with_bounded_threads(site, controller_factory):
    slow = harness.slowdown()
    flood_seconds = 6.0
    delay = 0.3
    c = controller_factory(site.config())
    c.wait_running()
    conn = site.link.wait_connection(timeout=10 * slow)
    c.wait_line("Connected to Server!", stream="out", timeout=5)

    # The main loop's first check, then the interval (3600 s) keeps it quiet;
    # once its run-lamp gap is over, the controller is idle.
    site.mgmt.wait_for("schedule", count=1, timeout=10 * slow)
    c.wait_gpio(harness.RUN_LAMP, 1, timeout=5 * slow)
    time.sleep(0.5)
    idle = max(thread_count(c.pid) for _ in range(20) if time.sleep(0.05) is None)
    assert idle >= 5, idle   # main, caller-ID, supervisor, receiver, sender

    # Slow schedule replies: a check that started during another would show
    # as two overlapping requests.
    site.mgmt.fault = ("delay", delay)
    site.mgmt.fault_endpoints = {"schedule"}
    before = len(site.mgmt.requests("schedule"))
    peak = ThreadPeak(c.pid, limit=flood_seconds + 30 * slow)
    t_flood = time.monotonic()
    flood = site.link.flood(flood_seconds)

    # A call in the middle of the flood still opens the door.
    time.sleep(2.0)
    site.cid.ring("01012345678")
    c.wait_gpio(harness.RELAY1, 1, timeout=5 * slow)

    assert flood.join()
    assert flood.error is None and not flood.stalled, "the controller stopped reading the link"
    assert not conn.closed
    # The last poke is answered by a check that starts after it.
    t_last = flood.t_last
    site.mgmt.wait_for("schedule", pred=lambda r: r.t > t_last, timeout=(5 + 2 * delay) * slow)
    site.mgmt.wait_for("schedule", pred=lambda r: r.t_reply is not None,
                       count=len(site.mgmt.requests("schedule")), timeout=5 * slow)
    c.wait_gpio(harness.RUN_LAMP, 1, timeout=5 * slow)
    time.sleep(0.5)
    top = peak.stop()

    during = site.mgmt.requests("schedule")[before:]
    assert_serial(during)
    # Thousands of pokes, folded: no more checks than the slow replies allow.
    assert flood.sends >= 500, flood.sends
    assert 2 <= len(during) <= (t_last - t_flood) / delay + 3, len(during)
    assert peak.samples > 100
    assert top <= idle + 2, (idle, top)
    assert_one_relight_per_gap_run(c.gpio_events(), t_flood, slow)
    print(f"threads idle {idle}, peak {top}; {flood.sends} pokes, {len(during)} checks")

    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0


def test_flood_with_the_main_loop_checking_every_pass_never_overlaps(site, controller_factory):
    slow = harness.slowdown()
    delay = 0.2
    # An interval of 0 has the main loop check on every pass, so its checks
    # and the pokes' checks compete for the whole run.
    c = controller_factory(site.config(SCHEDULECHECKTIME={"sec": "0"}))
    c.wait_running()
    site.link.wait_connection(timeout=10 * slow)
    site.mgmt.wait_for("schedule", count=3, timeout=10 * slow)

    site.mgmt.fault = ("delay", delay)
    site.mgmt.fault_endpoints = {"schedule"}
    time.sleep(0.5)
    before = len(site.mgmt.requests("schedule"))
    flood = site.link.flood(4.0)
    assert flood.join()
    assert flood.error is None and not flood.stalled
    t_last = flood.t_last
    site.mgmt.wait_for("schedule", pred=lambda r: r.t > t_last, timeout=(5 + 2 * delay) * slow)
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0

    during = site.mgmt.requests("schedule")[before:]
    assert len(during) >= 4
    assert_serial(during, last_open=True)
