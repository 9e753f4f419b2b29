"""Call records and log entries that do not reach the management server are
kept in the file "outbox" in the working directory and sent once the server
answers again: across a stop and a restart, in the order of their events,
each once and with their own dates and times; door state reports are not
kept. A torn last line is ignored; a large backlog drains while callers are
still let in at once."""
from __future__ import annotations

import re
import time
import zlib
from datetime import datetime
from pathlib import Path

import harness
from harness import RELAY1

TEL = "01077778888"
FAILED = "curl_easy_perform() failed: "
HISTORY = ("insertCIDINDATA", "insertCIDLog")


def wall_at(t_mono: float) -> float:
    return time.time() - (time.monotonic() - t_mono)


def form_time(text: str) -> float:
    """The wall-clock time of a form's date-time text (its space as %20 or
    already decoded)."""
    return datetime.strptime(text.replace("%20", " "), "%Y-%m-%d %H:%M:%S").timestamp()


def history_since(site, t: float) -> list:
    return [r for r in site.mgmt.requests() if r.endpoint in HISTORY and r.t > t]


def wait_history(site, t: float, count: int, timeout: float) -> list:
    deadline = time.monotonic() + timeout
    while True:
        got = history_since(site, t)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


def label(req) -> str:
    """Call record: its caller number; log entry: its event word."""
    return req.form.get("f3") if req.endpoint == "insertCIDINDATA" else req.form.get("f2")


def when(req) -> float:
    """The event's own time that the record carries."""
    return form_time(req.form["f2"] if req.endpoint == "insertCIDINDATA" else req.form["f3"])


def outbox_file(workdir):
    return Path(workdir) / "outbox"


def test_records_of_an_outage_arrive_after_a_restart(controller_factory, site):
    slow = harness.slowdown()
    cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "2"}, DOOROPENTIME={"sec": "3"},
                      SCHEDULECHECKTIME={"sec": "2"})
    c1 = controller_factory(config=cfg, workdir=site.workdir)
    c1.wait_running()
    site.mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f2") == "Start", timeout=5)

    # A caller let in while the server still answers; the server goes away
    # before the door closes, so the closing report (door state 0) fails.
    site.cid.ring("01030000001")
    site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == "01030000001",
                       timeout=10 * slow)
    site.mgmt.down()
    mark = len(c1.lines)
    c1.wait_gpio(RELAY1, 1, timeout=5 * slow)
    c1.wait_gpio(RELAY1, 0, timeout=10 * slow)
    c1.wait_line(FAILED, stream="err", since=mark, timeout=5 * slow)

    # Three calls while the server refuses: each record is kept.
    rung = {}
    for i, number in enumerate(("01030000002", "01030000003", "01030000004"), start=1):
        rung[number] = time.time()
        site.cid.ring(number)
        c1.wait_line(f"outbox: kept insertCIDINDATA.asp ({i} waiting)", stream="out",
                     since=mark, timeout=15 * slow)
    t_stop = time.time()
    c1.sigint()
    assert c1.wait_exit(timeout=30 * slow) == 0
    c1.wait_line("outbox: kept insertCIDLog.asp (4 waiting)", stream="out", timeout=1)
    assert len(outbox_file(site.workdir).read_text().splitlines()) == 4

    # A start while the server is still down: the four wait, and the new
    # "Start" entry fails and is kept behind them.
    c2 = controller_factory(config=cfg, workdir=site.workdir)
    c2.wait_line("outbox: 4 records waiting", stream="out", timeout=20 * slow)
    c2.wait_running()
    c2.wait_line("outbox: kept insertCIDLog.asp (5 waiting)", stream="out", timeout=1)
    t_start2 = time.time()
    time.sleep(2)

    t_up = time.monotonic()
    site.mgmt.up()
    got = wait_history(site, t_up, 5, 30 * slow)
    time.sleep(3 * slow)  # room for a duplicate to show
    got = history_since(site, t_up)
    assert [(r.endpoint, label(r)) for r in got] == [
        ("insertCIDINDATA", "01030000002"), ("insertCIDINDATA", "01030000003"),
        ("insertCIDINDATA", "01030000004"), ("insertCIDLog", "End"), ("insertCIDLog", "Start"),
    ], [r.raw for r in got]
    # Each carries the time of its own event, not of its sending.
    for req in got[:3]:
        assert abs(when(req) - rung[label(req)]) <= 3, req.raw
    assert abs(when(got[3]) - t_stop) <= 3 + 3 * slow, got[3].raw
    assert abs(when(got[4]) - t_start2) <= 3 + 10 * slow, got[4].raw
    assert all(when(r) < wall_at(t_up) - 1 for r in got)
    # Posted to the same endpoints with the bodies they were formed with.
    for req in got:
        assert req.raw.startswith(b"r7=8514&n6=71354963943&f1=")
        assert "%20" not in req.form["f2" if req.endpoint == "insertCIDINDATA" else "f3"]
    assert [r.form.get("f1") for r in site.mgmt.requests("updateDoorStatus") if r.t > t_up] == []
    c2.wait_line(re.compile(r"^outbox: sent \d+ records?, 0 waiting$"), stream="out", timeout=5)
    assert outbox_file(site.workdir).read_bytes() == b""

    # Once the outbox is empty, the "End" entry goes straight out.
    c2.sigint()
    assert c2.wait_exit(timeout=30 * slow) == 0
    assert [label(r) for r in history_since(site, t_up)][5:] == ["End"]


