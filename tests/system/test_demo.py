"""The demo and its timing diagram.

The diagram tool is checked on small synthetic chip logs. The scripted
walk-through (sim/walkthrough.txt) runs against the real controller once, and
its outcome is read back from the SVG picture the demo writes: the door opening
for an allowed caller for doorOpenTime, seven blinks for a barred caller, the
manual open and close, and the fail-open while the internet is cut.
"""
from __future__ import annotations

import configparser
import importlib
import os
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import harness
from harness import DOOR_LAMP, RELAY1, RELAY2, SWITCH

REPO = harness.REPO
PY = "/usr/bin/python3"
TOOL = REPO / "tools" / "gpiodiagram.py"
WALKTHROUGH = REPO / "sim" / "walkthrough.txt"


def _load_tool():
    tools = str(TOOL.parent)
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("gpiodiagram")


gd = _load_tool()


def _close(a, b, tol):
    return abs(a - b) <= tol


def _assert_same_changes(drawn, expected, tol):
    assert len(drawn) == len(expected), (drawn, expected)
    for (td, vd), (te, ve) in zip(drawn, expected):
        assert vd == ve and _close(td, te, tol), (drawn, expected)


# ------------------------------------------------------------ the diagram tool

REQUESTS = (
    "10.000000 request 27 input switch -\n"
    "10.000100 request 2 output led 0\n"
    "10.000200 request 14 output RelayControl1 0\n"
)

TOOL_CASES = [
    pytest.param(
        REQUESTS + "11.0 set 14 1\n11.5 set 14 1\n13.0 set 14 0\n12.0 set 2 7\n12.5 set 2 0\n",
        "",
        {14: [(10.0002, 0), (11.0, 1), (13.0, 0)], 2: [(10.0001, 0), (12.0, 1), (12.5, 0)],
         27: [(10.0, 0)]},
        0, False,
        id="sets-drive-levels-repeats-are-no-change-nonzero-is-high"),
    pytest.param(
        REQUESTS + "11.0 set 14 1\nnonsense here\n11.2 set 2\n11.3 set x 1\n12.0 set 14 0\n12.5 set 14 1",
        "",
        {14: [(10.0002, 0), (11.0, 1), (12.0, 0)], 2: [(10.0001, 0)], 27: [(10.0, 0)]},
        3, False,
        id="malformed-lines-skipped-unfinished-last-line-left-out"),
    pytest.param(
        REQUESTS + "11.0 set 14 1\n",
        "# the driver's records\n9.0 input 27 0\n10.5 call ring 01012345678\n"
        "12.0 input 27 1\n12.0 stop switch pressed\n12.1 input 27 1\nbad mark\n",
        {14: [(10.0002, 0), (11.0, 1)], 2: [(10.0001, 0)], 27: [(10.0, 0), (12.0, 1)]},
        1, True,
        id="input-records-draw-the-switch-marks-listed"),
]


@pytest.mark.parametrize("log,marks,expected,skipped,recorded", TOOL_CASES)
def test_diagram_tool_draws_what_the_log_says(log, marks, expected, skipped, recorded):
    d = gd.build(log, marks)
    assert d.skipped == skipped
    assert list(d.traces) == [o for o in (14, 2, 27)]     # the fixed drawing order
    for offset, changes in expected.items():
        _assert_same_changes(d.trace(offset).changes, changes, 1e-9)
    assert d.trace(27).recorded is recorded

    svg = gd.render_svg(d, title="synthetic")
    ET.fromstring(svg)                          # well-formed
    traces, drawn_marks = gd.read_svg(svg)
    pxs = float(ET.fromstring(svg).get("data-px-per-s"))
    for offset, changes in expected.items():
        _assert_same_changes(traces[offset].changes, changes, 2.0 / pxs)
    assert [(m.kind, m.text) for m in drawn_marks] == [(m.kind, m.text) for m in d.marks]
    if marks:
        assert [(m.kind, m.text) for m in d.marks] == [
            ("call", "ring 01012345678"), ("stop", "switch pressed")]


def test_diagram_window_carries_the_level_in_and_cuts_at_its_end():
    d = gd.build(REQUESTS + "11.0 set 14 1\n15.0 set 14 0\n16.0 set 14 1\n", "")
    traces, _ = gd.read_svg(gd.render_svg(d, t_from=12.0, t_to=15.5, px_per_s=100))
    # High already when the window opens, low at 15, the rise at 16 is outside.
    _assert_same_changes(traces[14].changes, [(12.0, 1), (15.0, 0)], 0.02)


