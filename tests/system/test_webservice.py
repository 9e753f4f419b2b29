"""The management web service end to end over HTTPS: the address file settles
the base address; the version report and the "Start" and "End" log entries
carry their fields in order; an untrusted certificate, a server that hangs
past the time limit and an oversized reply are each a reported failed
transfer after which the controller carries on."""
from __future__ import annotations

import re
import ssl
import subprocess
import time
from datetime import datetime

import pytest

import harness
from harness import DOOR_LAMP, RELAY1, RELAY2
from sim.ca import make_untrusted_cert

TEL = "01055556666"
PREFIX = b"r7=8514&n6=71354963943&"
FAILED = "curl_easy_perform() failed: "
BAD_URL = FAILED + "URL using bad/illegal format or missing URL"
UNTRUSTED = FAILED + "SSL peer certificate or SSH remote key was not OK"
TIMED_OUT = FAILED + "Timeout was reached"
TOO_BIG = FAILED + "Failed writing received data to disk/application"
REFUSING_BASE = f"https://127.0.0.1:{harness.REFUSED_PORT}"

# The log entry as the server receives it: site id, event, date-time with its
# space as %20, line number, local address, public address, version.
LOG_ENTRY = (rb"r7=8514&n6=71354963943&f1=0001&f2=(Start|End)"
             rb"&f3=(\d{4}-\d\d-\d\d)%20(\d\d:\d\d:\d\d)"
             rb"&f4=" + TEL.encode() + rb"&f5=([0-9.]*)&f6=203\.0\.113\.7&f7=2026\.05\.29\.17")


def wall_at(t_mono: float) -> float:
    return time.time() - (time.monotonic() - t_mono)


def assert_local_time_near(date: str, clock: str, t_mono: float, slack: float = 3.0) -> None:
    sent = datetime.strptime(f"{date} {clock}", "%Y-%m-%d %H:%M:%S")
    now = datetime.fromtimestamp(wall_at(t_mono))
    assert abs((now - sent).total_seconds()) <= slack, (sent, now)


def local_ipv4_addresses() -> set[str]:
    out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True,
                         timeout=10, check=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[1] != "lo" and parts[2] == "inet":
            found.add(parts[3].split("/")[0])
    return found


def check_log_entry(req, event: str) -> None:
    m = re.fullmatch(LOG_ENTRY, req.raw)
    assert m, req.raw
    assert m.group(1).decode() == event
    assert_local_time_near(m.group(2).decode(), m.group(3).decode(), req.t)
    local = m.group(4).decode()
    addresses = local_ipv4_addresses()
    assert local in addresses if addresses else local == "", (local, addresses)
    assert [f.split(b"=")[0] for f in req.raw.split(b"&")] == [
        b"r7", b"n6", b"f1", b"f2", b"f3", b"f4", b"f5", b"f6", b"f7"]


def posts(site):
    return [r for r in site.mgmt.requests() if r.method == "POST"]


# ------------------------------------------------------------ address file

def _path_text(site):
    site.mgmt.address_file_text = site.mgmt.base + "/alt"


def _line_break(site):
    site.mgmt.address_file_text = site.mgmt.base + "\n"


def _blanks_around(site):
    site.mgmt.address_file_text = " \t" + site.mgmt.base + "/alt \r\n\r\n"


def _too_long(site):
    # With "/CID/" one character more than the base address holds.
    site.mgmt.address_file_text = site.mgmt.base + "/" + "p" * (249 - len(site.mgmt.base))


def _empty(site):
    site.mgmt.address_file_text = ""


def _error_page(site):
    site.mgmt.address_file_status = 404


def _hung(site):
    site.mgmt.fault = "hang"
    site.mgmt.fault_endpoints = {"serveradd"}


# (id, server set-up, the address file's URL or None for the site's, outcome,
# whether the file's text is refused with its line): outcome "/x/CID/" means
# every request goes to that path on the server; "fail" means every request
# fails in transport and none reaches any server.
REASONS = {
    _empty: "it is empty",
    _too_long: "it is too long for the base address",
}
# A file that answers with an error status is a failed read, told with its
# status and address; the base address stays.
READ_FAILURES = {
    _error_page: "request failed: GET {base}/CID/serveradd.txt (HTTP status 404)",
}

ADDRESS_CASES = [
    ("text-is-the-base", _path_text, None, "/alt/CID/", False),
    ("line-break-trimmed", _line_break, None, "/CID/", False),
    ("blanks-around-trimmed", _blanks_around, None, "/alt/CID/", False),
    ("empty-keeps-default", _empty, None, "/dflt/CID/", True),
    ("too-long-keeps-default", _too_long, None, "/dflt/CID/", True),
    ("error-page-keeps-default", _error_page, None, "/dflt/CID/", False),
    ("unreachable-keeps-default", None, REFUSING_BASE + "/CID/serveradd.txt", "/dflt/CID/", False),
    ("hung-file-keeps-default", _hung, None, "/dflt/CID/", False),
    ("bad-default-fails", _empty, None, "fail", True),
]