def test_a_torn_last_line_is_ignored_and_the_rest_sent(controller_factory, site):
    slow = harness.slowdown()
    cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "2"}, SCHEDULECHECKTIME={"sec": "2"})
    site.mgmt.down()
    c1 = controller_factory(config=cfg, workdir=site.workdir)
    c1.wait_running()
    c1.wait_line("outbox: kept insertCIDLog.asp (1 waiting)", stream="out", timeout=1)
    for i, number in enumerate(("01040000001", "01040000002"), start=2):
        site.cid.ring(number)
        c1.wait_line(f"outbox: kept insertCIDINDATA.asp ({i} waiting)", stream="out",
                     timeout=15 * slow)
    c1.sigint()
    assert c1.wait_exit(timeout=30 * slow) == 0
    t_exit1 = time.time()

    # A power cut in the middle of the last record: the "End" entry is cut.
    path = outbox_file(site.workdir)
    text = path.read_bytes()
    assert text.count(b"\n") == 4 and b"f2=End" in text.splitlines()[3]
    path.write_bytes(text[:-20])

    site.mgmt.up()
    t_up = time.monotonic()
    c2 = controller_factory(config=cfg, workdir=site.workdir)
    c2.wait_line("outbox: ignored a torn last record", stream="out", timeout=20 * slow)
    c2.wait_line("outbox: 3 records waiting", stream="out", timeout=1)
    got = wait_history(site, t_up, 4, 30 * slow)
    time.sleep(2 * slow)
    got = history_since(site, t_up)
    # The new "Start" goes out at once, beside the replay of the three.
    labels = [label(r) for r in got]
    assert sorted(labels) == ["01040000001", "01040000002", "Start", "Start"], labels
    replayed = [r for r in got if label(r) != "Start" or when(r) <= t_exit1]
    assert [label(r) for r in replayed] == ["Start", "01040000001", "01040000002"], labels
    assert when(replayed[0]) <= when(replayed[1]) <= when(replayed[2])
    c2.sigint()
    assert c2.wait_exit(timeout=30 * slow) == 0


def backlog_line(number: str) -> bytes:
    data = f"f1={TEL}&f2=2026-01-02%2003:04:05&f3={number}&f4=0"
    covered = f"7 {data}".encode()
    return b"+7 %08x %s\n" % (zlib.crc32(covered), data.encode())


def ring_to_open(c, site, number: str, slow: float) -> float:
    """Rings number; returns the seconds from the ring to relay 1 on."""
    before = len(c.gpio_events())
    t = time.monotonic()
    site.cid.ring(number)
    c.wait_gpio(RELAY1, 1, timeout=10 * slow)
    on = [e for e in harness.sets(c.gpio_events()[before:], RELAY1) if e.value == 1]
    assert on, c.transcript()
    c.wait_gpio(RELAY1, 0, timeout=10 * slow)
    return on[0].t - t


