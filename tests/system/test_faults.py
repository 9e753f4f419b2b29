"""Faults of the simulated site, each survived by a running controller.

Every case drives the controller into the fault, ends the fault, and then
shows that the controller is still whole: a ring on the caller-ID line is
screened and recorded, a poke still gets the schedule applied, the stop
switch ends the program at once with status 0, and nothing the controller
keeps was lost on the way (the registry and its site id, the last screening
flag, the door state).

Faults: the management server down, slow past the time limit, hanging in the
middle of a reply, answering 500, empty, garbage or 10 MiB, or with rows that
carry no attribute at all (also at start-up, for the registry); the link
server dropping the connection 100 times; the caller-ID port on the Bluetooth
path vanishing and coming back again and again; the token and FCM endpoints
stalling or answering nonsense; the calendar clock set forward and back under
the controller (through libfaketime, not the machine's clock).

Each run takes about 10 s to start (fixed pauses and the lamp test), so each
test is one run; the cases of one kind are a table."""
from __future__ import annotations

import os
import re
import time
from pathlib import Path

import pytest

import harness
from harness import RELAY1, RELAY2, SWITCH_STOP

TEL = "01044445555"
TIMEOUT = 2          # [HTTP] timeout of every run here, in seconds
PHONE = "tok-fault"
BARRED = "01090000001"
FAILED = "curl_easy_perform() failed: "
TIMED_OUT = FAILED + "Timeout was reached"
ABORTED = FAILED + "Operation was aborted by an application callback"
REFUSED = FAILED + "Couldn't connect to server"
TOO_BIG = FAILED + "Failed writing received data to disk/application"
NOT_XML = "Failed to parse XML"
TOKEN_FAIL = "Access Token 요청 실패: "
FCM_FAIL = "FCM 전송 요청 실패: "
PUSH_START = "=== Firebase FCM Push from Raspberry Pi(C) ==="
BARE_ROWS = (b'<?xml version="1.0" encoding="UTF-8"?>'
             b"<root><data><row/><row/></data><data><row/></data></root>")
OPEN_ROWS = [{"FID": "0001", "FNOW": "1", "FUPDATE": "0"}]
CLOSE_ROWS = [{"FID": "0001", "FNOW": "2", "FUPDATE": "0"}]
LIBFAKETIME = os.environ.get("VEXLON_LIBFAKETIME",
                             "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1")


def slow() -> float:
    return harness.slowdown()


def site_config(site, **overrides):
    base = {"TEL": {"tel": TEL}, "HTTP": {"timeout": str(TIMEOUT)},
            "DOOROPENTIME": {"sec": "1"}, "CONNECTRETRYTIME": {"sec": "1"}}
    base.update(overrides)
    return site.config(**base)


def wait_until(pred, timeout: float, what: str, c=None):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout:.1f} s\n"
                                 + (c.transcript() if c else ""))
        time.sleep(0.05)


def err_since(c, mark: int, text: str) -> list[str]:
    return [l.text for l in c.err_lines() if l.n >= mark and text in l.text]


def relay_sets(c, since: float, until: float = float("inf")) -> list:
    return [(e.offset, e.value) for e in harness.sets(c.gpio_events())
            if e.offset in (RELAY1, RELAY2) and since <= e.t < until]


def door_reports(site, since: float) -> list:
    return [r for r in site.mgmt.requests("updateDoorStatus") if r.t >= since]


def pushes_to(site, since: float) -> list[str]:
    return [m["body"] for m in list(site.google.messages) if m["t"] >= since]


def call_requests(site, number: str) -> tuple[list, list]:
    return ([r for r in site.mgmt.requests("checkBlack") if r.form.get("f2") == number],
            [r for r in site.mgmt.requests("insertCIDINDATA") if r.form.get("f3") == number])


def ring_handled(site, number: str, timeout: float):
    """Rings number; returns its screening request and call record once both
    have reached the server."""
    site.cid.ring(number)
    screen = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == number,
                                timeout=timeout)[0]
    record = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == number,
                                timeout=timeout)[0]
    assert record.form["f1"] == TEL and screen.t <= record.t
    return screen, record


