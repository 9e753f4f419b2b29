#!/usr/bin/python3
"""Timing diagram of the controller's GPIO lines as an SVG picture.

    tools/gpiodiagram.py gpio/events [--marks marks] [-o diagram.svg]
                         [--from T] [--to T] [--scale PX_PER_S] [--title TEXT] [--text]

Input 1, the fake chip's event log (FAKEGPIOD_DIR/events), one line each:
    <t> request <offset> <input|output> <consumer> <initial or ->
    <t> set <offset> <value>
t is CLOCK_MONOTONIC in seconds (the same clock as Python's time.monotonic()).
A set drives the line to (value != 0); a request of an output drives it to its
initial value.

Input 2, optional, a marks file written by whoever drove the run:
    <t> input <offset> <value>     an input line's level from t on (the fake chip
                                   reads inputs from files, so its log cannot
                                   hold them; the driver records its writes)
    <t> <kind> <text...>           an event mark, drawn as a numbered vertical
                                   line and listed under the diagram; kind is one
                                   word (call, barred, poke, net, command, stop, ...)
    # comment lines and blank lines are skipped.

Every line that the log names gets one trace: the controller's six lines in a
fixed order (relay 1, relay 2, door lamp, run lamp, caller-ID lamp, switch), then
any other offset. A trace starts at the line's request; an input without any
input record is drawn dashed at the level the fake chip reads for a missing
file (0).

The picture carries its own scale so that programs can read it back:
the <svg> element has data-t0 (the time at x = data-x0) and data-px-per-s, each
trace is a <g class="trace" data-offset=.. data-name=..> around one <polyline>,
and each mark is a <g class="mark" data-t=.. data-kind=..> with its text.
`read_svg()` turns a picture back into level changes and marks.

Malformed lines in either input are skipped and counted; a last line without
its line end (still being written) is ignored.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Optional
from xml.sax.saxutils import escape

# The controller's lines, in the order they are drawn.
KNOWN_LINES = (
    (14, "relay 1"),
    (15, "relay 2"),
    (2, "door lamp"),
    (3, "run lamp"),
    (4, "caller-ID lamp"),
    (27, "switch"),
)
KNOWN_NAMES = dict(KNOWN_LINES)

LINE_COLOURS = {14: "#c0392b", 15: "#d35400", 2: "#d4a017", 3: "#27ae60", 4: "#2980b9",
                27: "#7f3fbf"}
OTHER_COLOUR = "#555555"

MARK_COLOURS = {
    "call": "#1e8449", "barred": "#c0392b", "poke": "#8e44ad", "net": "#e67e22",
    "command": "#2471a3", "server": "#7b7d7d", "stop": "#000000", "start": "#95a5a6",
    "end": "#000000",
}
MARK_DEFAULT_COLOUR = "#7f8c8d"

SVG_NS = "http://www.w3.org/2000/svg"


# ------------------------------------------------------------------ the data

@dataclass
class Trace:
    offset: int
    name: str
    direction: Optional[str] = None     # "input", "output" or None (never requested)
    consumer: str = ""
    start: Optional[float] = None       # time of the request
    changes: list = field(default_factory=list)   # [(t, level 0|1)], levels alternate
    recorded: bool = True               # False: an input whose level nobody recorded

    def level_at(self, t: float) -> Optional[int]:
        """The level at time t; None before the trace starts."""
        level = None
        for ct, v in self.changes:
            if ct > t:
                break
            level = v
        return level

    def edges(self, level: int, t_from: float = -math.inf, t_to: float = math.inf) -> list:
        """Times at which the line went to `level` (1: rising, 0: falling) within
        [t_from, t_to]; the first level of a trace counts as an edge only when it
        differs from 0 for rising (a line starting high rises at its start)."""
        out = []
        prev = 0
        for t, v in self.changes:
            if v == level and prev != level and t_from <= t <= t_to:
                out.append(t)
            prev = v
        return out

    def high_intervals(self, t_end: float) -> list:
        """[(t_on, t_off)] of every high period; an open period ends at t_end."""
        out = []
        on = None
        for t, v in self.changes:
            if v == 1 and on is None:
                on = t
            elif v == 0 and on is not None:
                out.append((on, t))
                on = None
        if on is not None:
            out.append((on, t_end))
        return out


@dataclass
class Mark:
    t: float
    kind: str
    text: str


@dataclass
class Diagram:
    traces: dict                 # offset -> Trace, in drawing order
    marks: list                  # [Mark], by time
    t_first: Optional[float]     # earliest time seen in either input
    t_last: Optional[float]      # latest time seen in either input
    skipped: int = 0             # malformed lines passed over

    def trace(self, offset: int) -> Trace:
        return self.traces[offset]


def _complete_lines(text: str) -> list:
    """The complete lines of a file that may be growing: a last line without its
    line end is left out."""
    if not text:
        return []
    lines = text.split("\n")
    return lines[:-1]  # the part after the last "\n" is incomplete (or empty)


def _push(trace: Trace, t: float, level: int) -> None:
    if trace.changes and trace.changes[-1][1] == level:
        return
    trace.changes.append((t, level))


def build(chip_log: str, marks_text: str = "") -> Diagram:
    """Reads the chip's event log and the marks file (both as text)."""
    skipped = 0
    traces: dict = {}
    times: list = []

    def trace_of(offset: int) -> Trace:
        if offset not in traces:
            traces[offset] = Trace(offset, KNOWN_NAMES.get(offset, f"line {offset}"))
        return traces[offset]

    # The chip's events, in file order (which is time order).
    for raw in _complete_lines(chip_log):
        parts = raw.split()
        if not parts:
            continue
        try:
            t = float(parts[0])
            if not math.isfinite(t):
                raise ValueError("time")
            if parts[1] == "request" and len(parts) == 6:
                offset = int(parts[2])
                direction = parts[3]
                if direction not in ("input", "output"):
                    raise ValueError("direction")
                initial = None if parts[5] == "-" else int(parts[5])
                tr = trace_of(offset)
                tr.direction = direction
                tr.consumer = parts[4]
                if tr.start is None:
                    tr.start = t
                if direction == "output":
                    _push(tr, t, 1 if initial else 0)
            elif parts[1] == "set" and len(parts) == 4:
                offset = int(parts[2])
                value = int(parts[3])
                tr = trace_of(offset)
                if tr.start is None:
                    tr.start = t
                _push(tr, t, 1 if value else 0)
            else:
                raise ValueError("kind")
        except (ValueError, IndexError):
            skipped += 1
            continue
        times.append(t)

    # Input records and marks.
    marks: list = []
    inputs: dict = {}
    for raw in _complete_lines(marks_text):
        stripped = raw.strip()
        if not stripped or stripped.startswith("#"):
            continue
        parts = stripped.split(None, 2)
        try:
            t = float(parts[0])
            if not math.isfinite(t) or len(parts) < 2:
                raise ValueError("mark")
            if parts[1] == "input":
                rest = parts[2].split() if len(parts) > 2 else []
                if len(rest) != 2:
                    raise ValueError("input")
                inputs.setdefault(int(rest[0]), []).append((t, 1 if int(rest[1]) else 0))
            else:
                marks.append(Mark(t, parts[1], parts[2] if len(parts) > 2 else ""))
        except (ValueError, IndexError):
            skipped += 1
            continue
        times.append(t)

    for offset, records in inputs.items():
        records.sort(key=lambda r: r[0])
        tr = trace_of(offset)
        if tr.direction is None:
            tr.direction = "input"
        start = tr.start if tr.start is not None else records[0][0]
        tr.start = start
        tr.changes = []
        # Until the first record the fake chip reads the missing file as 0.
        level = 0
        for t, v in records:
            if t <= start:
                level = v
        _push(tr, start, level)
        for t, v in records:
            if t > start:
                _push(tr, t, v)
    for tr in traces.values():
        if tr.direction == "input" and tr.offset not in inputs:
            tr.recorded = False
            if not tr.changes and tr.start is not None:
                tr.changes = [(tr.start, 0)]

    order = [o for o, _ in KNOWN_LINES if o in traces]
    order += sorted(o for o in traces if o not in KNOWN_NAMES)
    marks.sort(key=lambda m: m.t)
    return Diagram(
        traces={o: traces[o] for o in order},
        marks=marks,
        t_first=min(times) if times else None,
        t_last=max(times) if times else None,
        skipped=skipped,
    )


