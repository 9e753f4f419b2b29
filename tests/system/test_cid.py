"""The caller-ID line on a pseudo-terminal: numbers reach the screening
request, frames split across polls still reach it whole, callers close
together are each handled, the lamp pulses with each poll, the Bluetooth
path runs rfcomm and backs off while its port is away, and a port that
vanishes is opened again."""
from __future__ import annotations

import json
import re
import statistics
import time
from pathlib import Path

import harness
from harness import CID_LAMP, RELAY1
from sim.cidline import DEFAULT_PREFIX, frame


def start(controller_factory, site, **overrides):
    c = controller_factory(config=site.config(**overrides), workdir=site.workdir)
    c.wait_running()
    return c


def test_ring_reaches_screening_and_call_record(controller_factory, site):
    c = start(controller_factory, site)
    site.mgmt.clear()
    t0 = time.monotonic()
    site.cid.ring("01012345678")
    req = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01012345678",
                             timeout=5 * harness.slowdown())[0]
    # One poll cycle (0.2 s) and one main-loop pass, with room for a slow machine.
    assert req.t - t0 < 1.5 * harness.slowdown()
    rec = site.mgmt.wait_for("insertCIDINDATA", timeout=5 * harness.slowdown())[0]
    assert rec.form["f3"] == "01012345678"
    assert rec.t >= req.t

    # Not a mobile number: nothing is screened.
    site.mgmt.clear()
    site.cid.ring("0212345678")
    time.sleep(1.0)
    assert site.mgmt.requests("checkBlack") == []
    # A frame of 12 bytes or fewer is dropped as well.
    site.cid.write(b"\x02\x31\x31010123456")
    time.sleep(1.0)
    assert site.mgmt.requests("checkBlack") == []
    c.sigint()
    assert c.wait_exit() == 0


def test_lamp_pulses_with_each_poll_at_the_default_delay(controller_factory, site):
    c = start(controller_factory, site)
    running_t = c.find_lines("Running...")[0].t
    time.sleep(2.5)
    c.sigint()
    assert c.wait_exit() == 0
    ev = [e for e in c.gpio_events()
          if e.kind == "set" and e.offset == CID_LAMP and e.t > running_t]
    ons = [e.t for e in ev if e.value == 1]
    offs = [e.t for e in ev if e.value == 0]
    assert len(ons) >= 8, len(ons)
    # Lit for one callDelay (100 ms), dark for one: a period of about 200 ms.
    lit = [min(o for o in offs if o > t) - t for t in ons[:-1] if any(o > t for o in offs)]
    assert 0.08 <= statistics.median(lit) <= 0.2 * harness.slowdown()
    period = statistics.median(b - a for a, b in zip(ons, ons[1:]))
    assert 0.18 <= period <= 0.4 * harness.slowdown()
    # The last cycle and the shutdown leave the lamp dark.
    assert c.line_value(CID_LAMP) == 0


def test_bluetooth_path_runs_rfcomm_without_a_shell(controller_factory, site, workdir):
    bindir = workdir / "bin"
    harness.make_recorder(bindir, "rfcomm")
    mac = "00:11:22:33:44:55"
    c = controller_factory(config=site.config(TESTBLUE={"mac": mac}), workdir=site.workdir,
                           path_dirs=[bindir])
    c.wait_running()
    calls = harness.recorded_calls(bindir, "rfcomm")
    assert [call[1:] for call in calls[:2]] == [["release", "0"], ["bind", "0", mac]]
    out = c.stdout_text()
    for banner in ("BluetoothSerial Start", "sudo rfcomm release 0", f"===================={mac}",
                   "BluetoothSerial End"):
        line = c.find_lines(banner, stream="out")
        assert line, banner
        # Each banner begins with the date-time text.
        assert line[0].text[4] == "-" and line[0].text[19] == " ", line[0].text
    assert f"rfcomm bind 0 {mac}\n" in out
    assert "initCID" not in out
    site.cid.ring("01099998888")
    site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01099998888",
                       timeout=5 * harness.slowdown())
    c.sigint()
    assert c.wait_exit() == 0


