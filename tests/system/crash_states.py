"""The states a power cut may leave of the outbox, built from the file
operations that tests/system/filetrace.c recorded while the controller ran.

A file's writes and truncations reach the disk for sure only with its next
sync (fsync or fdatasync); a name made, renamed or removed in a directory
only with the next sync of that directory. A cut after any recorded call may
therefore leave, for every file, what its last sync made durable plus none,
all, or all but a part of what came after it (the last write cut short, or
the bytes past the durable length zero-filled, as a file system that wrote
the new length before the data leaves them), under the names that the last
directory sync made durable plus any first few of the directory changes
since then. The fine variants (for `make stress`) also take every number of
the later calls, more places to cut, and every order of a few of them.

Each state comes with the records it must still deliver: those the
controller had reported kept ("outbox: kept" lines, and the records an
earlier run left, reported at start) and the server had not received before
the cut."""
from __future__ import annotations

import zlib
from dataclasses import dataclass, field
from typing import Optional

NAMES = ("outbox", "outbox.tmp")
PAGES = {5: "insertCIDLog", 7: "insertCIDINDATA"}


@dataclass(frozen=True)
class Record:
    kind: int   # the request kind, a key of PAGES
    data: str   # the form text after the fixed prefix


def line_of(record: Record, mark: bytes = b"+") -> bytes:
    """The outbox line of a record whose text needs no escape."""
    covered = f"{record.kind} {record.data}".encode()
    return mark + covered[:2] + b"%08x " % zlib.crc32(covered) + covered[2:] + b"\n"


def records_in(blob: bytes) -> list[Record]:
    """The whole waiting lines of blob whose CRC matches, in order."""
    out = []
    for line in blob.split(b"\n")[:-1]:
        if len(line) < 12 or line[:1] != b"+" or line[2:3] != b" " or line[11:12] != b" ":
            continue
        try:
            kind, crc = int(line[1:2]), int(line[3:11], 16)
        except ValueError:
            continue
        covered = line[1:3] + line[12:]
        if kind in PAGES and zlib.crc32(covered) == crc and b"\\" not in line:
            out.append(Record(kind, line[12:].decode("utf-8", "replace")))
    return out


@dataclass
class Op:
    t: float          # CLOCK_MONOTONIC seconds, as time.monotonic()
    name: str
    args: list


def parse_trace(text: str) -> list[Op]:
    ops = []
    for raw in text.splitlines():
        parts = raw.split(" ")
        if len(parts) < 2:
            continue
        ops.append(Op(int(parts[0]) / 1e9, parts[1], parts[2:]))
    return ops


@dataclass
class Inode:
    data: bytearray
    durable: bytes
    pending: list = field(default_factory=list)  # ("write", at, bytes) | ("trunc", n) since the sync


def apply(buf: bytearray, op) -> None:
    if op[0] == "write":
        at, b = op[1], op[2]
        if len(buf) < at:
            buf.extend(bytes(at - len(buf)))
        buf[at:at + len(b)] = b
    else:
        n = op[1]
        if n < len(buf):
            del buf[n:]
        else:
            buf.extend(bytes(n - len(buf)))


def replay(durable: bytes, ops) -> bytes:
    buf = bytearray(durable)
    for op in ops:
        apply(buf, op)
    return bytes(buf)


@dataclass
class Point:
    """The file system as a cut after one call could find it."""
    index: int                  # calls done (0: none)
    inodes: dict                # id -> (data, durable, pending)
    names: dict                 # current name -> id
    durable_names: dict         # name -> id as the last directory sync left it
    dir_pending: list           # ("create", name, id) | ("rename", a, b) | ("unlink", name)


@dataclass
class State:
    files: tuple                # (outbox bytes or None, outbox.tmp bytes or None)
    required: frozenset         # records the controller must still deliver from it
    how: str                    # where in the trace and which variant, for reports

    def describe(self) -> str:
        sizes = ", ".join(f"{n} {'absent' if b is None else f'{len(b)} bytes'}"
                          for n, b in zip(NAMES, self.files))
        return f"{self.how} ({sizes}; {len(self.required)} record(s) to deliver)"


def _base(path: str) -> str:
    return path.rsplit("/", 1)[-1]


def points(ops: list[Op], initial: dict, appends: Optional[list] = None) -> list[Point]:
    """The file system after 0, 1, ... len(ops) calls. initial: name -> bytes
    present (and durable) before the run. appends, when given, gets the
    records appended to the file named outbox, in order: writes of whole
    waiting lines at its end."""
    inodes: dict[int, Inode] = {}
    names: dict[str, int] = {}
    for name, blob in initial.items():
        inodes[len(inodes)] = Inode(bytearray(blob), bytes(blob))
        names[name] = len(inodes) - 1
    durable_names = dict(names)
    dir_pending: list = []
    fds: dict[int, object] = {}

    def snap(i: int) -> Point:
        return Point(i, {k: (bytes(v.data), v.durable, list(v.pending)) for k, v in inodes.items()},
                     dict(names), dict(durable_names), list(dir_pending))

    out = [snap(0)]
    for i, op in enumerate(ops, 1):
        a = op.args
        if op.name == "open":
            fd, created, is_dir, path = int(a[0]), a[1] == "1", a[2] == "1", " ".join(a[3:])
            if is_dir:
                fds[fd] = ("dir", path)
            else:
                name = _base(path)
                if created:
                    ino = len(inodes)
                    inodes[ino] = Inode(bytearray(), b"")
                    names[name] = ino
                    dir_pending.append(("create", name, ino))
                elif name not in names:
                    raise AssertionError(f"call {i}: {name} opened but not known to exist: {op}")
                fds[fd] = names[name]
        elif op.name in ("write", "trunc"):
            ino = fds[int(a[0])]
            o = ("write", int(a[1]), bytes.fromhex(a[2])) if op.name == "write" else ("trunc", int(a[1]))
            if (appends is not None and o[0] == "write" and names.get("outbox") == ino
                    and o[1] == len(inodes[ino].data) and o[2][:1] == b"+"):
                appends.extend(records_in(o[2]))
            apply(inodes[ino].data, o)
            inodes[ino].pending.append(o)
        elif op.name == "sync":
            target = fds[int(a[0])]
            if isinstance(target, tuple):
                # The controller syncs its working directory, which it names ".".
                if target[1] == ".":
                    durable_names = dict(names)
                    dir_pending = []
            else:
                inodes[target].durable = bytes(inodes[target].data)
                inodes[target].pending = []
        elif op.name == "rename":
            src, dst = _base(a[0]), _base(a[1])
            names[dst] = names.pop(src)
            dir_pending.append(("rename", src, dst))
        elif op.name == "unlink":
            names.pop(_base(a[0]), None)
            dir_pending.append(("unlink", _base(a[0])))
        elif op.name == "close":
            fds.pop(int(a[0]), None)
        out.append(snap(i))
    return out


