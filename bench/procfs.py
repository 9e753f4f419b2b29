"""What /proc tells about a running process: CPU time, memory and the
context switches of each thread."""

import os

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of the whole process (dead threads included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory(pid):
    """{"rss", "pss", "uss", "anon"} in KiB from smaps_rollup: USS is the
    process's own pages (private clean + private dirty), PSS adds its share
    of the pages it shares with other processes; None when unreadable."""
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                head = line.split()
                if len(head) >= 2 and head[0].endswith(":") and head[1].isdigit():
                    out[head[0][:-1]] = int(head[1])
    except OSError:
        return None
    return {"rss": out.get("Rss", 0), "pss": out.get("Pss", 0),
            "uss": out.get("Private_Clean", 0) + out.get("Private_Dirty", 0),
            "anon": out.get("Anonymous", 0), "vmrss": vm_rss_kib(pid)}


def uss_by_mapping(pid):
    """{mapping: KiB} of the process's own pages (private clean + dirty) from
    smaps, by file name ("libcrypto.so.3", "vexlon"), "[heap]", "[stack]" or
    "[anonymous]"; None when unreadable."""
    out = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if not head[0].endswith(":") or "-" in head[0]:
                    path = head[5] if len(head) >= 6 else ""
                    if path.startswith("["):
                        name = "[stack]" if path.startswith("[stack") else path
                    elif path:
                        name = os.path.basename(path)
                    else:
                        name = "[anonymous]"
                    continue
                if head[0] in ("Private_Clean:", "Private_Dirty:") and name is not None:
                    out[name] = out.get(name, 0) + int(head[1])
    except OSError:
        return None
    return out


def threads(pid):
    """{tid: (name, context switches, run ns)} for every thread alive now."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            switches = 0
            name = "?"
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith(("voluntary_ctxt_switches",
                                          "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            with open(f"{base}/{tid}/schedstat") as f:
                run_ns = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        out[int(tid)] = (name, switches, run_ns)
    return out
