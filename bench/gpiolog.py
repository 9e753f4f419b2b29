"""Follows the fake GPIO chip's event log as it grows, keeping every line set."""

import bisect
import os
import time


class EventTail:
    def __init__(self, path):
        self.path = str(path)
        self.fd = None
        self.rest = b""
        self.times = {}    # offset -> [t]
        self.values = {}   # offset -> [value]

    def poll(self):
        if self.fd is None:
            try:
                self.fd = os.open(self.path, os.O_RDONLY)
            except FileNotFoundError:
                return
        chunks = [self.rest]
        while True:
            data = os.read(self.fd, 1 << 16)
            if not data:
                break
            chunks.append(data)
        lines = b"".join(chunks).split(b"\n")
        self.rest = lines.pop()
        for raw in lines:
            parts = raw.split()
            if len(parts) == 4 and parts[1] == b"set":
                off = int(parts[2])
                self.times.setdefault(off, []).append(float(parts[0]))
                self.values.setdefault(off, []).append(int(parts[3]))

    def find(self, offset, value, after, before=float("inf")):
        """The first set of offset to value (None: any) with after < t < before."""
        times = self.times.get(offset, [])
        vals = self.values.get(offset, [])
        i = bisect.bisect_right(times, after)
        while i < len(times) and times[i] < before:
            if value is None or vals[i] == value:
                return times[i]
            i += 1
        return None

    def wait(self, offset, value, after, timeout):
        deadline = time.monotonic() + timeout
        while True:
            self.poll()
            t = self.find(offset, value, after)
            if t is not None:
                return t
            if time.monotonic() > deadline:
                return None
            time.sleep(0.002)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
