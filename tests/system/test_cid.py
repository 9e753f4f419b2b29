"""The caller-ID line on a pseudo-terminal: numbers reach the screening
request, the lamp pulses with each poll, the Bluetooth path runs rfcomm, and
a port that vanishes is opened again."""
from __future__ import annotations

import statistics
import time

import harness
from harness import CID_LAMP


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


def test_missing_port_is_reported_and_the_lamp_still_pulses(controller_factory, workdir):
    c = controller_factory(harness.loopback_config(CID__usbPort="no-such-tty"))
    running = c.wait_running()
    err = c.find_lines("포트 열기 실패: ", stream="err")
    assert err and err[0].text == "포트 열기 실패: No such file or directory"
    assert not c.find_lines("initCID End")
    time.sleep(1.5)
    c.sigint()
    assert c.wait_exit() == 0
    pulses = [e for e in c.gpio_events()
              if e.kind == "set" and e.offset == CID_LAMP and e.value == 1 and e.t > running.t]
    assert len(pulses) >= 4
    # Retrying a port that was never there stays quiet.
    assert len(c.find_lines("포트 열기 실패", stream="err")) == 1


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
