"""The sources stay in layers: no unit and no folder of src/ includes itself round a circle.

tools/includegraph.py reads the include lines of src/ and exits 1 when the
units (a header with its sources) or the folders form a cycle. It is run on
the repository's own src/ and on small trees that each hold one kind of
fault, so that a change which makes the tool blind to a cycle shows too.
"""
from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import harness

TOOL = harness.REPO / "tools" / "includegraph.py"

# The graph is the same for every build; the plain suite checks it once.
pytestmark = pytest.mark.skipif(harness.sanitizer() != "", reason="the sources are checked by the plain suite")


def includegraph(src: Path) -> subprocess.CompletedProcess:
    return subprocess.run(["/usr/bin/python3", str(TOOL), str(src)], capture_output=True, text=True, timeout=60)


def test_the_sources_have_no_cycle():
    r = includegraph(harness.REPO / "src")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "CYCLE" not in r.stdout
    assert r.stdout.count("no cycle") == 2, r.stdout


def write_tree(root: Path, files: dict[str, list[str]]) -> Path:
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{inc}"\n' for inc in includes) + "int x;\n")
    return root


CASES = [
    # name, files (path -> includes), exit status, the cycles printed
    ("layered", {
        "low/a.h": [], "low/a.cpp": ["low/a.h"],
        "mid/b.h": ["low/a.h"], "mid/b.cpp": ["mid/b.h", "low/a.h"],
        "top/c.cpp": ["top/c.h", "mid/b.h"], "top/c.h": [],
    }, 0, []),
    ("two units of one folder", {
        "low/a.h": [], "low/a.cpp": ["low/a.h", "low/b.h"],
        "low/b.h": [], "low/b.cpp": ["low/b.h", "low/a.h"],
    }, 1, ["CYCLE (2): low/a low/b"]),
    # a .cpp without a header of its own belongs to the unit it implements
    ("through a source without a header", {
        "low/a.h": [], "low/a.cpp": ["low/a.h"], "low/aMore.cpp": ["low/a.h", "mid/b.h"],
        "mid/b.h": [], "mid/b.cpp": ["mid/b.h", "low/a.h"],
    }, 1, ["CYCLE (2): low/a mid/b", "CYCLE (2): low mid"]),
    # no unit cycle, but the folders include each other
    ("folders only", {
        "low/a.h": [], "low/top.h": ["mid/b.h"],
        "mid/b.h": [], "mid/b.cpp": ["mid/b.h", "low/a.h"],
    }, 1, ["CYCLE (2): low mid"]),
]


@pytest.mark.parametrize("files,status,cycles", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_tool_finds_each_kind_of_cycle(tmp_path, files, status, cycles):
    r = includegraph(write_tree(tmp_path, files))
    printed = [line for line in r.stdout.splitlines() if line.startswith("CYCLE")]
    assert (r.returncode, printed) == (status, cycles), r.stdout + r.stderr