def load(events_path: str, marks_path: Optional[str] = None) -> Diagram:
    with open(events_path, encoding="utf-8", errors="replace") as f:
        chip_log = f.read()
    marks_text = ""
    if marks_path:
        try:
            with open(marks_path, encoding="utf-8", errors="replace") as f:
                marks_text = f.read()
        except FileNotFoundError:
            marks_text = ""
    return build(chip_log, marks_text)


# ------------------------------------------------------------------ drawing

ROW_H = 44        # height of one trace row
AMP = 26          # height of a high level above the row's baseline
LEFT = 190        # room for the trace labels
RIGHT = 30
TOP_MARKS = 66    # room for the mark labels above the traces
AXIS_H = 34
TABLE_ROW = 17
FONT = "font-family=\"DejaVu Sans, Verdana, sans-serif\""


def _nice_step(px_per_s: float, min_px: float = 70.0) -> float:
    for step in (0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600):
        if step * px_per_s >= min_px:
            return step
    return 7200.0


def _fmt_t(seconds: float, step: float) -> str:
    if step < 1:
        return f"{seconds:.1f} s"
    if seconds >= 120 and step >= 60:
        return f"{int(seconds // 60)}:{int(seconds % 60):02d}"
    return f"{seconds:.0f} s"


def _attr(value) -> str:
    return '"' + escape(str(value), {'"': "&quot;"}) + '"'


