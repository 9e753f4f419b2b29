"""The demo's live view: the lines, the site's state, the server's requests,
the pushes, the controller's console and the demo's messages, redrawn in
place with a prompt line of its own."""
from __future__ import annotations

import os
import re
import select
import shutil
import sys
import threading
import time
from typing import TYPE_CHECKING

from .demo_commands import HELP, HELP_NOTE
from .demo_settings import CID_LAMP, DOOR_LAMP, LINE_NAMES, RELAY1, RELAY2, RUN_LAMP
from .demo_text import clean, fit_segments, form_text, push_text

if TYPE_CHECKING:
    from .demo_run import Demo

def write_all(fd: int, data: bytes) -> None:
    while data:
        n = os.write(fd, data)
        data = data[n:]


class LiveView:
    """The in-place terminal view with its prompt line, redrawn about 5 times a
    second. Keys are read in cbreak mode (no echo); the prompt line is drawn by
    the view itself."""

    def __init__(self, demo: "Demo"):
        self.demo = demo
        self.buf = ""
        self.history = []
        self.hist_pos = 0
        self.fd_in = sys.stdin.fileno()
        self.fd_out = sys.stdout.fileno()
        self._saved = None
        self._halt = threading.Event()
        self._thread = None
        self._decoder = None
        self.busy = None          # the command being run, shown on the prompt line
        self.show_help = False

    def __enter__(self):
        import codecs
        import termios
        import tty
        self._saved = termios.tcgetattr(self.fd_in)
        tty.setcbreak(self.fd_in)
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        os.write(self.fd_out, b"\x1b[?1049h\x1b[H\x1b[2J")   # the terminal's second screen
        self.demo.live = True
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        import termios
        self._halt.set()
        if self._thread:
            self._thread.join(2)
        with self.demo.print_lock:
            self.demo.live = False
            os.write(self.fd_out, b"\x1b[?25h\x1b[?1049l")
        if self._saved is not None:
            termios.tcsetattr(self.fd_in, termios.TCSADRAIN, self._saved)

    def _loop(self):
        while not self._halt.is_set():
            try:
                self.draw()
            except Exception:  # a drawing glitch must not end the demo
                pass
            self._halt.wait(0.2)

    # Input ----------------------------------------------------------------------

    def read_command(self):
        """Waits for a line; None at end of input (Ctrl-D on an empty line).
        Returns early with "" when the controller has ended."""
        self.busy = None
        self.draw()
        pending = ""
        while True:
            if not self.demo.ctl.alive():
                return ""
            r, _, _ = select.select([self.fd_in], [], [], 0.1)
            if not r:
                continue
            data = os.read(self.fd_in, 1024)
            if not data:
                return None
            pending += self._decoder.decode(data)
            while pending:
                ch = pending[0]
                if ch == "\x1b":                       # escape sequences: arrows
                    m = re.match(r"\x1b\[([0-9;]*)([A-Za-z~])", pending)
                    if not m:
                        if len(pending) < 3:
                            break                      # wait for the rest
                        pending = pending[1:]
                        continue
                    pending = pending[m.end():]
                    if m.group(2) == "A" and self.history:
                        self.hist_pos = max(0, self.hist_pos - 1)
                        self.buf = self.history[self.hist_pos]
                    elif m.group(2) == "B" and self.history:
                        self.hist_pos = min(len(self.history), self.hist_pos + 1)
                        self.buf = (self.history[self.hist_pos]
                                    if self.hist_pos < len(self.history) else "")
                    continue
                pending = pending[1:]
                if ch in ("\r", "\n"):
                    line, self.buf = self.buf, ""
                    if line.strip():
                        self.history.append(line)
                    self.hist_pos = len(self.history)
                    self.show_help = False
                    self.busy = line
                    self.draw()
                    return line
                if ch in ("\x7f", "\b"):
                    self.buf = self.buf[:-1]
                elif ch == "\x04":                      # Ctrl-D
                    if not self.buf:
                        return None
                elif ch == "\x15":                      # Ctrl-U
                    self.buf = ""
                elif ch == "\x17":                      # Ctrl-W
                    self.buf = self.buf.rstrip()
                    self.buf = self.buf[:self.buf.rfind(" ") + 1] if " " in self.buf else ""
                elif ch == "\x0c":                      # Ctrl-L
                    os.write(self.fd_out, b"\x1b[2J")
                elif ch.isprintable():
                    self.buf += ch
            self.draw()

    # Drawing --------------------------------------------------------------------

    def draw(self):
        d = self.demo
        if not d.live:
            return
        size = shutil.get_terminal_size((100, 30))
        width, height = max(20, size.columns), max(8, size.lines)
        now = time.monotonic()
        rows = []

        # Title.
        ctl = d.ctl
        if ctl.proc is None:
            state = "not started"
        elif ctl.alive():
            state = "running" if ctl.running_at else "starting (lamp test)…"
        else:
            state = f"ended ({ctl.proc.returncode})"
        up = int(now - d.t0)
        rows.append([("vexlon demo", "1"), (f"   {up // 60:02d}:{up % 60:02d}   controller ", ""),
                     (state, "1;32" if state == "running" else "1;33"),
                     (f"   {d.workdir}", "2")])

        # Lines.
        segs = [("lines  ", "1")]
        for offset in (RELAY1, RELAY2, DOOR_LAMP, RUN_LAMP, CID_LAMP):
            level = d.line_level(offset)
            segs.append((LINE_NAMES[offset] + " ", ""))
            if level is None:
                segs.append(("--", "2"))
            elif level:
                segs.append((" ON ", "1;30;42" if offset in (RELAY1, RELAY2) else "1;30;43"))
            else:
                segs.append(("off ", "2"))
            segs.append(("  ", ""))
        segs.append(("switch ", ""))
        segs.append(("PRESSED" if d.switch_pressed else "up", "1;37;41" if d.switch_pressed else "2"))
        rows.append(segs)

        # Site.
        site = d.site
        link = site.link.live() if site and site.link else None
        rows.append([
            ("site   ", "1"),
            ("internet ", ""), (d.internet, "1;31" if d.internet != "up" else "32"),
            ("   server ", ""), (d.server_state, "32" if d.server_state == "healthy" else "1;31"),
            ("   link ", ""), ("connected" if link else "down", "32" if link else "33"),
            ("   schedule ", ""), (d.schedule_summary(), "36"),
            ("   phones ", ""), (str(len(site.mgmt.phones)) if site else "-", ""),
            ("   barred ", ""), (", ".join(sorted(site.mgmt.barred)) or "none" if site else "-", ""),
        ])

        # Panels: sizes from what is left of the screen.
        fixed = len(rows) + 4 + 1     # four headings and the prompt line
        room = max(0, height - fixed)
        shares = [0.30, 0.20, 0.32, 0.18]
        sizes = [max(1, int(room * s)) for s in shares]
        while sum(sizes) > room and max(sizes) > 1:
            sizes[sizes.index(max(sizes))] -= 1
        sizes[2] += max(0, room - sum(sizes))

        def heading(text):
            rows.append([("── " + text + " ", "1;34"), ("─" * width, "34")])

        def stamp(t):
            return f"{t - d.t0:7.1f} "

        if self.show_help:
            rows[1:] = []        # the whole screen for the list
            heading("commands  (the next command closes this list)")
            lines = [f"  {usage:<18} {what}" for usage, what in HELP] + ["  " + HELP_NOTE]
            room_all = height - len(rows) - 1
            for text in lines[:room_all]:
                rows.append([(text, "")])
            rows.extend([[("", "")]] * (room_all - min(room_all, len(lines))))
            self._finish(rows, width, height)
            return

        heading("requests at the management server")
        reqs = site.mgmt.requests()[-sizes[0]:] if site else []
        for r in reqs:
            rows.append([(stamp(r.t), "2"), (f"{(r.endpoint or '/CID/'):<18}", "36"),
                         (form_text(r.form), "")])
        rows.extend([[("", "")]] * (sizes[0] - len(reqs)))

        heading("pushes the phones got")
        msgs = list(site.google.messages)[-sizes[1]:] if site and site.google else []
        for m in msgs:
            rows.append([(stamp(m.get("t", now)) if isinstance(m.get("t"), float) else "        ",
                          "2"), (push_text(m), "")])
        rows.extend([[("", "")]] * (sizes[1] - len(msgs)))

        heading("controller console")
        lines = list(d.ctl_lines)[-sizes[2]:]
        for t, stream, text in lines:
            rows.append([(stamp(t), "2"), (clean(text), "31" if stream == "err" else "")])
        rows.extend([[("", "")]] * (sizes[2] - len(lines)))

        heading("demo  (type help; Ctrl-C or quit ends the run)")
        msgs = list(d.messages)[-sizes[3]:]
        for t, text in msgs:
            rows.append([(stamp(t), "2"), (clean(text), "33")])
        rows.extend([[("", "")]] * (sizes[3] - len(msgs)))

        self._finish(rows, width, height)

    def _finish(self, rows, width, height):
        d = self.demo
        rows = rows[:height - 1]
        if self.busy is not None:
            prompt = [("> ", "1"), (self.busy, "2"), ("  … running", "2")]
        else:
            prompt = [("> ", "1"), (self.buf, "")]
        out = ["\x1b[?25l\x1b[H"]
        for segs in rows:
            out.append(fit_segments(segs, width - 1) + "\x1b[K\r\n")
        out.append(fit_segments(prompt, width - 1) + "\x1b[K\x1b[J")
        if self.busy is None:
            out.append("\x1b[?25h")
        with d.print_lock:
            if d.live:
                write_all(self.fd_out, "".join(out).encode("utf-8", "replace"))