@pytest.mark.parametrize("setup, file_url, outcome, refused",
                         [c[1:] for c in ADDRESS_CASES], ids=[c[0] for c in ADDRESS_CASES])
def test_address_file_settles_the_base(controller_factory, site, setup, file_url, outcome, refused):
    slow = harness.slowdown()
    if setup:
        setup(site)
    # The default base is a distinct path on the same server, so a default
    # kept shows as requests arriving there; a default that is no address at
    # all makes every request fail.
    server = {"url": site.mgmt.base + "/dflt/CID/" if outcome != "fail" else "/CID/"}
    if file_url:
        server["addressFile"] = file_url
    c = controller_factory(config=site.config(TEL={"tel": TEL}, SERVER=server,
                                              HTTP={"timeout": "2"}),
                           workdir=site.workdir)
    if outcome != "fail":
        # The registry request is the first one; its path shows the base.
        req = site.mgmt.wait_for(None, lambda r: r.method == "POST", timeout=15 * slow)[0]
        assert req.path == outcome + "getNoti.asp"
        assert req.raw == PREFIX + f"f1={TEL}".encode()
        failed = [l.text for l in c.find_lines("request failed: GET ", stream="err")]
        if setup in READ_FAILURES:
            assert failed == [READ_FAILURES[setup].format(base=site.mgmt.base)], c.stderr_text()
        assert not c.find_lines(FAILED, stream="err")
        ignored = c.find_lines("Address file ignored: ", stream="err")
        if refused:
            assert [l.text for l in ignored] == [
                f"Address file ignored: {REASONS[setup]}; the base address stays "
                f"{site.mgmt.base}/dflt/CID/"], c.stderr_text()
        else:
            assert not ignored, c.stderr_text()
        return

    # Every request of the run fails in transport: registry, version, "Start"
    # log, running time and schedule, and the "End" log at shutdown.
    c.wait_running()
    site.mgmt.wait_for("serveradd", timeout=1)
    deadline = time.monotonic() + 10 * slow
    while len(c.find_lines(FAILED, stream="err")) < 5 and time.monotonic() < deadline:
        time.sleep(0.1)
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    failures = [l.text for l in c.find_lines(FAILED, stream="err")]
    assert failures == [BAD_URL] * 6, c.stderr_text()
    assert posts(site) == []
    assert [r.endpoint for r in site.mgmt.requests()] == ["serveradd"]


# ------------------------------------------------- reports and failed transfers

def ring_and_wait(site, number: str, slow: float):
    """Rings number; returns (screening request, call record) once both arrived."""
    site.cid.ring(number)
    screen = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == number,
                                timeout=10 * slow)[0]
    record = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == number,
                                timeout=10 * slow)[0]
    return screen, record


def wait_door_cycle(site, screen, slow: float) -> None:
    """Waits for the reports of the opening that screen caused: 1, then 0 once
    the door has closed again."""
    for state in ("1", "0"):
        site.mgmt.wait_for("updateDoorStatus",
                           lambda r: r.t > screen.t and r.form.get("f1") == state,
                           timeout=10 * slow)


def wait_failures(c, text: str, count: int, since: int, timeout: float) -> list:
    deadline = time.monotonic() + timeout
    while True:
        found = [l for l in c.find_lines(text, stream="err") if l.n >= since]
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def relay_sets_since(c, t: float) -> list:
    return [e for e in harness.sets(c.gpio_events()) if e.offset in (RELAY1, RELAY2) and e.t >= t]