def render_svg(d: Diagram, t_from: Optional[float] = None, t_to: Optional[float] = None,
               px_per_s: Optional[float] = None, title: str = "") -> str:
    """The diagram as SVG text. t_from/t_to bound the window (defaults: the
    first and last time seen, plus a little room)."""
    if d.t_first is None:
        t0, t1 = 0.0, 1.0
    else:
        t0 = d.t_first if t_from is None else t_from
        t1 = (d.t_last + 1.0) if t_to is None else t_to
    if t1 <= t0:
        t1 = t0 + 1.0
    span = t1 - t0
    if px_per_s is None:
        px_per_s = max(2.0, min(40.0, 3000.0 / span))
    plot_w = span * px_per_s
    x0 = LEFT

    def x_of(t: float) -> float:
        return x0 + (min(max(t, t0), t1) - t0) * px_per_s

    traces = list(d.traces.values())
    marks = [m for m in d.marks if t0 <= m.t <= t1]
    rows_h = ROW_H * max(1, len(traces))
    y_traces = TOP_MARKS + (24 if title else 0)
    y_axis = y_traces + rows_h
    y_table = y_axis + AXIS_H + 10
    table_h = (TABLE_ROW * (len(marks) + 1) + 10) if marks else 0
    width = int(math.ceil(x0 + plot_w + RIGHT))
    width = max(width, 640)
    height = int(y_table + table_h + 10)

    out = []
    out.append(
        f'<svg xmlns="{SVG_NS}" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" data-t0="{t0:.6f}" data-x0="{x0}" '
        f'data-px-per-s="{px_per_s:.6f}" data-t1="{t1:.6f}">')
    out.append(f'<rect x="0" y="0" width="{width}" height="{height}" fill="#ffffff"/>')
    if title:
        out.append(f'<text x="10" y="20" font-size="15" font-weight="bold" {FONT}>'
                   f'{escape(title)}</text>')

    # Time grid and axis.
    step = _nice_step(px_per_s)
    out.append('<g class="axis">')
    k = 0
    while True:
        s = k * step
        if s > span + 1e-9:
            break
        x = x0 + s * px_per_s
        out.append(f'<line x1="{x:.2f}" y1="{y_traces - 6}" x2="{x:.2f}" y2="{y_axis}" '
                   f'stroke="#e4e4e4" stroke-width="1"/>')
        out.append(f'<text x="{x:.2f}" y="{y_axis + 16}" font-size="11" text-anchor="middle" '
                   f'fill="#555" {FONT}>{_fmt_t(s, step)}</text>')
        k += 1
    out.append(f'<line x1="{x0}" y1="{y_axis}" x2="{x0 + plot_w:.2f}" y2="{y_axis}" '
               f'stroke="#888" stroke-width="1"/>')
    out.append(f'<text x="{x0 + plot_w:.2f}" y="{y_axis + 30}" font-size="11" '
               f'text-anchor="end" fill="#555" {FONT}>seconds from the start of the picture</text>')
    out.append('</g>')

    # Traces.
    for i, tr in enumerate(traces):
        base = y_traces + ROW_H * (i + 1) - 10
        high = base - AMP
        colour = LINE_COLOURS.get(tr.offset, OTHER_COLOUR)
        label = f"{tr.name} ({tr.offset})"
        sub = tr.consumer or ""
        if tr.direction:
            sub = f"{tr.direction} {sub}".strip()
        out.append(f'<g class="trace" data-offset="{tr.offset}" data-name={_attr(tr.name)} '
                   f'data-base="{base}" data-high="{high}" '
                   f'data-recorded="{1 if tr.recorded else 0}">')
        out.append(f'<text x="10" y="{base - 10}" font-size="13" fill="{colour}" '
                   f'font-weight="bold" {FONT}>{escape(label)}</text>')
        out.append(f'<text x="10" y="{base + 3}" font-size="10" fill="#777" {FONT}>'
                   f'{escape(sub)}</text>')
        out.append(f'<line x1="{x0}" y1="{base}" x2="{x0 + plot_w:.2f}" y2="{base}" '
                   f'stroke="#f0f0f0" stroke-width="1"/>')
        pts = []
        visible = [(t, v) for t, v in tr.changes]
        if visible:
            # The level at the window's start, then every change inside it.
            level = None
            first_t = None
            for t, v in visible:
                if t <= t0:
                    level = v
            if level is not None:
                first_t = t0
            else:
                first_t, level = visible[0]
            if first_t <= t1:
                y = high if level else base
                xs = x_of(first_t)
                pts.append((xs, base))
                pts.append((xs, y))
                for t, v in visible:
                    if t <= first_t or t > t1:
                        continue
                    x = x_of(t)
                    ny = high if v else base
                    if ny != y:
                        pts.append((x, y))
                        pts.append((x, ny))
                        y = ny
                xe = x_of(t1)
                pts.append((xe, y))
                pts.append((xe, base))
        if pts:
            dash = '' if tr.recorded else ' stroke-dasharray="5,4"'
            fill_op = "0.22" if tr.recorded else "0"
            text = " ".join(f"{x:.3f},{y}" for x, y in pts)
            out.append(f'<polyline points="{text}" fill="{colour}" fill-opacity="{fill_op}" '
                       f'stroke="{colour}" stroke-width="1.6" stroke-linejoin="miter"{dash}/>')
        if not tr.recorded:
            out.append(f'<text x="{x0 + 4}" y="{base - 4}" font-size="10" fill="#999" {FONT}>'
                       f'level not recorded</text>')
        out.append('</g>')

    # Marks: a line through every trace, a numbered label above (staggered).
    for n, m in enumerate(marks, 1):
        colour = MARK_COLOURS.get(m.kind, MARK_DEFAULT_COLOUR)
        x = x_of(m.t)
        level = (n - 1) % 3
        ly = 16 + (24 if title else 0) + level * 16
        short = m.text if len(m.text) <= 28 else m.text[:27] + "…"
        out.append(f'<g class="mark" data-t="{m.t:.6f}" data-kind={_attr(m.kind)} '
                   f'data-text={_attr(m.text)} data-n="{n}">')
        out.append(f'<line x1="{x:.2f}" y1="{ly + 3}" x2="{x:.2f}" y2="{y_axis}" '
                   f'stroke="{colour}" stroke-width="1" stroke-dasharray="3,3" '
                   f'stroke-opacity="0.8"/>')
        label_w = 7.0 * (len(short) + len(str(n)) + 1)
        anchor = ""
        tx = x + 2
        if tx + label_w > width - 4:
            anchor = ' text-anchor="end"'
            tx = x - 2
        out.append(f'<text x="{tx:.2f}" y="{ly}" font-size="11" fill="{colour}"{anchor} {FONT}>'
                   f'<tspan font-weight="bold">{n}</tspan> {escape(short)}</text>')
        out.append('</g>')

    # The list of marks.
    if marks:
        out.append('<g class="marks-table">')
        out.append(f'<text x="10" y="{y_table + 12}" font-size="12" font-weight="bold" {FONT}>'
                   f'Events</text>')
        for n, m in enumerate(marks, 1):
            y = y_table + 12 + TABLE_ROW * n
            colour = MARK_COLOURS.get(m.kind, MARK_DEFAULT_COLOUR)
            out.append(f'<text x="10" y="{y}" font-size="11" {FONT}>'
                       f'<tspan font-weight="bold" fill="{colour}">{n}</tspan>'
                       f'<tspan x="40">{m.t - t0:8.2f} s</tspan>'
                       f'<tspan x="120" fill="{colour}">{escape(m.kind)}</tspan>'
                       f'<tspan x="200">{escape(m.text)}</tspan></text>')
        out.append('</g>')
    out.append('</svg>')
    return "\n".join(out) + "\n"


