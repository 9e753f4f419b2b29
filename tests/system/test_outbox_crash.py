"""A record the controller reported kept survives a power cut. Two runs of
the controller are recorded call by call (tests/system/filetrace.c, see
record_runs): appends to a new outbox and their drain, and the repair and
compaction of an outbox an earlier run left. From the record every state that
a power cut could leave is built (crash_states.py), the controller is started
on each, and every record it had reported kept and the server had not yet
received must be sent, none corrupted or made up, none twice.

A few dozen states spread over the record run in `make test`; all of them with
VEXLON_CRASH_STATES=all (`make stress`). The same check must catch a
controller whose appends are not synced (the library drops those syncs)."""
from __future__ import annotations

import fcntl
import json
import os
import re
import time
from pathlib import Path

import pytest

import harness
from crash_states import NAMES, PAGES, Record, State, choose, line_of, parse_trace, points, records_in, states

TEL = "01077778888"          # the recorded run's line number
STATE_TEL = "01055550000"    # the line number of the runs on the states
PREFIX = "r7=8514&n6=71354963943"
ALL = os.environ.get("VEXLON_CRASH_STATES") == "all"
LIMIT = None if ALL else 36  # states checked
SHARDS = 12 if ALL else 3    # tests they are split into, run side by side
BATCH = 6                    # controllers of one test at once


def filetrace_lib() -> str:
    return os.environ.get("FILETRACE_LIB") or str(Path(harness.vexlon_bin()).parent / "libfiletrace.so")


def earlier_run() -> tuple[bytes, list[Record]]:
    """An outbox an earlier run left: 1,000 lines sent (more than the 64 KiB
    that make a compaction), three waiting, and a last line torn."""
    def call(number: str) -> Record:
        return Record(7, f"f1={TEL}&f2=2026-01-02%2003:04:05&f3={number}&f4=0")
    waiting = [call(f"0107{i:07d}") for i in range(3)]
    sent = b"".join(line_of(call(f"0108{i:07d}"), b"-") for i in range(1000))
    return sent + b"".join(line_of(r) for r in waiting) + b"+7 0000", waiting


def record_runs(workdir: Path, drop: bool) -> list[dict]:
    """Two runs of the controller side by side, their file calls recorded:

    - fresh: no outbox yet; the "Start" entry and five call records are kept
      while the server is away (the first makes the file), all are drained
      once it is back (the file is truncated), and the "End" entry is kept;
    - earlier: an outbox left by an earlier run, repaired (its torn line cut
      off) and compacted (rewritten through outbox.tmp and renamed) at start,
      then the "Start" and "End" entries kept while the server is away.

    Returns, per run, what the states are built from (plain data, to be
    shared between workers)."""
    from sim.site import Site
    slow = harness.slowdown()
    env = {"FILETRACE_DROP": "append-sync" if drop else None}
    blob, waiting = earlier_run()
    out = []
    with Site(workdir / "fresh") as fresh_site, Site(workdir / "earlier") as earlier_site:
        runs = []
        for site, initial, told in ((fresh_site, b"", []), (earlier_site, blob, waiting)):
            wd = Path(site.workdir)
            if initial:
                (wd / "outbox").write_bytes(initial)
            site.mgmt.down()
            cfg = site.config(TEL={"tel": TEL}, HTTP={"timeout": "2"}, SCHEDULECHECKTIME={"sec": "2"})
            c = harness.Controller(wd, cfg, env=dict(env, FILETRACE_LOG=str(wd / "trace")),
                                   preload=[filetrace_lib()])
            runs.append((site, c, initial, told))
        try:
            (_, fresh, _, _), (_, earlier, _, _) = runs
            earlier.wait_line("outbox: kept insertCIDLog.asp (4 waiting)", stream="out", timeout=40 * slow)
            earlier.sigint()
            fresh.wait_line("outbox: kept insertCIDLog.asp (1 waiting)", stream="out", timeout=40 * slow)
            fresh.wait_running(timeout=20 * slow)
            for n, number in enumerate((f"0103000000{i}" for i in range(1, 6)), start=2):
                fresh_site.cid.ring(number)
                fresh.wait_line(f"outbox: kept insertCIDINDATA.asp ({n} waiting)", stream="out",
                                timeout=15 * slow)
            fresh_site.mgmt.up()
            fresh.wait_line("outbox: sent 6 records, 0 waiting", stream="out", timeout=30 * slow)
            fresh_site.mgmt.down()
            fresh.sigint()
            for site, c, initial, told in runs:
                assert c.wait_exit(timeout=30 * slow) == 0, c.transcript()
                t_end = time.monotonic()
                c.assert_no_sanitizer_report()
                out.append({
                    "trace": (Path(site.workdir) / "trace").read_text(), "initial": initial.hex(),
                    "waiting": [[r.kind, r.data] for r in told], "t_end": t_end,
                    "kept": [line.t for line in c.lines if line.text.startswith("outbox: kept")],
                    "received": [(r.t, r.endpoint, r.raw.decode("utf-8", "replace"))
                                 for r in site.mgmt.requests()]})
        finally:
            for _, c, _, _ in runs:
                c.close()
    return out