def door_closed(site, since: float, timeout: float) -> None:
    """Waits for the report of a caller's opening coming to its end, and for
    the closing thread to be done with it."""
    site.mgmt.wait_for("updateDoorStatus", lambda r: r.t > since and r.form.get("f1") == "0",
                       timeout=timeout)
    time.sleep(0.3)


def fd_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def link_and_file_fds(pid: int, link_port: int) -> list[str]:
    """The process's descriptors (number and target) that are not sockets,
    and its TCP connections to the link server on link_port. Web requests
    keep connections and transfer handles (each with a wake-up socket pair)
    that come and go with the load and the servers' idle time-outs, so they
    are left out."""
    link = set()
    with open(f"/proc/{pid}/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == link_port:
                link.add(fields[9])
    out = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] not in link:
            continue
        out.append(f"{fd}: {target}")
    return out


def file_fds(pid: int) -> list[str]:
    """What the process's descriptors other than sockets point at (ports,
    files, pipes). Web connections are kept alive and closed by the server's
    idle time-out at times of its own, so a count of every descriptor moves
    without anything having leaked."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if not target.startswith("socket:"):
            out.append(target)
    return sorted(out)


def thread_count(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no Threads line")


def stop_by_switch(c, site, fid: str = "0001") -> None:
    """Presses the stop switch on an idle controller: the program ends within
    a pass and the shutdown, with the switch's status, after sending the "End" log."""
    mark = len(c.lines)
    t = time.monotonic()
    c.press_switch()
    assert c.wait_exit(timeout=30 * slow()) == SWITCH_STOP, c.transcript()
    end = [l for l in c.find_lines("End!", stream="out") if l.n >= mark]
    assert end, c.transcript()
    # One pass (about 60 ms), one supervisor pause slice, the "End" log.
    assert end[0].t - t <= 1.0 + 1.0 * slow(), end[0].t - t
    ends = [r for r in site.mgmt.requests("insertCIDLog") if r.form.get("f2") == "End"]
    assert len(ends) == 1 and ends[0].form["f1"] == fid, [r.raw for r in ends]


# ------------------------------------------------------- the management server

def _down(site):
    site.mgmt.down()


def _up(site):
    site.mgmt.up()


def _fault(value):
    def apply(site):
        site.mgmt.fault = value
    return apply


def _no_fault(site):
    site.mgmt.fault = None


def _bare_rows(site):
    site.mgmt.reply_override.update(schedule=BARE_ROWS, checkBlack=BARE_ROWS)


def _real_rows(site):
    site.mgmt.reply_override.clear()


# (id, start the fault, end it, requests reach the server, what each failed
# request of the fault prints on standard error (None: nothing), the
# screening flag the call record of the faulted call carries (the barred
# caller before it left 1), how many times the server receives that record
# (a record whose transfer got no reply, or a server error, is kept and sent
# again once the server answers: twice when the server had it already), the
# push for that call (None: none)).
MGMT_FAULTS = [
    ("down", _down, _up, False, REFUSED, 1, 1, None),
    ("slow-past-the-time-limit", _fault(("delay", 2 * TIMEOUT)), _no_fault, True, TIMED_OUT, 1, 2, None),
    ("hangs-mid-reply", _fault("hang_mid"), _no_fault, True, TIMED_OUT, 1, 1, None),
    ("status-500", _fault(("status", 500)), _no_fault, True, NOT_XML, 0, 2, None),
    ("empty", _fault("empty"), _no_fault, True, NOT_XML, 0, 1, None),
    ("garbage", _fault("garbage"), _no_fault, True, NOT_XML, 0, 1, None),
    ("10-MiB", _fault(("huge", 10 * 1024 * 1024)), _no_fault, True, TOO_BIG, 1, 1, None),
    ("rows-without-attributes", _bare_rows, _real_rows, True, None, 1, 1, "Black List"),
]


@pytest.mark.parametrize("begin, end, reaches, printed, flag, copies, push",
                         [case[1:] for case in MGMT_FAULTS], ids=[case[0] for case in MGMT_FAULTS])
