"""The whole simulated site on loopback, and the config.ini that points the
controller at it.

    with Site(workdir) as site:
        write_config(os.path.join(workdir, "config.ini"),
                     site.config(TEL={"tel": "01011112222"}))
        ... run the controller in workdir ...

`Site(workdir, mgmt=True, link=True, google=True, echo=True, probe=True,
cid=True, rtt=None, mgmt_h2=False)`; `start()` (returns the site) makes the test CA and the service
account under workdir/site/ and starts each chosen peer:

  .ca       sim.ca.CA                   .account  sim.ca.ServiceAccount
  .mgmt     sim.mgmt.MgmtServer         .link     sim.link.LinkServer
  .google   sim.google.GoogleServer (when that module exists)
  .echo     sim.echo.EchoServer         .probe    sim.echo.ProbeListener
  .cid      sim.cidline.CidLine (symlink workdir/ttyCID)

With `rtt` (seconds), the management server, the link server, the token and
FCM endpoints and the public-address echo are reached through a
sim.proxy.DelayProxy each (`.proxies`, by peer name), so the controller sees
them one round trip of `rtt` away; the addresses the peers give out (the
address file, the token URL) name the proxies too. `set_rtt()` changes the
round trip of every proxy at once. The internet probe stays direct: its
up/down/silent moods are about the connect itself, which a proxy cannot
refuse on the far side's behalf.

A peer that is not chosen (or, for google, not available) is None, and the
settings that would name it point to a loopback port that refuses every
connection, so the controller never reaches past loopback.

`config(**overrides)` returns {section: {key: value}} with every peer on
loopback; overrides are given per section, SECTION={"key": "value"}, and
merge key by key (a value of None drops the key, a section of None drops the
section).

File paths in the settings ([HTTP] ca, [PUSH] account, [CID] usbPort and
bluetoothPort) are absolute, so they hold whatever directory the controller
runs in. The controller keeps only 63 characters of a setting; when workdir is
too deep for that (pytest's temporary directories are), the paths go through
a short symlink /tmp/vx-XXXXXXXX -> workdir that lives as long as the site.

Conventions the peers share, beyond their constructors and start()/stop():
  - mgmt endpoint names are the page names without ".asp" ("checkBlack"),
    "serveradd" for the address file and "" for a POST to /CID/ itself;
    faults apply to the address file too unless fault_endpoints narrows them.
  - link.wait_connection(timeout, count=1) returns the count-th connection
    accepted in all (count=2 waits for the first reconnection); poke() raises
    ConnectionError when no client is connected.
  - every HTTPS server takes cert=(cert_path, key_path), e.g. from
    sim.ca.make_untrusted_cert(), instead of a certificate from the CA.
  - ServiceAccount.private_key_pem is bytes (PKCS#8 PEM).
"""

import atexit
import importlib
import importlib.util
import os
import secrets
import tempfile

from . import ca as ca_mod
from .cidline import CidLine
from .echo import EchoServer, ProbeListener
from .link import LinkServer, PortKeeper
from .mgmt import MgmtServer
from .proxy import DelayProxy

MAX_VALUE = 63  # the controller keeps one word of at most 63 characters


def _google_module():
    """sim.google when it is present; import errors inside it are real errors."""
    name = (__package__ or "sim") + ".google"
    if importlib.util.find_spec(name) is None:
        return None
    return importlib.import_module(name)


def write_config(path, cfg):
    """Writes config.ini: sections and keys in the order of `cfg` (a str is
    written as it stands). Returns path."""
    if isinstance(cfg, str):
        text = cfg
    else:
        lines = []
        for section, keys in cfg.items():
            lines.append(f"[{section}]")
            for key, value in keys.items():
                lines.append(f"{key}={value}")
            lines.append("")
        text = "\n".join(lines)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def merge_config(base, overrides):
    cfg = {s: dict(keys) for s, keys in base.items()}
    for section, keys in overrides.items():
        if keys is None:
            cfg.pop(section, None)
            continue
        target = cfg.setdefault(section, {})
        for key, value in keys.items():
            if value is None:
                target.pop(key, None)
            else:
                target[key] = str(value)
    return cfg


