"""The benchmark's report: one table per profile, each figure next to its
least work, the ratio and, where one is set, the target.

Targets apply to the profile with a round trip (they are about a real
network); on plain loopback the same rows are shown without them.

  frame read -> relay            <= 1.3x one round trip plus the local work
  frame read -> fifth push       <= 1.3x the least work
  main loop held per call        <= 1.3x the least work
  remote open with five phones   <= 1.3x the same open with none
  token requests                 at most one per hour of pushes
  idle wakeups, all threads      <= 60 per second
  USS at idle                    <= 1.3x that of the least work (a process with
                                 the same libraries set up and its connections
                                 kept alive)
  memory growth (last stretch)   <= 64 KiB of USS
"""

import datetime
import math
import os
import platform
import statistics

from .drivers import CALL_DELAY, REPO
from .figures import ms, pct

TARGET_RATIO = 1.3
# The main loop held per call, next to the screening alone.
HELD_RATIO = 1.1
WAKEUPS_MAX = 60.0
GROWTH_MAX_KIB = 64
THREAD_NAMES = ["main loop", "caller-ID reader", "link supervisor", "link receiver",
                "link sender"]


class Table:
    def __init__(self, targets):
        self.targets = targets
        self.rows = []
        self.misses = []

    def ratio_row(self, fig, measured, floor, target=None, fmt=ms):
        ratio = measured / floor if floor and not math.isnan(floor) else float("nan")
        verdict, tgt = "-", "-"
        if target is not None and self.targets:
            tgt = f"<= {target:g}x"
            ok = ratio <= target
            verdict = "met" if ok else "MISSED"
            if not ok:
                self.misses.append(f"{fig} ({ratio:.2f}x)")
        self.rows.append((fig, fmt(measured), fmt(floor) if floor is not None else "-",
                          "-" if math.isnan(ratio) else f"{ratio:.2f}x", tgt, verdict))

    def limit_row(self, fig, measured, floor, limit, shown, fmt, always=False):
        ok = limit is None or measured <= limit
        verdict, tgt = "-", "-"
        if limit is not None and (self.targets or always):
            tgt = shown
            verdict = "met" if ok else "MISSED"
            if not ok:
                self.misses.append(f"{fig} ({fmt(measured)})")
        ratio = f"{measured / floor:.2f}x" if floor else "-"
        self.rows.append((fig, fmt(measured), fmt(floor) if floor is not None else "-", ratio,
                          tgt, verdict))

    def render(self):
        out = ["| Figure | Measured | Least work | Ratio | Target | Result |",
               "|---|---|---|---|---|---|"]
        for r in self.rows:
            out.append("| " + " | ".join(r) + " |")
        return out


def _ok(xs):
    return [x for x in xs if x is not None]


def hfloor_calls(calls):
    """The main loop's least work per call: screening, door report, record."""
    return [x.floor_screen + x.floor_door + x.floor_record for x in calls if x.floor_record]