def write_svg(path: str, d: Diagram, **kw) -> str:
    text = render_svg(d, **kw)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
    return path


# ------------------------------------------------------------------ reading back

@dataclass
class DrawnTrace:
    offset: int
    name: str
    recorded: bool
    changes: list        # [(t, level)] as drawn: the first entry is where the trace begins

    def edges(self, level: int, t_from: float = -math.inf, t_to: float = math.inf) -> list:
        out = []
        prev = 0
        for t, v in self.changes:
            if v == level and prev != level and t_from <= t <= t_to:
                out.append(t)
            prev = v
        return out

    def level_at(self, t: float) -> Optional[int]:
        level = None
        for ct, v in self.changes:
            if ct > t:
                break
            level = v
        return level

    def high_intervals(self, t_end: float) -> list:
        return Trace.high_intervals(self, t_end)  # same shape of data


def read_svg(path_or_text: str) -> tuple:
    """Reads a picture made by render_svg back: ({offset: DrawnTrace}, [Mark]).
    Times come from the drawn x positions and the picture's own scale, so this
    reads what the picture shows (to the precision of the drawing)."""
    if path_or_text.lstrip().startswith("<"):
        root = ET.fromstring(path_or_text)
    else:
        root = ET.parse(path_or_text).getroot()
    t0 = float(root.get("data-t0"))
    x0 = float(root.get("data-x0"))
    pxs = float(root.get("data-px-per-s"))

    def t_of(x: float) -> float:
        return t0 + (x - x0) / pxs

    traces = {}
    marks = []
    for g in root.iter(f"{{{SVG_NS}}}g"):
        cls = g.get("class")
        if cls == "trace":
            offset = int(g.get("data-offset"))
            base = float(g.get("data-base"))
            changes = []
            poly = g.find(f"{{{SVG_NS}}}polyline")
            if poly is not None:
                pts = [tuple(float(c) for c in p.split(",")) for p in poly.get("points").split()]
                # pts: (xs,base) (xs,y) then pairs at each change, closing (xe,y) (xe,base).
                for x, y in pts[1:-1]:
                    level = 0 if y == base else 1
                    if not changes or level != changes[-1][1]:
                        changes.append((t_of(x), level))
            traces[offset] = DrawnTrace(offset, g.get("data-name"), g.get("data-recorded") == "1",
                                        changes)
        elif cls == "mark":
            marks.append(Mark(float(g.get("data-t")), g.get("data-kind"), g.get("data-text")))
    return traces, marks


