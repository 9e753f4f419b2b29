"""Checks of the simulated site itself, against loopback, without the controller."""

import configparser
import http.client
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from urllib.parse import urlsplit

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from sim.ca import make_ca, make_untrusted_cert  # noqa: E402
from sim.cidline import CidLine  # noqa: E402
from sim.link import LinkServer  # noqa: E402
from sim.mgmt import MgmtServer  # noqa: E402
from sim.site import Site, write_config  # noqa: E402

pytestmark = pytest.mark.timeout(60)

FORM_PREFIX = b"r7=8514&n6=71354963943"


@pytest.fixture(scope="module")
def sim_site(tmp_path_factory):
    site = Site(tmp_path_factory.mktemp("site")).start()
    yield site
    site.stop()


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def mgmt(ca, tmp_path):
    server = MgmtServer(ca, tmp_path).start()
    yield server
    server.stop()


def client_context(cafile):
    ctx = ssl.create_default_context(cafile=str(cafile))
    ctx.check_hostname = True
    return ctx


def https(port, cafile, method, path, body=None, timeout=5.0):
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout,
                                       context=client_context(cafile))
    try:
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def rows(body):
    root = ET.fromstring(body)
    return [dict(r.attrib) for d in root.findall("data") for r in d.findall("row")]


def refused(port):
    with socket.socket() as s:
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
        return False


def connect_hangs(port, seconds=2.0):
    """True when a non-blocking connect neither completes nor fails in time."""
    with socket.socket() as s:
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        _, writable, _ = select.select([], [s], [], seconds)
        return not writable


# --- management server -----------------------------------------------------------

def test_address_file_is_served_over_verified_tls(sim_site, tmp_path):
    m = sim_site.mgmt
    cafile = sim_site.ca.cert_path
    try:
        status, _, body = https(m.port, cafile, "GET", "/CID/serveradd.txt")
        assert (status, body) == (200, m.base.encode())
        # curl uses the same TLS stack as the controller's libcurl.
        out = subprocess.run(["curl", "-sS", "-m", "5", "--cacert", cafile,
                              m.base + "/CID/serveradd.txt"],
                             capture_output=True, timeout=10)
        assert out.returncode == 0, out.stderr
        assert out.stdout == m.base.encode()

        # Without the test CA the certificate is not trusted.
        with pytest.raises(ssl.SSLCertVerificationError):
            https(m.port, make_untrusted_cert(tmp_path)[0], "GET", "/CID/serveradd.txt")

        m.address_file_text = "https://127.0.0.1:1\n"
        assert https(m.port, cafile, "GET", "/CID/serveradd.txt")[2] == b"https://127.0.0.1:1\n"
        m.address_file_text = ""
        assert https(m.port, cafile, "GET", "/CID/serveradd.txt")[:3:2] == (200, b"")
        m.address_file_status = 404
        status, headers, body = https(m.port, cafile, "GET", "/CID/serveradd.txt")
        assert status == 404 and b"404" in body and headers["Content-Length"] == str(len(body))
    finally:
        m.address_file_text = None
        m.address_file_status = None
    assert m.requests("serveradd")[0].method == "GET"


def test_untrusted_server_certificate_is_rejected(ca, tmp_path):
    server = MgmtServer(ca, tmp_path, cert=make_untrusted_cert(tmp_path)).start()
    try:
        with pytest.raises(ssl.SSLCertVerificationError):
            https(server.port, ca.cert_path, "GET", "/CID/serveradd.txt")
    finally:
        server.stop()


def test_post_is_recorded_with_its_form(mgmt, ca):
    body = FORM_PREFIX + b"&f1=Start&f2=2026-05-29%2017:00:00&f3=&f4=a+b&f1=again"
    t0 = time.monotonic()
    status, _, reply = https(mgmt.port, ca.cert_path, "POST", "/CID/insertCIDLog.asp", body)
    t1 = time.monotonic()
    assert status == 200
    assert reply == b'<?xml version="1.0" encoding="UTF-8"?><root><data/></root>'

    (req,) = mgmt.wait_for("insertCIDLog", lambda r: r.form.get("f1") == "Start", timeout=2)
    assert req.path == "/CID/insertCIDLog.asp"
    assert req.raw == body
    assert req.form == {"r7": "8514", "n6": "71354963943", "f1": "Start",
                        "f2": "2026-05-29 17:00:00", "f3": "", "f4": "a b"}
    assert t0 <= req.t <= t1

    # The base itself takes POSTs too; unknown pages are recorded and get a 404.
    assert https(mgmt.port, ca.cert_path, "POST", "/CID/", FORM_PREFIX + b"&f1=x")[0] == 200
    assert https(mgmt.port, ca.cert_path, "POST", "/CID/nothere.asp", FORM_PREFIX)[0] == 404
    assert [r.endpoint for r in mgmt.requests()] == ["insertCIDLog", "", "nothere"]
    assert [r.form["f1"] for r in mgmt.requests("")] == ["x"]

    with pytest.raises(AssertionError, match="getNoti"):
        mgmt.wait_for("getNoti", timeout=0.3)
    mgmt.clear()
    assert mgmt.requests() == []