def profile_section(prof):
    """(lines of markdown, misses) for one profile."""
    rtt = prof.rtt
    t = Table(targets=rtt > 0)
    notes = []

    calls = [x for x in prof.calls if x.t_relay and x.t_req and x.floor_screen]
    if calls:
        read_relay = [x.t_relay - x.t_read for x in calls]
        ring_relay = [x.t_relay - x.t0 for x in calls]
        screen = [x.floor_screen for x in calls]
        poll = CALL_DELAY / 1e6   # the mean wait for the next poll of the line
        # On the pseudo-terminal the frame's 16 bytes arrive at once (on the
        # port at 19200 baud they take 8.3 ms): the least work is the screening.
        t.ratio_row(f"frame written -> relay, p50 ({len(calls)} calls)", pct(ring_relay, 50),
                    pct(screen, 50), TARGET_RATIO)
        t.ratio_row("frame read -> relay, p50", pct(read_relay, 50), pct(screen, 50),
                    TARGET_RATIO)
        t.ratio_row("frame read -> relay, p95", pct(read_relay, 95), pct(screen, 95))

        held = [x.t_record_reply - x.t_req + rtt for x in calls if x.t_record_reply]
        # The call's reports in their order: the screening, the opening's
        # report, the record, each on a kept-alive connection.
        hfloor = [x.floor_screen + x.floor_door + x.floor_record for x in calls if x.floor_record]
        t.ratio_row("screening leaving -> call record's reply, no phones, p50 (main loop held "
                    "per call while the record was sent on it)", pct(held, 50), pct(hfloor, 50))
        to_req = [x.t_req - rtt / 2 - x.t_read for x in calls]
        server = [x.t_reply - x.t_req for x in calls if x.t_reply]
        after = [x.t_relay - x.t_reply - rtt / 2 for x in calls if x.t_reply]
        notes.append(
            f"calls, where the time goes (p50): ring to the poll that read the frame "
            f"{ms(pct([x.t_read - x.t0 for x in calls], 50))} (the line is polled every "
            f"{ms(2 * poll)}); frame read to the screening request leaving "
            f"{ms(pct(to_req, 50))} (the main-loop pass, connection set-up if any); server "
            f"{ms(pct(server, 50))}; reply arriving to relay {ms(pct(after, 50))}. The least "
            f"work of the screening POST on a kept-alive connection: {ms(pct(screen, 50))}. "
            f"The main loop's least work per call is the screening, the report of the opening "
            f"and the call record, in that order, each on a kept-alive connection "
            f"({ms(pct(hfloor, 50))}).")

    listed = [x for x in prof.listed if x.t_fifth and x.t_req and x.floor_pushes is not None]
    if listed:
        # The fifth push counts when it reaches the FCM endpoint: its reply's
        # way back (half a round trip) is not part of either figure. The five
        # sends can go out together, so the least work is the screening and
        # one send.
        fifth = [x.t_fifth - x.t_read for x in listed]
        ffloor = [x.floor_screen + x.floor_one_push - rtt / 2 for x in listed]
        t.ratio_row(f"frame read -> fifth push, p50 ({len(listed)} listed callers, five phones)",
                    pct(fifth, 50), pct(ffloor, 50), TARGET_RATIO)
        t.ratio_row("frame read -> fifth push, p95", pct(fifth, 95), pct(ffloor, 95))
        held = [x.t_record_reply - x.t_req + rtt for x in listed if x.t_record_reply]
        # The pushes can go beside the main loop: its least work is the
        # screening, the door report (none for a listed caller) and the record.
        hfloor = [x.floor_screen + x.floor_door + x.floor_record for x in listed if x.floor_record]
        t.ratio_row("screening leaving -> call record's reply, five phones, p50 (main loop held "
                    "per call while the record was sent on it)", pct(held, 50), pct(hfloor, 50))
        seq = [x.floor_screen + x.floor_pushes - rtt / 2 for x in listed]
        notes.append(
            f"least work of a broadcast (p50): the screening POST {ms(pct([x.floor_screen for x in listed], 50))}, "
            f"then one FCM send on a kept-alive connection "
            f"{ms(pct([x.floor_one_push for x in listed], 50))} (less half a round trip: the push "
            f"counts on arrival), with the access token fetched once for the run; five sends one "
            f"after another instead would take {ms(pct(seq, 50))} to the fifth. The main loop's "
            f"least work with five phones is the screening and the call record "
            f"({ms(pct(hfloor, 50))}), the pushes going beside it.")

    seconds = [(d, first) for d, first in prof.seconds if d is not None]
    if seconds and calls:
        # The second caller's least work is its own screening, plus what is
        # left of the first caller's pass (screening, door report, record)
        # 300 ms after the first frame.
        # The second caller's least work is his own screening: what is left
        # of the first caller's pass need not hold him.
        screen50 = pct([x.floor_screen for x in calls], 50)
        pass50 = pct(hfloor_calls(calls), 50)
        sfloor = screen50
        lat = [d for d, _ in seconds]
        t.ratio_row(f"second caller 300 ms after the first, five phones: frame written -> its "
                    f"relay, p50 ({len(seconds)} pairs)", pct(lat, 50), sfloor, TARGET_RATIO)
        t.ratio_row("second caller 300 ms after the first: frame written -> its relay, max",
                    max(lat), sfloor)
        notes.append(
            f"second callers: the least work is the second caller's own screening "
            f"({ms(screen50)}); what is left, 300 ms after the first frame, of the first "
            f"caller's screening, door report and record ({ms(max(0.0, pass50 - 0.3))}) is not "
            f"counted in it.")
    first5 = [d for d in prof.first_fifth if d is not None]
    if first5 and listed:
        f5floor = [x.floor_screen + x.floor_one_push - rtt / 2 for x in listed]
        t.ratio_row(f"let-in caller (the first of each pair): frame written -> fifth push, p50 "
                    f"({len(first5)} callers)", pct(first5, 50), pct(f5floor, 50), TARGET_RATIO)
    for kind, want_listed in (("let in", False), ("listed", True)):
        held2 = [(d, f) for d, f, li in prof.held if d is not None and f is not None and li == want_listed]
        if held2:
            t.ratio_row(f"main loop held per call, {kind}, five phones: screening -> the next waiting "
                        f"caller's screening, p50 ({len(held2)} pairs; least work: the screening alone)",
                        pct([d for d, _ in held2], 50), pct([f for _, f in held2], 50), HELD_RATIO)
    if prof.rest:
        made, after, in_order = prof.rest
        t.limit_row(f"FCM endpoint hung 30 s: of {made} pushes made meanwhile, arrived after it"
                    f" ({'in order' if in_order else 'NOT in order'} per phone)", after, made, None,
                    "-", lambda x: f"{x:.0f}")

    opens = [x for x in prof.pokes if x.want == 1 and x.t_relay and x.floor_schedule]
    opens_ph = [x for x in prof.pokes_phones if x.want == 1 and x.t_relay]
    if opens:
        lat = [x.t_relay - x.t0 for x in opens]
        floor = [rtt / 2 + x.floor_schedule for x in opens]
        t.ratio_row(f"poke -> relay, remote open, no phones, p50 ({len(opens)} opens)",
                    pct(lat, 50), pct(floor, 50))
        if opens_ph:
            lat_ph = [x.t_relay - x.t0 for x in opens_ph]
            t.ratio_row(f"poke -> relay, remote open, five phones, p50 ({len(opens_ph)} opens; "
                        f"least work: the same open with no phones)", pct(lat_ph, 50),
                        pct(lat, 50), TARGET_RATIO)
            t.ratio_row("poke -> relay, remote open, five phones, p95", pct(lat_ph, 95),
                        pct(lat, 95))
        rt = [x for x in prof.pokes if x.with_runtime]
        notes.append(
            f"pokes: the least work is the poke's own way (half a round trip) and one schedule "
            f"POST on a kept-alive connection, {ms(pct(floor, 50))} at p50. {len(rt)} of "
            f"{len(prof.pokes)} checks without phones also sent the running-time report first.")

    events = prof.calls + prof.pokes + prof.listed + prof.pokes_phones
    if events:
        n = len(events)
        conns = sum(e.counts.connections for e in events) / n
        hands = sum(e.counts.handshakes for e in events) / n
        t.limit_row(f"new connections per event ({n} calls and pokes)", conns, 0.0, None, "-",
                    lambda x: f"{x:.2f}")
        t.limit_row("TLS handshakes per event", hands, 0.0, None, "-", lambda x: f"{x:.2f}")
        for label, evs in (("calls, no phones", prof.calls), ("pokes, no phones", prof.pokes),
                           ("listed callers, five phones", prof.listed),
                           ("pokes, five phones", prof.pokes_phones)):
            if evs:
                k = len(evs)
                notes.append(
                    f"{label}: {sum(e.counts.connections for e in evs) / k:.2f} new connections, "
                    f"{sum(e.counts.handshakes for e in evs) / k:.2f} handshakes, "
                    f"{sum(e.counts.requests for e in evs) / k:.2f} requests and "
                    f"{sum(e.counts.tokens for e in evs) / k:.2f} token requests per event "
                    f"(the least work: no new connection, no handshake, one token for the run).")
    if prof.pushes_total:
        hours = prof.push_span / 3600
        allowed = max(1, math.ceil(hours))
        t.limit_row(f"token requests over {prof.pushes_total} pushes in {prof.push_span:.0f} s",
                    prof.tokens_total, 1, allowed, f"<= {allowed} (one per hour)",
                    lambda x: f"{x:.0f}")

    idle = prof.idle
    if idle:
        floor_wakes = 1e6 / CALL_DELAY   # the caller-ID lamp's two changes per poll
        t.limit_row(f"idle wakeups per second, all threads ({idle.seconds:.0f} s)",
                    idle.switches, floor_wakes, WAKEUPS_MAX, f"<= {WAKEUPS_MAX:g}/s",
                    lambda x: f"{x:.1f}")
        t.limit_row("idle CPU, % of one core", 100 * idle.cpu / idle.seconds, None, None, "-",
                    lambda x: f"{x:.3f} %")
        mem = idle.memory or {}
        fm = prof.floor_memory or {}
        if mem:
            if fm.get("uss"):
                t.ratio_row("USS at idle (own pages: private clean + dirty)", mem["uss"] / 1024,
                            fm["uss"] / 1024, TARGET_RATIO, fmt=lambda x: f"{x:.2f} MiB")
            t.limit_row("PSS at idle", mem["pss"] / 1024, fm.get("pss", 0) / 1024 or None,
                        None, "-", lambda x: f"{x:.2f} MiB")
            t.limit_row("VmRSS at idle", mem["vmrss"] / 1024, fm.get("vmrss", 0) / 1024 or None,
                        None, "-", lambda x: f"{x:.2f} MiB")
        parts = []
        names = THREAD_NAMES if len(idle.threads) == len(THREAD_NAMES) else None
        for i, (tid, name, sw, cpu) in enumerate(idle.threads):
            if names:
                label = names[i]
            elif i == 0:
                label = "main thread"
            else:
                label = f"thread {i + 1} ({name})"
            parts.append(f"{label} {sw:.1f}/s, {cpu * 1000:.1f} ms CPU")
        notes.append(f"idle wakeups (context switches) per thread over {idle.seconds:.0f} s "
                     f"({idle.checks} timed schedule check(s) fell in the window): "
                     + "; ".join(parts) + f"; total {idle.switches:.1f}/s. The least work "
                     f"is the caller-ID lamp's two changes per poll ({floor_wakes:.0f}/s).")
        if fm:
            notes.append(f"memory least work: the floor client (libcurl, OpenSSL and libxml2 set "
                         f"up, kept-alive connections, one reply parsed): USS {fm['uss']} KiB, "
                         f"PSS {fm['pss']} KiB, VmRSS {fm['vmrss']} KiB. The controller: USS "
                         f"{mem.get('uss')} KiB, PSS {mem.get('pss')} KiB, VmRSS "
                         f"{mem.get('vmrss')} KiB, anonymous {mem.get('anon')} KiB.")
        mine, least = getattr(idle, "mappings", None), prof.floor_mappings
        if mine and least:
            diff = sorted(((mine.get(k, 0) - least.get(k, 0), k) for k in set(mine) | set(least)),
                          key=lambda x: -abs(x[0]))
            parts = [f"{k} {d:+d} KiB ({mine.get(k, 0)} vs {least.get(k, 0)})"
                     for d, k in diff[:8] if d]
            notes.append("USS by mapping, the controller against the least work (largest "
                         "differences): " + "; ".join(parts) + ".")
    if prof.settled:
        k, u0, u1, r0, r1 = prof.settled
        t.limit_row(f"USS growth over the last {k} cycles of a call and two pokes",
                    u1 - u0, None, GROWTH_MAX_KIB, f"<= {GROWTH_MAX_KIB} KiB",
                    lambda x: f"{x:+.0f} KiB", always=True)
        notes.append(f"memory over the last {k} cycles: USS {u0} -> {u1} KiB, VmRSS {r0} -> {r1} KiB.")

    for label, cpu, evs in (("CPU per call, no phones", prof.calls_cpu, prof.calls),
                            ("CPU per schedule check", prof.pokes_cpu, prof.pokes),
                            ("CPU per listed call with five pushes", prof.listed_cpu,
                             prof.listed)):
        fl = _ok([e.floor_cpu for e in evs])
        if cpu is not None and fl:
            t.ratio_row(label, cpu, statistics.mean(fl))

    title = (f"## Profile: {prof.name}" + (f" (round trip {prof.rtt * 1000:.0f} ms)"
                                           if rtt else " (no added delay)"))
    lines = [title, ""] + t.render() + [""]
    if t.targets or t.misses:
        lines.append("Targets missed: " + ("; ".join(t.misses) if t.misses else "none") + ".")
        lines.append("")
    lines += [f"- {n}" for n in notes] + [""]
    return lines, t.misses


