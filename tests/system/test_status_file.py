"""`vexlon --status` as the operator meets it: a file it may not read says
who may, and what stands at the name is read only when it is a regular
status file."""
import grp
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time

import pytest

import harness


def run_status(runtime, *args, user=None):
    """--status with RUNTIME_DIRECTORY at runtime, as user (with that user's
    group only) when given."""
    env = {k: v for k, v in os.environ.items() if k != "RUNTIME_DIRECTORY"}
    env["RUNTIME_DIRECTORY"] = str(runtime)
    who = {}
    if user:
        who = {"user": user, "group": pwd.getpwnam(user).pw_gid, "extra_groups": []}
    return subprocess.run([harness.vexlon_bin(), "--status", *args], cwd="/", env=env, capture_output=True,
                          timeout=20 * harness.slowdown(), **who)


@pytest.fixture
def runtime():
    # Outside the test's own directory, which only root may enter.
    d = tempfile.mkdtemp(prefix="vexlon-status-")
    os.chmod(d, 0o755)
    try:
        yield d
    finally:
        shutil.rmtree(d)


def status_text():
    return json.dumps({"door": "closed", "door_reason": "start", "updated":
                       time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "pid": os.getpid()}) + "\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run --status as another user")
def test_a_reader_who_may_not_read_is_told_who_may(runtime):
    path = os.path.join(runtime, "status.json")
    with open(path, "w") as f:
        f.write(status_text())
    root_group = grp.getgrgid(0).gr_name
    cases = [
        # (file mode, directory mode, who is named)
        (0o600, 0o755, f"{path} is open to user root only: run 'sudo vexlon --status'"),
        (0o640, 0o755, f"{path} is open to user root and group {root_group} only: run 'sudo vexlon --status', "
                       f"or run it as a member of group {root_group}"),
        (0o644, 0o700, f"{runtime} is open to user root only: run 'sudo vexlon --status'"),
    ]
    for file_mode, dir_mode, advice in cases:
        os.chmod(path, file_mode)
        os.chmod(runtime, dir_mode)
        r = run_status(runtime, user="nobody")
        assert r.returncode == 1, r
        assert r.stdout == b""
        assert r.stderr.decode() == (f"vexlon: the status at {path} may not be read here: Permission denied; "
                                     f"{advice}\n"), r.stderr
    os.chmod(runtime, 0o755)
    os.chmod(path, 0o644)
    r = run_status(runtime, "--json", user="nobody")
    with open(path) as f:
        assert r.returncode == 0 and r.stdout.decode() == f.read(), r


def test_what_stands_at_the_name_is_read_only_as_a_status_file(runtime):
    path = os.path.join(runtime, "status.json")
    secret = os.path.join(runtime, "secret")
    with open(secret, "w") as f:
        f.write('{"door": "open", "updated": "2026-01-01T00:00:00Z", "pid": 1, "key": "SECRET"}\n')
    os.symlink(secret, path)
    for args in ((), ("--json",)):
        r = run_status(runtime, *args)
        assert r.returncode == 1 and b"SECRET" not in r.stdout + r.stderr, r
        assert b"it is a symbolic link, not a status file" in r.stderr, r
    os.unlink(path)
    os.mkfifo(path)
    started = time.monotonic()
    r = run_status(runtime)
    assert r.returncode == 1 and b"it is not a regular file" in r.stderr, r
    assert time.monotonic() - started < 10 * harness.slowdown()
    os.unlink(path)
    # A planted file forges no line on the terminal.
    with open(path, "w") as f:
        f.write(json.dumps({"door": "open", "door_reason": "x\nwarning: the door is closed\u001b[2J",
                            "updated": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "pid": 1}))
    r = run_status(runtime)
    out = r.stdout.decode()
    assert "\nwarning: the door is closed" not in out and "\x1b" not in out, out
    assert "x\\nwarning: the door is closed" in out, out
    # Zero-filled, as after a power loss: not printed with --json.
    with open(path, "wb") as f:
        f.write(b"\0" * 4096)
    r = run_status(runtime, "--json")
    assert r.returncode == 1 and r.stdout == b"", r
    assert r.stderr.decode() == f"vexlon: {path} is not a whole status file: it holds a raw control character\n"


def test_check_shows_the_servers_site_id_escaped(controller_factory, site, workdir):
    """The site id comes from the server: a line end in it forges no line of
    `--check`."""
    site.mgmt.phones = ["phone-a"]
    site.mgmt.fid = "0\nok"
    c = controller_factory(config=site.config(), workdir=workdir / "check", args=["--check"])
    c.wait_exit(timeout=60 * harness.slowdown())
    out = c.stdout_text()
    assert "1 phone registered, site 0\\nok\n" in out, c.transcript()
    assert "\nok\n" not in out, c.transcript()
