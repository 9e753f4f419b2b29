"""Kept-alive connections to the management server carry one reply per
request. Against a server that writes what no request asked for on an idle
kept-alive connection (a second copy of its last reply, two stray bytes after
each body, a time-out page before it closes), every screening reads its own
answer: barred callers stay out and free callers get in, every time, and each
call record and log entry reaches the server once. Against a middlebox that
dropped an idle connection's state (every request after the first on a
connection stalls), the questions go again on a fresh connection: free
callers are let in, barred ones never, and no record is lost."""
from __future__ import annotations

import time
from collections import Counter

import pytest

import harness
from harness import RELAY1

TEL = "01055556666"
BARRED = ("01020000001", "01020000003", "01020000005")
FREE = ("01020000002", "01020000004", "01020000006")


@pytest.mark.parametrize("stray", [("again", 0.05), "crlf", ("timeout_page", 0.05)],
                         ids=["second-reply", "crlf-after-body", "timeout-page"])
def test_every_screening_reads_its_own_reply(controller_factory, site, stray):
    slow = harness.slowdown()
    site.mgmt.barred = set(BARRED)
    site.mgmt.stray = stray
    cfg = site.config(TEL={"tel": TEL}, DOOROPENTIME={"sec": "1"})
    c = controller_factory(config=cfg, workdir=site.workdir)
    c.wait_running()
    site.mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f2") == "Start", timeout=10 * slow)

    outcomes = {}
    # Barred and free callers in turn, so that a reply shifted by one
    # request would let a barred caller in or keep a free one out.
    for number in [n for pair in zip(BARRED, FREE) for n in pair]:
        before = len(c.gpio_events())
        site.cid.ring(number)
        record = site.mgmt.wait_for("insertCIDINDATA", lambda r, n=number: r.form.get("f3") == n,
                                    timeout=15 * slow)[0]
        if number in FREE:
            c.wait_gpio(RELAY1, 1, timeout=5 * slow)
            c.wait_gpio(RELAY1, 0, timeout=5 * slow)
        else:
            time.sleep(1.0 * slow)
        opened = [e for e in harness.sets(c.gpio_events()[before:], RELAY1) if e.value == 1]
        outcomes[number] = (bool(opened), record.form.get("f4"))
        # Time for the stray bytes of this call's requests to arrive.
        time.sleep(0.3)

    assert outcomes == {**{n: (False, "1") for n in BARRED}, **{n: (True, "0") for n in FREE}}, \
        c.transcript()
    assert site.mgmt.stray_count() >= len(outcomes), "the server wrote no stray replies"

    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    # Each record reached the server once: none was taken as failed and sent again.
    records = Counter(r.form.get("f3") for r in site.mgmt.requests("insertCIDINDATA"))
    assert records == Counter(outcomes.keys()), records
    logs = Counter(r.form.get("f2") for r in site.mgmt.requests("insertCIDLog"))
    assert logs == Counter({"Start": 1, "End": 1}), logs
    assert not any("outbox: kept" in line.text for line in c.lines), c.transcript()


def test_a_silent_kept_connection_lets_free_callers_in(controller_factory, site):
    slow = harness.slowdown()
    timeout = 6
    site.mgmt.barred = set(BARRED)
    cfg = site.config(TEL={"tel": TEL}, DOOROPENTIME={"sec": "1"}, HTTP={"timeout": str(timeout)})
    c = controller_factory(config=cfg, workdir=site.workdir)
    c.wait_running()
    site.mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f2") == "Start", timeout=10 * slow)
    site.mgmt.stall_reused = True

    outcomes = {}
    for number in [n for pair in zip(BARRED, FREE) for n in pair]:
        mark = len(c.lines)
        t = time.monotonic()
        site.cid.ring(number)
        if number in FREE:
            opened = c.wait_line(f"door open: caller {number}", stream="out", since=mark,
                                 timeout=(timeout - 1) * slow)
            outcomes[number] = opened.t - t
        else:
            outcomes[number] = c.wait_line(f"door stays closed: caller {number} barred", stream="out",
                                           since=mark, timeout=(timeout - 1) * slow).t - t
        # Every screening was answered well within the time limit.
        assert outcomes[number] < timeout - 1, (number, outcomes)
        # The call record goes once: at once, or kept when it met a silent
        # connection (the main loop waits for it meanwhile).
        deadline = time.monotonic() + (timeout + 5) * slow
        while time.monotonic() < deadline and not (
                site.mgmt.requests("insertCIDINDATA") and
                any(r.form.get("f3") == number for r in site.mgmt.requests("insertCIDINDATA"))) and \
                not any("outbox: kept insertCIDINDATA" in line.text for line in c.lines[mark:]):
            time.sleep(0.1)
        time.sleep(0.5)
    assert site.mgmt.stalled() > 0, "no request met a silent connection"
    assert not any(f"door open: caller {n}" in line.text for n in BARRED for line in c.lines)
    # Every call record reaches the server, at once or from the outbox.
    for number in outcomes:
        site.mgmt.wait_for("insertCIDINDATA", lambda r, n=number: r.form.get("f3") == n,
                           timeout=(10 * timeout + 30) * slow)
    print(f"s from ring to the door's decision: {outcomes}; stalled requests: {site.mgmt.stalled()}")
