"""The Debian package and the service-manager side of the controller.

The package is made with cpack from the build under test (VEXLON_BUILD_DIR, as
ctest sets it) into a scratch folder (service_box.build_package), so that
build/vexlon_*.deb from `make package` is left alone. Its contents, control data, unit file and
maintainer scripts are checked, and it is installed, upgraded, removed and
purged in a scratch root with dpkg --root. The notification protocol is checked
against the running controller with a socket bound by the test.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

import harness
import service_box

REPO = harness.REPO
PKG = "vexlon"
RUNTIME_LIBS = ("libcurl4", "libxml2", "libssl3", "libgpiod2")


build_dir = service_box.build_dir


def run(args, **kw) -> subprocess.CompletedProcess:
    kw.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def unit_settings(text: str) -> dict[str, dict[str, list[str]]]:
    """Sections -> key -> values of a systemd unit file (keys may repeat)."""
    out: dict[str, dict[str, list[str]]] = {}
    section = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = out.setdefault(line[1:-1], {})
            continue
        key, _, value = line.partition("=")
        assert section is not None and _, f"stray line in the unit: {raw!r}"
        section.setdefault(key.strip(), []).append(value.strip())
    return out


def seconds(value: str) -> float:
    """A systemd time span in seconds ("600", "2min", "1min 30s", "infinity")."""
    if value == "infinity":
        return float("inf")
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600, "ms": 0.001}
    total = 0.0
    for num, unit in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", value):
        total += float(num) * units[unit]
    return total


def ini_value(text: str, section: str, key: str) -> str:
    current = None
    for line in text.splitlines():
        line = line.rstrip()
        if line.startswith("["):
            current = line[1:line.index("]")]
        elif current == section and line.startswith(key + "="):
            return line.split("=", 1)[1].split()[0]
    raise AssertionError(f"[{section}] {key} not in config.ini")


# ------------------------------------------------------------------ the package

@pytest.fixture(scope="module")
def tree(deb, tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("extracted")
    r = run(["dpkg-deb", "-x", deb, root])
    assert r.returncode == 0, r.stderr
    return root


def contents(deb: Path) -> dict[str, tuple[str, str]]:
    """Path -> (mode string, owner/group) of every entry of the package."""
    r = run(["dpkg-deb", "-c", deb])
    assert r.returncode == 0, r.stderr
    entries = {}
    for line in r.stdout.splitlines():
        parts = line.split(None, 5)
        path = parts[5].split(" -> ")[0]
        entries[path.lstrip(".").rstrip("/") or "/"] = (parts[0], parts[1])
    return entries


def field(deb: Path, name: str) -> str:
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.mark.xdist_group("deploy")
def test_package_holds_the_installation_and_nothing_of_the_tests(deb):
    entries = contents(deb)
    expected = {
        "/usr/bin/vexlon": "-rwxr-xr-x",
        "/usr/lib/systemd/system/vexlon.service": "-rw-r--r--",
        "/usr/lib/udev/rules.d/99-vexlon-gpio.rules": "-rw-r--r--",
        # Made root:vexlon 0640 by postinst, once the group exists.
        "/etc/vexlon/config.ini": "-rw-r--r--",
        "/usr/share/doc/vexlon/install.md": "-rw-r--r--",
        "/usr/share/doc/vexlon/copyright": "-rw-r--r--",
        "/usr/share/doc/vexlon/changelog.gz": "-rw-r--r--",
        "/usr/share/man/man1/vexlon.1.gz": "-rw-r--r--",
    }
    for path, mode in expected.items():
        assert path in entries, f"{path} not in the package: {sorted(entries)}"
        assert entries[path] == (mode, "root/root"), (path, entries[path])
    files = [p for p, (mode, _) in entries.items() if not mode.startswith("d")]
    assert sorted(files) == sorted(expected), "unexpected files in the package"
    for path in entries:
        assert not re.search(r"fakegpiod|unit_tests|/tests?/|\.so(\.|$)|/usr/local", path), path


@pytest.mark.xdist_group("deploy")
def test_package_builds_side_by_side_each_hold_the_whole_unit(deb, tree, tmp_path):
    """Test workers build the package at the same time from one build folder;
    the unit, written there at install time, must never go in half-written
    (an empty unit file is a masked unit to systemd)."""
    unit = (tree / "usr/lib/systemd/system/vexlon.service").read_bytes()
    assert b"ExecStart=/usr/bin/vexlon" in unit
    config = build_dir() / "CPackConfig.cmake"
    outs = [tmp_path / f"p{i}" for i in range(6)]
    procs = [subprocess.Popen(["cpack", "-G", "DEB", "--config", str(config), "-B", str(o)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for o in outs]
    for p in procs:
        _, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
    got = []
    for o in outs:
        (built,) = o.glob(f"{PKG}_*.deb")
        r = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(built)], capture_output=True)
        x = subprocess.run(["tar", "-xO", "./usr/lib/systemd/system/vexlon.service"],
                           input=r.stdout, capture_output=True)
        got.append(x.stdout)
    assert got == [unit] * len(outs)


@pytest.mark.xdist_group("deploy")
def test_package_control_depends_on_the_runtime_libraries(deb):
    assert field(deb, "Package") == PKG
    version = (REPO / "CMakeLists.txt").read_text()
    assert f"VERSION {field(deb, 'Version')} " in version
    # The package's architecture is the one the controller was built for.
    elf = (build_dir() / "vexlon").read_bytes()[:20]
    machine = int.from_bytes(elf[18:20], "little")
    assert field(deb, "Architecture") == {0x3E: "amd64", 0xB7: "arm64"}.get(machine), machine

    depends = field(deb, "Depends")
    names = {re.split(r"[\s(:]", alt.strip())[0]
             for dep in depends.split(",") for alt in dep.split("|")}
    for lib in RUNTIME_LIBS + ("adduser",):
        assert lib in names, f"{lib} missing from Depends: {depends}"
    assert not any("fakegpiod" in n or n.startswith("libgtest") for n in names), depends
    # The reboot no longer goes through sudo.
    related = " ".join(field(deb, f) for f in ("Depends", "Recommends", "Suggests"))
    assert "sudo" not in related, related

    r = run(["dpkg-deb", "-I", deb, "conffiles"])
    assert r.returncode == 0 and sorted(r.stdout.split()) == ["/etc/vexlon/config.ini"], r.stdout
    info = run(["dpkg-deb", "-I", deb]).stdout
    for script in ("preinst", "postinst", "prerm", "postrm"):
        assert re.search(rf"\*\s+{script}\s", info), f"{script} missing or not executable\n{info}"


@pytest.mark.xdist_group("deploy")
def test_unit_file_verifies_and_fits_the_controller_timing(tree, tmp_path):
    unit_text = (tree / "usr/lib/systemd/system/vexlon.service").read_text()
    unit = unit_settings(unit_text)
    service = unit["Service"]
    assert service["ExecStart"] == ["/usr/bin/vexlon"]
    assert (tree / "usr/bin/vexlon").stat().st_mode & stat.S_IXUSR
    assert service["WorkingDirectory"] == ["/var/lib/vexlon"]
    # systemd makes the working directory and gives it to the service user.
    assert service["StateDirectory"] == ["vexlon"]
    # The live status goes to $RUNTIME_DIRECTORY, made by systemd as well.
    assert service["RuntimeDirectory"] == ["vexlon"]
    # The settings are mounted read-only where the controller reads them.
    assert service["BindReadOnlyPaths"] == ["/etc/vexlon/config.ini:/var/lib/vexlon/config.ini"]
    assert not (tree / "var/lib/vexlon").exists()
    # systemctl stop must be the controller's Ctrl-C, so that the shutdown runs.
    assert service["KillSignal"] == ["SIGINT"]
    assert service["Restart"] == ["always"]
    assert service["Type"] == ["notify"] and service["NotifyAccess"] == ["main"]
    after = " ".join(unit["Unit"]["After"]).split()
    wants = " ".join(unit["Unit"]["Wants"]).split()
    assert "network-online.target" in after and "network-online.target" in wants
    # time-sync.target is a passive target: ordered after, never pulled in.
    assert "time-sync.target" in after and "time-sync.target" not in wants

    # A pass of the main loop can wait out a whole HTTP transfer time-out, and a
    # stop waits for the pass, the link supervisor, a connect and the "End" entry.
    cfg = (REPO / "config/config.ini").read_text()
    http = int(ini_value(cfg, "HTTP", "timeout"))
    assert seconds(service["WatchdogSec"][0]) >= 4 * http
    # The stop ends the request under way and bounds the "End" entry: it is
    # over in about 5 s, and systemd's limit is near that, not minutes away.
    assert 10 <= seconds(service["TimeoutStopSec"][0]) <= 60
    assert seconds(service.get("TimeoutStartSec", ["90"])[0]) >= 6 * http

    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze not installed: unit not verified")
    local = tmp_path / "vexlon.service"
    local.write_text(unit_text.replace("ExecStart=/usr/bin/vexlon",
                                       f"ExecStart={tree}/usr/bin/vexlon"))
    # Documentation= names the manual page, which verify looks up.
    r = run(["systemd-analyze", "verify", local],
            env=dict(os.environ, MANPATH=str(tree / "usr/share/man")))
    assert r.returncode == 0 and not r.stderr.strip(), r.stderr


@pytest.mark.xdist_group("deploy")
def test_user_group_and_device_rule_agree(tree):
    unit = unit_settings((tree / "usr/lib/systemd/system/vexlon.service").read_text())
    assert unit["Service"]["User"] == ["vexlon"]
    groups = " ".join(unit["Service"]["SupplementaryGroups"]).split()
    assert {"dialout", "gpio"} <= set(groups)

    rule = (tree / "usr/lib/udev/rules.d/99-vexlon-gpio.rules").read_text()
    active = [l for l in rule.splitlines() if l.strip() and not l.startswith("#")]
    assert len(active) == 1
    assert 'SUBSYSTEM=="gpio"' in active[0] and 'KERNEL=="gpiochip' in active[0]
    assert re.search(r'GROUP="gpio"', active[0]) and re.search(r'MODE="0660"', active[0])

    assert not (tree / "etc/sudoers.d").exists()


# --------------------------------------------- install into a scratch root

# Stand-ins for the commands that touch the running system's users, groups,
# devices and services. They keep a small user database and the unit's
# enablement state (as deb-systemd-helper records it) in a JSON file and log
# every call, so that the maintainer scripts run for real without changing
# this machine. Any other user or group tool fails the test.
_STUB = r'''#!/usr/bin/python3
import json, os, sys
state_path = os.environ["VEXLON_STUB_STATE"]
with open(state_path) as f:
    st = json.load(f)
name, args = os.path.basename(sys.argv[0]), sys.argv[1:]
st["calls"].append([name] + args)
rc = 0
words = [a for a in args if not a.startswith("--")]
if name == "getent":
    db, key = words
    table = st["users"] if db == "passwd" else st["groups"]
    rc = 0 if key in table else 2
    if rc == 0:
        print(key + ":x:999:")
elif name == "addgroup":
    st["groups"].setdefault(words[-1], [])
elif name == "adduser":
    if "--system" in args:
        user = words[-1]
        assert "--group" in args
        st["users"][user] = {"home": args[args.index("--home") + 1]}
        st["groups"].setdefault(user, [])
    else:
        user, group = words
        if group not in st["groups"] or user not in st["users"]:
            rc = 1
        elif user not in st["groups"][group]:
            st["groups"][group].append(user)
elif name == "chown":
    owner, path = words
    if owner.split(":")[-1] not in st["groups"] and ":" in owner:
        rc = 1
    else:
        st["owners"][path] = owner
elif name == "deb-systemd-helper":
    action, unit = words
    unit_state = st["units"].get(unit, {"known": False, "enabled": False})
    if action == "debian-installed":
        rc = 0 if unit_state["known"] else 1
    elif action == "was-enabled":
        rc = 0 if unit_state["enabled"] else 1
    elif action == "enable":
        st["units"][unit] = dict(unit_state, enabled=True)
    elif action == "update-state":
        st["units"][unit] = dict(unit_state, known=True)
    elif action == "purge":
        st["units"].pop(unit, None)
elif name in ("udevadm", "systemctl", "deb-systemd-invoke"):
    pass
else:
    rc = 99
with open(state_path, "w") as f:
    json.dump(st, f)
sys.exit(rc)
'''
_STUBBED = ("getent", "addgroup", "adduser", "chown", "udevadm", "systemctl",
            "deb-systemd-helper", "deb-systemd-invoke",
            "useradd", "usermod", "groupadd", "gpasswd", "deluser", "delgroup",
            "dpkg-statoverride")


class ScratchRoot:
    def __init__(self, base: Path):
        self.root = base / "root"
        admin = self.root / "var/lib/dpkg"
        for d in ("info", "updates", "triggers"):
            (admin / d).mkdir(parents=True)
        (admin / "status").touch()
        # init-system-helpers, as far as the scripts look for it.
        helper = self.root / "usr/bin/deb-systemd-helper"
        helper.parent.mkdir(parents=True)
        helper.write_text("#!/bin/sh\nexit 0\n")
        helper.chmod(0o755)
        self.stubs = base / "stubs"
        self.stubs.mkdir()
        for name in _STUBBED:
            p = self.stubs / name
            p.write_text(_STUB)
            p.chmod(0o755)
        self.state = base / "state.json"
        self.state.write_text(json.dumps(
            {"users": {}, "groups": {"dialout": []}, "owners": {}, "units": {}, "calls": []}))
        self.env = dict(os.environ, VEXLON_STUB_STATE=str(self.state),
                        PATH=f"{self.stubs}:{os.environ.get('PATH', '/usr/bin:/bin')}"
                             ":/usr/sbin:/sbin")

    def dpkg(self, *args) -> subprocess.CompletedProcess:
        # The scratch root has no packages (depends) and may be for the arm64
        # build. No terminal: dpkg keeps a locally changed conffile and puts
        # the package's new one beside it.
        # --log: dpkg would log to this machine's own /var/log/dpkg.log.
        r = run(["dpkg", f"--root={self.root}", f"--log={self.root}/var/log/dpkg.log",
                 "--force-script-chrootless",
                 "--force-depends", "--force-architecture", "--force-confold", *args],
                env=self.env, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        return r

    def db(self) -> dict:
        return json.loads(self.state.read_text())

    def calls(self, name: str) -> list[list[str]]:
        return [c[1:] for c in self.db()["calls"] if c[0] == name]

    def reset_calls(self) -> None:
        st = self.db()
        st["calls"] = []
        self.state.write_text(json.dumps(st))


def repacked(deb: Path, out: Path, version_suffix: str, extra_config: str) -> Path:
    """The package as a later version whose sample config.ini has more text."""
    tree_dir = out / "tree"
    out.mkdir(parents=True)
    r = run(["dpkg-deb", "-R", deb, tree_dir])
    assert r.returncode == 0, r.stderr
    cfg = tree_dir / "etc/vexlon/config.ini"
    cfg.write_text(cfg.read_text() + extra_config)
    control = tree_dir / "DEBIAN/control"
    control.write_text(re.sub(r"^Version: (.*)$", rf"Version: \g<1>{version_suffix}",
                              control.read_text(), flags=re.M))
    md5 = tree_dir / "DEBIAN/md5sums"
    digest = run(["md5sum", "etc/vexlon/config.ini"], cwd=tree_dir).stdout
    md5.write_text("".join(l + "\n" for l in md5.read_text().splitlines()
                           if not l.endswith(" etc/vexlon/config.ini")) + digest)
    target = out / f"{PKG}_later.deb"
    r = run(["dpkg-deb", "--root-owner-group", "-b", tree_dir, target])
    assert r.returncode == 0, r.stdout + r.stderr
    return target


@pytest.mark.xdist_group("deploy")
def test_dpkg_install_upgrade_remove_and_purge_in_a_scratch_root(deb, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("dpkg --root installs as root only")
    s = ScratchRoot(tmp_path)
    state = s.root / "var/lib/vexlon"
    cfg = s.root / "etc/vexlon/config.ini"

    s.dpkg("-i", deb)
    db = s.db()
    assert "vexlon" in db["users"] and db["users"]["vexlon"]["home"] == "/var/lib/vexlon"
    assert sorted(db["groups"]["dialout"]) == ["vexlon"]
    assert sorted(db["groups"]["gpio"]) == ["vexlon"]
    assert (s.root / "usr/bin/vexlon").exists()
    assert cfg.read_bytes() == (REPO / "config/config.ini").read_bytes()
    # Readable by the service, changed by root only.
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o640
    # The working directory is there before the first start, as the unit has it.
    assert db["owners"] == {str(cfg): "root:vexlon", str(state): "vexlon:vexlon"}
    assert state.is_dir() and stat.S_IMODE(state.stat().st_mode) == 0o750
    assert not (state / "config.ini").exists()
    # A first installation records the unit but does not enable or start it,
    # and inside a scratch root nothing talks to the running systemd or udev.
    assert db["units"] == {"vexlon.service": {"known": True, "enabled": False}}
    assert not s.calls("udevadm") and not s.calls("systemctl") and not s.calls("deb-systemd-invoke")

    # An upgrade keeps the user, the administrator's choice to enable the
    # service and the local edits of config.ini; the new sample goes beside it.
    local = "[TEL]\ntel=0212345678\n"
    cfg.write_text(local)
    (state / "service-account.json").write_text("{}")
    st = s.db()
    st["units"]["vexlon.service"]["enabled"] = True
    s.state.write_text(json.dumps(st))
    s.reset_calls()
    later = repacked(deb, tmp_path / "later", "+1", "; a setting added later\n")
    s.dpkg("-i", later)
    assert not [c for c in s.db()["calls"] if c[0] == "addgroup" or "--system" in c]
    assert ["enable", "vexlon.service"] in s.calls("deb-systemd-helper")
    assert cfg.read_text() == local
    dist = cfg.with_name("config.ini.dpkg-dist")
    assert dist.read_text().endswith("; a setting added later\n")
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o640

    # Removal leaves the site's data and the conffiles; purge takes what the
    # package made, the site's working directory included, but not the user.
    s.dpkg("-r", PKG)
    assert not (s.root / "usr/bin/vexlon").exists()
    assert not (s.root / "usr/lib/systemd/system/vexlon.service").exists()
    assert cfg.read_text() == local
    assert (state / "service-account.json").exists()
    assert ["mask", "vexlon.service"] in s.calls("deb-systemd-helper")
    # A CA bundle put in /etc/vexlon by hand is the administrator's: the purge
    # keeps it and says so; without it /etc/vexlon goes.
    ca = s.root / "etc/vexlon/site-ca.pem"
    ca.write_text("ca\n")
    r = s.dpkg("--purge", PKG)
    assert ca.read_text() == "ca\n"
    assert sorted(p.name for p in ca.parent.iterdir()) == ["site-ca.pem"]
    assert "vexlon: /etc/vexlon is kept: it holds files put there by hand: site-ca.pem\n" in r.stderr, r.stderr
    assert not state.exists()
    assert s.db()["units"] == {}
    assert "vexlon" in s.db()["users"]
    ca.unlink()
    s.dpkg("-i", deb)
    s.dpkg("--purge", PKG)
    assert not (s.root / "etc/vexlon").exists()
    assert not state.exists()


@pytest.mark.xdist_group("deploy")
def test_upgrade_from_config_ini_in_the_working_directory(deb, tmp_path):
    """Earlier installations kept config.ini as a plain file in /var/lib/vexlon:
    an upgrade moves it to /etc/vexlon as the local copy of the conffile."""
    if os.geteuid() != 0:
        pytest.skip("dpkg --root installs as root only")
    s = ScratchRoot(tmp_path)
    old = s.root / "var/lib/vexlon/config.ini"
    old.parent.mkdir(parents=True)
    old.write_text("[SERVER]\nurl=https://site.example/CID/\n")
    s.dpkg("-i", deb)
    cfg = s.root / "etc/vexlon/config.ini"
    assert cfg.read_text() == "[SERVER]\nurl=https://site.example/CID/\n"
    assert cfg.with_name("config.ini.dpkg-dist").read_bytes() == \
        (REPO / "config/config.ini").read_bytes()
    # Nothing is left in the working directory: the unit mounts the settings there.
    assert not old.exists() and not old.is_symlink()
    assert s.db()["owners"] == {str(cfg): "root:vexlon"}


SUDOERS_RULE = 'vexlon ALL=(root) NOPASSWD: /sbin/reboot "", /usr/sbin/reboot ""\n'


def earlier_with_sudoers(deb: Path, out: Path) -> Path:
    """The package as the earlier versions were: the same version, with the
    sudoers drop-in for the reboot among its configuration files."""
    tree_dir = out / "tree"
    out.mkdir(parents=True)
    r = run(["dpkg-deb", "-R", deb, tree_dir])
    assert r.returncode == 0, r.stderr
    drop_in = tree_dir / "etc/sudoers.d/vexlon"
    drop_in.parent.mkdir(parents=True)
    drop_in.write_text(SUDOERS_RULE)
    drop_in.chmod(0o440)
    conffiles = tree_dir / "DEBIAN/conffiles"
    conffiles.write_text(conffiles.read_text() + "/etc/sudoers.d/vexlon\n")
    md5 = tree_dir / "DEBIAN/md5sums"
    md5.write_text(md5.read_text() + run(["md5sum", "etc/sudoers.d/vexlon"], cwd=tree_dir).stdout)
    target = out / f"{PKG}_earlier.deb"
    r = run(["dpkg-deb", "--root-owner-group", "-b", tree_dir, target])
    assert r.returncode == 0, r.stdout + r.stderr
    return target


# (id, what the administrator did to the drop-in, what the upgrade leaves)
SUDOERS_UPGRADES = [
    ("as-installed", None, set()),
    ("edited", "# checked by the site\n", {"vexlon.dpkg-bak"}),
]


@pytest.mark.parametrize("edit, left", [c[1:] for c in SUDOERS_UPGRADES],
                         ids=[c[0] for c in SUDOERS_UPGRADES])
@pytest.mark.xdist_group("deploy")
def test_upgrade_removes_the_earlier_sudoers_drop_in(deb, tmp_path, edit, left):
    if os.geteuid() != 0:
        pytest.skip("dpkg --root installs as root only")
    s = ScratchRoot(tmp_path)
    s.dpkg("-i", earlier_with_sudoers(deb, tmp_path / "earlier"))
    drop_in = s.root / "etc/sudoers.d/vexlon"
    assert drop_in.read_text() == SUDOERS_RULE
    if edit is not None:
        drop_in.write_text(SUDOERS_RULE + edit)
    s.dpkg("-i", deb)
    # sudo reads no file whose name holds a dot: a kept copy grants nothing.
    assert {p.name for p in drop_in.parent.iterdir()} == left
    if edit is not None:
        assert (drop_in.parent / "vexlon.dpkg-bak").read_text() == SUDOERS_RULE + edit
    # Purge takes the kept copy too.
    s.dpkg("--purge", PKG)
    assert not drop_in.parent.exists() or not list(drop_in.parent.iterdir())


@pytest.mark.xdist_group("deploy")
def test_maintainer_scripts_use_the_helpers_and_never_hold_apt():
    for name in ("preinst", "postinst", "prerm", "postrm"):
        text = (REPO / "deploy" / name).read_text()
        code = [l.strip() for l in text.splitlines() if l.strip() and not l.strip().startswith("#")]
        for line in code:
            # Only daemon-reload goes to systemctl; the rest through the helpers.
            if re.search(r"(^|[;&|]\s*|then\s+)systemctl\b", line):
                assert "daemon-reload" in line, (name, line)
            # A restart on upgrade is queued, not waited for: the orderly stop
            # can take minutes.
            if re.search(r"deb-systemd-invoke\s+(try-)?restart", line):
                assert line.endswith("&") or "--no-block" in line, (name, line)
    assert re.search(r"deb-systemd-invoke\s+try-restart",
                     (REPO / "deploy/postinst").read_text())


# ------------------------------------------------------- Debian's own checks

def extracted_unit(tree: Path, tmp_path: Path) -> Path:
    unit = tmp_path / "vexlon.service"
    unit.write_text((tree / "usr/lib/systemd/system/vexlon.service").read_text()
                    .replace("ExecStart=/usr/bin/vexlon", f"ExecStart={tree}/usr/bin/vexlon"))
    return unit


@pytest.mark.xdist_group("deploy")
def test_lintian_finds_no_error_or_warning(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian not installed (scripts/bootstrap package installs it)")
    r = run(["lintian", "--no-cfg", "--fail-on", "error,warning", "--display-level", ">=warning",
             "--no-override", deb], timeout=600)
    tags = [l for l in r.stdout.splitlines() if re.match(r"^[EW]: ", l)]
    assert r.returncode == 0 and tags == [], r.stdout + r.stderr


# hardening-check on Debian 12 amd64: the C start files of the toolchain carry
# no IBT/SHSTK property, so no program linked with them can show control-flow
# protection, whatever it is compiled with.
def _start_files_lack_cet() -> bool:
    r = run(["gcc", "-print-file-name=Scrt1.o"])
    crt = r.stdout.strip()
    notes = run(["readelf", "-n", crt]).stdout if crt and os.path.exists(crt) else ""
    return "IBT" not in notes


@pytest.mark.xdist_group("deploy")
def test_packaged_binary_is_hardened(tree):
    if not shutil.which("hardening-check"):
        pytest.skip("hardening-check not installed (scripts/bootstrap package installs devscripts)")
    cache = (build_dir() / "CMakeCache.txt").read_text()
    if not re.search(r"^VEXLON_DEB_BUILDFLAGS:BOOL=ON$", cache, re.M):
        pytest.skip("build without the distribution's hardening flags (sanitizer builds)")
    r = run(["hardening-check", tree / "usr/bin/vexlon"])
    report = dict(l.strip().split(": ", 1) for l in r.stdout.splitlines()[1:] if ": " in l)
    for check in ("Position Independent Executable", "Stack protected",
                  "Read-only relocations", "Immediate binding"):
        assert report.get(check) == "yes", r.stdout
    assert report.get("Fortify Source functions", "").startswith("yes"), r.stdout
    # Shown only where a function has a frame larger than a page.
    assert not report.get("Stack clash protection", "no").startswith("no"), r.stdout
    cfi = report.get("Control flow integrity", "")
    elf = (tree / "usr/bin/vexlon").read_bytes()[:20]
    if int.from_bytes(elf[18:20], "little") == 0x3E and not _start_files_lack_cet():
        assert cfi == "yes", r.stdout


@pytest.mark.xdist_group("deploy")
def test_unit_sandbox_and_its_exposure(tree, tmp_path):
    unit = unit_settings((tree / "usr/lib/systemd/system/vexlon.service").read_text())
    service = unit["Service"]
    # The reboot is the unit's own privileged step, so the service keeps no
    # way to gain privileges and no capability at all.
    expected = {
        "NoNewPrivileges": ["yes"], "CapabilityBoundingSet": [""], "PrivateUsers": ["yes"],
        "SystemCallArchitectures": ["native"], "RestrictNamespaces": ["yes"],
        "RestrictRealtime": ["yes"], "RestrictSUIDSGID": ["yes"], "LockPersonality": ["yes"],
        "MemoryDenyWriteExecute": ["yes"], "ProtectKernelTunables": ["yes"],
        "ProtectKernelModules": ["yes"], "ProtectKernelLogs": ["yes"], "ProtectClock": ["yes"],
        "ProtectHostname": ["yes"], "ProtectSystem": ["strict"], "DevicePolicy": ["closed"],
        "SystemCallFilter": ["@system-service", "~@privileged @resources"],
        "RestrictAddressFamilies": ["AF_UNIX AF_INET AF_INET6 AF_NETLINK"],
    }
    assert {k: service.get(k) for k in expected} == expected
    allowed = [v.split()[0] for v in service["DeviceAllow"]]
    assert {"char-gpiochip", "char-ttyUSB", "char-rfcomm"} <= set(allowed)
    assert "AmbientCapabilities" not in service

    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze not installed: exposure not scored")
    r = run(["systemd-analyze", "security", "--offline=true", extracted_unit(tree, tmp_path)])
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    # 8.9 without any sandbox, 6.0 while the reboot went through sudo; the
    # settings left out are named in docs/install.md.
    assert float(m.group(1)) <= 1.5, r.stdout


@pytest.mark.xdist_group("deploy")
def test_reboot_step_runs_on_the_reboot_status_only(tree):
    """The unit's privileged step after each end reboots the board exactly
    when the controller ended with the reboot command's status: run here with
    the variables systemd gives it and a stand-in for systemctl."""
    service = unit_settings((tree / "usr/lib/systemd/system/vexlon.service").read_text())["Service"]
    assert service["Environment"] == ["VEXLON_SERVICE=1"]
    assert "12" in service["RestartPreventExitStatus"][0].split()
    assert "12" in service["SuccessExitStatus"][0].split()
    (step,) = service["ExecStopPost"]
    assert step.startswith("+/bin/sh -c '") and step.endswith("'"), step
    script = step[len("+/bin/sh -c '"):-1].replace("$$", "$")
    stubs = tree.parent / "reboot-stubs"
    stubs.mkdir(exist_ok=True)
    harness.make_recorder(stubs, "systemctl")
    # (EXIT_CODE, EXIT_STATUS as systemd sets them, rebooted)
    cases = [("exited", "12", True), ("exited", "0", False), ("exited", "10", False),
             ("exited", "11", False), ("exited", "1", False), ("killed", "SEGV", False),
             ("dumped", "ABRT", False), ("killed", "12", False)]
    got = []
    for code, status, _ in cases:
        calls = stubs / "systemctl.calls"
        calls.unlink(missing_ok=True)
        r = run(["/bin/sh", "-c", script], env=dict(os.environ, EXIT_CODE=code,
                                                  EXIT_STATUS=status,
                                                  PATH=f"{stubs}:/usr/bin:/bin"))
        assert r.returncode == 0, r.stderr
        got.append([c[1:] for c in harness.recorded_calls(stubs, "systemctl")])
    assert got == [[["--no-block", "reboot"]] if reboot else [] for _, _, reboot in cases]


# ------------------------------------------------ the notification protocol

def test_notifications_ready_watchdog_and_stopping(controller_factory, workdir):
    slow = harness.slowdown()
    path = str(workdir / "notify.sock")
    abstract = f"@vexlon-test-{os.getpid()}-{time.monotonic_ns()}"
    main = harness.NotifySocket(path)
    other = harness.NotifySocket(abstract)
    try:
        # One run with its own watchdog, one whose watchdog belongs to another
        # process (pid 1): that run notifies but never pings.
        a = controller_factory(env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": 1000000,
                                    "WATCHDOG_PID": None})
        b = controller_factory(env={"NOTIFY_SOCKET": abstract, "WATCHDOG_USEC": 1000000,
                                    "WATCHDOG_PID": 1})
        ready = {}
        for c, sock in ((a, main), (b, other)):
            running = c.wait_running()
            ready[c] = sock.wait("READY=1", timeout=10 * slow)
            # Sent once start-up is over: the lamp test alone takes 6 s before it.
            assert ready[c] >= running.t - 0.5, (ready[c] - running.t, c.transcript())
            assert sock.times("READY=1") == [ready[c]]
            assert not [m for _, m in sock.messages if m.startswith("STOPPING")]

        # WATCHDOG_USEC 1 s: a ping about every 0.5 s, never more often.
        time.sleep(4)
        pings = [t for t in main.times("WATCHDOG=1") if t >= ready[a]]
        assert 4 <= len(pings) <= 10, pings
        gaps = [b2 - b1 for b1, b2 in zip(pings, pings[1:])]
        assert min(gaps) >= 0.4 and max(gaps) <= 1.5 * slow, gaps
        assert other.times("WATCHDOG=1") == []

        for c, sock in ((a, main), (b, other)):
            c.sigint()
            stopping = sock.wait("STOPPING=1", timeout=30 * slow)
            assert c.wait_exit(timeout=60 * slow) == 0, c.transcript()
            # At the start of the shutdown: before its first progress line.
            first = c.wait_line(re.compile(r"^\.$"), stream="out", timeout=1)
            assert stopping <= first.t + 0.5, (stopping - first.t, c.transcript())
            assert [m for t, m in sock.messages if t > stopping] == [], sock.messages
    finally:
        main.close()
        other.close()