def test_address_with_shell_characters_is_one_plain_argument(controller_factory, site, workdir):
    bindir = workdir / "bin"
    harness.make_recorder(bindir, "rfcomm")
    mac = "0:11;touch${IFS}x"  # 17 characters: the Bluetooth path
    assert len(mac) == 17
    c = controller_factory(config=site.config(TESTBLUE={"mac": mac}), workdir=site.workdir,
                           path_dirs=[bindir])
    c.wait_running()
    calls = harness.recorded_calls(bindir, "rfcomm")
    assert calls[1][1:] == ["bind", "0", mac]
    assert not (workdir / "x").exists() and not (workdir / "site" / "x").exists()
    c.sigint()
    assert c.wait_exit() == 0


def test_missing_port_is_reported_by_name_and_the_lamp_stays_dark(controller_factory, workdir):
    c = controller_factory(harness.loopback_config(CID__usbPort="no-such-tty"))
    running = c.wait_running()
    err = c.find_lines("포트 열기 실패: ", stream="err")
    assert err and err[0].text == "포트 열기 실패: No such file or directory"
    # The next line names the port.
    errs = [l.text for l in c.err_lines()]
    i = errs.index(err[0].text)
    assert errs[i + 1] == "caller-ID port not open: no-such-tty", errs
    assert not c.find_lines("initCID End")
    time.sleep(1.5)
    c.sigint()
    assert c.wait_exit() == 0
    # Without a port the lamp does not pulse: a missing adapter shows at the gate.
    pulses = [e for e in c.gpio_events()
              if e.kind == "set" and e.offset == CID_LAMP and e.value == 1 and e.t > running.t]
    assert pulses == []
    # Retrying a port that was never there stays quiet.
    assert len(c.find_lines("포트 열기 실패", stream="err")) == 1
    assert len(c.find_lines("caller-ID port not open", stream="err")) == 1


def test_port_that_vanishes_is_opened_again(controller_factory, site):
    c = start(controller_factory, site)
    site.cid.ring("01011110000")
    site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01011110000",
                       timeout=5 * harness.slowdown())
    site.cid.close()
    fail = c.wait_line("포트 열기 실패", stream="err", timeout=5 * harness.slowdown())
    time.sleep(2.5)  # several failing tries, reported once
    assert len(c.find_lines("포트 열기 실패", stream="err")) == 1
    site.cid.reopen()
    c.wait_line("CID port open again", stream="out", timeout=5 * harness.slowdown(), since=fail)
    site.cid.ring("01022220000")
    site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01022220000",
                       timeout=5 * harness.slowdown())
    # Lost and back once more: the failure is reported again, once.
    site.cid.close()
    time.sleep(2.5)
    assert len(c.find_lines("포트 열기 실패", stream="err")) == 2
    site.cid.reopen()
    site.cid.ring("01033330000")
    site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01033330000",
                       timeout=5 * harness.slowdown())
    c.sigint()
    assert c.wait_exit() == 0


# ------------------------------------------------------------ split frames

P = DEFAULT_PREFIX
SHORT = 0.05   # pause between pieces well inside one poll cycle (0.2 s)
S16 = P + b"0109000000004"   # 16 bytes, no end mark
S13 = P + b"0109000005"      # 13 bytes, no end mark


def long_pause() -> float:
    """A pause that spans several poll cycles, also on a slow machine."""
    return 0.8 * harness.slowdown()


def n11(i: int) -> str:
    return f"0109{i:07d}"


