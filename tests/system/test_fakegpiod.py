"""The fake GPIO chip library, driven through the libgpiod v1 calls by a small
C program that is linked against the real libgpiod and run with the fake
preloaded, the way the controller runs. The driver is built with the same
sanitizer as the library, so the sanitizer builds check the library too."""
from __future__ import annotations

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import harness

HERE = Path(__file__).resolve().parent
STAMP = r"\d+\.\d{6}"


@pytest.fixture(scope="session")
def driver(tmp_path_factory) -> Path:
    lib = harness.fakegpiod_lib()
    if not Path(lib).exists():
        pytest.fail(f"fake GPIO library not built: {lib}")
    flags = {
        "address": ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"],
        "thread": ["-fsanitize=thread"],
        "": [],
    }[harness.sanitizer_of(lib)]
    out = tmp_path_factory.mktemp("driver") / "fakegpiod_driver"
    subprocess.run(["cc", "-std=c11", "-g", "-O1", "-Wall", "-Wextra", "-Werror", *flags,
                    "-o", str(out), str(HERE / "fakegpiod_driver.c"), "-lgpiod", "-lpthread"],
                   check=True, timeout=120)
    return out


class Run:
    def __init__(self, proc: subprocess.CompletedProcess, folder: Path, t0: float, t1: float):
        self.out = proc.stdout.splitlines()
        self.stderr = proc.stderr
        self.status = proc.returncode
        self.folder = folder
        self.t0, self.t1 = t0, t1

    def events_text(self) -> str:
        p = self.folder / "events"
        return p.read_text() if p.exists() else ""

    def events(self) -> list[harness.Event]:
        return harness.parse_events(self.events_text())

    def out_file(self, offset: int):
        p = self.folder / "out" / str(offset)
        return p.read_text() if p.exists() else None

    def releases(self) -> list[int]:
        p = self.folder / "releases"
        if not p.exists():
            return []
        return [int(l.split()[2]) for l in p.read_text().splitlines()]


@pytest.fixture
def drive(driver, tmp_path):
    """drive(*steps, env={...}, folder=None) runs the driver once over a fresh
    FAKEGPIOD_DIR (tmp_path/gpio unless given) and checks that it ended
    cleanly and without a sanitizer report."""
    def run(*steps, env=None, folder=None, check=True) -> Run:
        folder = folder or tmp_path / "gpio"
        full = {k: v for k, v in os.environ.items()
                if not k.startswith(("FAKEGPIOD_", "ASAN_", "TSAN_", "UBSAN_"))}
        full.update(harness.sanitizer_env(harness.sanitizer_of(harness.fakegpiod_lib())))
        full["LD_PRELOAD"] = harness.fakegpiod_lib()
        full["FAKEGPIOD_DIR"] = str(folder)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        t0 = time.monotonic()
        proc = subprocess.run([str(driver), *steps], env=full, capture_output=True,
                              text=True, timeout=120)
        t1 = time.monotonic()
        r = Run(proc, folder, t0, t1)
        if check:
            assert proc.returncode == 0, (proc.returncode, r.out, proc.stderr)
            assert not any(m in proc.stderr for m in harness.SANITIZER_MARKERS), proc.stderr
        return r
    return run


def test_claims_sets_and_reads_are_logged_and_mirrored(drive, tmp_path):
    gpio = tmp_path / "gpio"
    (gpio / "in").mkdir(parents=True)
    (gpio / "in" / "27").write_text("1\n")
    r = drive("open:gpiochip4", "name:0",
              "get:0:27", "in:0:switch",
              "get:0:2", "out:1:led:0",
              "get:0:14", "outflags:2:RelayControl1:0:1",
              "set:1:1", "read:1", "read:0", "offset:0",
              "set:1:0", "set:2:0")
    assert r.out == ["chip 0", "gpiochip4", "line 0", "0", "line 1", "0", "line 2", "0",
                     "0", "1", "1", "27", "0", "0"]
    lines = r.events_text().splitlines()
    expected = [
        r"request 27 input switch -",
        r"request 2 output led 0",
        r"request 14 output RelayControl1 1",
        r"set 2 1",
        r"set 2 0",
        r"set 14 0",
    ]
    assert len(lines) == len(expected), lines
    for line, want in zip(lines, expected):
        assert re.fullmatch(f"{STAMP} {want}", line), (line, want)
    # The stamps are CLOCK_MONOTONIC: the same clock as time.monotonic().
    stamps = [e.t for e in r.events()]
    assert stamps == sorted(stamps)
    assert r.t0 - 0.01 <= stamps[0] and stamps[-1] <= r.t1 + 0.01
    assert r.out_file(2) == "0\n" and r.out_file(14) == "0\n"
    assert r.out_file(27) is None  # inputs have no out file
    # Chips left open are closed at the end of the driver: lines given back.
    assert sorted(r.releases()) == [2, 14, 27]