def test_diagram_command_line(tmp_path):
    events = tmp_path / "events"
    events.write_text(REQUESTS + "11.0 set 14 1\n")
    marks = tmp_path / "marks"
    marks.write_text("10.5 poke poke\n")
    out = tmp_path / "d.svg"
    r = subprocess.run([PY, str(TOOL), str(events), "--marks", str(marks), "-o", str(out),
                        "--text"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert out.exists() and str(out) in r.stdout
    assert re.search(r"14 relay 1 .*1\.000:1", r.stdout), r.stdout
    traces, drawn = gd.read_svg(str(out))
    assert traces[14].edges(1) and drawn[0].kind == "poke"

    r = subprocess.run([PY, str(TOOL), str(tmp_path / "missing")], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and "missing" in r.stderr


# ------------------------------------------------------------ the walk-through

class Run:
    """What one scripted demo run left behind."""

    def __init__(self, workdir: Path, proc: subprocess.CompletedProcess):
        self.workdir = workdir
        self.proc = proc
        self.stdout = proc.stdout
        m = re.search(r"^demo: timing diagram (.+)$", self.stdout, re.M)
        self.diagram = Path(m.group(1)) if m else None
        self.traces = self.marks = None
        self.t0 = None
        if self.diagram and self.diagram.exists():
            self.traces, self.marks = gd.read_svg(str(self.diagram))
            root = ET.parse(self.diagram).getroot()
            self.t0 = float(root.get("data-t0"))
            self.t1 = float(root.get("data-t1"))
            self.pxs = float(root.get("data-px-per-s"))
        cfg = configparser.ConfigParser(interpolation=None)
        cfg.optionxform = str
        cfg.read(workdir / "config.ini")
        self.cfg = cfg
        self.door_open = cfg.getint("DOOROPENTIME", "sec", fallback=3)
        self.schedule_check = cfg.getint("SCHEDULECHECKTIME", "sec")
        self.internet_check = cfg.getint("INTERNETCHECKTIME", "sec")

    def mark(self, kind: str, text: str) -> float:
        hits = [m.t for m in self.marks if m.kind == kind and m.text == text]
        assert len(hits) == 1, (kind, text, [(m.kind, m.text) for m in self.marks])
        return hits[0]

    def console_times(self, text: str) -> list[float]:
        """When the controller printed `text` (the demo's log stamps are seconds
        from the same origin as the diagram's)."""
        out = []
        for m in re.finditer(r"^\[\s*([0-9.]+)\] ctl\s+(.*)$", self.stdout, re.M):
            if m.group(2).strip() == text:
                out.append(self.t0 + float(m.group(1)))
        return out


@pytest.fixture(scope="module")
def walkthrough(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("demo") / "run"
    env = dict(os.environ)
    env.update(harness.sanitizer_env(harness.sanitizer()))
    cmd = [PY, str(REPO / "sim" / "demo.py"), "--script", str(WALKTHROUGH),
           "--workdir", str(workdir), "--bin", harness.vexlon_bin(),
           "--gpio-lib", harness.fakegpiod_lib()]
    budget = 200 * harness.slowdown()
    proc = subprocess.Popen(cmd, cwd=REPO, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=budget)
    except subprocess.TimeoutExpired:
        # The demo ends the controller in order on SIGTERM; after that, by force.
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        pid_file = workdir / "controller.pid"
        if pid_file.exists():
            try:
                os.killpg(int(pid_file.read_text()), signal.SIGKILL)
            except (ProcessLookupError, PermissionError, ValueError):
                pass
        pytest.fail(f"the demo did not end within {budget} s\n{out[-6000:]}\n{err[-3000:]}")
    return Run(workdir, subprocess.CompletedProcess(cmd, proc.returncode, out, err))


pytestmark_walk = pytest.mark.xdist_group("demo-walkthrough")


def _slow():
    return harness.slowdown()


@pytestmark_walk
def test_walkthrough_runs_to_its_end_and_stops_by_the_switch(walkthrough):
    r = walkthrough
    assert r.proc.returncode == 0, r.stdout[-6000:] + r.proc.stderr[-3000:]
    assert "demo: finished (stop switch), exit status 0" in r.stdout
    assert r.diagram is not None and r.diagram.parent == r.workdir
    console = (r.workdir / "console.log").read_text(encoding="utf-8", errors="replace")
    assert "Running..." in console and "End!" in console
    assert not [l for l in console.splitlines() if any(s in l for s in harness.SANITIZER_MARKERS)]
    # The switch is drawn from the demo's own record of gpio/in/27, and the
    # controller ended right after it.
    t_switch = r.mark("stop", "stop switch pressed")
    rises = r.traces[SWITCH].edges(1)
    assert len(rises) == 1 and _close(rises[0], t_switch, 0.1)
    ends = [m.t for m in r.marks if m.kind == "end"]
    assert [m.text for m in r.marks if m.kind == "end"] == ["controller ended, status 10"]  # the stop switch's status
    assert 0 <= ends[0] - t_switch <= 5 * _slow()


@pytestmark_walk
def test_walkthrough_config_points_every_peer_at_loopback(walkthrough):
    cfg = walkthrough.cfg
    urls = [(s, k, v) for s in cfg.sections() for k, v in cfg[s].items() if "://" in v]
    assert urls, "no URL settings in config.ini"
    for section, key, value in urls:
        assert urlsplit(value).hostname == "127.0.0.1", (section, key, value)
    assert cfg["SERVER"]["ip"] == "127.0.0.1" and cfg["NETWORK"]["probeHost"] == "127.0.0.1"


@pytestmark_walk
def test_allowed_caller_opens_the_door_for_door_open_time(walkthrough):
    r = walkthrough
    t = r.mark("call", "ring 01012345678")
    t_next = r.mark("barred", "ring 01099998888 (barred)")
    rises = {}
    for offset in (RELAY1, RELAY2, DOOR_LAMP):
        tr = r.traces[offset]
        up = tr.edges(1, t, min(t + 5 * _slow(), t_next))
        assert len(up) == 1, (offset, up)
        down = tr.edges(0, up[0], up[0] + r.door_open + 3)
        assert down, (offset, up)
        assert _close(down[0] - up[0], r.door_open, 0.5 * _slow()), (offset, up, down)
        rises[offset] = up[0]
    # The relays move together and the door lamp follows them.
    assert max(rises.values()) - min(rises.values()) < 0.2


@pytestmark_walk
def test_barred_caller_gets_seven_blinks_and_no_opening(walkthrough):
    r = walkthrough
    t = r.mark("barred", "ring 01099998888 (barred)")
    t_next = r.mark("command", "manual open")
    for offset in (RELAY1, RELAY2):
        assert r.traces[offset].edges(1, t, t_next) == [], offset
        assert r.traces[offset].level_at(t_next - 0.01) == 0
    lamp = r.traces[DOOR_LAMP]
    rises = lamp.edges(1, t, t_next)
    assert len(rises) == 7, rises
    assert 0.4 <= rises[0] - t <= 3 * _slow(), rises
    gaps = [b - a for a, b in zip(rises, rises[1:])]
    assert all(0.8 <= g <= 1.3 for g in gaps), gaps
    for on, off in lamp.high_intervals(r.t1):
        if t <= on < t_next:
            assert off - on <= 0.7, (on, off)     # lit 0.5 s (a schedule check may cut it)
    assert lamp.level_at(t_next - 0.01) == 0


@pytestmark_walk
def test_manual_open_holds_the_door_until_the_manual_close(walkthrough):
    r = walkthrough
    t_poke = r.mark("poke", "poke")
    t_close = r.mark("command", "manual close")
    t_cut = r.mark("net", "internet cut")
    for offset in (RELAY1, RELAY2, DOOR_LAMP):
        tr = r.traces[offset]
        # Work bounds the wait, the script's next step bounds the window.
        up = tr.edges(1, t_poke, min(t_poke + 3 * _slow(), t_close))
        assert len(up) == 1, (offset, up)                   # the poke's schedule check
        assert tr.edges(0, up[0], t_close) == [], offset    # held open
        down = tr.edges(0, t_close, t_cut)
        # The close is seen at the next periodic check.
        assert len(down) == 1 and down[0] - t_close <= r.schedule_check + 2 * _slow(), down
        assert tr.edges(1, down[0], t_cut) == [], offset


@pytestmark_walk
def test_door_is_held_open_while_the_internet_is_cut(walkthrough):
    r = walkthrough
    t_cut = r.mark("net", "internet cut")
    t_ok = r.mark("net", "internet restored")
    t_switch = r.mark("stop", "stop switch pressed")
    fails = [t for t in r.console_times("Internet Fail!. Door Open") if t_cut < t < t_ok + 0.5]
    assert len(fails) >= 2, fails
    for offset in (RELAY1, RELAY2, DOOR_LAMP):
        tr = r.traces[offset]
        first = tr.edges(1, t_cut, t_ok)
        assert first and first[0] - t_cut <= r.internet_check + 2 * _slow(), (offset, first)
        # Every failing check drives the lines on (again).
        for tf in fails:
            on_now = tr.level_at(tf - 0.1) == 1 or tr.edges(1, tf - 0.1, tf + 0.6)
            assert on_now, (offset, tf, tr.changes[-20:])
        # Back online: released, and closed until the end of the run.
        settled = min(t_ok + r.internet_check + 2 * _slow(), t_switch - 0.1)
        assert tr.level_at(settled) == 0, offset
        assert tr.edges(1, settled, t_switch) == [], offset


@pytestmark_walk
def test_diagram_shows_every_change_of_the_chip_log(walkthrough):
    r = walkthrough
    d = gd.load(str(r.workdir / "gpio" / "events"), str(r.workdir / "marks"))
    assert d.skipped == 0
    assert {RELAY1, RELAY2, DOOR_LAMP, 3, 4, SWITCH} <= set(r.traces)
    for offset, tr in d.traces.items():
        expected = [(t, v) for t, v in tr.changes if r.t0 <= t <= r.t1]
        drawn = r.traces[offset].changes
        _assert_same_changes(drawn, expected, 2.0 / r.pxs)