# (id, pieces, pause, numbers the server is asked about). Every number that
# a case carries is on the server's barred list; a cut number is not.
def split_cases():
    return [
        ("space-13+3", [frame(n11(1))[:13], frame(n11(1))[13:]], "short", [n11(1)]),
        ("space-5+11", [frame(n11(2))[:5], frame(n11(2))[5:]], "short", [n11(2)]),
        ("crlf-14+2", [(P + n11(3).encode() + b"\r\n")[:14], b"\r\n"], "short", [n11(3)]),
        ("sixteen-8+8", [S16[:8], S16[8:]], "short", ["0109000000004"]),
        ("thirteen-6+7", [S13[:6], S13[6:]], "short", ["0109000005"]),
        ("noise-line-then-frame", [b"~\x7f\r", b"\n" + frame(n11(6))], "short", [n11(6)]),
        ("noise-joined", [b"~~" + frame(n11(7))], "short", []),
        ("garbled-inside", [P + b"0109000\x7f008  "], "short", []),
        ("byte-by-byte", [bytes([b]) for b in frame(n11(9))], "short", [n11(9)]),
        ("two-in-one-write", [frame(n11(10)) + P + n11(11).encode() + b"\r\n"], "short",
         [n11(10), n11(11)]),
        # Pieces further apart than a cycle stand alone: a first piece of 13
        # bytes is then a short frame of its own, as the decoder would send it.
        ("space-13+3-apart", [frame(n11(12))[:13], frame(n11(12))[13:]], "long",
         [n11(12)[:10]]),
        ("space-14+2-apart", [frame(n11(13))[:14], frame(n11(13))[14:]], "long", [n11(13)]),
        ("crlf-15+1-apart", [(P + n11(14).encode() + b"\r\n")[:15], b"\n"], "long", [n11(14)]),
        ("noise-then-frame-apart", [b"\x00~\x7f", frame(n11(15))], "long", [n11(15)]),
        ("space-8+8-apart", [frame(n11(16))[:8], frame(n11(16))[8:]], "long", []),
    ]


def test_split_frames_over_the_line(controller_factory, site):
    slow = harness.slowdown()
    cases = split_cases()
    # Every number a case carries is barred; a number cut short is not.
    barred = {n11(i) for i in range(1, 17)} | {S16.decode()[3:], S13.decode()[3:]}
    markers = [f"0108{i:07d}" for i in range(len(cases))]
    site.mgmt.barred = barred | set(markers)
    c = start(controller_factory, site)
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    failures = []
    for (name, pieces, pause, expected), marker in zip(cases, markers):
        t0 = time.monotonic()
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(SHORT if pause == "short" else long_pause())
            site.cid.write(piece)
        # What is left of a case settles before the marker call comes.
        time.sleep(0.6 * slow)
        site.cid.ring(marker)
        mark = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == marker and r.t > t0,
                                  timeout=10 * slow)[0]
        asked = [r.form.get("f2") for r in site.mgmt.requests("checkBlack") if t0 < r.t < mark.t]
        opened = [e for e in harness.sets(c.gpio_events(), RELAY1)
                  if e.value == 1 and t0 < e.t < mark.t]
        if asked != expected:
            failures.append(f"{name}: asked {asked}, expected {expected}")
        # The door opens only for a number the server does not list.
        if bool(opened) != any(n not in site.mgmt.barred for n in expected):
            failures.append(f"{name}: door {'opened' if opened else 'stayed shut'}")
    c.sigint()
    assert c.wait_exit() == 0
    assert not failures, "\n".join(failures)


# ------------------------------------------------------ callers close together

def test_two_callers_50_ms_apart_are_each_handled(controller_factory, site):
    slow = harness.slowdown()
    site.mgmt.phones = ["tok-a", "tok-b"]
    first, second = "01071110001", "01072220002"
    site.mgmt.barred = {second}
    c = start(controller_factory, site)
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    site.mgmt.clear()
    t0 = time.monotonic()
    # The first screening answers late, so the others arrive while it is handled;
    # a frame that is rejected between them takes nobody's place.
    site.mgmt.fault, site.mgmt.fault_endpoints = ("delay", 0.7), {"checkBlack"}
    site.cid.ring(first)
    time.sleep(0.05)
    site.cid.ring("0212345678")
    time.sleep(0.05)
    site.cid.ring(second)
    screens = site.mgmt.wait_for("checkBlack", count=2, timeout=15 * slow)
    site.mgmt.fault = None
    records = site.mgmt.wait_for("insertCIDINDATA", count=2, timeout=15 * slow)
    assert [r.form["f2"] for r in screens] == [first, second]
    assert [(r.form["f3"], r.form["f4"]) for r in records] == [(first, "0"), (second, "1")]
    # Each call's record comes after its own screening, and the records keep
    # the callers' order; the next caller's screening does not wait for the
    # last one's record.
    assert screens[0].t < records[0].t < records[1].t
    assert screens[1].t < records[1].t
    msgs = site.google.wait_messages(4, timeout=15 * slow)
    bodies = sorted(m["body"] for m in msgs if m["t"] > t0)
    assert bodies == sorted([f"{first} ", f"{first} ", f"{second} Black List",
                             f"{second} Black List"])
    # Only the first caller opened the door.
    opened = [e for e in harness.sets(c.gpio_events(), RELAY1) if e.value == 1 and e.t > t0]
    assert len(opened) == 1 and screens[0].t < opened[0].t < screens[1].t
    c.sigint()
    assert c.wait_exit() == 0