class Site:
    def __init__(self, workdir, mgmt=True, link=True, google=True, echo=True,
                 probe=True, cid=True, rtt=None, mgmt_h2=False):
        self.workdir = os.path.abspath(str(workdir))
        self.files_dir = os.path.join(self.workdir, "site")
        self.want = {"mgmt": mgmt, "link": link, "google": google, "echo": echo,
                     "probe": probe, "cid": cid}
        self.ca = self.account = None
        self.mgmt = self.link = self.google = self.echo = self.probe = self.cid = None
        self.rtt = rtt
        self.mgmt_h2 = mgmt_h2
        self.mgmt_front = None  # the HTTP/2 front of the management server
        self.proxies = {}     # peer name -> DelayProxy, with rtt
        self.nowhere = None   # the refusing port for peers that are not running
        self.short_link = None
        self._started = False

    # Life cycle ---------------------------------------------------------------

    def start(self):
        if self._started:
            return self
        self._started = True
        try:
            os.makedirs(self.files_dir, exist_ok=True)
            self.ca = ca_mod.make_ca(self.files_dir)
            self.account = ca_mod.make_service_account(self.files_dir)
            self.nowhere = PortKeeper(lambda s, a: s.close(), name="nowhere")
            self.nowhere.refuse()
            if self.want["mgmt"]:
                self.mgmt = MgmtServer(self.ca, self.files_dir).start()
                if self.mgmt_h2:
                    from . import h2front
                    if not h2front.available():
                        raise RuntimeError("nghttpx (nghttp2-proxy) is not installed")
                    self.mgmt_front = h2front.H2Front(
                        self.ca, os.path.join(self.files_dir, "h2"), self.mgmt.port).start()
                    self.mgmt.public_port = self.mgmt_front.port
            if self.want["link"]:
                self.link = LinkServer().start()
            if self.want["google"]:
                mod = _google_module()
                if mod is not None:
                    self.google = mod.GoogleServer(self.ca, self.files_dir, self.account)
                    self.google.start()
            if self.want["echo"]:
                self.echo = EchoServer(self.ca, self.files_dir).start()
            if self.want["probe"]:
                self.probe = ProbeListener().start()
            if self.want["cid"]:
                self.cid = CidLine(self.workdir)
            if self.rtt is not None:
                self._put_proxies()
        except BaseException:
            self.stop()
            raise
        return self

    def _put_proxies(self):
        for name in ("mgmt", "google", "echo", "link"):
            peer = getattr(self, name)
            if peer is None:
                continue
            target = self.mgmt_front.port if name == "mgmt" and self.mgmt_front else peer.port
            proxy = DelayProxy(target, self.rtt, name=f"proxy-{name}").start()
            self.proxies[name] = proxy
            if name != "link":
                peer.public_port = proxy.port

    def set_rtt(self, rtt):
        """The round trip of every proxy, for chunks read from now on."""
        if not self.proxies:
            raise RuntimeError("a site started without rtt has no proxies")
        self.rtt = rtt
        for proxy in self.proxies.values():
            proxy.rtt = float(rtt)

    @property
    def link_port(self):
        """The port the controller is told for the link (the proxy's with rtt)."""
        if "link" in self.proxies:
            return self.proxies["link"].port
        return self.link.port if self.link else self.nowhere.port

    def stop(self):
        """Stops every peer; safe to call more than once."""
        self._remove_short_link()
        for proxy in list(self.proxies.values()):
            try:
                proxy.stop()
            except Exception:  # noqa: BLE001 - the peers must stop regardless
                pass
        if self.mgmt_front is not None:
            self.mgmt_front.stop()
        for name in ("cid", "probe", "echo", "google", "link", "mgmt", "nowhere"):
            peer = getattr(self, name)
            if peer is None:
                continue
            try:
                if name == "cid":
                    peer.close()
                elif name == "nowhere":
                    peer.close()
                else:
                    peer.stop()
            except Exception:  # one peer's trouble must not keep the others running
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Settings -----------------------------------------------------------------

    def _path(self, path):
        """An absolute path of at most MAX_VALUE characters for a file under
        workdir (or anywhere else, as it stands)."""
        p = os.path.abspath(str(path))
        if len(p) <= MAX_VALUE or not p.startswith(self.workdir + os.sep):
            return p
        return os.path.join(self._short_dir(), os.path.relpath(p, self.workdir))

    def _short_dir(self):
        if self.short_link is None:
            tmp = "/tmp" if os.path.isdir("/tmp") else tempfile.gettempdir()
            while True:
                link = os.path.join(tmp, "vx-" + secrets.token_hex(4))
                try:
                    os.symlink(self.workdir, link)
                    break
                except FileExistsError:
                    continue
            self.short_link = link
            atexit.register(self._remove_short_link)
        return self.short_link

    def _remove_short_link(self):
        link, self.short_link = self.short_link, None
        if link is not None:
            try:
                os.unlink(link)
            except OSError:
                pass

    def _refusing(self, scheme="https"):
        port = self.nowhere.port if self.nowhere else 9
        return f"{scheme}://127.0.0.1:{port}"

    def base_config(self):
        if not self._started:
            raise RuntimeError("Site.config() needs a started site")
        mgmt_base = self.mgmt.base if self.mgmt else self._refusing()
        if self.google is not None:
            token_url, fcm_url = self.google.token_url, self.google.fcm_url
        else:
            token_url, fcm_url = self._refusing() + "/token", self._refusing()
        cid_path = self._path(self.cid.port_path if self.cid else
                              os.path.join(self.workdir, "ttyCID"))
        cfg = {
            "SERVER": {
                "url": mgmt_base + "/CID/",
                "addressFile": mgmt_base + "/CID/serveradd.txt",
                "ip": "127.0.0.1",
                "port": str(self.link_port),
            },
            "HTTP": {"ca": self._path(self.ca.cert_path), "timeout": "5"},
            "PUSH": {
                "account": self._path(self.account.path),
                "tokenUrl": token_url,
                "fcmUrl": fcm_url,
            },
            "NETWORK": {
                "probeHost": "127.0.0.1",
                "probePort": str(self.probe.port if self.probe else self.nowhere.port),
                "publicIpUrl": self.echo.url if self.echo else self._refusing() + "/",
            },
            "CID": {"usbPort": cid_path, "bluetoothPort": cid_path},
            "GPIO": {"chip": "gpiochip4"},
            "SCHEDULECHECKTIME": {"sec": "3600"},
            "INTERNETCHECKTIME": {"sec": "3600"},
            "CONNECTRETRYTIME": {"sec": "1"},
        }
        for section, keys in cfg.items():
            for key, value in keys.items():
                if len(value) > MAX_VALUE:
                    raise ValueError(f"[{section}] {key}={value!r} is longer than {MAX_VALUE}"
                                     " characters; the controller would cut it")
        return cfg

    def config(self, **overrides):
        return merge_config(self.base_config(), overrides)

    # Diagnostics --------------------------------------------------------------

    def report_text(self, t0=0.0):
        """What each running peer saw last, times from t0: the management
        server's requests, the link's connections, the pushes and the writes to
        the caller-ID line. For a failing test's report."""
        parts = []

        def section(title, build):
            try:
                parts.append(f"-- {title}\n{build()}")
            except Exception as exc:  # a report must never hide the failure itself
                parts.append(f"-- {title}\n(no report: {exc!r})")

        if self.mgmt is not None:
            section("management server", lambda: self.mgmt.last_requests_text(t0=t0))
        if self.link is not None:
            def link_text():
                conns = list(self.link.connections)
                lines = [f"{len(conns)} connection(s); listener {self.link.mode}"]
                for c in conns[-6:]:
                    closed = (f"closed {c.t_closed - t0:.3f} by {'client' if c.peer_closed else 'server'}"
                              if c.closed and c.t_closed is not None else "open")
                    lines.append(f"{c.t_accept - t0:9.3f} accepted; {closed}; "
                                 f"received {bytes(c.received)[-40:]!r}")
                return "\n".join(lines)
            section("link server", link_text)
        if self.google is not None:
            def google_text():
                msgs = list(self.google.messages)
                lines = [f"{len(self.google.token_requests)} token request(s), "
                         f"{len(self.google.fcm_requests)} FCM request(s), {len(msgs)} message(s)"]
                for m in msgs[-6:]:
                    t = m.get("t")
                    when = f"{t - t0:9.3f}" if isinstance(t, (int, float)) else " " * 9
                    lines.append(f"{when} push {m.get('body')!r}")
                return "\n".join(lines)
            section("token and FCM endpoints", google_text)
        if self.cid is not None:
            section("caller-ID line", lambda: self.cid.report_text(t0=t0))
        return "\n".join(parts)
