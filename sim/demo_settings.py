"""The demo's settings: where the controller is, the quick timings that make
it lively to watch, and the GPIO lines it shows."""
from __future__ import annotations

import os

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DEFAULT_BIN = os.path.join(REPO, "build", "vexlon")
DEFAULT_GPIO_LIB = os.path.join(REPO, "build", "libfakegpiod.so")

# Settings that make the controller lively enough to watch.
SCHEDULE_CHECK = 10
INTERNET_CHECK = 5
CONNECT_RETRY = 2
DOOR_OPEN = 3
OWN_LINE = "00000001001"
PHONES = ("demo-phone-1", "demo-phone-2")

START_TIMEOUT = 60      # start-up takes ~10 s (fixed pauses and the 6 s lamp test)
SHUTDOWN_TIMEOUT = 45   # supervisor pause, a connect under way, the "End" report
# A clean end: after Ctrl-C (0) or after the stop switch (10, so that the
# service manager leaves a switch stop stopped).
CLEAN_EXITS = (0, 10)

WEEK_ATTRS = ("FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT", "FSUN")  # date.weekday() order

SWITCH, DOOR_LAMP, RUN_LAMP, RELAY1, RELAY2, CID_LAMP = 27, 2, 3, 14, 15, 4
LINE_NAMES = {RELAY1: "relay 1", RELAY2: "relay 2", DOOR_LAMP: "door lamp",
              RUN_LAMP: "run lamp", CID_LAMP: "caller-ID lamp", SWITCH: "switch"}
