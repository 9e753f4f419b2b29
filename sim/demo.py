#!/usr/bin/python3
"""The controller at work against the simulated site, with a live view and a prompt.

    /usr/bin/python3 -m sim.demo [--script FILE] [--workdir DIR] [--bin PATH] [--gpio-lib PATH]
    /usr/bin/python3 sim/demo.py ...          (the same)
    make demo [SCRIPT=FILE]                   (bootstrap, build, then this)

It makes a scratch directory (demo-run/<timestamp> under the repository unless
--workdir names one), starts the whole simulated site on 127.0.0.1 (test CA,
throw-away service account, management server with its address file, link
server, token and FCM endpoints, address echo, internet probe listener, a
caller-ID line on a pseudo-terminal), writes a config.ini that points every
peer at loopback, and runs build/vexlon there with the fake GPIO chip preloaded.
Nothing but loopback is ever contacted: the demo refuses to start if a network
setting names any other host.

On a terminal it shows a live view (relays, lamps, switch, the server's last
requests, the pushes the phones got, the controller's console) and a prompt;
`help` lists the commands. With --script, or when standard input or output is
not a terminal, it prints plain log lines and reads commands from the script
(or standard input) instead.

The run ends with the stop switch, `quit`, Ctrl-C or the end of the commands:
the controller gets SIGINT and is given time for its orderly shutdown, then the
timing diagram of every GPIO line is written to <scratch>/diagram.svg and the
site is stopped. The exit status is 0 when the controller ended cleanly
(status 0, or 10 after the stop switch), 1 otherwise.

Files in the scratch directory: config.ini, gpio/ (the fake chip: events, out/,
in/), marks (the demo's own events, for the diagram), console.log (everything
the controller printed), controller.pid, diagram.svg, site/ (CA, certificates,
service account), update and bin/sudo (recording stand-ins for the update
program and the reboot command: update.calls, sudo.calls).

This file is the entry: the options, where the commands come from and the
order of a run. The parts live in modules of their own:
  sim/demo_commands.py  the commands (what each does to the site), the help
  sim/demo_view.py      the live view and its prompt
  sim/demo_run.py       the run: scratch directory, site, controller, watcher,
                        orderly end, timing diagram
  sim/demo_settings.py  the quick timings, paths and line numbers
  sim/demo_text.py      text helpers (cell widths, request and push lines)
"""

from __future__ import annotations

import argparse
import os
import select
import signal
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# Run as a file (sim/demo.py), the script's folder would come first on the
# module path and its modules would shadow the package; the repository goes there.
if sys.path and os.path.abspath(sys.path[0] or ".") == HERE:
    sys.path[0] = REPO
elif REPO not in sys.path:
    sys.path.insert(0, REPO)

from sim.demo_commands import Stop  # noqa: E402
from sim.demo_run import Demo  # noqa: E402
from sim.demo_settings import (DEFAULT_BIN, DEFAULT_GPIO_LIB, OWN_LINE, PHONES,  # noqa: E402
                               START_TIMEOUT)
from sim.demo_text import clean  # noqa: E402
from sim.demo_view import LiveView  # noqa: E402


def command_source(demo: Demo, args):
    """Yields (line, timed) from the script, the live prompt or standard input."""
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            for raw in f:
                line = raw.rstrip("\n")
                if line.split("#", 1)[0].strip():
                    yield line
        return
    if demo.view is not None:
        while True:
            line = demo.view.read_command()
            if line is None:
                return
            if line == "" and not demo.ctl.alive():
                return
            yield line
        return
    # Commands from a pipe: one per line, until the end of input. Read from the
    # descriptor itself, so that waiting for input never hides lines in a buffer.
    fd = sys.stdin.fileno()
    pending = b""
    while True:
        while b"\n" in pending:
            raw, pending = pending.split(b"\n", 1)
            yield raw.decode("utf-8", "replace")
        if not demo.ctl.alive():
            return
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            continue
        data = os.read(fd, 4096)
        if not data:
            if pending.strip():
                yield pending.decode("utf-8", "replace")
            return
        pending += data


