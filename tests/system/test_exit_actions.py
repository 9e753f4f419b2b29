"""The server's update command ("FUPDATE" in a schedule row) stops the
controller, and after the whole shutdown: 1 reboots through the shell's
"sudo reboot" (under the service unit, which sets VEXLON_SERVICE=1, it ends
with status 12 instead and the unit reboots), 2 hands the process over to
./update (or, when there is none, reports the failure and exits with status
1), any other value just stops (with status 11).
Stand-ins record what was run; a stand-in for sudo is always first on PATH,
so no test can reach the real command."""
from __future__ import annotations

import pytest

import harness

DOTS = [".", "..", "...", "....", ".....", "End!"]


UNIT = {"VEXLON_SERVICE": "1"}  # what the service unit sets

# (id, "FUPDATE", how the row arrives, environment, ./update present, exit
#  status, sudo calls, ./update calls, line after "End!" or None)
CASES = [
    ("reboot", "1", "first-check", {}, True, 0, [["reboot"]], [], "sudo stand-in ran"),
    # The unit reboots on this status, with privileges the service lacks.
    ("reboot-under-the-unit", "1", "first-check", UNIT, True, 12, [], [], None),
    ("reboot-other-value", "1", "first-check", {"VEXLON_SERVICE": "yes"}, True, 0,
     [["reboot"]], [], "sudo stand-in ran"),
    ("update", "2", "poke", {}, True, 7, [], [[]], "update stand-in ran"),
    ("update-under-the-unit", "2", "poke", UNIT, True, 7, [], [[]], "update stand-in ran"),
    ("update-missing", "2", "first-check", {}, False, 1, [], [], None),
    # A stop the service manager must not undo: a status of its own.
    ("stop-only", "3", "first-check", {}, True, 11, [], [], None),
    ("stop-only-under-the-unit", "3", "first-check", UNIT, True, 11, [], [], None),
]


@pytest.mark.parametrize("code, via, env, with_update, status, sudo_args, update_args, after",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_update_command(controller_factory, site, workdir, code, via, env, with_update, status,
                        sudo_args, update_args, after):
    slow = harness.slowdown()
    bindir = workdir / "bin"
    harness.make_recorder(bindir, "sudo", message="sudo stand-in ran")
    if with_update:
        # Exits with a status of its own, so the process's status shows who ended it.
        harness.make_recorder(site.workdir, "update", exit_code=7, message="update stand-in ran")
    row = {"FID": "0001", "FNOW": "0", "FUPDATE": code}
    if via == "first-check":
        site.mgmt.schedule_rows = [row]
    c = controller_factory(config=site.config(), workdir=site.workdir, path_dirs=[bindir],
                           env=env)
    c.wait_running()
    if via == "poke":
        site.mgmt.wait_for("schedule", timeout=10 * slow)
        # The first pass's schedule check applies its reply before the
        # internet check runs. Each reply sets the update command afresh, so
        # a poke answered before that reply is applied would be undone by it.
        c.wait_line("Internet OK", stream="out", timeout=10 * slow)
        site.link.wait_connection(timeout=10 * slow)
        c.wait_line("Connected to Server!", stream="out", timeout=5 * slow)
        site.mgmt.schedule_rows = [row]
        site.link.poke(b"\x01")

    assert c.wait_exit(timeout=30 * slow) == status
    out = c.out_lines()
    dots = harness.assert_in_order(out, DOTS)
    # The "End" log entry went out during the shutdown, before "End!".
    ends = [r for r in site.mgmt.requests("insertCIDLog") if r.form.get("f2") == "End"]
    assert len(ends) == 1 and ends[0].t < dots[-1].t

    assert [call[1:] for call in harness.recorded_calls(bindir, "sudo")] == sudo_args
    update_calls = harness.recorded_calls(site.workdir, "update")
    assert update_calls == [["./update"] + a for a in update_args]
    if update_args:
        # The update program took over the controller's own process.
        assert harness.recorded_pids(site.workdir, "update") == [c.pid]
    if after:
        assert [l.text for l in out if l.n > dots[-1].n] == [after]
    else:
        assert out[-1].text == "End!"
    failure = [l.text for l in c.err_lines() if "execvp" in l.text]
    if code == "2" and not with_update:
        assert failure == ["execvp 실행 실패: No such file or directory"]
        assert c.find_lines("execvp", stream="err")[0].t > ends[0].t
    else:
        assert failure == []