def test_management_server_fault(controller_factory, site, begin, end, reaches, printed, flag,
                                 copies, push):
    s = slow()
    site.mgmt.phones = [PHONE]
    site.mgmt.barred = {BARRED}
    # The first check opens the door by a manual command, so a schedule
    # reply lost in the fault shows as a door that moved.
    site.mgmt.schedule_rows = OPEN_ROWS
    c = controller_factory(config=site_config(site), workdir=site.workdir)
    c.wait_running()
    site.link.wait_connection(timeout=10 * s)
    opened = site.mgmt.wait_for("updateDoorStatus", timeout=10 * s)[0]
    assert (opened.form["f1"], opened.form["f2"]) == ("1", "0001")
    for offset in (RELAY1, RELAY2):
        c.wait_gpio(offset, 1, timeout=5 * s)
    # A barred caller: the screening flag is 1 from here on.
    _, record = ring_handled(site, BARRED, 10 * s)
    assert record.form["f4"] == "1"
    site.google.wait_messages(2, timeout=10 * s)
    c.wait_line("Connected to Server!", stream="out", timeout=5 * s)

    # The fault: one call and one poke run into it.
    mark, t_fault = len(c.lines), time.monotonic()
    checks_before = len(site.mgmt.requests("schedule"))
    begin(site)
    caller = "01090000002"
    site.cid.ring(caller)
    if reaches:
        site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == caller,
                           timeout=(2 * TIMEOUT + 5) * s)
    else:
        wait_until(lambda: len(err_since(c, mark, printed)) >= 2, (2 * TIMEOUT + 5) * s,
                   "the screening and the call record failing", c)
    failed_before_poke = len(err_since(c, mark, FAILED))
    site.link.poke(b"\x01")
    if reaches:
        site.mgmt.wait_for("schedule", count=checks_before + 1, timeout=(TIMEOUT + 5) * s)
    else:
        wait_until(lambda: len(err_since(c, mark, FAILED)) > failed_before_poke,
                   (TIMEOUT + 5) * s, "the poke's schedule request failing", c)

    # The fault ends while the last requests may still be waiting on it.
    t_end = time.monotonic()
    end(site)

    # What the fault left behind: every faulted request failed in its own
    # words and nothing else went wrong.
    if printed == NOT_XML:
        wait_until(lambda: len(err_since(c, mark, NOT_XML)) >= 2, (TIMEOUT + 5) * s,
                   "the screening and the schedule reply rejected", c)
    elif printed is not None:
        wait_until(lambda: len(err_since(c, mark, FAILED)) >= 3, (TIMEOUT + 5) * s,
                   "the screening, the call record and the schedule failing", c)
    failures = err_since(c, mark, FAILED)
    if printed in (None, NOT_XML):
        assert failures == [], failures
    else:
        assert set(failures) == {printed}, failures
    if printed != NOT_XML:
        assert err_since(c, mark, NOT_XML) == []

    # The door the schedule held is held still, and nothing reported a change.
    t_close = time.monotonic()
    site.mgmt.schedule_rows = CLOSE_ROWS
    site.link.poke(b"\x01")
    closed = site.mgmt.wait_for("updateDoorStatus", lambda r: r.t > t_end and r.form.get("f1") == "0",
                                timeout=(TIMEOUT + 10) * s)[0]
    assert relay_sets(c, t_fault, t_close) == []
    assert [r.raw for r in door_reports(site, t_fault) if r.t < closed.t] == []
    # The registry and its site id outlived the fault: the report carries the
    # site id and the phone hears of the close.
    assert closed.form["f2"] == "0001"
    assert closed.t - t_end <= TIMEOUT + 3 * s, closed.t - t_end
    for offset in (RELAY1, RELAY2):
        c.wait_gpio(offset, 0, timeout=5 * s)
    site.google.wait_messages(3 + (1 if push else 0), timeout=10 * s)
    assert pushes_to(site, t_close) == [" 문닫힘"]

    # The faulted call: screened (when the server could hear it), recorded
    # with the flag that the outcome leaves, pushed only on a listing.
    wait_until(lambda: len(call_requests(site, caller)[1]) >= copies, 5 * s,
               "the faulted call's record", c)
    time.sleep(0.5)
    screens, records = call_requests(site, caller)
    # A screening on a kept-alive connection that stays silent past its
    # deadline goes once more on a fresh connection: the same question.
    assert (1 <= len(screens) <= 2) if reaches else screens == [], screens
    assert len({r.raw for r in screens}) <= 1
    assert [r.form["f4"] for r in records] == [str(flag)] * copies
    assert len({r.raw for r in records}) == 1, "a copy sent again is the same form"
    assert pushes_to(site, t_fault)[:-1] == ([f"{caller} {push}"] if push else [])

    # A caller after the fault is screened, let in and recorded at once.
    t_ring = time.monotonic()
    screen, record = ring_handled(site, "01090000003", 10 * s)
    assert screen.t - t_ring <= 1.5 * s
    assert record.form["f4"] == "0"
    report = site.mgmt.wait_for("updateDoorStatus", lambda r: r.t > screen.t, timeout=5 * s)[0]
    assert (report.form["f1"], report.form["f2"]) == ("1", "0001")
    wait_until(lambda: pushes_to(site, t_ring) == ["01090000003 "], 10 * s, "the caller's push", c)
    door_closed(site, report.t, 5 * s)
    assert c.running()
    stop_by_switch(c, site)