def test_out_file_follows_each_set_and_holds_the_level(drive, tmp_path):
    r = drive("open:gpiochip4", "get:0:3", "out:0:run_led:1")
    assert r.out_file(3) == "1\n"
    r = drive("open:gpiochip4", "get:0:3", "out:0:run_led:0", "set:0:2", "read:0")
    # The log keeps what the program passed, the line shows its level.
    assert r.events()[-1].value == 2
    assert r.out_file(3) == "1\n"
    assert r.out[-1] == "1"
    assert not list((tmp_path / "gpio" / "out").glob(".*")), "temporary file left behind"


# What a read returns for each content of in/<N>.
READS = [
    ("1", 1), ("1\n", 1), ("1\r\n", 1), ("1 \n", 1),
    ("0", 0), ("0\n", 0), ("", 0), ("10", 0), (" 1", 0), ("yes", 0), ("1x", 0),
    ("1" + "\n" * 40, 0), (None, 0),
]


def test_input_reads_follow_the_in_file(drive, tmp_path):
    gpio = tmp_path / "gpio"
    (gpio / "in").mkdir(parents=True)
    steps = ["open:gpiochip4"]
    for i, (content, _) in enumerate(READS):
        offset = 30 + i
        if content is not None:
            (gpio / "in" / str(offset)).write_text(content)
        steps += [f"get:0:{offset}", f"in:{i}:probe", f"read:{i}"]
    r = drive(*steps)
    got = r.out[1:][2::3]
    assert got == [str(v) for _, v in READS], list(zip(READS, got))


def test_the_file_is_read_at_each_read(tmp_path, driver):
    gpio = tmp_path / "gpio"
    (gpio / "in").mkdir(parents=True)
    path = gpio / "in" / "27"
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKEGPIOD_")}
    env.update(harness.sanitizer_env(harness.sanitizer_of(harness.fakegpiod_lib())))
    env.update(LD_PRELOAD=harness.fakegpiod_lib(), FAKEGPIOD_DIR=str(gpio))
    steps = ["open:gpiochip4", "get:0:27", "in:0:switch", "read:0", "sleep:1000", "read:0"]
    proc = subprocess.Popen([str(driver), *steps], env=env, stdout=subprocess.PIPE, text=True)
    try:
        first = [proc.stdout.readline().strip() for _ in range(4)]
        path.write_text("1")
        rest, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert first + rest.splitlines() == ["chip 0", "line 0", "0", "0", "ok", "1"]


def test_only_the_configured_chip_opens(drive, tmp_path):
    r = drive("open:gpiochip0", "open:gpiochip4")
    assert r.out == ["null ENOENT", "chip 0"]
    r = drive("open:gpiochip4", "open:gpiochip0", "name:0", env={"FAKEGPIOD_CHIP": "gpiochip0"})
    assert r.out == ["null ENOENT", "chip 0", "gpiochip0"]


# (id, environment, steps, output): the chip found by label and through the
# chip iterator, under the name and label the environment gives it.
LABELS = [
    ("default-label", {}, ["openlabel:pinctrl-rp1", "name:0", "label:0", "foreach"],
     ["chip 0", "gpiochip4", "pinctrl-rp1", "gpiochip4 pinctrl-rp1", "end"]),
    ("pi5-current-kernel", {"FAKEGPIOD_CHIP": "gpiochip0"},
     ["foreach", "openlabel:pinctrl-rp1", "name:0"],
     ["gpiochip0 pinctrl-rp1", "end", "chip 0", "gpiochip0"]),
    ("pi4", {"FAKEGPIOD_CHIP": "gpiochip0", "FAKEGPIOD_LABEL": "pinctrl-bcm2711"},
     ["openlabel:pinctrl-rp1", "openlabel:pinctrl-bcm2711", "label:0", "foreach"],
     ["null ENOENT", "chip 0", "pinctrl-bcm2711", "gpiochip0 pinctrl-bcm2711", "end"]),
    ("kept-by-noclose", {"FAKEGPIOD_LABEL": "pinctrl-bcm2835"},
     ["keep:pinctrl-rp1", "keep:pinctrl-bcm2835", "get:0:2", "out:0:led:1", "close:0"],
     ["none", "chip 0", "line 0", "0", "ok"]),
    # Left early or run to the end, the iterator closes what it opened.
    ("iterator-freed", {}, ["iterfree:0", "iterfree:1", "iterfree:2", "iterfree:5"],
     ["ok", "ok", "ok", "ok"]),
    ("open-fails", {"FAKEGPIOD_FAIL": "open"}, ["openlabel:pinctrl-rp1", "foreach", "keep:x"],
     ["null EACCES", "null EACCES", "null EACCES"]),
]


@pytest.mark.parametrize("env, steps, want", [c[1:] for c in LABELS], ids=[c[0] for c in LABELS])
def test_chip_found_by_label_and_by_iteration(drive, env, steps, want):
    r = drive(*steps, env=env)
    assert r.out == want, r.stderr


def test_a_chip_kept_from_the_iterator_holds_its_claims_until_closed(drive):
    r = drive("keep:pinctrl-rp1", "get:0:14", "out:0:RelayControl1:0", "set:0:1",
              "open:gpiochip4", "get:1:14", "out:1:other:0", "close:0", "out:1:other:0")
    # The kept chip is a live handle: its claim blocks another, and closing
    # it gives the line back.
    assert r.out == ["chip 0", "line 0", "0", "0", "chip 1", "line 1", "-1 EBUSY", "ok", "0"]
    assert r.releases() == [14, 14]


