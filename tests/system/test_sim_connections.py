"""Connections of the simulated site, without the controller: HTTP/1.1
keep-alive and the connection counts of the HTTPS peers, the delaying proxy,
and the site put one round trip away."""

import http.client
import socket
import ssl
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from sim.ca import make_ca  # noqa: E402
from sim.mgmt import MgmtServer  # noqa: E402
from sim.proxy import DelayProxy  # noqa: E402
from sim.site import Site  # noqa: E402

import harness  # noqa: E402

pytestmark = pytest.mark.timeout(90)

FORM = b"r7=8514&n6=71354963943&f1=00000001001"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def mgmt(ca, tmp_path):
    server = MgmtServer(ca, tmp_path).start()
    yield server
    server.stop()


def tls_socket(port, cafile, timeout=5.0, session=None, ctx=None):
    ctx = ctx or ssl.create_default_context(cafile=str(cafile))
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1", session=session)


def raw_post(sock, path="/CID/getNoti.asp", extra=b""):
    sock.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\n" + extra
                 + b"Content-Length: " + str(len(FORM)).encode() + b"\r\n\r\n" + FORM)


def read_reply(sock):
    """(head lines, body) of one reply read by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, f"connection closed before a whole head: {data!r}"
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = int(next(l.split(":", 1)[1] for l in lines if l.lower().startswith("content-length:")))
    while len(body) < length:
        chunk = sock.recv(4096)
        assert chunk, "connection closed inside the body"
        body += chunk
    return lines, body


def closed_within(sock, seconds):
    """True when the peer ends the connection within `seconds`."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


# --- keep-alive and counts -------------------------------------------------------

def test_https_peers_keep_connections_alive_and_count_them(mgmt, ca):
    cafile = ca.cert_path
    ctx = ssl.create_default_context(cafile=cafile)
    # Several requests on one connection: one accept, one handshake.
    conn = http.client.HTTPSConnection("127.0.0.1", mgmt.port, timeout=5, context=ctx)
    try:
        for _ in range(3):
            conn.request("POST", "/CID/getNoti.asp", body=FORM)
            resp = conn.getresponse()
            assert resp.status == 200 and not resp.will_close
            assert resp.getheader("Connection") is None
            assert int(resp.getheader("Content-Length")) == len(resp.read())
        # An error status is an answer like any other: the connection stays.
        mgmt.fault = ("status", 503)
        conn.request("POST", "/CID/getNoti.asp", body=FORM)
        resp = conn.getresponse()
        assert resp.status == 503 and not resp.will_close
        resp.read()
        mgmt.fault = None
        session = conn.sock.session
    finally:
        conn.close()
    assert mgmt.stats() == {"connections": 1, "handshakes": 1, "resumed": 0, "requests": 4,
                            "most_per_connection": 4}

    # A second connection may resume the first one's TLS session.
    s = tls_socket(mgmt.port, cafile, session=session, ctx=ctx)
    try:
        raw_post(s)
        read_reply(s)
        assert s.session_reused
    finally:
        s.close()
    st = mgmt.stats()
    assert (st["connections"], st["handshakes"], st["resumed"]) == (2, 2, 1)

    mgmt.reset_stats()
    assert mgmt.stats() == {"connections": 0, "handshakes": 0, "resumed": 0, "requests": 0,
                            "most_per_connection": 0}


CLOSE_CASES = [
    # (id, set-up on the server, header of the request, requests before the close)
    ("client-asks", lambda m: None, b"Connection: close\r\n", 1),
    ("request-limit", lambda m: setattr(m, "keepalive_max", 2), b"", 2),
]


@pytest.mark.parametrize("setup,extra,n", [c[1:] for c in CLOSE_CASES],
                         ids=[c[0] for c in CLOSE_CASES])
def test_server_closes_when_asked_or_at_the_request_limit(mgmt, ca, setup, extra, n):
    setup(mgmt)
    s = tls_socket(mgmt.port, ca.cert_path)
    try:
        for i in range(n):
            raw_post(s, extra=extra)
            lines, body = read_reply(s)
            assert lines[0].startswith("HTTP/1.1 200") and body.startswith(b"<?xml")
            last = i == n - 1
            assert ("Connection: close" in lines) == last, lines
        assert closed_within(s, 3.0)
    finally:
        s.close()
    assert mgmt.stats()["requests"] == n


def test_idle_connections_time_out_and_down_drops_kept_ones(mgmt, ca):
    mgmt.idle_timeout = 0.5
    s = tls_socket(mgmt.port, ca.cert_path)
    try:
        raw_post(s)
        read_reply(s)
        t0 = time.monotonic()
        assert closed_within(s, 5.0)
        assert time.monotonic() - t0 >= 0.3
    finally:
        s.close()

    # A kept-alive connection does not outlive down(): the client sees its end.
    mgmt.idle_timeout = 30
    s = tls_socket(mgmt.port, ca.cert_path)
    try:
        raw_post(s)
        read_reply(s)
        t0 = time.monotonic()
        mgmt.down()
        assert closed_within(s, 3.0) and time.monotonic() - t0 < 3.0
    finally:
        s.close()
        mgmt.up()


# --- the delaying proxy ------------------------------------------------------------

