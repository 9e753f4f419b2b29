"""What the people at the site see of a running controller: journal
priorities on the console lines, failures that name their peer, the live
status file with its STATUS= line, and the caller-ID lamp that is dark while
no caller-ID port is open."""
from __future__ import annotations

import json
import re
import stat
import time
from pathlib import Path

import harness
from harness import CID_LAMP, REFUSED_PORT, SWITCH

PREFIX = re.compile(r"^<([0-7])>(.*)$", re.S)

# (stream, what the line holds, its priority) for a run against refused peers
# with no caller-ID port.
EXPECTED_PRIORITIES = [
    ("out", "Starting...", 6),
    ("out", "scheduleCheckTime: ", 7),
    ("out", "ConnectRetryTime Delay: ", 7),
    ("out", "===initCID===", 7),
    ("out", "Ctrl-C를 누르면 종료됩니다.", 7),
    ("out", "outbox: kept insertCIDLog.asp", 4),
    ("out", "Running...", 6),
    ("out", "End!", 6),
    ("err", "포트 열기 실패: ", 3),
    ("err", "caller-ID port not open: ttyUSB0", 3),
    ("err", "curl_easy_perform() failed: ", 4),
    ("err", f"request failed: POST https://127.0.0.1:{REFUSED_PORT}/CID/updateVersion.asp (", 4),
    ("err", f"request failed: GET https://127.0.0.1:{REFUSED_PORT}/CID/serveradd.txt (", 4),
    ("err", f"link to 127.0.0.1:{REFUSED_PORT} failed: Connection refused", 4),
    ("err", "Read switch failed: ", 3),
]
# Lines that repeat while nothing changes: the first at its priority, every
# repeat at debug.
REPEATING = [
    ("out", "Internet Fail!. Door Open", 4),
]


def masked(text: str) -> str:
    """The text with its numbers (times, thread handles, ports) made alike."""
    return re.sub(r"\d+", "#", text)


def run_and_stop(c) -> None:
    c.wait_running()
    c.wait_line("link to 127.0.0.1", stream="err", timeout=10 * harness.slowdown())
    time.sleep(1.0)
    c.sigint()
    assert c.wait_exit(timeout=60 * harness.slowdown()) == 0, c.transcript()


def split_prefix(lines) -> list[tuple[int, str]]:
    out = []
    for line in lines:
        m = PREFIX.match(line.text)
        assert m, f"line without its priority: {line.text!r}"
        out.append((int(m.group(1)), m.group(2)))
    return out


def test_journal_lines_carry_their_priority_and_other_output_is_unchanged(controller_factory):
    env = {"FAKEGPIOD_FAIL": f"read:{SWITCH}"}   # a GPIO fault on every pass
    plain = controller_factory(env=env)
    to_out = controller_factory(env=env, journal="out")
    to_err = controller_factory(env=env, journal="err")
    for c in (plain, to_out, to_err):
        run_and_stop(c)

    # Without the journal not a byte changes: no line begins with a priority.
    for line in plain.out_lines() + plain.err_lines():
        assert not PREFIX.match(line.text), line.text
    # Only the descriptor that is the journal gets the priorities.
    for line in to_out.err_lines() + to_err.out_lines():
        assert not PREFIX.match(line.text), line.text

    journal = {"out": split_prefix(to_out.out_lines()), "err": split_prefix(to_err.err_lines())}
    # The texts behind the priorities are the texts of the run without them.
    for stream, run in (("out", to_out), ("err", to_err)):
        lines = plain.out_lines() if stream == "out" else plain.err_lines()
        assert {masked(t) for _, t in journal[stream]} == {masked(l.text) for l in lines}, stream

    failures = []
    for stream, text, priority in EXPECTED_PRIORITIES:
        found = [p for p, t in journal[stream] if text in t]
        if not found:
            failures.append(f"{stream}: no line with {text!r}")
        elif set(found) != {priority}:
            failures.append(f"{stream}: {text!r} at {sorted(set(found))}, expected {priority}")
    for stream, text, priority in REPEATING:
        found = [p for p, t in journal[stream] if t == text]
        if not found or found[0] != priority or set(found[1:]) - {7}:
            failures.append(f"{stream}: {text!r} at {found}, expected {priority} and then 7")
    assert not failures, "\n".join(failures) + "\n" + to_out.transcript() + "\n" + to_err.transcript()