# ------------------------------------------------------------- Bluetooth

_TIMED_RFCOMM = """#!/bin/sh
grep '^SigIgn:' /proc/$$/status >> {dir}/rfcomm.sigign
exec /usr/bin/python3 {dir}/rfcomm_rec.py "$@"
"""

_TIMED_RFCOMM_PY = """import json, os, sys, time
fd = os.open({calls!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(fd, (json.dumps([time.monotonic(), sys.argv[1:]]) + "\\n").encode())
os.close(fd)
time.sleep({delay!r})
"""


def make_timed_rfcomm(bindir: Path, delay: float) -> None:
    """rfcomm stand-in: records when it ran (CLOCK_MONOTONIC, as the fake
    chip's events) with its arguments and what it found ignored, then takes
    `delay` seconds, as a slow Bluetooth stack would."""
    bindir.mkdir(parents=True, exist_ok=True)
    (bindir / "rfcomm_rec.py").write_text(
        _TIMED_RFCOMM_PY.format(calls=str(bindir / "rfcomm.timed"), delay=delay))
    script = bindir / "rfcomm"
    script.write_text(_TIMED_RFCOMM.format(dir=str(bindir)))
    script.chmod(0o755)


def timed_calls(bindir: Path) -> list:
    path = bindir / "rfcomm.timed"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def sigign_masks(path: Path) -> list[int]:
    return [int(line.split()[1], 16) for line in path.read_text().splitlines() if line]


SIGPIPE_BIT = 1 << (13 - 1)


def test_bluetooth_rebind_backs_off_and_the_lamp_stays_dark(controller_factory, site, workdir):
    slow = harness.slowdown()
    bindir = workdir / "bin"
    run = 2.0  # seconds one rfcomm run takes
    make_timed_rfcomm(bindir, delay=run)
    mac = "00:11:22:33:44:55"
    c = controller_factory(
        config=site.config(TESTBLUE={"mac": mac}, CID={"bluetoothPort": "no-rfcomm"}),
        workdir=site.workdir, path_dirs=[bindir])
    running = c.wait_running()
    assert c.find_lines("블루투스 포트 열기 실패", stream="err")
    # The first attempt 1 s after the reader found no port, then waits of 2
    # and 4 s; each attempt itself is two rfcomm runs: release at about 1,
    # 1+4+2 and 7+4+4 s.
    deadline = time.monotonic() + 40 * slow
    while time.monotonic() < deadline:
        releases = [t for t, args in timed_calls(bindir) if args[:1] == ["release"] and t > running.t]
        if len(releases) >= 3:
            break
        time.sleep(0.2)
    time.sleep(1.0)
    c.sigint()
    assert c.wait_exit() == 0

    calls = [(t, args) for t, args in timed_calls(bindir) if t > running.t]
    # Release then bind, in turn, with the address as one argument.
    assert [a for _, a in calls[:4]] == [["release", "0"], ["bind", "0", mac]] * 2
    releases = [t for t, a in calls if a[:1] == ["release"]]
    binds = [t for t, a in calls if a[:1] == ["bind"]]
    assert len(releases) >= 3, calls
    assert 0.8 <= releases[0] - running.t <= 1.0 + 1.0 * slow, releases[0] - running.t
    # Each wait runs from the end of one attempt (its bind ends one run after
    # it started) to the next release: 2 s, then 4 s.
    waits = [r - (b + run) for b, r in zip(binds, releases[1:])]
    assert 1.8 <= waits[0] <= 2.0 + 1.0 * slow, waits
    assert 3.8 <= waits[1] <= 4.0 + 1.0 * slow, waits
    # Reported once, however many attempts fail.
    assert len(c.find_lines("블루투스 포트 열기 실패", stream="err")) == 1
    # No port the whole time: the caller-ID lamp never pulses.
    ons = [e.t for e in harness.sets(c.gpio_events(), CID_LAMP) if e.value == 1 and e.t > running.t]
    assert ons == [], ons
    # Each bind follows the end of its release within about one poll cycle.
    for r, b in zip(releases, binds):
        assert run <= b - r <= run + 0.2 + 1.0 * slow, (r, b)
    # rfcomm starts with SIGPIPE at its default, not the controller's ignored one.
    masks = sigign_masks(bindir / "rfcomm.sigign")
    assert masks and all(m & SIGPIPE_BIT == 0 for m in masks), [hex(m) for m in masks]


