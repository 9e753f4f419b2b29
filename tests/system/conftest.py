"""Fixtures of the system tests: a working directory per test, the simulated
site, and a factory of controller runs that never leaves a process behind.

A failing test's report carries, for every controller run the test made, the
last lines of its console and the last events of the fake GPIO chip, and, for
the simulated site, the last requests each peer saw, so that one CI log shows
why it failed."""
from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
for p in (str(HERE), str(REPO)):
    if p not in sys.path:
        sys.path.insert(0, p)

import harness  # noqa: E402
import service_box  # noqa: E402

_DEFAULT = object()
_RUN_MARK = pytest.StashKey[int]()
_SITES = pytest.StashKey[list]()
_REPORTED = pytest.StashKey[bool]()


# ------------------------------------------------------------------ workers

# Worker cap per suite: the tests mostly wait on the controller's fixed
# pauses, so several per core keep the machine busy without crowding it; the
# sanitizer builds use more of a core each.
WORKERS_PER_CORE = {"": 2.4, "address": 1.6, "thread": 1.6}
MAX_WORKERS = 24


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: VEXLON_TEST_WORKERS when set, otherwise a count from the
    cores this process may use and the build under test."""
    fixed = os.environ.get("VEXLON_TEST_WORKERS")
    if fixed:
        return max(1, int(fixed))
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    # Suites that run side by side share the cores.
    share = max(1, int(os.environ.get("VEXLON_SUITES_IN_PARALLEL", "1")))
    per_core = WORKERS_PER_CORE.get(harness.sanitizer(), 1.0)
    return max(2, min(MAX_WORKERS, int(cores * per_core / share)))


def pytest_configure(config):
    # Runs on the main thread of every worker: controllers start with the
    # ordinary action of Ctrl-C even when the suite was started in the background.
    harness.restore_stop_signals()


# ------------------------------------------------------------ failure reports

@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    item.stash[_RUN_MARK] = harness.begin_test()
    item.stash[_SITES] = []


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if not rep.failed or item.stash.get(_REPORTED, False) or _RUN_MARK not in item.stash:
        return
    item.stash[_REPORTED] = True
    try:
        for title, text in failure_sections(item):
            rep.sections.append((title, text))
    except Exception as exc:  # the report must never hide the failure itself
        rep.sections.append(("vexlon: report", f"no report: {exc!r}"))


def failure_sections(item) -> list[tuple[str, str]]:
    runs = harness.runs_from(item.stash[_RUN_MARK])
    sections = []
    t0 = min((c.t_start for c in runs if c.t_start is not None), default=None)
    for i, c in enumerate(runs, 1):
        sections.append((f"vexlon: controller run {i} of {len(runs)}", c.failure_report()))
    for i, s in enumerate(item.stash.get(_SITES, []), 1):
        if not getattr(s, "_started", True) or not hasattr(s, "report_text"):
            continue
        when = ("seconds since the start of the first controller run" if t0 is not None
                else "seconds of the monotonic clock")
        sections.append((f"vexlon: simulated site {i} ({when})", s.report_text(t0=t0 or 0.0)))
    return sections


# ------------------------------------------------------------------ fixtures

@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    return tmp_path


@pytest.fixture
def site(workdir: Path, request):
    """A started simulated site for the controller run in workdir, stopped after
    the test."""
    # Imported here so that the tests that do not need the site run without it.
    try:
        from sim.site import Site
    except ImportError as exc:
        pytest.fail(f"the simulated site (sim.site) cannot be imported: {exc}")
    s = Site(workdir)
    request.node.stash.setdefault(_SITES, []).append(s)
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


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The Debian package of the build under test, made once per worker for
    the package and the service-manager tests."""
    return service_box.build_package(tmp_path_factory.mktemp("package"))