def _names_after(p: Point, j: int) -> dict:
    names = dict(p.durable_names)
    for d in p.dir_pending[:j]:
        if d[0] == "create":
            names[d[1]] = d[2]
        elif d[0] == "rename":
            if d[1] in names:
                names[d[2]] = names.pop(d[1])
        else:
            names.pop(d[1], None)
    return names


# The most later calls whose every subset a fine cut tries.
SUBSETS = 8


def _variants(entry, fine: bool) -> list:
    """(label, bytes) of one file after a cut. Coarse: what came after the
    last sync lost, all there, the last write cut in half, or the bytes past
    the durable length zero-filled. Fine: after each number of the later
    calls, each next write cut at five places, the zero-filled tail, and
    for a few later calls every subset of them."""
    data, durable, pending = entry
    out = [("lost", durable), ("all", data)]
    if not pending:
        return out
    if not fine:
        last = pending[-1]
        if last[0] == "write" and len(last[2]) >= 2:
            cut = ("write", last[1], last[2][:len(last[2]) // 2])
            out.append(("torn", replay(durable, pending[:-1] + [cut])))
        if len(data) > len(durable):
            out.append(("zeros", data[:len(durable)] + bytes(len(data) - len(durable))))
        return out
    n = len(pending)
    for q in range(n + 1):
        done = replay(durable, pending[:q])
        if q:
            out.append((f"{q} of {n} later calls", done))
        if len(done) > len(durable):
            out.append((f"{q} of {n} later calls, tail zeros",
                        done[:len(durable)] + bytes(len(done) - len(durable))))
        nxt = pending[q] if q < n else None
        if nxt is not None and nxt[0] == "write" and len(nxt[2]) >= 2:
            size = len(nxt[2])
            for keep in sorted({1, size // 4, size // 2, 3 * size // 4, size - 1} - {0}):
                cut = ("write", nxt[1], nxt[2][:keep])
                out.append((f"{q} of {n} later calls, the next cut to {keep} bytes",
                            replay(durable, pending[:q] + [cut])))
    # Writes to different places may reach the disk in any order: every
    # subset of a few of them.
    if 2 < n <= SUBSETS:
        for mask in range(1, 2 ** n - 1):
            chosen = [op for i, op in enumerate(pending) if mask >> i & 1]
            out.append((f"later calls {format(mask, f'0{n}b')[::-1]} (1: reached the disk)",
                        replay(durable, chosen)))
    return out


def states(ops: list[Op], initial: dict, reported: list, delivered: list, t_end: float,
           fine: bool = False) -> list[State]:
    """Every distinct state, in trace order, each with the records it must
    deliver. reported: (time, Record) of each report that a record is kept;
    delivered: (time, Record) of each record the server received. fine: the
    many variants of each cut (see _variants) rather than the four coarse ones."""
    found: dict[tuple, State] = {}
    for p in points(ops, initial):
        # A cut between this call and the next: whatever was told before the
        # next call may have been seen, and what the server got before it was delivered.
        t_cut = ops[p.index].t if p.index < len(ops) else t_end
        told = {r for t, r in reported if t < t_cut}
        got = {r for t, r in delivered if t < t_cut}
        required = frozenset(told - got)
        where = f"after call {p.index} of {len(ops)}" + (f" ({ops[p.index - 1].name})" if p.index else "")
        for j in range(len(p.dir_pending) + 1):
            names = _names_after(p, j)
            undone = len(p.dir_pending) - j
            # The files under those names, each in every variant; the
            # variants of different files are taken together, index by index.
            per_file = [None if names.get(n) is None else _variants(p.inodes[names[n]], fine) for n in NAMES]
            for v in range(max(len(f) for f in per_file if f) if any(per_file) else 1):
                files, label = [], []
                for f in per_file:
                    if f is None:
                        files.append(None)
                    else:
                        name, blob = f[min(v, len(f) - 1)]
                        files.append(blob)
                        label.append(name)
                key = tuple(files)
                how = f"{where}, since the last sync: {'/'.join(label) or 'no file'}" + (
                    f", {undone} directory change(s) undone" if undone else "")
                if key in found:
                    old = found[key]
                    if not required <= old.required:
                        found[key] = State(key, old.required | required, old.how)
                else:
                    found[key] = State(key, required, how)
    return list(found.values())


def choose(all_states: list[State], limit: Optional[int]) -> list[State]:
    """At most limit states spread evenly over the trace (all when limit is None)."""
    if limit is None or len(all_states) <= limit:
        return list(all_states)
    step = len(all_states) / limit
    return [all_states[int(i * step)] for i in range(limit)]