# ------------------------------------------------------------------ command line

def describe(d: Diagram) -> str:
    """Every trace's level changes as text, times relative to the first event."""
    t0 = d.t_first or 0.0
    lines = []
    for tr in d.traces.values():
        ch = " ".join(f"{t - t0:.3f}:{v}" for t, v in tr.changes)
        note = "" if tr.recorded else " (level not recorded)"
        lines.append(f"{tr.offset:>3} {tr.name:<15} {len(tr.changes):>5} changes{note}  {ch}")
    for m in d.marks:
        lines.append(f"mark {m.t - t0:9.3f} {m.kind:<8} {m.text}")
    if d.skipped:
        lines.append(f"skipped {d.skipped} malformed line(s)")
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="SVG timing diagram of a fake GPIO chip event log")
    p.add_argument("events", help="the fake chip's event log (FAKEGPIOD_DIR/events)")
    p.add_argument("--marks", help="marks file: '<t> <kind> <text>' and '<t> input <offset> <value>'")
    p.add_argument("-o", "--output", help="SVG file to write (default: <events>.svg)")
    p.add_argument("--from", dest="t_from", type=float, help="window start (CLOCK_MONOTONIC s)")
    p.add_argument("--to", dest="t_to", type=float, help="window end (CLOCK_MONOTONIC s)")
    p.add_argument("--scale", type=float, help="pixels per second (default: fits ~3000 px)")
    p.add_argument("--title", default="", help="title line")
    p.add_argument("--text", action="store_true", help="also print the level changes as text")
    a = p.parse_args(argv)
    try:
        d = load(a.events, a.marks)
    except OSError as e:
        print(f"gpiodiagram: {e}", file=sys.stderr)
        return 1
    if a.scale is not None and not (a.scale > 0 and math.isfinite(a.scale)):
        print("gpiodiagram: --scale must be a positive number", file=sys.stderr)
        return 2
    out = a.output or (a.events + ".svg")
    try:
        write_svg(out, d, t_from=a.t_from, t_to=a.t_to, px_per_s=a.scale, title=a.title)
    except OSError as e:
        print(f"gpiodiagram: {e}", file=sys.stderr)
        return 1
    if a.text:
        sys.stdout.write(describe(d))
    if d.skipped:
        print(f"gpiodiagram: skipped {d.skipped} malformed line(s)", file=sys.stderr)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