def test_a_large_backlog_drains_while_callers_are_let_in(controller_factory, site, capsys):
    slow = harness.slowdown()
    count = 5000
    numbers = [f"0105{i:07d}" for i in range(count)]
    outbox_file(site.workdir).write_bytes(b"".join(backlog_line(n) for n in numbers))
    cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "5"}, DOOROPENTIME={"sec": "1"})
    # On a kept-alive connection the whole backlog would be gone within the
    # start-up's fixed pauses; the server answers the records slowly until
    # the caller below has been let in, so that the call comes mid-drain.
    site.mgmt.fault_endpoints = {"insertCIDINDATA"}
    site.mgmt.fault = ("delay", 0.01)
    c = controller_factory(config=cfg, workdir=site.workdir)
    c.wait_line(f"outbox: {count} records waiting", stream="out", timeout=20 * slow)
    c.wait_running()

    def records():
        return site.mgmt.requests("insertCIDINDATA")

    # A caller while the backlog is being sent is let in as quickly as one
    # after it.
    deadline = time.monotonic() + 30 * slow
    while len(records()) < count // 20 and time.monotonic() < deadline:
        time.sleep(0.05)
    t_ring = time.monotonic()
    during = ring_to_open(c, site, "01060000001", slow)
    t_open = t_ring + during
    site.mgmt.fault = None
    t_fast = time.monotonic()

    deadline = time.monotonic() + 300 * slow
    while len(records()) < count + 1 and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)
    got = records()
    backlog = [r for r in got if r.form.get("f3", "").startswith("0105")]
    assert [r.form.get("f3") for r in backlog] == numbers
    fast = [r for r in backlog if r.t > t_fast]
    assert len(fast) > count // 4, "too little of the backlog was left to time"
    rate = (len(fast) - 1) / max(1e-6, fast[-1].t - fast[0].t)
    # The door opened while the backlog was still being sent.
    sent_by_then = len([r for r in backlog if r.t <= t_open])
    assert t_open < backlog[-1].t, ("the backlog was gone before the door opened", sent_by_then)
    # The call made during the drain was recorded at once, once, not held
    # behind the backlog.
    calls = [r.form.get("f3") for r in got]
    assert calls.count("01060000001") == 1
    assert calls.index("01060000001") < count, "the call record waited for the backlog"

    after = ring_to_open(c, site, "01060000002", slow)
    with capsys.disabled():
        print(f"\noutbox drain: {count} records, the last {len(fast)} at {rate:.0f}/s; ring to open "
              f"{during:.3f} s during the drain ({sent_by_then} sent), {after:.3f} s after")
    assert during <= max(1.0, 3 * after) * slow + 0.5, (during, after)
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0


def test_a_record_refused_for_ever_holds_up_no_other(controller_factory, site, capsys):
    slow = harness.slowdown()
    refused = "01070000000"
    others = [f"0107000000{i}" for i in range(1, 6)]
    cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "2"}, SCHEDULECHECKTIME={"sec": "2"},
                      DOOROPENTIME={"sec": "1"})
    c = controller_factory(config=cfg, workdir=site.workdir)
    c.wait_running()
    site.mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f2") == "Start", timeout=5 * slow)

    # Six calls while the server is away: the first of them is one that the
    # server will refuse for ever once it is back.
    site.mgmt.down()
    for i, number in enumerate([refused] + others, start=1):
        site.cid.ring(number)
        c.wait_line(f"outbox: kept insertCIDINDATA.asp ({i} waiting)", stream="out", timeout=15 * slow)
    site.mgmt.fault_endpoints = {"insertCIDINDATA"}
    site.mgmt.fault_match = lambda form: form.get("f3") == refused
    site.mgmt.fault = ("status", 500)
    mark = len(c.lines)
    t_up = time.monotonic()
    site.mgmt.up()

    # The five behind it arrive at once, in their order, once each.
    got = wait_history(site, t_up, 6, 20 * slow)
    c.wait_line("outbox: insertCIDINDATA.asp not taken, next try in 60 s", stream="out", since=mark,
                timeout=5 * slow)
    c.wait_line("outbox: sent 5 records, 1 waiting", stream="out", since=mark, timeout=10 * slow)
    got = history_since(site, t_up)
    assert [label(r) for r in got] == [refused] + others, [r.raw for r in got]
    assert got[-1].t - t_up < 10 * slow, "the five waited for the refused one"

    # Meanwhile a new caller's record goes straight out.
    site.cid.ring("01070000009")
    site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == "01070000009", timeout=10 * slow)

    # The refused record is tried again a minute later, not before, though
    # the server answers the schedule checks every 2 s meanwhile.
    tries = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == refused, count=2,
                               timeout=(60 + 15) * slow)
    c.wait_line("outbox: insertCIDINDATA.asp not taken, next try in 120 s", stream="out", since=mark,
                timeout=5 * slow)
    gap = tries[1].t - tries[0].t
    assert 60 - 0.5 <= gap <= 60 + 5 * slow, gap
    assert len(site.mgmt.requests("schedule")) > 20
    records = [label(r) for r in history_since(site, t_up) if r.endpoint == "insertCIDINDATA"]
    assert sorted(records) == sorted([refused, refused] + others + ["01070000009"]), records
    with capsys.disabled():
        print(f"\nrefused record: tried at +{tries[0].t - t_up:.1f} s and +{tries[1].t - t_up:.1f} s after "
              f"the server came back (gap {gap:.1f} s); the five behind it arrived within "
              f"{got[-1].t - t_up:.1f} s")
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    # Still kept for the next start, alone.
    waiting = [line for line in outbox_file(site.workdir).read_text().splitlines() if line.startswith("+")]
    assert len(waiting) == 1 and f"&f3={refused}&" in waiting[0], waiting
