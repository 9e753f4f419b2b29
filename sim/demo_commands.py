"""The demo's commands: each one changes the simulated site (or presses the
switch) the way the command table in `HELP` says. `Commands` is mixed into
the demo's run (sim.demo_run.Demo), whose site, marks and controller they use."""
from __future__ import annotations

import datetime
import re
import time

from .demo_settings import (CONNECT_RETRY, INTERNET_CHECK, SCHEDULE_CHECK, SWITCH, WEEK_ATTRS)

HELP = [
    ("ring <number>", "a call on the caller-ID line (010... numbers are screened)"),
    ("bar <number>", "the server lists the number as barred"),
    ("unbar <number>", "the server lists it no more"),
    ("phone add <token>", "register a phone at the server (read at the next start)"),
    ("phone del <token>", "remove a phone at the server (read at the next start)"),
    ("open", "manual open: schedule row FNOW=1, held until close"),
    ("close", "manual close: schedule row FNOW=2"),
    ("week", "weekly plan open today: FUSEWEEK=1, today's weekday 1"),
    ("day", "one-day plan open today: FDAY=1<date>, FDAYSCH=FUSEDAY=1"),
    ("plan off", "schedule rows that close: no command, no plan"),
    ("poke", "the server pokes over the link: a schedule check now"),
    ("net cut | net ok", "the internet probe host goes down | comes back"),
    ("slow <seconds>", "the management server answers after <seconds>"),
    ("broken | healthy", "the server answers HTTP 500 error pages | normally"),
    ("switch", "press the stop switch (GPIO line 27)"),
    ("reboot", "the server asks for a reboot (FUPDATE=1; stand-in sudo)"),
    ("update", "the server asks for ./update (FUPDATE=2; stand-in)"),
    ("wait <seconds>", "pause (for scripts)"),
    ("help | quit", "this list | stop the controller and end the run"),
]
HELP_NOTE = (f"Schedule commands take effect at the next check (every {SCHEDULE_CHECK} s)"
             " or at once after poke.")


class Stop(Exception):
    """Ends the command loop: the run is over."""


