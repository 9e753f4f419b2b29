"""The caller-ID line: a pseudo-terminal whose slave end the controller opens
through the symlink `port_path` (workdir/ttyCID).

Both ends stay open here, so bytes written before the controller opens the
port wait in the line, and the controller's own close does not hang it up.
"""

import fcntl
import os
import struct
import termios
import threading
import time
import tty

DEFAULT_PREFIX = b"\x02\x31\x31"


def frame(number, prefix=DEFAULT_PREFIX, pad_to=16):
    """A caller-ID frame: prefix, the number, one space, then spaces up to
    `pad_to` bytes (a longer frame is left whole)."""
    if isinstance(number, str):
        number = number.encode("ascii")
    data = bytes(prefix) + bytes(number) + b" "
    if len(data) < pad_to:
        data += b" " * (pad_to - len(data))
    return data


class CidLine:
    def __init__(self, workdir, name="ttyCID"):
        self.port_path = os.path.join(str(workdir), name)
        self.master = None
        self.slave = None
        self.slave_name = None
        self.written = []      # (time.monotonic(), bytes) per write, for reports
        self._lock = threading.Lock()
        self._open()

    def _open(self):
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            name = os.ttyname(slave)
            tmp = self.port_path + ".new"
            if os.path.lexists(tmp):
                os.unlink(tmp)
            os.symlink(name, tmp)
            os.replace(tmp, self.port_path)
        except OSError:
            os.close(master)
            os.close(slave)
            raise
        # A full line (nobody reading) makes write() fail instead of blocking.
        os.set_blocking(master, False)
        self.master, self.slave, self.slave_name = master, slave, name

    def ring(self, number, prefix=DEFAULT_PREFIX, pad_to=16):
        """Writes one frame in one write; returns the frame."""
        data = frame(number, prefix, pad_to)
        self.write(data)
        return data

    def write(self, data):
        with self._lock:
            if self.master is None:
                raise OSError("caller-ID line is closed")
            n = os.write(self.master, bytes(data))
            self.written.append((time.monotonic(), bytes(data[:n])))
            if n != len(data):
                raise OSError(f"caller-ID line took {n} of {len(data)} bytes")

    @property
    def is_open(self):
        return self.master is not None

    def close(self):
        """The port vanishes: both ends are closed and the symlink removed."""
        with self._lock:
            if self.master is None:
                return
            for fd in (self.master, self.slave):
                try:
                    os.close(fd)
                except OSError:
                    pass
            self.master = self.slave = self.slave_name = None
            try:
                if os.path.islink(self.port_path):
                    os.unlink(self.port_path)
            except OSError:
                pass

    def reopen(self):
        """A new pseudo-terminal behind the same symlink."""
        self.close()
        with self._lock:
            self._open()

    stop = close

    def unread(self):
        """Bytes written to the line that the controller has not read yet
        (None when the line is closed)."""
        with self._lock:
            if self.slave is None:
                return None
            try:
                buf = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0")
            except OSError:
                return None
            return struct.unpack("i", buf)[0]

    def holders(self):
        """(pid, program, working directory) of every process on this
        machine that has the line's slave end open, this one left out: the
        controller under test, and anyone else who would read its frames."""
        name = self.slave_name
        found = []
        if name is None:
            return found
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") != name:
                        continue
                except OSError:
                    continue
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                    cwd = os.readlink(f"/proc/{pid}/cwd")
                except OSError:
                    exe = cwd = "?"
                found.append((int(pid), exe, cwd))
                break
        return found

    def report_text(self, t0=0.0, n=12):
        """The last writes to the line, what still waits in it and who has it
        open, for a failing test's report."""
        lines = [f"line {self.slave_name or '(closed)'}; unread bytes: {self.unread()}"]
        for pid, exe, cwd in self.holders():
            lines.append(f"open in pid {pid}: {exe} in {cwd}")
        for t, data in self.written[-n:]:
            lines.append(f"{t - t0:9.3f} wrote {data!r}")
        return "\n".join(lines)