def test_healthy_idle_run_repeats_no_line_above_debug(controller_factory, site):
    """Against the sound site, with both checks every second: every line that
    comes again is at debug, and the console text without the journal is the
    same byte for byte."""
    slow = harness.slowdown()
    cfg = site.config(INTERNETCHECKTIME={"sec": "1"}, SCHEDULECHECKTIME={"sec": "1"})
    runs = {name: controller_factory(config=cfg, workdir=Path(site.workdir) / name, journal=journal)
            for name, journal in (("plain", None), ("out", "out"), ("err", "err"))}
    for c in runs.values():
        c.wait_running()
    time.sleep(6 * slow)
    stopped = {}
    for name, c in runs.items():
        stopped[name] = time.monotonic()
        c.sigint()
        assert c.wait_exit(timeout=30 * slow) == 0, c.transcript()
    journal = {"out": split_prefix(runs["out"].out_lines()), "err": split_prefix(runs["err"].err_lines())}
    plain = {"out": runs["plain"].out_lines(), "err": runs["plain"].err_lines()}
    # What the runs printed before their stops: a stop may cut a request of
    # one run short and not another's, so the stop's own lines may differ.
    before_stop = {"out": split_prefix([l for l in runs["out"].out_lines() if l.t < stopped["out"]]),
                   "err": split_prefix([l for l in runs["err"].err_lines() if l.t < stopped["err"]])}
    plain_before_stop = {s: [l for l in plain[s] if l.t < stopped["plain"]] for s in ("out", "err")}
    for stream in ("out", "err"):
        seen: dict[str, int] = {}
        loud = []
        for p, t in journal[stream]:
            key = masked(t)
            seen[key] = seen.get(key, 0) + 1
            if seen[key] > 1 and p < 7:
                loud.append((p, t))
        assert not loud, f"{stream}: repeated above debug: {loud}"
        # The texts are those of the run without the journal.
        assert ({masked(t) for _, t in before_stop[stream]}
                == {masked(l.text) for l in plain_before_stop[stream]}), stream
    oks = [p for p, t in journal["out"] if t == "Internet OK"]
    assert len(oks) >= 4 and oks[0] == 6 and set(oks[1:]) == {7}, oks


def test_journal_fatal_gpio_fault_is_an_error(controller_factory):
    c = controller_factory(env={"FAKEGPIOD_FAIL": "open"}, journal="err")
    assert c.wait_exit(timeout=60 * harness.slowdown()) == 1
    lines = split_prefix(c.err_lines())
    assert [p for p, t in lines if t.startswith("Open chip failed: ")] == [3], lines


# ------------------------------------------------------------ the live status

class StatusFile:
    """Reads status.json as a person or a tool would, at any moment: every read
    must find one whole JSON object."""

    def __init__(self, path: Path, notify: harness.NotifySocket, c):
        self.path, self.notify, self.c = path, notify, c
        self.reads = 0

    def read(self) -> dict:
        self.reads += 1
        return json.loads(self.path.read_text())

    def wait(self, what: str, pred, timeout: float = 10) -> dict:
        deadline = time.monotonic() + timeout * harness.slowdown()
        s = {}
        while time.monotonic() < deadline:
            s = self.read()
            if pred(s):
                return s
            time.sleep(0.02)
        raise AssertionError(f"status never showed {what}: {s}\n{self.c.transcript()}")

    def status_lines(self, since: float = 0.0) -> list[str]:
        with self.notify._cond:
            return [m[len("STATUS="):] for t, m in self.notify.messages
                    if m.startswith("STATUS=") and t >= since]

    def wait_line(self, text: str, since: float, timeout: float = 10) -> str:
        deadline = time.monotonic() + timeout * harness.slowdown()
        while time.monotonic() < deadline:
            found = [l for l in self.status_lines(since) if text in l]
            if found:
                return found[-1]
            time.sleep(0.02)
        raise AssertionError(f"no STATUS= line with {text!r}: {self.status_lines(since)}")