def render(runner, args, elapsed, curl_version):
    now = datetime.datetime.now().astimezone()
    cpu_model = ""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu_model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    out = ["# Benchmark: the controller next to the least work its jobs need", ""]
    out.append(f"Date {now:%Y-%m-%d %H:%M %Z}; {os.cpu_count()} cores ({cpu_model}); "
               f"Linux {platform.release()}; {curl_version}; binary "
               f"{os.path.relpath(args.bin, REPO)} (RelWithDebInfo); loopback only; run time "
               f"{elapsed:.0f} s.")
    out.append("")
    out.append(
        "Each profile runs the controller twice against the simulated site: with no phones "
        "(idle window, callers who are not listed, pokes that open and close the door) and "
        "with five phones (listed callers, whose screening is followed by a push to every "
        "phone, and pokes whose every change is pushed). Built-in timings: callDelay "
        f"{CALL_DELAY} us, the 60 ms main-loop pass, schedule check every 60 s, internet "
        "check every 20 s, doorOpenTime 0. With a round trip, every web peer and the link "
        "server sit behind a proxy that holds each chunk half a round trip each way and the "
        "connection set-up one round trip.")
    out.append("")
    out.append(
        "Least work: right after each event, bench/floor_client.c (one long-lived process, "
        "one kept-alive connection per server, XML replies parsed, one access token for the "
        "whole run) makes the requests the job cannot do without over the same path; its "
        "time_total and its own CPU time per request (no process start) are the floors. "
        "Frame read is the caller-ID poll that read the frame (the lamp's rise), or the "
        "frame's write when the reader takes bytes as they arrive; frame written is the "
        "write to the line.")
    out.append("")
    out.append(
        "Targets, judged on the profile with a round trip: frame read -> relay within "
        f"{TARGET_RATIO:g}x of one round trip plus the local work (the least work's screening "
        f"POST), and so frame written -> relay; frame read -> fifth push, listed or let in "
        f"(least work: the screening and one send) within {TARGET_RATIO:g}x; main loop held per "
        f"call (a caller waiting behind another: from the first screening reaching the server "
        f"to his; least work: the screening alone) within {HELD_RATIO:g}x; a second caller 300 ms "
        f"after the first within {TARGET_RATIO:g}x of his own screening; pushes made while the "
        f"FCM endpoint hangs for 30 s all arrive after it, in order; a remote open with five phones within {TARGET_RATIO:g}x of the same "
        f"open with none; at most one token request per hour of pushes; idle wakeups of all "
        f"threads {WAKEUPS_MAX:g}/s or fewer; USS within {TARGET_RATIO:g}x of the least work's; "
        f"USS growth over the last stretch of events at most {GROWTH_MAX_KIB} KiB (loopback).")
    out.append("")
    misses = []
    for prof in runner.profiles:
        lines, m = profile_section(prof)
        out += lines
        misses += [f"{prof.name}: {x}" for x in m]
    if runner.failures:
        out.append(f"**Checks failed ({len(runner.failures)}):** " + "; ".join(runner.failures[:20]))
    else:
        out.append("Checks: every call set relay 1 and was screened and recorded once, every "
                   "poke drove relay 1 to its row's value, every broadcast reached the five "
                   "phones once each, listed callers left the relays alone, every run "
                   "stopped in order.")
    out.append("")
    for n in runner.notes:
        out.append(f"- {n}")
    return "\n".join(out) + "\n", misses