def recorded(tmp_path_factory, drop: bool) -> list[dict]:
    """The recorded runs of this suite, made once and shared by the tests of
    every worker (under a lock, in the temporary folder of this pytest run)."""
    base = tmp_path_factory.getbasetemp()
    shared = base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base
    name = f"outbox-crash-{'unsynced' if drop else 'record'}"
    out = shared / f"{name}.json"
    with open(shared / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not out.exists():
            data = record_runs(shared / name, drop)
            tmp = out.with_suffix(".part")
            tmp.write_text(json.dumps(data))
            tmp.rename(out)
    return json.loads(out.read_text())


def build_states(runs: list[dict]) -> tuple[list, set]:
    """Every state of the recorded runs with the records it must deliver, and
    every record that may be sent at all."""
    every: dict = {}
    known: set = set()
    calls = set()
    for rec in runs:
        ops = parse_trace(rec["trace"])
        calls |= {op.name for op in ops}
        calls |= {"create"} if any(op.name == "open" and op.args[1] == "1" for op in ops) else set()
        initial = {"outbox": bytes.fromhex(rec["initial"])} if rec["initial"] else {}
        appends: list[Record] = []
        points(ops, initial, appends)
        assert len(appends) >= len(rec["kept"]), (
            f"{len(rec['kept'])} records reported kept, {len(appends)} appended:\n{rec['trace'][-2000:]}")
        reported = [(float("-inf"), Record(k, d)) for k, d in rec["waiting"]]
        reported += list(zip(rec["kept"], appends))
        delivered = []
        for t, endpoint, raw in rec["received"]:
            for kind, page in PAGES.items():
                if endpoint == page and raw.startswith(PREFIX + "&"):
                    delivered.append((t, Record(kind, raw[len(PREFIX) + 1:])))
        known |= {r for _, r in reported} | set(appends)
        for st in states(ops, initial, reported, delivered, rec["t_end"], fine=ALL):
            old = every.get(st.files)
            every[st.files] = st if old is None else State(st.files, old.required | st.required, old.how)
    # The runs did what the states are meant to cover: a file made, the
    # repair and the drain truncate, the compaction renames.
    assert {"create", "write", "sync", "trunc", "rename"} <= calls, f"calls recorded: {sorted(calls)}"
    return list(every.values()), known


def form_of(n: int) -> str:
    return f"r7=8514&n6={9100000000 + n}"


def check_states(controller_factory, site, base: Path, todo: list, known: set) -> dict[int, list[str]]:
    """Starts the controller on each state (BATCH at a time, side by side
    against one site, each told apart by its own form prefix); returns what
    went wrong, by the state's number in todo."""
    slow = harness.slowdown()
    problems: dict[int, list[str]] = {}
    for first in range(0, len(todo), BATCH):
        runs = []
        for n, state in enumerate(todo[first:first + BATCH], start=first):
            wd = base / f"state{n}"
            wd.mkdir(parents=True)
            for name, blob in zip(NAMES, state.files):
                if blob is not None:
                    (wd / name).write_bytes(blob)
            cfg = site.config(TEL={"tel": STATE_TEL}, SERVER={"form": form_of(n)}, HTTP={"timeout": "5"})
            runs.append((n, state, controller_factory(config=cfg, workdir=wd)))
        for n, state, c in runs:
            try:
                c.wait_line("GPIO chip: ", stream="out", timeout=30 * slow)
                if c.find_lines(re.compile(r"^outbox: \d+ records? waiting$"), stream="out"):
                    c.wait_line(re.compile(r"^outbox: sent \d+ records?, 0 waiting$"), stream="out",
                                timeout=30 * slow)
            except AssertionError as exc:
                problems.setdefault(n, []).append(f"state {n}, {state.describe()}: not drained: {str(exc)[:2000]}")
        for _, _, c in runs:
            c.sigint()
        for n, state, c in runs:
            if c.wait_exit(timeout=30 * slow) != 0:
                problems.setdefault(n, []).append(f"state {n}: exit status {c.returncode}\n{c.transcript()}")
        for n, state, c in runs:
            wrong = judge(n, state, site.mgmt.requests(), known, c)
            if wrong:
                problems.setdefault(n, []).append(wrong)
    return problems


def judge(n: int, state, requests: list, known: set, c) -> str:
    """What the run on state n sent wrong ("" when nothing)."""
    prefix = form_of(n) + "&"
    sent = []
    for r in requests:
        raw = r.raw.decode("utf-8", "replace")
        if r.endpoint not in PAGES.values() or not raw.startswith(prefix):
            continue
        if r.endpoint == "insertCIDLog" and r.form.get("f4") == STATE_TEL:
            continue  # this run's own "Start" and "End"
        kind = next(k for k, p in PAGES.items() if p == r.endpoint)
        sent.append(Record(kind, raw[len(prefix):]))
    wrong = [r for r in sent if r not in known]
    twice = {r for r in sent if sent.count(r) > 1}
    missing = [r for r in state.required if r not in sent]
    if not (wrong or twice or missing):
        return ""
    held = records_in(state.files[0] or b"")
    return (f"state {n}, {state.describe()}:"
            + "".join(f"\n  kept but never sent: {r}" for r in missing)
            + "".join(f"\n  sent but waiting in no recorded state (corrupt, made up or sent before): {r}"
                      for r in wrong)
            + "".join(f"\n  sent twice: {r}" for r in twice)
            + f"\n  whole waiting lines in its outbox: {len(held)}\n{c.transcript(30)}")


@pytest.mark.parametrize("shard", range(SHARDS))
def test_every_record_reported_kept_survives_a_power_cut(tmp_path_factory, controller_factory, site,
                                                         shard):
    every, known = build_states(recorded(tmp_path_factory, drop=False))
    chosen = choose(every, LIMIT)
    mine = chosen[shard::SHARDS]
    assert mine, f"{len(every)} states, {len(chosen)} chosen: none for shard {shard}"
    # The states must owe something, or the check would prove nothing.
    assert any(s.required for s in chosen), [s.describe() for s in chosen]
    problems = check_states(controller_factory, site, Path(site.workdir), mine, known)
    assert not problems, f"{len(problems)} of {len(mine)} states:\n" + "\n".join(
        p for found in problems.values() for p in found)


def test_a_controller_that_does_not_sync_its_appends_is_caught(tmp_path_factory, controller_factory, site):
    """The check's own test: with the syncs after appends dropped, states of
    the chosen set lose records that were reported kept, and the controller
    started on them is found out."""
    runs = recorded(tmp_path_factory, drop=True)
    assert any(" dropped " in rec["trace"] for rec in runs), "no sync was dropped"
    every, known = build_states(runs)
    chosen = choose(every, LIMIT)
    losing = [s for s in chosen if not s.required <= set(records_in(s.files[0] or b""))]
    assert losing, [s.describe() for s in chosen]
    todo = losing[:: max(1, len(losing) // 4)][:4]
    problems = check_states(controller_factory, site, Path(site.workdir), todo, known)
    said = [p for found in problems.values() for p in found]
    assert len(problems) == len(todo), "\n".join([s.describe() for s in todo] + said)
    assert all(any("kept but never sent" in p for p in found) for found in problems.values()), "\n".join(said)