def test_status_file_and_line_follow_what_happens(controller_factory, site, workdir):
    slow = harness.slowdown()
    runtime = workdir / "runtime"
    runtime.mkdir()
    notify = harness.NotifySocket(str(workdir / "notify.sock"))
    try:
        cfg = site.config(DOOROPENTIME={"sec": "2"}, INTERNETCHECKTIME={"sec": "1"})
        c = controller_factory(config=cfg, workdir=site.workdir,
                               env={"RUNTIME_DIRECTORY": runtime, "NOTIFY_SOCKET": workdir / "notify.sock"})
        st = StatusFile(runtime / "status.json", notify, c)
        c.wait_running()
        site.link.wait_connection(timeout=10 * slow)
        site.mgmt.wait_for("schedule", timeout=10 * slow)
        s = st.wait("a healthy start", lambda s: s["link"] == "up" and s["server"] == "ok")
        assert s["pid"] == c.pid
        assert s["door"] == "closed" and s["internet"] == "ok" and s["outbox"] == 0
        assert s["caller_id_port"] == site.config()["CID"]["usbPort"]
        assert s["calls_today"] == 0 and s["last_error"] is None
        assert s["server_last_ok"] and s["updated"]
        # Only in the runtime directory: the working directory holds none.
        assert not (Path(site.workdir) / "status.json").exists()
        mode = (runtime / "status.json").stat().st_mode
        assert stat.S_ISREG(mode) and not mode & 0o022, oct(mode)

        # (step, what to do, what the file must show, text of the STATUS= line)
        steps = [
            ("a call", lambda: site.cid.ring("01011112222"),
             lambda s: s["door"] == "open" and s["door_reason"] == "caller 01011112222"
             and s["calls_today"] == 1, "door open (caller 01011112222)"),
            ("its opening ends", lambda: None,
             lambda s: s["door"] == "closed" and s["door_reason"] == "opening time over",
             "door closed (opening time over)"),
            ("a barred call", lambda: (setattr(site.mgmt, "barred", {"01099998888"}),
                                       site.cid.ring("01099998888")),
             lambda s: s["door"] == "closed" and s["door_reason"] == "caller 01099998888 barred"
             and s["calls_today"] == 2, "door closed (caller 01099998888 barred)"),
            ("a remote open", lambda: (setattr(site.mgmt, "schedule_rows",
                                               [{"FID": "0001", "FNOW": "1", "FUPDATE": "0"}]),
                                       site.link.poke(b"\x01")),
             lambda s: s["door"] == "open" and s["door_reason"] == "manual command",
             "door open (manual command)"),
            ("a remote close", lambda: (setattr(site.mgmt, "schedule_rows",
                                                [{"FID": "0001", "FNOW": "2", "FUPDATE": "0"}]),
                                        site.link.poke(b"\x01")),
             lambda s: s["door"] == "closed" and s["door_reason"] == "manual command",
             "door closed (manual command)"),
            ("fail-open", lambda: site.probe.down(),
             lambda s: s["door"] == "open" and s["door_reason"] == "internet unreachable"
             and s["internet"] == "down", "door open (internet unreachable)"),
            ("the internet back", lambda: site.probe.up(),
             lambda s: s["door"] == "closed" and s["door_reason"] == "internet back"
             and s["internet"] == "ok", "internet ok"),
            ("a lost link", lambda: site.link.close_client(),
             lambda s: s["last_error"] and f":{site.link_port} lost: closed by the server" in s["last_error"],
             "last error: link to 127.0.0.1"),
            ("the server failing", lambda: (setattr(site.mgmt, "fault_endpoints", {"schedule"}),
                                            setattr(site.mgmt, "fault", ("status", 500)),
                                            site.link.wait_connection(timeout=10 * slow, count=2),
                                            site.link.poke(b"\x01")),
             lambda s: s["server"] == "failing" and "schedule.asp (HTTP status 500)" in s["last_error"],
             "server failing"),
            ("a record kept", lambda: (setattr(site.mgmt, "fault_endpoints", {"insertCIDINDATA"}),
                                       site.cid.ring("01033334444")),
             lambda s: s["outbox"] == 1 and s["calls_today"] == 3, "outbox 1"),
            ("the record delivered", lambda: (setattr(site.mgmt, "fault", None),
                                              site.link.poke(b"\x01")),
             lambda s: s["outbox"] == 0 and s["server"] == "ok", "outbox 0"),
        ]
        seen_link_down = []
        for name, act, pred, line in steps:
            t = time.monotonic()
            act()
            s = st.wait(name, pred, timeout=15)
            st.wait_line(line, since=t, timeout=10)
            if name == "a lost link":
                seen_link_down = [l for l in st.status_lines(t) if "link down" in l]
                # Named with the link server's address, at once on standard error.
                c.wait_line(f"link to 127.0.0.1:{site.link_port} lost: closed by the server",
                            stream="err", timeout=5 * slow)
                st.wait("the link up again", lambda s: s["link"] == "up", timeout=15)
        assert seen_link_down, st.status_lines()
        # Every line is one short line.
        assert all("\n" not in l and len(l) < 300 for l in st.status_lines())

        # Without a change the file is still written every half minute, so that
        # its time shows the controller alive. Once things have settled, the
        # next write (a new file, by its rename) comes 30 s after the last one.
        time.sleep(2.0)
        path = runtime / "status.json"
        first = path.stat()
        deadline = time.monotonic() + 35 * slow
        while time.monotonic() < deadline and path.stat().st_ino == first.st_ino:
            time.sleep(0.05)
        gap = time.time() - first.st_mtime
        assert path.stat().st_ino != first.st_ino, "no write within 35 s"
        assert 29 <= gap <= 31 + 2 * slow, gap

        t_stop = time.monotonic()
        c.sigint()
        assert c.wait_exit(timeout=60 * slow) == 0
        stopping = notify.wait("STOPPING=1", timeout=5)
        assert stopping >= t_stop
        assert st.status_lines(stopping) == [], "nothing after STOPPING=1"
        # The file stays for a reader to find, naming the process that has gone.
        s = st.read()
        assert s["pid"] == c.pid and s["link"] == "down"
        assert not (runtime / ".status.json.tmp").exists()
    finally:
        notify.close()


def test_caller_id_lamp_is_dark_without_a_port_and_pulses_with_one(controller_factory, site):
    slow = harness.slowdown()
    c = controller_factory(config=site.config(), workdir=site.workdir)
    running = c.wait_running()
    site.cid.ring("01011110000")
    site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == "01011110000", timeout=5 * slow)
    time.sleep(1.0)
    site.cid.close()
    lost = c.wait_line("CID port lost: ", stream="err", timeout=5 * slow)
    time.sleep(2.0)
    site.cid.reopen()
    back = c.wait_line("CID port open again", stream="out", timeout=5 * slow, since=lost)
    time.sleep(1.5)
    c.sigint()
    assert c.wait_exit() == 0
    ons = [e.t for e in harness.sets(c.gpio_events(), CID_LAMP) if e.value == 1]
    # Pulses before the loss and after the port is back, none while it is gone
    # (the cycle under way at the loss may still end with its own pulse).
    assert [t for t in ons if lost.t + 0.5 < t < back.t - 0.2] == [], (lost.t, back.t, ons)
    assert len([t for t in ons if t > back.t]) >= 4
    assert len([t for t in ons if running.t < t < lost.t]) >= 4
