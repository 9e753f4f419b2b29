"""The outbox is a regular file of the controller's own. A symbolic link, a
directory, a FIFO or a device in its place is reported at start and left as
it is (no record is kept in that run, and the controller runs on); a link at
the temporary file's name never has its target written. A 100 MB outbox is
read as a stream at start, within bounded memory."""
from __future__ import annotations

import os
import stat
import time
import zlib
from pathlib import Path

import pytest

import harness

TEL = "01077778888"


def record_line(number: str) -> bytes:
    data = f"f1={TEL}&f2=2026-01-02%2003:04:05&f3={number}&f4=0"
    return b"+7 %08x %s\n" % (zlib.crc32(f"7 {data}".encode()), data.encode())


def place(workdir: Path, what: str, victim: Path) -> str:
    """Puts `what` at workdir/outbox; returns the kind the
    controller names, or "" when this machine cannot make it."""
    box = workdir / "outbox"
    if what == "link":
        box.symlink_to(victim)
        return "a symbolic link"
    if what == "link-to-dev-zero":
        box.symlink_to("/dev/zero")
        return "a symbolic link"
    if what == "directory":
        box.mkdir()
        return "a directory"
    if what == "fifo":
        os.mkfifo(box)
        return "a FIFO"
    if what == "dev-zero":
        try:
            os.mknod(box, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        except PermissionError:
            return ""
        return "a character device"
    raise ValueError(what)


@pytest.mark.parametrize("what", ["link", "link-to-dev-zero", "directory", "fifo", "dev-zero"])
def test_what_is_not_a_regular_file_is_left_alone(controller_factory, site, what):
    slow = harness.slowdown()
    workdir = Path(site.workdir)
    victim = workdir / "victim.txt"
    victim.write_bytes(b"someone else's file\n" + record_line("01099990000"))
    kind = place(workdir, what, victim)
    if not kind:
        pytest.skip("device nodes cannot be made here")
    before = os.lstat(workdir / "outbox")
    # The server is away: the "Start" entry fails and would be kept.
    site.mgmt.down()
    cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "2"})
    c = controller_factory(config=cfg, workdir=site.workdir)
    c.wait_line(f"outbox: outbox is {kind}; it is left alone and no record is kept in this run",
                stream="err", timeout=20 * slow)
    c.wait_running()
    site.cid.ring("01080000001")
    c.wait_line("curl_easy_perform() failed", stream="err", timeout=15 * slow)
    time.sleep(1)
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    assert not any(line.text.startswith("outbox: kept") for line in c.lines), c.transcript()
    after = os.lstat(workdir / "outbox")
    assert (after.st_ino, after.st_mode, after.st_size) == (before.st_ino, before.st_mode, before.st_size)
    assert victim.read_bytes() == b"someone else's file\n" + record_line("01099990000")
    assert not os.path.lexists(workdir / "outbox.tmp")


def test_a_link_at_the_temporary_name_is_never_written_through(controller_factory, site):
    slow = harness.slowdown()
    workdir = Path(site.workdir)
    victim = workdir / "victim.txt"
    victim.write_bytes(b"someone else's file\n")
    # Sent lines that outweigh the waiting one: the start rewrites the file
    # through outbox.tmp, where a link to the victim stands.
    sent = b"".join(b"-" + record_line(f"0108{i:07d}")[1:] for i in range(1000))
    (workdir / "outbox").write_bytes(sent + record_line("01081111111"))
    (workdir / "outbox.tmp").symlink_to(victim)
    cfg = site.config(TEL={"tel": TEL})
    c = controller_factory(config=cfg, workdir=site.workdir)
    c.wait_line("outbox: removed outbox.tmp, a symbolic link in the way of the outbox's temporary file",
                stream="err", timeout=20 * slow)
    c.wait_line("outbox: 1 record waiting", stream="out", timeout=5 * slow)
    c.wait_running()
    site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == "01081111111", timeout=15 * slow)
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
    assert victim.read_bytes() == b"someone else's file\n"
    assert not os.path.lexists(workdir / "outbox.tmp")
    st = os.lstat(workdir / "outbox")
    assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1
    assert (workdir / "outbox").read_bytes() == b""


def vm_kib(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"{field} not in /proc/{pid}/status")


def test_a_100_mb_outbox_is_read_within_bounded_memory(controller_factory, site, capsys):
    slow = harness.slowdown()
    path = Path(site.workdir) / "outbox"
    count = 0
    with path.open("wb") as f:
        block = []
        while f.tell() < 100 * 1000 * 1000:
            block = b"".join(record_line(f"0109{count + i:07d}") for i in range(10000))
            f.write(block)
            count += 10000
    size = path.stat().st_size
    keep = 10000
    cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "5"})
    # Held off until the load is measured, so that the drain does not run beside it.
    site.mgmt.fault_endpoints = {"insertCIDINDATA"}
    site.mgmt.fault = ("delay", 0.05)
    c = controller_factory(config=cfg, workdir=site.workdir)
    before = c.wait_line("ConnectRetryTime Delay:", stream="out", timeout=20 * slow)
    dropped = c.wait_line(f"outbox: full, dropped the {count - keep} oldest records", stream="out",
                          timeout=60 * slow)
    loaded = c.wait_line(f"outbox: {keep} records waiting", stream="out", timeout=10 * slow)
    peak = vm_kib(c.pid, "VmHWM")
    load_s = loaded.t - before.t
    assert dropped.n < loaded.n
    # Only the records kept are left in the file.
    lines = path.read_bytes().splitlines()
    assert len(lines) == keep
    assert lines[0] == record_line(f"0109{count - keep:07d}").rstrip(b"\n")
    assert lines[-1] == record_line(f"0109{count - 1:07d}").rstrip(b"\n")
    with capsys.disabled():
        print(f"\noutbox start-up: {size / 1e6:.1f} MB, {count} records, {keep} kept: read in {load_s:.2f} s "
              f"(from the line before), peak RSS {peak / 1024:.1f} MiB "
              f"({harness.sanitizer() or 'plain'} build)")
    if not harness.sanitizer():
        assert peak <= 64 * 1024, f"peak RSS {peak} KiB"
        assert load_s <= 10 * slow, load_s
    c.wait_running()
    site.mgmt.fault = None
    # The oldest kept record is the first to reach the server.
    first = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3", "").startswith("0109"),
                               timeout=30 * slow)[0]
    assert first.form["f3"] == f"0109{count - keep:07d}"
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0