def test_replies_follow_the_state(mgmt, ca):
    def post(endpoint, fields=b""):
        status, _, body = https(mgmt.port, ca.cert_path, "POST", f"/CID/{endpoint}.asp",
                                FORM_PREFIX + fields)
        assert status == 200
        return body

    assert rows(post("getNoti", b"&f1=00000001001")) == []
    mgmt.fid = "0042"
    mgmt.phones = ["tok-a", "tok:b/c"]
    assert rows(post("getNoti", b"&f1=00000001001")) == [
        {"FID": "0042", "FNOTID": "tok-a"}, {"FID": "0042", "FNOTID": "tok:b/c"}]

    mgmt.barred = {"01099998888"}
    assert rows(post("checkBlack", b"&f1=00000001001&f2=01099998888")) == [
        {"FID": "0042", "FTEL": "01099998888"}]
    assert rows(post("checkBlack", b"&f1=00000001001&f2=01011112222")) == []
    assert rows(post("checkBlack", b"&f1=01099998888")) == []  # f1 is the own line

    tricky = {"FNOW": "1", "FUPDATE": "0", "NOTE": 'a&b<"c">\'d', "MON": ""}
    mgmt.schedule_rows = [tricky, {"FUSEWEEK": "1", "FNOW": "0"}]
    body = post("schedule", b"&todayweek=MON")
    assert rows(body) == [tricky, {"FUSEWEEK": "1", "FNOW": "0"}]
    # Attributes keep the order they were given in.
    assert body.index(b"FUSEWEEK") < body.rindex(b"FNOW")

    mgmt.reply_override = {"schedule": b"<root><row FNOW=\"1\"/></root>"}
    assert post("schedule") == b"<root><row FNOW=\"1\"/></root>"
    assert rows(post("getNoti")) != []  # other endpoints keep their replies


FAULTS = [
    # (fault, what the client sees)
    (("status", 503), "status503_not_xml"),
    ("empty", "empty"),
    ("garbage", "not_xml"),
    (("huge", 3 * 1024 * 1024), "huge"),
    ("close", "no_reply"),
    ("hang", "timeout"),
    ("hang_mid", "partial"),
    (("delay", 0.4), "delayed"),
]


