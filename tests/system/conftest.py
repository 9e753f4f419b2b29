"""Fixtures of the system tests: a working directory per test, the simulated
site, and a factory of controller runs that never leaves a process behind."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
for p in (str(HERE), str(REPO)):
    if p not in sys.path:
        sys.path.insert(0, p)

import harness  # noqa: E402

_DEFAULT = object()


@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    return tmp_path


@pytest.fixture
def site(workdir: Path):
    """A started simulated site for the controller run in workdir, stopped after
    the test."""
    # Imported here so that the tests that do not need the site run without it.
    try:
        from sim.site import Site
    except ImportError as exc:
        pytest.fail(f"the simulated site (sim.site) cannot be imported: {exc}")
    s = Site(workdir)
    if hasattr(s, "__enter__"):
        s = s.__enter__()
        try:
            yield s
        finally:
            s.__exit__(None, None, None)
        return
    if hasattr(s, "start") and not getattr(s, "started", False):
        s.start()
    try:
        yield s
    finally:
        s.stop()


@pytest.fixture
def controller_factory(workdir: Path):
    """make(config=..., env=None, path_dirs=(), workdir=None) -> a started
    harness.Controller. The config defaults to harness.loopback_config(). The
    first run uses the test's workdir, later ones workdir/run<n>. At teardown
    every run is killed with whatever it started, and a sanitizer report on
    the standard error of any run fails the test."""
    made: list[harness.Controller] = []

    def make(config=_DEFAULT, env=None, path_dirs=(), workdir=None, **kwargs):
        if config is _DEFAULT:
            config = harness.loopback_config()
        if workdir is None:
            workdir = workdir_base if not made else workdir_base / f"run{len(made)}"
        c = harness.Controller(workdir, config, env=env, path_dirs=path_dirs, **kwargs)
        made.append(c)
        return c

    workdir_base = workdir
    yield make
    for c in made:
        c.close()
    reports = []
    for c in made:
        try:
            c.assert_no_sanitizer_report()
        except AssertionError as exc:
            reports.append(f"{c.workdir}: {exc}")
    if reports:
        pytest.fail("\n".join(reports), pytrace=False)