def test_switch_pressed_during_a_stall_ends_it_and_stops(controller_factory, site):
    """The main loop checks the schedule on every pass and each check stalls:
    the switch, pressed while a stalled request is under way, ends that
    request long before its time limit and stops the program; the "End"
    entry still reaches the server."""
    s = slow()
    limit = 30  # this run's [HTTP] timeout: far beyond the stop's own bound
    site.mgmt.phones = [PHONE]
    c = controller_factory(config=site_config(site, SCHEDULECHECKTIME={"sec": "0"},
                                              HTTP={"timeout": str(limit)}),
                           workdir=site.workdir)
    c.wait_running()
    site.mgmt.wait_for("schedule", timeout=10 * s)
    mark, t_fault = len(c.lines), time.monotonic()
    site.mgmt.fault = "hang"
    site.mgmt.wait_for(None, lambda r: r.t > t_fault, timeout=5 * s)
    time.sleep(0.5)
    t_press = time.monotonic()
    site.mgmt.fault = None
    c.press_switch()
    assert c.wait_exit(timeout=(limit + 30) * s) == SWITCH_STOP
    end = c.wait_line("End!", stream="out", since=mark, timeout=1)
    # The switch is seen by the request under way, then one pass and the shutdown.
    assert end.t - t_press < 5.0 * s, end.t - t_press
    assert c.find_lines(ABORTED, stream="err"), c.stderr_text()
    ends = [r for r in site.mgmt.requests("insertCIDLog") if r.form.get("f2") == "End"]
    assert len(ends) == 1 and ends[0].form["f1"] == "0001"


def _registry_rows_without_attributes(site):
    site.mgmt.reply_override["getNoti"] = BARE_ROWS
    return None


def _server_down_at_start(site):
    site.mgmt.down()
    return site.mgmt.up


@pytest.mark.parametrize("setup", [_registry_rows_without_attributes, _server_down_at_start],
                         ids=["registry-rows-without-attributes", "server-down-at-start"])
def test_registry_fault_at_start_leaves_an_empty_registry(controller_factory, site, setup):
    """The registry is loaded once at start. When that load fails, the run goes
    on with an empty registry: no site id anywhere and no push, but every call
    is still screened, opened and recorded."""
    s = slow()
    site.mgmt.phones = [PHONE]
    after_start = setup(site)
    c = controller_factory(config=site_config(site), workdir=site.workdir)
    c.wait_running()
    if after_start is not None:
        # The registry, the version report and the "Start" log failed.
        wait_until(lambda: len(c.find_lines(REFUSED, stream="err")) >= 3, 2 * s,
                   "the start-up requests failing", c)
        after_start()
    conn = site.link.wait_connection(timeout=10 * s)
    c.wait_line("Connected to Server!", stream="out", timeout=5 * s)

    screen, record = ring_handled(site, "01090000004", 10 * s)
    assert record.form["f4"] == "0"
    report = site.mgmt.wait_for("updateDoorStatus", lambda r: r.t > screen.t, timeout=5 * s)[0]
    assert report.raw.endswith(b"&f1=1&f2=")
    c.wait_gpio(RELAY1, 1, timeout=5 * s)
    door_closed(site, report.t, 5 * s)
    # With no site id the hello is empty, and there is nobody to push to.
    assert conn.received == b""
    assert site.google.token_requests == [] and not c.find_lines(PUSH_START)
    stop_by_switch(c, site, fid="")