@pytest.mark.parametrize("fault,effect", FAULTS, ids=[e for _, e in FAULTS])
def test_fault_effects(mgmt, ca, fault, effect):
    mgmt.phones = ["tok"]
    mgmt.fault = fault
    t0 = time.monotonic()
    if effect in ("no_reply", "timeout"):
        exc = (http.client.RemoteDisconnected, ConnectionResetError) if effect == "no_reply" \
            else (socket.timeout,)
        with pytest.raises(exc):
            https(mgmt.port, ca.cert_path, "POST", "/CID/getNoti.asp", FORM_PREFIX, timeout=1)
        assert mgmt.wait_for("getNoti", timeout=1)  # the request was read and recorded
        return
    if effect == "partial":
        conn = http.client.HTTPSConnection("127.0.0.1", mgmt.port, timeout=1,
                                           context=client_context(ca.cert_path))
        conn.request("POST", "/CID/getNoti.asp", body=FORM_PREFIX)
        resp = conn.getresponse()
        assert resp.status == 200
        length = int(resp.getheader("Content-Length"))
        got = resp.read(length // 2)
        with pytest.raises(socket.timeout):
            resp.read(1)
        conn.close()
        assert 0 < len(got) < length
        return
    status, headers, body = https(mgmt.port, ca.cert_path, "POST", "/CID/getNoti.asp",
                                  FORM_PREFIX, timeout=5)
    assert headers["Content-Length"] == str(len(body))
    if effect == "status503_not_xml":
        assert status == 503
        with pytest.raises(ET.ParseError):
            ET.fromstring(body)
    elif effect == "empty":
        assert (status, body) == (200, b"")
    elif effect == "not_xml":
        assert status == 200
        with pytest.raises(ET.ParseError):
            ET.fromstring(body)
    elif effect == "huge":
        assert len(body) == 3 * 1024 * 1024
    elif effect == "delayed":
        assert time.monotonic() - t0 >= 0.4
        assert rows(body) == [{"FID": "0001", "FNOTID": "tok"}]


def test_fault_scope_hang_release_and_down_up(mgmt, ca):
    mgmt.fault = "garbage"
    mgmt.fault_endpoints = {"schedule"}
    assert https(mgmt.port, ca.cert_path, "POST", "/CID/getNoti.asp", FORM_PREFIX)[2] \
        .startswith(b"<?xml")
    with pytest.raises(ET.ParseError):
        ET.fromstring(https(mgmt.port, ca.cert_path, "POST", "/CID/schedule.asp", FORM_PREFIX)[2])

    # down() refuses and releases a hung request; up() serves on the same port.
    mgmt.fault, mgmt.fault_endpoints = "hang", set()
    port = mgmt.port
    outcome = []

    def hung_request():
        try:
            https(port, ca.cert_path, "POST", "/CID/schedule.asp", FORM_PREFIX, timeout=10)
            outcome.append("answered")
        except (http.client.HTTPException, OSError) as e:
            outcome.append(type(e).__name__)

    t = threading.Thread(target=hung_request)
    t.start()
    mgmt.wait_for("schedule", count=2, timeout=5)
    t0 = time.monotonic()
    mgmt.down()
    t.join(5)
    assert time.monotonic() - t0 < 3 and outcome and outcome[0] != "answered"
    assert refused(port)
    mgmt.fault = None
    mgmt.up()
    assert mgmt.port == port
    assert https(port, ca.cert_path, "POST", "/CID/schedule.asp", FORM_PREFIX)[0] == 200

    # stop() is not held up by a hung request either, and may be repeated.
    mgmt.fault = "hang"
    t = threading.Thread(target=hung_request)
    t.start()
    mgmt.wait_for("schedule", count=4, timeout=5)
    t0 = time.monotonic()
    mgmt.stop()
    mgmt.stop()
    t.join(5)
    assert time.monotonic() - t0 < 3 and not t.is_alive()
    assert refused(port)


# --- link server -----------------------------------------------------------------

def test_link_records_pokes_closes_and_goes_silent():
    link = LinkServer().start()
    try:
        port = link.port
        a = socket.create_connection(("127.0.0.1", port), timeout=2)
        conn = link.wait_connection(timeout=2)
        a.sendall(b"0001")
        assert conn.wait_bytes(4, timeout=2) == b"0001"
        link.poke(b"\x01\x02\x03")
        assert a.recv(16) == b"\x01\x02\x03"

        link.close_client()
        assert a.recv(16) == b""
        assert conn.closed and not conn.peer_closed
        a.close()
        with pytest.raises(ConnectionError):
            link.poke()

        b = socket.create_connection(("127.0.0.1", port), timeout=2)
        conn_b = link.wait_connection(timeout=2, count=2)
        link.stop_listening()
        assert refused(port)
        link.poke(b"\x05")  # a live client outlives the listener
        assert b.recv(16) == b"\x05"
        b.close()
        conn_b.wait_closed(timeout=2)
        assert conn_b.peer_closed

        link.listen_no_accept()
        assert connect_hangs(port, 2.0)
        assert len(link.connections) == 2

        link.resume()
        c = socket.create_connection(("127.0.0.1", port), timeout=2)
        assert link.wait_connection(timeout=2, count=3).addr[1] == c.getsockname()[1]
        c.close()
    finally:
        link.stop()
        link.stop()
    assert refused(port)


# --- probe listener, echo ----------------------------------------------------------

def test_probe_moods_on_one_port_and_echo(sim_site):
    probe = sim_site.probe
    port = probe.port
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            assert s.recv(8) == b""  # accepted, then closed by the listener
        probe.down()
        assert refused(port)
        probe.silent()
        assert connect_hangs(port, 2.0)
        probe.up()
        assert probe.port == port
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    finally:
        probe.up()

    echo = sim_site.echo
    u = urlsplit(echo.url)
    assert https(u.port, sim_site.ca.cert_path, "GET", u.path)[2] == b"203.0.113.7"


# --- caller-ID line --------------------------------------------------------------

def read_available(fd, timeout=2.0):
    readable, _, _ = select.select([fd], [], [], timeout)
    return os.read(fd, 256) if readable else b""


def test_cid_ring_arrives_as_one_frame(tmp_path):
    line = CidLine(tmp_path)
    try:
        assert line.port_path == str(tmp_path / "ttyCID")
        fd = os.open(line.port_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            assert os.isatty(fd)
            line.ring("01012345678")
            assert read_available(fd) == b"\x02\x31\x31" + b"01012345678" + b"  "  # 16 bytes
            assert line.ring("0101234", pad_to=13) == b"\x02\x31\x31" + b"0101234" + b"   "
            assert read_available(fd) == b"\x02\x31\x310101234   "
            line.write(b"\r\n\x00raw")  # no translation on the way
            assert read_available(fd) == b"\r\n\x00raw"
        finally:
            os.close(fd)

        old_target = os.readlink(line.port_path)
        line.close()
        assert not os.path.lexists(line.port_path)
        with pytest.raises(OSError):
            line.ring("01000000000")
        line.close()
        line.reopen()
        fd = os.open(line.port_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            line.ring("01099998888")
            assert read_available(fd) == b"\x02\x31\x31" + b"01099998888" + b"  "
        finally:
            os.close(fd)
        assert os.readlink(line.port_path) == line.slave_name
        assert old_target.startswith("/dev/")
    finally:
        line.close()


# --- the whole site ----------------------------------------------------------------

def test_site_config_points_every_peer_at_loopback(sim_site, tmp_path):
    s = sim_site
    cfg = s.config()
    assert cfg["SERVER"] == {"url": s.mgmt.base + "/CID/",
                             "addressFile": s.mgmt.base + "/CID/serveradd.txt",
                             "ip": "127.0.0.1", "port": str(s.link.port)}
    assert cfg["NETWORK"] == {"probeHost": "127.0.0.1", "probePort": str(s.probe.port),
                              "publicIpUrl": s.echo.url}
    assert cfg["GPIO"] == {"chip": "gpiochip4"}
    assert cfg["CONNECTRETRYTIME"] == {"sec": "1"}
    for section, keys in cfg.items():
        for key, value in keys.items():
            assert len(value) <= 63, (section, key, value)
            if value.startswith("https://"):
                assert urlsplit(value).hostname == "127.0.0.1", (section, key)
    # File settings resolve from the controller's working directory.
    wd = Path(s.workdir)
    assert (wd / cfg["HTTP"]["ca"]).samefile(s.ca.cert_path)
    assert (wd / cfg["PUSH"]["account"]).samefile(s.account.path)
    assert os.path.realpath(wd / cfg["CID"]["usbPort"]) == s.cid.slave_name
    assert cfg["CID"]["bluetoothPort"] == cfg["CID"]["usbPort"]
    if s.google is not None:
        assert (cfg["PUSH"]["tokenUrl"], cfg["PUSH"]["fcmUrl"]) == (s.google.token_url,
                                                                     s.google.fcm_url)
    else:
        assert refused(urlsplit(cfg["PUSH"]["tokenUrl"]).port)

    merged = s.config(SERVER={"port": 1}, TEL={"tel": "01011112222"}, HTTP={"ca": None},
                      GPIO=None)
    assert merged["SERVER"]["port"] == "1" and merged["SERVER"]["url"] == cfg["SERVER"]["url"]
    assert merged["TEL"] == {"tel": "01011112222"}
    assert merged["HTTP"] == {"timeout": "5"} and "GPIO" not in merged
    assert s.config() == cfg  # overrides do not stick

    path = write_config(tmp_path / "config.ini", merged)
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    assert {sec: dict(parser[sec]) for sec in parser.sections()} == merged
    assert parser.sections() == list(merged)


def test_site_without_peers_refuses_and_stops_twice(tmp_path):
    with Site(tmp_path, mgmt=False, link=False, google=False, echo=False, probe=False,
              cid=False) as s:
        cfg = s.config()
        ports = {urlsplit(cfg["SERVER"]["url"]).port, int(cfg["SERVER"]["port"]),
                 int(cfg["NETWORK"]["probePort"]), urlsplit(cfg["NETWORK"]["publicIpUrl"]).port,
                 urlsplit(cfg["PUSH"]["tokenUrl"]).port}
        assert all(refused(p) for p in ports)
        assert not os.path.exists(cfg["CID"]["usbPort"])
    s.stop()


def test_site_in_a_deep_directory_keeps_paths_short(tmp_path):
    deep = tmp_path / ("d" * 70)
    with Site(deep, google=False, echo=False, probe=False) as s:
        cfg = s.config()
        for section, key, target in (("HTTP", "ca", s.ca.cert_path),
                                     ("PUSH", "account", s.account.path),
                                     ("CID", "usbPort", s.cid.port_path)):
            value = cfg[section][key]
            assert os.path.isabs(value) and len(value) <= 63, value
            assert os.path.samefile(value, target)
        mgmt_port, link_port = s.mgmt.port, s.link.port
        cid_path = s.cid.port_path
        assert not refused(mgmt_port)
    s.stop()
    assert refused(mgmt_port) and refused(link_port)
    assert not os.path.lexists(cid_path)
    assert not os.path.lexists(cfg["HTTP"]["ca"])  # the short link went with the site