def test_without_a_folder_nothing_opens(drive):
    r = drive("open:gpiochip4", env={"FAKEGPIOD_DIR": None})
    assert r.out == ["null EINVAL"]
    assert "FAKEGPIOD_DIR" in r.stderr


# FAKEGPIOD_FAIL -> the steps run and what each gives.
FAILS = [
    ("open", ["open:gpiochip4"], ["null EACCES"]),
    ("get:27", ["open:gpiochip4", "get:0:27", "get:0:2"], ["chip 0", "null EINVAL", "line 0"]),
    ("request:2", ["open:gpiochip4", "get:0:2", "out:0:led:0", "get:0:3", "out:1:run_led:0"],
     ["chip 0", "line 0", "-1 EBUSY", "line 1", "0"]),
    ("request:27", ["open:gpiochip4", "get:0:27", "in:0:switch"], ["chip 0", "line 0", "-1 EBUSY"]),
    ("read:27", ["open:gpiochip4", "get:0:27", "in:0:switch", "read:0"],
     ["chip 0", "line 0", "0", "-1 EIO"]),
    ("set:14", ["open:gpiochip4", "get:0:14", "out:0:r:0", "set:0:1"],
     ["chip 0", "line 0", "0", "-1 EIO"]),
    # A list, with blanks around the items; items for other lines do not matter.
    ("get:9, request:4 ,read:3", ["open:gpiochip4", "get:0:9", "get:0:4", "out:0:CidCheck:0",
                                  "get:0:3", "out:1:run_led:0", "read:1"],
     ["chip 0", "null EINVAL", "line 0", "-1 EBUSY", "line 1", "0", "-1 EIO"]),
    # Only whole items count.
    ("get:2", ["open:gpiochip4", "get:0:27", "get:0:22", "get:0:2"],
     ["chip 0", "line 0", "line 1", "null EINVAL"]),
    ("opener,xget:2", ["open:gpiochip4", "get:0:2"], ["chip 0", "line 0"]),
]


@pytest.mark.parametrize("fail,steps,want", FAILS, ids=[f[0] for f in FAILS])
def test_named_calls_fail(drive, fail, steps, want):
    r = drive(*steps, env={"FAKEGPIOD_FAIL": fail})
    assert r.out == want
    # A failed request is not logged as a claim.
    granted = sum(1 for s, w in zip(steps, want) if s.split(":")[0] in ("in", "out") and w == "0")
    assert len([e for e in r.events() if e.kind == "request"]) == granted


def test_claims_are_exclusive_and_released(drive):
    r = drive("open:gpiochip4", "open:gpiochip4",
              "get:0:2", "get:1:2",
              "out:0:first:0", "out:1:second:0", "out:0:again:0",
              "set:1:1",                 # not claimed through this handle
              "release:0", "out:1:second:1", "set:1:0",
              "close:1", "get:0:2", "out:2:third:0")
    assert r.out == ["chip 0", "chip 1", "line 0", "line 1",
                     "0", "-1 EBUSY", "-1 EBUSY",
                     "-1 EPERM",
                     "ok", "0", "0",
                     "ok", "line 2", "0"]
    assert [(e.offset, e.consumer) for e in r.events() if e.kind == "request"] == \
        [(2, "first"), (2, "second"), (2, "third")]
    assert r.releases() == [2, 2, 2]


def test_misuse_fails_like_libgpiod(drive):
    r = drive("open:gpiochip4", "get:0:64", "get:0:5", "set:0:1", "read:0",
              "in:0:sw", "set:0:1", "get:0:6", "req:1:event:ev:0", "req:1:asis:ev:0")
    assert r.out == ["chip 0", "null EINVAL", "line 0", "-1 EPERM", "-1 EPERM",
                     "0", "-1 EPERM", "line 1", "-1 EOPNOTSUPP", "0"]


def test_consumer_labels_stay_one_word(drive):
    r = drive("open:gpiochip4", "get:0:2", "out:0:two words:0", "get:0:3", "out:1:" + "x" * 50 + ":0")
    consumers = [e.consumer for e in r.events()]
    assert consumers == ["two_words", "x" * 31]


def test_many_threads_leave_whole_lines(drive):
    threads, rounds, offsets = 8, 100, [2, 3, 14, 15]
    steps = ["open:gpiochip4"]
    for i, off in enumerate(offsets):
        steps += [f"get:0:{off}", f"out:{i}:t{off}:0"]
    steps.append(f"stress:{threads}:{rounds}:" + ",".join(str(i) for i in range(len(offsets))))
    r = drive(*steps)
    assert r.out[-1] == "ok"
    events = r.events()  # raises on any torn or mixed line
    sets = [e for e in events if e.kind == "set"]
    assert len(sets) == threads * rounds * len(offsets)
    assert [e.t for e in events] == sorted(e.t for e in events)
    for off in offsets:
        last = [e.value for e in sets if e.offset == off][-1]
        assert r.out_file(off) == f"{last}\n"