# ------------------------------------------------------------------ the link

FLAPS = 100


def test_link_server_dropping_the_connection_100_times(controller_factory, site):
    s = slow()
    site.mgmt.phones = [PHONE]
    # connectRetryTime 0: the supervisor retries after its shortest pause.
    c = controller_factory(config=site_config(site, CONNECTRETRYTIME={"sec": "0"}),
                           workdir=site.workdir)
    c.wait_running()
    conn = site.link.wait_connection(timeout=10 * s)
    assert conn.wait_bytes(4, timeout=5 * s) == b"0001"
    site.mgmt.wait_for("schedule", timeout=10 * s)
    # A first call starts the push worker, whose thread and connections stay.
    ring_handled(site, "01090000004", 10 * s)
    time.sleep(2.5)      # past the run lamp's relight after the first check
    fds, threads = link_and_file_fds(c.pid, site.link_port), thread_count(c.pid)
    checks_before = len(site.mgmt.requests("schedule"))

    for i in range(FLAPS):
        if i % 10 == 5:
            # A poke just before the drop: the check runs on the receiver
            # while the link goes away under it.
            site.link.poke(b"\x01")
        site.link.close_client(conn)
        conn = site.link.wait_connection(timeout=5 * s, count=i + 2)
        assert conn.wait_bytes(4, timeout=5 * s) == b"0001", i
    assert len(site.link.connections) == FLAPS + 1
    assert [x for x in site.link.connections[:-1] if not x.closed] == []
    # Each poke that came before a drop got its check.
    site.mgmt.wait_for("schedule", count=checks_before + FLAPS // 10, timeout=10 * s)
    time.sleep(0.5)
    assert len(site.mgmt.requests("schedule")) == checks_before + FLAPS // 10

    # Still answering pokes, and a caller is screened.
    site.mgmt.schedule_rows = OPEN_ROWS
    t_poke = time.monotonic()
    site.link.poke(b"\x01")
    report = site.mgmt.wait_for("updateDoorStatus", lambda r: r.t > t_poke, timeout=10 * s)[0]
    assert (report.form["f1"], report.form["f2"]) == ("1", "0001")
    ring_handled(site, "01090000005", 10 * s)
    time.sleep(2.5)      # the last check's run-lamp thread has ended
    # Every dropped connection was closed and every link thread reaped.
    # One link connection then and now, and at most the placeholder that holds
    # the last dropped connection's number until its threads are reaped.
    now = link_and_file_fds(c.pid, site.link_port)
    assert len(now) <= len(fds) + 1, "before:\n" + "\n".join(fds) + "\nnow:\n" + "\n".join(now)
    assert sum("socket:" in f for f in now) == 1, now
    assert thread_count(c.pid) <= threads, (threads, thread_count(c.pid))
    assert c.running()
    stop_by_switch(c, site)


# ----------------------------------------------------------- the caller-ID port

def test_bluetooth_port_vanishing_again_and_again(controller_factory, site, workdir):
    """The USB path is covered with the caller-ID line itself; here the
    Bluetooth path loses its port five times: each loss is reported once, the
    binding is redone on each try, and each return is heard."""
    s = slow()
    bindir = workdir / "bin"
    harness.make_recorder(bindir, "rfcomm")
    mac = "00:11:22:33:44:55"
    c = controller_factory(config=site_config(site, TESTBLUE={"mac": mac}), workdir=site.workdir,
                           path_dirs=[bindir])
    c.wait_running()
    ring_handled(site, "01090000010", 10 * s)
    time.sleep(2.0)      # the opening and its closing report are over
    fds = file_fds(c.pid)
    lost, back = "블루투스 포트 열기 실패: No such file or directory", "CID port open again"
    for i in range(1, 6):
        calls = len(harness.recorded_calls(bindir, "rfcomm"))
        site.cid.close()
        wait_until(lambda: len(c.find_lines(lost, stream="err")) == i, 5 * s, "loss reported", c)
        time.sleep(1.5)      # more tries, which stay quiet
        site.cid.reopen()
        wait_until(lambda: len(c.find_lines(back, stream="out")) == i, 5 * s, "port back", c)
        tries = [call[1:] for call in harness.recorded_calls(bindir, "rfcomm")[calls:]]
        assert len(tries) >= 4 and len(tries) % 2 == 0, tries
        assert tries == [["release", "0"], ["bind", "0", mac]] * (len(tries) // 2), tries
        ring_handled(site, f"0109000001{i}", 10 * s)
    assert len(c.find_lines(lost, stream="err")) == 5
    time.sleep(2.0)
    # Each lost port was closed: the descriptors are as many as before.
    now = file_fds(c.pid)
    assert len(now) == len(fds), (fds, now)
    stop_by_switch(c, site, fid="")


# ------------------------------------------------------------ token and FCM

# (id, the fault attribute of the Google server, its value, the lines other
# than the pushes' own that the call prints on standard error ({token} and
# {fcm} stand for the addresses of the two requests), what each push's line
# says (None: no line), whether the sends are attempted, token requests of the
# call (one per broadcast while no token is had), whether the endpoint then
# rests)
PUSH_FAULTS = [
    ("token-endpoint-stalls", "token_fault", "hang",
     [TOKEN_FAIL + "Timeout was reached", "request failed: POST {token} (Timeout was reached)"],
     "no access token, token endpoint: Timeout was reached", False, 1, True),
    ("token-reply-is-garbage", "token_fault", "garbage", [],
     "no access token in the token endpoint's answer", False, 1, False),
    ("fcm-stalls", "fcm_fault", "hang", ["request failed: POST {fcm} (Timeout was reached)"] * 2,
     "Timeout was reached", True, 1, True),
    ("fcm-answers-empty", "fcm_fault", "empty", [], None, True, 0, False),
    ("fcm-answers-503", "fcm_fault", 503, ["request failed: POST {fcm} (HTTP status 503)"] * 2,
     "HTTP 503", True, 0, True),
]
PUSH_PHONES = ["tok-one", "tok-two"]
# The first rest of a failing push endpoint, in seconds.
FIRST_REST = 5


def test_token_and_fcm_faults_lose_only_the_pushes(controller_factory, site):
    s = slow()
    g = site.google
    site.mgmt.phones = list(PUSH_PHONES)
    c = controller_factory(config=site_config(site), workdir=site.workdir)
    c.wait_running()
    for i, (name, attr, value, others, why, sends, token_asks, rests) in enumerate(PUSH_FAULTS):
        mark = len(c.lines)
        tokens, sent = len(g.token_requests), len(g.fcm_requests)
        setattr(g, attr, value)
        number = f"0109100000{i}"
        screen, record = ring_handled(site, number, 10 * s)
        # The call itself is whole and did not wait for its pushes (nor for
        # the door report, which the door's own thread sends).
        assert record.form["f4"] == "0", name
        report = site.mgmt.wait_for("updateDoorStatus",
                                    lambda r: r.t > screen.t and r.form.get("f1") == "1",
                                    timeout=5 * s)[0]
        assert record.t - screen.t < TIMEOUT, name
        # Every phone was tried once, each push failing on its own, with one line each.
        wait_until(lambda: len(c.find_lines(PUSH_START, stream="out")) == (i + 1) * len(PUSH_PHONES),
                   5 * s, "start lines", c)
        if why:
            wait_until(lambda: len([l for l in c.find_lines(FCM_FAIL, stream="err") if l.n >= mark])
                       == len(PUSH_PHONES), (TIMEOUT + 5) * s, "a line per push", c)
        elif sends:
            wait_until(lambda: len(g.fcm_requests) - sent == len(PUSH_PHONES), 5 * s, "sends", c)
        time.sleep(0.3)
        setattr(g, attr, None)
        assert len(g.token_requests) - tokens == token_asks, name
        assert len(g.fcm_requests) - sent == (len(PUSH_PHONES) if sends else 0), name
        errors = [l.text for l in c.err_lines() if l.n >= mark]
        push_lines = [e for e in errors if e.startswith(FCM_FAIL)]
        fcm = f"{g.fcm_url}/v1/projects/{site.account.project_id}/messages:send"
        lines = [p.format(token=g.token_url, fcm=fcm) for p in others]
        assert sorted(e for e in errors if not e.startswith(FCM_FAIL)) == sorted(lines), (name, errors)
        if why:
            got = [re.fullmatch(re.escape(FCM_FAIL + why) + r" \(push \d+, phone ([12]) of 2\)", e)
                   for e in push_lines]
            assert all(got) and sorted(m.group(1) for m in got) == ["1", "2"], (name, errors)
        else:
            assert push_lines == [], (name, errors)
        assert g.messages == [], name
        door_closed(site, report.t, 5 * s)
        if rests:
            time.sleep(FIRST_REST + 0.5)

    # The faults over, the next call reaches both phones.
    screen, record = ring_handled(site, "01091000099", 10 * s)
    msgs = g.wait_messages(len(PUSH_PHONES), timeout=10 * s)
    assert sorted((m["token"], m["body"]) for m in msgs) == [(p, "01091000099 ") for p in sorted(PUSH_PHONES)]
    door_closed(site, screen.t, 5 * s)
    stop_by_switch(c, site)


# ------------------------------------------------------------------ the clock

def faketime_run(controller_factory, site, workdir, **overrides):
    """A controller whose calendar clock follows workdir/faketime.rc (an
    offset such as "+3600" or "-10", read on every call). Its monotonic
    clock, and so every time limit and the GPIO event times, stays real."""
    if not os.path.exists(LIBFAKETIME):
        pytest.skip(f"libfaketime is not installed ({LIBFAKETIME})")
    rc = workdir / "faketime.rc"
    rc.write_text("+0\n")
    # The harness preloads the fake GPIO library; the wrapper adds
    # libfaketime to that list and becomes the controller.
    wrapper = workdir / "vexlon-faketime"
    wrapper.write_text('#!/bin/sh\nLD_PRELOAD="${LD_PRELOAD}:' + LIBFAKETIME + '"\n'
                       f'export LD_PRELOAD\nexec "{harness.vexlon_bin()}" "$@"\n')
    wrapper.chmod(0o755)
    env = {"FAKETIME": None, "FAKETIME_TIMESTAMP_FILE": str(rc), "FAKETIME_NO_CACHE": "1",
           "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    c = controller_factory(config=site_config(site, **overrides), workdir=site.workdir, env=env,
                           binary=str(wrapper))
    try:
        c.wait_running()
    except AssertionError:
        if harness.sanitizer():
            pytest.skip(f"libfaketime does not run with the {harness.sanitizer()} sanitizer build")
        raise
    maps = Path(f"/proc/{c.pid}/maps").read_text()
    assert "libfaketime" in maps and "libfakegpiod" in maps

    def set_offset(seconds: int) -> None:
        tmp = rc.with_name("faketime.rc.new")
        tmp.write_text(f"{seconds:+d}\n")
        os.replace(tmp, rc)
    return c, set_offset


def internet_checks(c) -> list[float]:
    """Times of the internet checks so far, passing or failing."""
    return [l.t for l in c.out_lines() if l.text in ("Internet OK", "Internet Fail!. Door Open")]


def gaps(times: list[float]) -> list[float]:
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


@pytest.mark.parametrize("step", [-3600, 86400], ids=["back-1h", "forward-1day"])
def test_clock_steps_leave_the_checks_and_fail_open_on_their_cadence(controller_factory, site,
                                                                       workdir, step):
    """The checks' intervals run on the monotonic clock: a step of the
    calendar clock neither holds them back nor makes them due at once, and
    fail-open engages and lets go at the first internet check after an outage
    begins and ends."""
    s = slow()
    sched_every, net_every = 3, 2
    c, set_offset = faketime_run(controller_factory, site, workdir,
                                 SCHEDULECHECKTIME={"sec": str(sched_every)},
                                 INTERNETCHECKTIME={"sec": str(net_every)})
    site.mgmt.wait_for("schedule", count=2, timeout=(sched_every + 10) * s)
    t_step = time.monotonic()
    set_offset(step)
    time.sleep(2 * sched_every)

    # An outage after the step: the door is held open at the next check.
    t_down, mark = time.monotonic(), len(c.lines)
    site.probe.down()
    fail = c.wait_line("Internet Fail!. Door Open", stream="out", since=mark,
                       timeout=(net_every + 2) * s)
    assert fail.t - t_down <= net_every + 1.0 * s, fail.t - t_down
    c.wait_gpio(RELAY1, 1, timeout=2 * s)
    held = c.wait_line("door held open: internet unreachable", stream="out", since=mark,
                       timeout=2 * s)
    time.sleep(2 * net_every)
    # The internet back: the door closes at the next check.
    t_up, mark = time.monotonic(), len(c.lines)
    site.probe.up()
    ok = c.wait_line("Internet OK", stream="out", since=mark, timeout=(net_every + 2) * s)
    assert ok.t - t_up <= net_every + 1.0 * s, ok.t - t_up
    c.wait_gpio(RELAY1, 0, timeout=2 * s)
    closed = c.wait_line("door closed: internet back", stream="out", since=mark, timeout=2 * s)
    assert held.t <= closed.t
    assert [c.line_value(o) for o in (RELAY1, RELAY2)] == [0, 0]
    time.sleep(sched_every)

    # Every interval from before the step to now kept its length.
    sched = [r.t for r in site.mgmt.requests("schedule")]
    net = internet_checks(c)
    print(f"clock step {step:+d} s: schedule gaps {gaps([t for t in sched if t >= t_step - sched_every])},"
          f" internet gaps {gaps([t for t in net if t >= t_step - net_every])}, fail-open engaged"
          f" {fail.t - t_down:.2f} s after the outage began, released {ok.t - t_up:.2f} s after it"
          " ended")
    window = [t for t in sched if t >= t_step - sched_every]
    assert len(window) >= 4, (step, gaps(sched))
    for g in gaps(window):
        assert sched_every - 0.5 <= g <= sched_every + 1.0 * s, (step, gaps(window))
    window = [t for t in net if t >= t_step - net_every]
    assert len(window) >= 6, (step, gaps(net))
    for g in gaps(window):
        assert net_every - 0.5 <= g <= net_every + 1.0 * s, (step, gaps(window))
    # The texts follow the calendar clock: the call record's date-time moved
    # with the step.
    screen, record = ring_handled(site, "01090000020", 10 * s)
    sent = time.mktime(time.strptime(record.form["f2"], "%Y-%m-%d %H:%M:%S"))
    assert abs(sent - (time.time() + step)) <= 3, record.form["f2"]
    door_closed(site, screen.t, 5 * s)
    stop_by_switch(c, site, fid="")


# ------------------------------------------------------------------ the stop

def test_stop_while_a_timed_opening_runs_out_ends_with_status_0(controller_factory, site):
    """A caller's opening that is under way at the stop is not waited for; its
    end (relays off, the report, the door-closed pushes) may fall into the last
    moments of the process, which must still end with status 0."""
    s = slow()
    phones = [f"tok-close-{i}" for i in range(5)]
    site.mgmt.phones = phones
    c = controller_factory(config=site_config(site, SENDCLOSEDOOR={"value": "1"},
                                              CALLDELAY={"callDelay": "20000"}),
                           workdir=site.workdir)
    c.wait_running()
    site.mgmt.wait_for("schedule", timeout=10 * s)
    time.sleep(0.5)
    site.cid.ring("01090000030")
    c.wait_gpio(RELAY1, 1, timeout=5 * s)
    t_open = [e.t for e in harness.sets(c.gpio_events(), RELAY1) if e.value == 1][-1]
    # The stop takes about a tenth of a second: pressed just before the
    # opening ends, the program ends while the door-closed pushes go out.
    time.sleep(max(0.0, t_open + 1 - 0.04 - time.monotonic()))
    c.press_switch()
    # A crash in the last moments can leave a sanitizer build hanging.
    rc = c.wait_exit(timeout=15 * s)
    assert rc == SWITCH_STOP, c.transcript()
    assert c.find_lines("End!", stream="out")