class Commands:
    """The command handlers; `run_command` picks one by the first word."""

    # ---- commands

    def run_command(self, line: str) -> None:
        text = line.split("#", 1)[0].strip()
        if not text:
            return
        words = text.split()
        cmd, rest = words[0].lower(), words[1:]
        handler = COMMANDS.get(cmd)
        if handler is None:
            self.say(f"unknown command {cmd!r}; `help` lists the commands")
            return
        handler(self, rest)

    def cmd_help(self, rest):
        if self.live and self.view is not None:
            self.view.show_help = True       # drawn over the panels until the next command
            return
        for usage, what in HELP:
            self.say(f"  {usage:<18} {what}")
        self.say("  " + HELP_NOTE)

    def cmd_ring(self, rest):
        if len(rest) != 1 or not re.fullmatch(r"[0-9+*]{1,13}", rest[0]):
            self.say("ring <number>: up to 13 digits, e.g. ring 01012345678")
            return
        number = rest[0]
        barred = number in self.site.mgmt.barred
        self.site.cid.ring(number)
        self.marks.mark("barred" if barred else "call",
                        f"ring {number}" + (" (barred)" if barred else ""))
        note = "listed as barred" if barred else "not barred"
        if not number.startswith("010"):
            note = "not a mobile number: the controller ignores it"
        self.say(f"ring {number} on the caller-ID line ({note})")

    def cmd_bar(self, rest):
        if len(rest) != 1:
            self.say("bar <number>")
            return
        self.site.mgmt.barred.add(rest[0])
        self.marks.mark("server", f"bar {rest[0]}")
        self.say(f"the server lists {rest[0]} as barred")

    def cmd_unbar(self, rest):
        if len(rest) != 1:
            self.say("unbar <number>")
            return
        self.site.mgmt.barred.discard(rest[0])
        self.marks.mark("server", f"unbar {rest[0]}")
        self.say(f"the server no longer lists {rest[0]}")

    def cmd_phone(self, rest):
        if len(rest) != 2 or rest[0] not in ("add", "del"):
            self.say("phone add <token> | phone del <token>")
            return
        op, token = rest
        phones = self.site.mgmt.phones
        if op == "add":
            if token not in phones:
                phones.append(token)
        elif token in phones:
            phones.remove(token)
        else:
            self.say(f"no phone {token} registered")
            return
        self.marks.mark("server", f"phone {op} {token}")
        self.say(f"server phones: {', '.join(phones) or 'none'} (the controller reads them at "
                 "start: this run keeps the ones it loaded)")

    def _schedule_changed(self, kind_text):
        self.apply_schedule()
        self.marks.mark("command", kind_text)
        self.say(f"{kind_text}: seen at the next schedule check (within {SCHEDULE_CHECK} s)"
                 " or at once after `poke`")

    def cmd_open(self, rest):
        self.sched_now = "1"
        self._schedule_changed("manual open")

    def cmd_close(self, rest):
        self.sched_now = "2"
        self._schedule_changed("manual close")

    def cmd_week(self, rest):
        self.sched_now = "0"
        self.sched_week = True
        attr = WEEK_ATTRS[datetime.date.today().weekday()]
        self._schedule_changed(f"weekly plan open today ({attr})")

    def cmd_day(self, rest):
        self.sched_now = "0"
        self.sched_day = True
        self._schedule_changed("one-day plan open today")

    def cmd_plan(self, rest):
        if rest != ["off"]:
            self.say("plan off")
            return
        self.sched_now = "0"
        self.sched_week = self.sched_day = False
        self._schedule_changed("plans off")

    def cmd_reboot(self, rest):
        self.sched_update = "1"
        self._schedule_changed("reboot asked")

    def cmd_update(self, rest):
        self.sched_update = "2"
        self._schedule_changed("update asked")

    def cmd_poke(self, rest):
        try:
            self.site.link.poke(b"\x01")
        except (ConnectionError, OSError) as e:
            self.say(f"poke failed: {e} (the controller reconnects every {CONNECT_RETRY} s)")
            return
        self.marks.mark("poke", "poke")
        self.say("poked the controller over the link")

    def cmd_net(self, rest):
        if rest == ["cut"]:
            self.site.probe.down()
            self.internet = "cut"
            self.marks.mark("net", "internet cut")
            self.say(f"internet cut: the probe host refuses (checked every {INTERNET_CHECK} s)")
        elif rest == ["ok"]:
            self.site.probe.up()
            self.internet = "up"
            self.marks.mark("net", "internet restored")
            self.say("internet restored: the probe host accepts again")
        else:
            self.say("net cut | net ok")

    def cmd_slow(self, rest):
        try:
            seconds = float(rest[0]) if len(rest) == 1 else -1
        except ValueError:
            seconds = -1
        if not (0 <= seconds <= 120):
            self.say("slow <seconds>: 0 to 120")
            return
        self.site.mgmt.fault = ("delay", seconds)
        self.server_state = f"slow {seconds:g} s"
        self.marks.mark("server", f"server slow {seconds:g} s")
        self.say(f"the management server answers after {seconds:g} s (the controller gives "
                 "up on a request after 5 s)")

    def cmd_broken(self, rest):
        self.site.mgmt.fault = ("status", 500)
        self.server_state = "broken (HTTP 500)"
        self.marks.mark("server", "server broken")
        self.say("the management server answers HTTP 500 error pages")

    def cmd_healthy(self, rest):
        self.site.mgmt.fault = None
        self.server_state = "healthy"
        self.marks.mark("server", "server healthy")
        self.say("the management server answers normally")

    def cmd_switch(self, rest):
        self._set_switch_file(1)
        self.switch_pressed = True
        self.marks.input(SWITCH, 1)
        self.marks.mark("stop", "stop switch pressed")
        self.say("stop switch pressed (held until the controller has stopped)")

    def cmd_wait(self, rest):
        try:
            seconds = float(rest[0]) if len(rest) == 1 else -1
        except ValueError:
            seconds = -1
        if not (0 <= seconds <= 3600):
            self.say("wait <seconds>: 0 to 3600")
            return
        self.sleep(seconds)

    def cmd_quit(self, rest):
        raise Stop("quit")

    def sleep(self, seconds: float) -> None:
        """Sleeps, but ends early (with Stop) once the controller is gone."""
        deadline = time.monotonic() + seconds
        while True:
            if not self.ctl.alive():
                raise Stop("controller ended")
            left = deadline - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.1))


COMMANDS = {
    "help": Commands.cmd_help, "?": Commands.cmd_help,
    "ring": Commands.cmd_ring, "bar": Commands.cmd_bar, "unbar": Commands.cmd_unbar,
    "phone": Commands.cmd_phone, "open": Commands.cmd_open, "close": Commands.cmd_close,
    "week": Commands.cmd_week, "day": Commands.cmd_day, "plan": Commands.cmd_plan,
    "poke": Commands.cmd_poke, "net": Commands.cmd_net, "slow": Commands.cmd_slow,
    "broken": Commands.cmd_broken, "healthy": Commands.cmd_healthy, "switch": Commands.cmd_switch,
    "reboot": Commands.cmd_reboot, "update": Commands.cmd_update, "wait": Commands.cmd_wait,
    "quit": Commands.cmd_quit, "exit": Commands.cmd_quit,
}