# ---------------------------------------------------------- the poll delay

def test_call_delay_below_a_millisecond_is_raised(controller_factory, site):
    slow = harness.slowdown()
    c = start(controller_factory, site, CALLDELAY={"callDelay": "0"})
    err = c.find_lines("callDelay=0", stream="err")
    assert len(err) == 1 and re.fullmatch(
        r"warning: config\.ini line \d+: \[CALLDELAY\] callDelay=0 is below 1000 microseconds: 1000 is used",
        err[0].text), [l.text for l in err]
    assert c.find_lines("Call Delay: 1000", stream="out")
    running = c.find_lines("Running...")[0].t
    time.sleep(2.0)
    # The reader still takes calls at the shortest delay.
    site.cid.ring("01061234567")
    site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01061234567",
                       timeout=5 * slow)
    c.sigint()
    assert c.wait_exit() == 0
    ons = [e.t for e in harness.sets(c.gpio_events(), CID_LAMP)
           if e.value == 1 and running + 0.5 < e.t < running + 1.5]
    # A cycle of two 1 ms waits: at most about 500 pulses a second, not thousands.
    assert 20 <= len(ons) <= 550, len(ons)


def test_bytes_mid_cycle_are_taken_at_once_and_the_lamp_keeps_its_cadence(controller_factory, site):
    c = start(controller_factory, site)
    site.mgmt.wait_for("schedule", timeout=10 * harness.slowdown())
    t0 = time.monotonic()
    # Line ends between frames at odd moments of the cycle, and callers whose
    # frames land anywhere in it.
    delays = []
    for i in range(8):
        for _ in range(5):
            site.cid.write(b"\r\n")
            time.sleep(0.037)
        time.sleep(0.013 * i)
        number = f"0109300000{i}"
        site.cid.ring(number)
        written = site.cid.written[-1][0]
        req = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == number,
                                 timeout=5 * harness.slowdown())[0]
        delays.append(req.t - written)
    t1 = time.monotonic()
    c.sigint()
    assert c.wait_exit() == 0
    print("frame written -> screening request: " + ", ".join(f"{d * 1000:.0f} ms" for d in delays))
    # The frame is handled once its last byte is in, not at the next poll
    # (which came up to 200 ms later).
    assert max(delays) < 0.15, delays
    ev = [e for e in harness.sets(c.gpio_events(), CID_LAMP) if t0 < e.t < t1]
    ons = [e.t for e in ev if e.value == 1]
    offs = [e.t for e in ev if e.value == 0]
    # Every rise is followed by one fall before the next rise: no extra pulses.
    seq = [e.value for e in ev]
    assert all(a != b for a, b in zip(seq, seq[1:])), seq
    lit = [min(o for o in offs if o > t) - t for t in ons if any(o > t for o in offs)]
    periods = [b - a for a, b in zip(ons, ons[1:])]
    # Lit for the first half of each 200 ms cycle, whatever the line brings.
    assert 0.09 <= statistics.median(lit) <= 0.11, lit
    assert 0.19 <= statistics.median(periods) <= 0.21, periods
    assert len(ons) >= int((t1 - t0) / 0.2) - 2, (len(ons), t1 - t0)