def main(argv=None) -> int:
    p = argparse.ArgumentParser(
        description="The door controller against the simulated site, with a live view.")
    p.add_argument("--script", help="run the commands in FILE (one a line, `wait N` for timing)")
    p.add_argument("--workdir", help="scratch directory (default: demo-run/<timestamp>)")
    p.add_argument("--bin", default=os.environ.get("VEXLON_BIN") or DEFAULT_BIN,
                   help="the controller binary")
    p.add_argument("--gpio-lib", default=os.environ.get("FAKEGPIOD_LIB") or DEFAULT_GPIO_LIB,
                   help="the fake GPIO chip library")
    p.add_argument("--plain", action="store_true", help="plain log lines even on a terminal")
    args = p.parse_args(argv)
    if args.script and not os.path.isfile(args.script):
        print(f"demo: no script {args.script}", file=sys.stderr)
        return 2

    demo = Demo(args)
    interactive = (not args.script and not args.plain and sys.stdin.isatty()
                   and sys.stdout.isatty())

    # SIGTERM and SIGHUP end the run like Ctrl-C.
    def to_interrupt(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            signal.signal(sig, to_interrupt)
        except (ValueError, OSError):
            pass

    halt = threading.Event()
    watcher = None
    status = 1
    reason = "end of input"
    try:
        demo.setup()
        watcher = threading.Thread(target=demo.watch, args=(halt,), daemon=True)
        watcher.start()
        demo.say(f"site up on 127.0.0.1; phones {', '.join(PHONES)}; own line {OWN_LINE}")
        demo.ctl.start()
        demo.marks.mark("start", "controller started")
        demo.say("controller starting (about 10 s: pauses and the 6 s lamp test)")
        if interactive:
            demo.view = LiveView(demo)
            demo.view.__enter__()
            demo.say("type help for the commands")
        elif not demo.ctl.wait_running(START_TIMEOUT):
            raise Stop("the controller did not get to Running...")
        try:
            for line in command_source(demo, args):
                if not demo.ctl.alive():
                    raise Stop("controller ended")
                if not interactive:
                    demo.log(">", line.strip())
                demo.run_command(line)
            reason = "end of the script" if args.script else "end of input"
        except Stop as s:
            reason = str(s)
        if demo.ctl.alive() is False and reason in ("end of input", "end of the script"):
            reason = "controller ended"
    except KeyboardInterrupt:
        reason = "Ctrl-C"
    except Stop as s:
        reason = str(s)
    finally:
        try:
            if demo.view is not None:
                demo.view.__exit__(None, None, None)
                demo.view = None
            if demo.ctl is not None:
                demo.say(f"ending: {reason}")
                status = demo.finish(reason)
                reason = demo.stop_reason or reason
            halt.set()
            if watcher:
                watcher.join(3)
            path = demo.write_diagram() if demo.ctl is not None else None
        except KeyboardInterrupt:
            if demo.ctl:
                demo.ctl.kill()
            path = None
            status = 1
        finally:
            if demo.site is not None:
                demo.site.stop()
    if demo.ctl is None:
        return status
    # The summary, after the view has given the screen back.
    for what, name in (("update program", "update.calls"), ("reboot command (sudo)", "sudo.calls")):
        for call in demo.recorded(name):
            print(f"demo: the {what} was run: {call}")
    if status != 0:
        for t, stream, text in list(demo.ctl_lines)[-15:]:
            print(f"demo: controller {'stderr' if stream == 'err' else 'said'}: {clean(text)}")
    print(f"demo: controller console in {os.path.join(demo.workdir, 'console.log')}")
    if path:
        print(f"demo: timing diagram {path}")
    print(f"demo: finished ({reason}), exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
