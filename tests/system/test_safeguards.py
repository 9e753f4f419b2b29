"""Safeguards around the controller's own settings and the programs it
starts: a probe port that is not one is told and replaced, programs start
with SIGPIPE at its default, and a Ctrl-C during an internet probe that gets
through still releases a fail-open before the controller stops."""
from __future__ import annotations

import errno
import re
import socket
import time

import pytest

import harness
from harness import DOOR_LAMP, RELAY1, RELAY2

SIGPIPE_BIT = 1 << (13 - 1)

# A shell stand-in: a Python one would show Python's own ignored SIGPIPE.
_SIGIGN_RECORDER = """#!/bin/sh
grep '^SigIgn:' /proc/$$/status > {out}
echo "{name} stand-in ran"
"""


def make_sigign_recorder(path, name):
    path.parent.mkdir(parents=True, exist_ok=True)
    out = path.parent / f"{name}.sigign"
    path.write_text(_SIGIGN_RECORDER.format(out=out, name=name))
    path.chmod(0o755)
    return out


@pytest.mark.parametrize("code, name", [("1", "sudo"), ("2", "update")], ids=["reboot", "update"])
def test_programs_start_with_sigpipe_at_its_default(controller_factory, site, workdir, code, name):
    bindir = workdir / "bin"
    # The reboot runs "sudo reboot" through the shell; the update program is ./update.
    target = bindir / "sudo" if name == "sudo" else workdir / "update"
    if name == "update":
        harness.make_recorder(bindir, "sudo", message="sudo stand-in ran")  # never reach a real sudo
    out = make_sigign_recorder(target, name)
    site.mgmt.schedule_rows = [{"FID": "0001", "FNOW": "0", "FUPDATE": code}]
    c = controller_factory(config=site.config(), workdir=site.workdir, path_dirs=[bindir])
    c.wait_running()
    assert c.wait_exit(timeout=30 * harness.slowdown()) == 0
    assert c.find_lines(f"{name} stand-in ran", stream="out")
    mask = int(out.read_text().split()[1], 16)
    assert mask & SIGPIPE_BIT == 0, hex(mask)


def test_probe_port_that_is_not_a_port_is_told_and_80_is_used(controller_factory):
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        lsn.bind(("127.0.0.1", 80))
        lsn.listen(16)
        listening = True
    except OSError as exc:
        # Without the right to port 80 only the message can be shown.
        assert exc.errno in (errno.EACCES, errno.EADDRINUSE, errno.EPERM), exc
        lsn.close()
        listening = False
    try:
        c = controller_factory(harness.loopback_config(
            INTERNETCHECKTIME__sec=1, NETWORK__probeHost="127.0.0.1", NETWORK__probePort="eighty"))
        running = c.wait_running()
        if listening:
            c.wait_line("Internet OK", stream="out", timeout=10 * harness.slowdown(), since=running)
        time.sleep(2.0)
        c.sigint()
        assert c.wait_exit() == 0
    finally:
        lsn.close()
    told = [l.text for l in c.err_lines() if "probePort" in l.text]
    assert len(told) == 1 and re.fullmatch(
        r"warning: config\.ini line \d+: \[NETWORK\] probePort=eighty is not a port \(1-65535\): 80 is used",
        told[0]), told
    if listening:
        # Port 80 it is: every check gets through and the door is never held.
        assert not c.find_lines("Internet Fail!. Door Open")
        assert c.line_value(RELAY1) in (None, 0)


def syn_sent_ports(port: int) -> set[int]:
    """Local ports of the sockets on this host still waiting for an answer
    to a connect to 127.0.0.1:port."""
    found = set()
    for table in ("/proc/net/tcp",):
        with open(table) as f:
            next(f)
            for row in f:
                cols = row.split()
                local, remote, state = cols[1], cols[2], cols[3]
                if state == "02" and int(remote.split(":")[1], 16) == port:
                    found.add(int(local.split(":")[1], 16))
    return found


def test_ctrl_c_during_a_probe_that_gets_through_releases_fail_open(controller_factory):
    slow = harness.slowdown()
    # A listener whose queue is full: a connect's SYN goes unanswered until
    # the queue has room again, and the kernel sends it again after 1 s.
    lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.bind(("127.0.0.1", 0))
    lsn.listen(0)
    port = lsn.getsockname()[1]
    filler = socket.create_connection(("127.0.0.1", port), timeout=2)
    try:
        c = controller_factory(harness.loopback_config(
            INTERNETCHECKTIME__sec=1, NETWORK__probePort=port))
        running = c.wait_running()
        fail = c.wait_line("Internet Fail!. Door Open", stream="out", timeout=15 * slow, since=running)
        for offset in (RELAY1, RELAY2, DOOR_LAMP):
            c.wait_gpio(offset, 1, timeout=5 * slow)
        # The next probe is under way once its SYN waits.
        deadline = time.monotonic() + 10 * slow
        theirs = set()
        while time.monotonic() < deadline and not theirs:
            theirs = syn_sent_ports(port) - {filler.getsockname()[1]}
            time.sleep(0.01)
        assert theirs, "no probe seen waiting on the listener"
        t_int = time.monotonic()
        c.sigint()
        # Room in the queue: the SYN sent again gets its answer.
        lsn.settimeout(2)
        lsn.accept()[0].close()
        assert c.wait_exit(timeout=30 * slow) == 0
    finally:
        filler.close()
        lsn.close()
    ok = [l for l in c.find_lines("Internet OK", stream="out") if l.t > t_int]
    assert ok, c.transcript()
    end = c.find_lines("End!", stream="out")[0]
    assert ok[0].t < end.t
    # The door that fail-open was holding is released before the stop.
    assert (c.line_value(RELAY1), c.line_value(RELAY2)) == (0, 0)
    assert fail.t < ok[0].t
