"""scripts/bootstrap waits for the package lock that another apt or dpkg
holds, a bounded time, with a line saying so, instead of failing at once.
apt-get and dpkg-query are recording stand-ins here; the lock is a file of
the test's, held the way apt holds its locks (a POSIX record lock)."""
from __future__ import annotations

import fcntl
import os
import subprocess
import threading
import time
from pathlib import Path

import harness

BOOTSTRAP = harness.REPO / "scripts" / "bootstrap"


def stand_ins(d: Path) -> Path:
    """dpkg-query that finds nothing installed; apt-get that records each
    call with the time it was made."""
    bin_dir = d / "bin"
    bin_dir.mkdir()
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "apt-get").write_text(f'#!/bin/sh\necho "$(date +%s.%N) $*" >> {d}/apt-calls\n')
    for f in bin_dir.iterdir():
        f.chmod(0o755)
    return bin_dir


def run_bootstrap(d: Path, lock: Path, wait: int) -> tuple[subprocess.CompletedProcess, float]:
    env = dict(os.environ)
    env["PATH"] = f"{stand_ins(d)}:/usr/bin:/bin"
    env["BOOTSTRAP_LOCK_FILES"] = str(lock)
    env["BOOTSTRAP_LOCK_WAIT"] = str(wait)
    t = time.time()
    r = subprocess.run(["bash", str(BOOTSTRAP)], env=env, capture_output=True, text=True, timeout=60)
    return r, t


def hold(lock: Path, seconds: float) -> threading.Thread:
    """Holds a record lock on lock for seconds (a child process, as apt is
    one); returns once the lock is taken."""
    taken = threading.Event()

    def body():
        p = subprocess.Popen(["/usr/bin/python3", "-c",
                              "import fcntl, os, sys, time\n"
                              f"fd = os.open({str(lock)!r}, os.O_RDWR | os.O_CREAT)\n"
                              "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                              "print('held', flush=True)\n"
                              f"time.sleep({seconds})\n"],
                             stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "held"
        taken.set()
        p.wait(timeout=seconds + 30)

    t = threading.Thread(target=body, daemon=True)
    t.start()
    assert taken.wait(10), "the lock was not taken"
    return t


def apt_calls(d: Path) -> list[tuple[float, str]]:
    path = d / "apt-calls"
    if not path.exists():
        return []
    return [(float(l.split(" ", 1)[0]), l.split(" ", 1)[1]) for l in path.read_text().splitlines()]


def test_bootstrap_waits_for_the_package_lock_then_installs(tmp_path):
    lock = tmp_path / "lock"
    holder = hold(lock, 3)
    r, started = run_bootstrap(tmp_path, lock, wait=60)
    holder.join()
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    waiting = [l for l in lines if l.startswith("bootstrap: waiting for the package lock, held by ")]
    assert len(waiting) == 1 and waiting[0].endswith(f"on {lock} (up to 60 s)"), lines
    assert any(l.startswith("bootstrap: the package lock is free after ") for l in lines), lines
    calls = apt_calls(tmp_path)
    assert [c.split()[0] for _, c in calls] == ["update", "install"], calls
    # Nothing was asked of apt while the lock was held.
    assert calls[0][0] - started >= 2.5, (started, calls)
    assert all("-o DPkg::Lock::Timeout=60" in c for _, c in calls), calls


def test_bootstrap_gives_up_on_a_lock_held_too_long_and_says_by_whom(tmp_path):
    lock = tmp_path / "lock"
    holder = hold(lock, 8)
    r, _ = run_bootstrap(tmp_path, lock, wait=2)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "bootstrap: waiting for the package lock, held by " in r.stdout
    assert f"bootstrap: the package lock is still held after 2 s, by " in r.stderr
    assert "(python3) on " in r.stderr, r.stderr
    assert apt_calls(tmp_path) == []
    holder.join()


def test_bootstrap_with_the_lock_free_says_nothing_of_it(tmp_path):
    lock = tmp_path / "lock"
    lock.write_text("")
    r, _ = run_bootstrap(tmp_path, lock, wait=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "package lock" not in r.stdout + r.stderr
    assert [c.split()[0] for _, c in apt_calls(tmp_path)] == ["update", "install"]