class EchoTcp:
    """A TCP server that sends back what it reads and closes on end of stream."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(min(65536, n - len(out)))
        assert chunk, f"closed after {len(out)} of {n} bytes"
        out += chunk
    return out


def test_proxy_delays_each_direction_and_the_set_up():
    rtt = 0.2
    slack = 1.5 * harness.slowdown()
    echo = EchoTcp()
    proxy = DelayProxy(echo.port, rtt).start()
    try:
        t0 = time.monotonic()
        a = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        a.sendall(b"ping")
        assert recv_exactly(a, 4) == b"ping"
        first = time.monotonic() - t0
        # The set-up round trip, then half a round trip each way.
        assert 2 * rtt - 0.02 <= first <= 2 * rtt + slack, first

        t0 = time.monotonic()
        a.sendall(b"pong")
        assert recv_exactly(a, 4) == b"pong"
        again = time.monotonic() - t0
        assert rtt - 0.02 <= again <= rtt + slack, again

        # Latency, not bandwidth: 4 MiB in 64 KiB pieces arrive whole and in
        # order in about one round trip.
        blob = bytes(range(256)) * (16 * 1024)
        sender = threading.Thread(target=a.sendall, args=(blob,))
        t0 = time.monotonic()
        sender.start()
        assert recv_exactly(a, len(blob)) == blob
        sender.join(10)
        assert time.monotonic() - t0 <= rtt + 3 * slack

        # rtt may change while the proxy runs.
        proxy.rtt = 0.0
        t0 = time.monotonic()
        a.sendall(b"fast")
        assert recv_exactly(a, 4) == b"fast"
        assert time.monotonic() - t0 < rtt

        # An end of stream is passed on: the echo server closes, so does the proxy.
        a.shutdown(socket.SHUT_WR)
        assert a.recv(16) == b""
        a.close()
        deadline = time.monotonic() + 5
        while proxy.stats()["open"] and time.monotonic() < deadline:
            time.sleep(0.02)
        st = proxy.stats()
        assert st["open"] == 0 and st["connections"] == 1
        assert st["bytes_up"] == st["bytes_down"] == 12 + len(blob)

        # stop() ends a connection still open, and may be repeated.
        proxy.rtt = rtt
        b = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        b.sendall(b"x")
        assert recv_exactly(b, 1) == b"x"
        assert proxy.stats()["connections"] == 2
        proxy.stop()
        proxy.stop()
        assert closed_within(b, 3.0)
        b.close()
    finally:
        proxy.stop()
        echo.close()


def test_proxy_in_front_of_a_refusing_port_closes_after_the_set_up():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))        # bound, not listening: refuses
    port = s.getsockname()[1]
    proxy = DelayProxy(port, 0.2).start()
    try:
        a = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
        t0 = time.monotonic()
        assert closed_within(a, 5.0)
        assert time.monotonic() - t0 >= 0.15
        a.close()
    finally:
        proxy.stop()
        s.close()


# --- the site one round trip away --------------------------------------------------

def test_site_with_rtt_puts_its_peers_behind_proxies(tmp_path):
    rtt = 0.1
    slack = 1.5 * harness.slowdown()
    with Site(tmp_path, cid=False, rtt=rtt) as site:
        cfg = site.config()
        mgmt_port = site.proxies["mgmt"].port
        assert urlsplit(cfg["SERVER"]["url"]).port == mgmt_port != site.mgmt.port
        assert cfg["SERVER"]["port"] == str(site.proxies["link"].port)
        assert urlsplit(cfg["PUSH"]["tokenUrl"]).port == site.proxies["google"].port
        assert site.google.token_url == cfg["PUSH"]["tokenUrl"]   # the assertion's audience
        assert urlsplit(cfg["NETWORK"]["publicIpUrl"]).port == site.proxies["echo"].port
        assert cfg["NETWORK"]["probePort"] == str(site.probe.port)   # direct

        # Through the proxy: TCP set-up, TLS handshake and request take three
        # round trips; the next request on the kept connection one.
        ctx = ssl.create_default_context(cafile=site.ca.cert_path)
        conn = http.client.HTTPSConnection("127.0.0.1", mgmt_port, timeout=10, context=ctx)
        try:
            t0 = time.monotonic()
            conn.request("GET", "/CID/serveradd.txt")
            resp = conn.getresponse()
            assert resp.read() == site.mgmt.base.encode()   # the address file names the proxy
            first = time.monotonic() - t0
            t0 = time.monotonic()
            conn.request("POST", "/CID/getNoti.asp", body=FORM)
            conn.getresponse().read()
            again = time.monotonic() - t0
        finally:
            conn.close()
        assert 3 * rtt - 0.02 <= first <= 3 * rtt + slack, first
        assert rtt - 0.02 <= again <= rtt + slack, again
        assert site.mgmt.stats()["connections"] == 1
        assert site.proxies["mgmt"].stats()["connections"] == 1

        # The link: a poke takes half a round trip to arrive.
        a = socket.create_connection(("127.0.0.1", site.link_port), timeout=10)
        try:
            link_conn = site.link.wait_connection(timeout=5)
            site.set_rtt(0.4)
            t0 = time.monotonic()
            link_conn.send(b"\x01")
            a.settimeout(5)
            assert a.recv(4) == b"\x01"
            assert 0.18 <= time.monotonic() - t0 <= 0.2 + slack
        finally:
            a.close()

    with Site(tmp_path / "plain", cid=False) as plain:
        assert plain.proxies == {}
        with pytest.raises(RuntimeError):
            plain.set_rtt(0.1)