def test_reports_and_failed_transfers(controller_factory, site, workdir):
    slow = harness.slowdown()
    site.mgmt.phones = ["tok-web"]    # registry rows carry the site id "0001"
    # The default base refuses: every request below reaches the server only
    # through the base that the address file gave.
    cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "2"}, DOOROPENTIME={"sec": "1"},
                      SERVER={"url": REFUSING_BASE + "/CID/"})
    c = controller_factory(config=cfg, workdir=site.workdir)
    running = c.wait_running()

    # Start-up: registry, then the version report, then the "Start" log, all
    # before the loop runs.
    noti = site.mgmt.wait_for("getNoti", timeout=5)[0]
    version = site.mgmt.wait_for("updateVersion", timeout=5)[0]
    start = site.mgmt.wait_for("insertCIDLog", timeout=5)[0]
    assert noti.t < version.t < start.t < running.t
    assert version.raw == PREFIX + b"f1=2026.05.29.17&f2=" + TEL.encode()
    assert version.path == "/CID/updateVersion.asp"
    check_log_entry(start, "Start")
    site.mgmt.wait_for("schedule", timeout=10 * slow)
    # The first pass ends with the internet check; after it the loop is idle.
    c.wait_line("Internet OK", stream="out", timeout=10 * slow)
    # Every body the controller sent starts with the form prefix.
    assert all(r.raw.startswith(PREFIX) for r in posts(site))

    # 1. A certificate that the trust anchors do not vouch for. The server
    # takes the context of each new connection from its `context`.
    trusted = site.mgmt.context
    untrusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    untrusted.load_cert_chain(*make_untrusted_cert(workdir / "untrusted"))
    site.mgmt.context = untrusted
    site.mgmt.drop_connections()
    before = len(posts(site))
    mark, t_ring = len(c.lines), time.monotonic()
    site.cid.ring("01020000001")
    # Screening and call record each fail; nothing reaches the server and the
    # door stays shut.
    failed = wait_failures(c, FAILED, 2, mark, 10 * slow)
    assert [l.text for l in failed] == [UNTRUSTED, UNTRUSTED], c.stderr_text()
    time.sleep(0.5)
    assert len(posts(site)) == before
    assert relay_sets_since(c, t_ring) == []
    site.mgmt.context = trusted

    # The next caller is screened and let in.
    screen, record = ring_and_wait(site, "01020000002", slow)
    wait_door_cycle(site, screen, slow)

    # 2. A server that takes the screening request and never answers: the
    # time limit of 2 s ends it, and the call record still goes out.
    site.mgmt.fault_endpoints = {"checkBlack"}
    site.mgmt.fault = "hang"
    mark = len(c.lines)
    site.cid.ring("01020000003")
    hung = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01020000003",
                              timeout=10 * slow)[0]
    failed = wait_failures(c, FAILED, 1, mark, 10 * slow)
    assert [l.text for l in failed] == [TIMED_OUT], c.stderr_text()
    assert 1.7 <= failed[0].t - hung.t <= 2.0 + 2.0 * slow
    rec = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == "01020000003",
                             timeout=5 * slow)[0]
    assert rec.form["f4"] == "0"
    site.mgmt.fault = None
    screen, record = ring_and_wait(site, "01020000004", slow)
    wait_door_cycle(site, screen, slow)

    # 3. A reply beyond 1 MiB fails the transfer; one below the limit is
    # received whole (and, being no document, opens the door as unparsable).
    site.mgmt.fault = ("huge", 2 * 1024 * 1024)
    mark, t_ring = len(c.lines), time.monotonic()
    site.cid.ring("01020000005")
    failed = wait_failures(c, FAILED, 1, mark, 10 * slow)
    assert [l.text for l in failed] == [TOO_BIG], c.stderr_text()
    site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == "01020000005",
                       timeout=5 * slow)
    time.sleep(0.5)
    assert relay_sets_since(c, t_ring) == []
    site.mgmt.fault = ("huge", 1000 * 1024)
    mark = len(c.lines)
    screen, record = ring_and_wait(site, "01020000006", slow)
    assert [l for l in c.find_lines(FAILED, stream="err") if l.n >= mark] == []
    c.wait_line("Failed to parse XML", stream="err", since=mark, timeout=1)
    wait_door_cycle(site, screen, slow)
    site.mgmt.fault = None
    site.mgmt.fault_endpoints = set()

    # Still answering after all three: a caller is screened and let in.
    screen, record = ring_and_wait(site, "01020000007", slow)
    wait_door_cycle(site, screen, slow)
    door = [(e.offset, e.value) for e in harness.sets(c.gpio_events())
            if e.offset in (RELAY1, RELAY2, DOOR_LAMP) and e.t > screen.t]
    assert door == [(RELAY1, 1), (RELAY2, 1), (DOOR_LAMP, 1), (RELAY1, 0), (RELAY2, 0), (DOOR_LAMP, 0)]

    # Ctrl-C: the "End" log goes out at the end of the shutdown, before "End!".
    t_stop = time.monotonic()
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    ends = [r for r in site.mgmt.requests("insertCIDLog") if r.form.get("f2") == "End"]
    assert len(ends) == 1
    check_log_entry(ends[0], "End")
    end_line = c.wait_line(re.compile(r"^End!$"), stream="out", timeout=1)
    assert t_stop < ends[0].t < end_line.t
    assert all(r.raw.startswith(PREFIX) for r in posts(site))
