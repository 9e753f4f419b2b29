"""A small threaded HTTPS server on loopback, shared by the simulated web peers.

`HttpsService` owns one ThreadingHTTPServer at a time on a fixed port:
`start()` picks the port, `down()` stops listening but keeps the port reserved
(a bound socket that does not listen, so connects are refused), `up()` listens
on the same port again, `stop()` ends everything for good and may be called
twice. Open connections (hung ones included) are closed by `down()` and `stop()`.

Connections stay open between requests as with a real HTTP/1.1 server: every
reply carries a Content-Length, and the connection is kept for the next request
until the client closes it, asks for "Connection: close", sits idle for
`idle_timeout` seconds or has made `keepalive_max` requests on it. A fault that
leaves a reply unfinished closes the connection. `reply()` also plays the
faults a test asks for.

Every service counts what reached it, for checks of connection reuse:
`stats()` gives connections accepted, TLS handshakes completed (and how many
of those resumed an earlier session), requests, and the largest number of
requests served on one connection; `reset_stats()` starts the counts again.

`public_port`, when set, is the port that clients are told about (`base`),
e.g. that of a sim.proxy.DelayProxy in front of the service.

`stray` plays a peer that writes what no request asked for on a kept-alive
connection, after each reply: None | ("again", s), the same reply once more
after s seconds of idleness | "crlf", two bytes "\r\n" right after the body |
("timeout_page", s), a 408 page after s seconds of idleness, then the close.
Nothing is written when the next request comes first. `stray_count()` says
how many were written.

`stall_reused` plays a middlebox that dropped an idle connection's state in
silence: every request after the first on a connection is read and never
answered (the service never sees it), until the client gives up on it.
`stalled()` says how many were held so.
"""

import select
import socket
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK = "127.0.0.1"

# An error page as real servers send them: HTML that is not well-formed XML
# (unclosed <meta> and <hr>), so an XML parser rejects it.
ERROR_PAGE = (
    "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>{code} {reason}</title>"
    "</head>\r\n<body><h1>{code} {reason}</h1><hr>The server could not answer.\r\n</body></html>\r\n"
)

GARBAGE = b"\xff\xfe garbage <<< not a document >>> &&& ;;; \x1b[0m\r\n"

# How long a kept-alive connection may sit idle before the server drops it
# (also the bound of the TLS handshake and of each read within a request).
IDLE_TIMEOUT = 10.0
# Requests served on one connection before the server closes it.
KEEPALIVE_MAX = 100


def error_page(code):
    reason = BaseHTTPRequestHandler.responses.get(code, ("Error",))[0]
    return ERROR_PAGE.format(code=code, reason=reason).encode("utf-8")


def hold_port(port):
    """Binds 127.0.0.1:port without listening: connects to it are refused, and
    no other program can take the port meanwhile."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((LOOPBACK, port))
    return s


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.served = 0    # requests answered on this connection

    def version_string(self):
        return "VexlonSim/1.0"

    def log_message(self, format, *args):  # noqa: A002 - base class signature
        pass

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            try:
                n = int(length)
            except ValueError:
                return b""
            return self.rfile.read(max(0, n))
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    break
                try:
                    n = int(line.split(b";")[0].strip() or b"0", 16)
                except ValueError:
                    break
                if n == 0:
                    # trailer lines up to the empty one
                    while self.rfile.readline(1024).strip():
                        pass
                    break
                parts.append(self.rfile.read(n))
                self.rfile.readline(1024)
            return b"".join(parts)
        return b""

    def _dispatch(self):
        body = self._read_body()
        service = self.server.service
        if service.stall_reused and self.served > 0:
            service._count_stalled()
            self.close_connection = True
            _hang(self, self.server.halt)
            return
        self.served += 1
        service._count("requests", served=self.served)
        if self.served >= service.keepalive_max:
            self.close_connection = True
        service.respond(self, self.command, self.path, body)
        self._play_stray()

    do_GET = _dispatch
    do_POST = _dispatch

    # Helpers for services -------------------------------------------------

    def send_reply(self, status, body, content_type="text/plain; charset=utf-8"):
        # Head and body in one write, as one TLS record where it fits.
        self._head(status, len(body), content_type)
        self._headers_buffer.append(body)
        self._last_reply = b"".join(self._headers_buffer)
        self.flush_headers()
        self.wfile.flush()

    def _idle_for(self, seconds):
        """True when nothing came from the client within seconds."""
        conn = self.connection
        if conn.pending():   # TLS bytes already read from the socket
            return False
        try:
            readable, _, _ = select.select([conn], [], [], seconds)
        except (OSError, ValueError):
            return False
        return not readable and not self.server.halt.is_set()

    def _play_stray(self):
        stray = self.server.service.stray
        if stray is None or self.close_connection:
            return
        kind, arg = (stray, None) if not isinstance(stray, tuple) else (stray[0], stray[1])
        try:
            if kind == "crlf":
                out = b"\r\n"
            elif kind == "again":
                out = getattr(self, "_last_reply", None)
                if not out or not self._idle_for(float(arg)):
                    return
            elif kind == "timeout_page":
                if not self._idle_for(float(arg)):
                    return
                page = error_page(408)
                out = (b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/html; charset=utf-8\r\n"
                       b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(page)) + page
                self.close_connection = True
            else:
                raise ValueError(f"unknown stray {stray!r}")
            self.wfile.write(out)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return
        self.server.service._count_stray()

    def send_head(self, status, length, content_type):
        self._head(status, length, content_type)
        self.flush_headers()
        self.wfile.flush()

    def _head(self, status, length, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")
        else:
            self.send_header("Keep-Alive", f"timeout={self.server.service.idle_timeout:g}, "
                                           f"max={self.server.service.keepalive_max}")
        self._headers_buffer.append(b"\r\n")


class _TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, service):
        self.service = service
        self.halt = threading.Event()   # set when this listener goes away
        super().__init__((LOOPBACK, port), _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that never completes it cannot hold up the accept loop.
        service = self.service
        request.settimeout(service.idle_timeout)
        # Small replies go out at once, as from a real server on a kept-alive
        # connection (no wait for the client's delayed ACK).
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        service._count("connections")
        service._track(request, True)
        try:
            conn = service.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        finally:
            service._track(request, False)
        service._count("handshakes", resumed=conn.session_reused)
        service._track(conn, True)
        try:
            if self.halt.is_set():
                return
            self.RequestHandlerClass(conn, client_address, self)
        except Exception:  # noqa: BLE001 - a connection torn down under its reader
            pass
        finally:
            self.service._track(conn, False)
            _close_quietly(conn)

    def shutdown_request(self, request):
        # finish_request has closed the connection already.
        _close_quietly(request)

    def handle_error(self, request, client_address):
        pass


def _wake(sock):
    """Shuts a connection down at the socket level, leaving the TLS state to
    the thread that reads it: the reader sees the end and closes it."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass


def _close_quietly(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass
    try:
        sock.close()
    except OSError:
        pass


class HttpsService:
    """Base of the simulated HTTPS peers. Subclasses implement
    `respond(handler, method, path, body)`."""

    def __init__(self, ca, workdir, cert=None):
        if cert is None:
            cert = ca.issue(str(workdir))
        self.cert_path, self.key_path = cert
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.cert_path, self.key_path)
        self.port = None
        self.public_port = None
        self.idle_timeout = IDLE_TIMEOUT
        self.keepalive_max = KEEPALIVE_MAX
        self.stray = None
        self._strays = 0
        self.stall_reused = False
        self._stalled = 0
        self._stats = _zero_stats()
        self._server = None
        self._thread = None
        self._hold = None
        self._conns = set()
        self._lock = threading.Lock()       # life-cycle calls
        self._conn_lock = threading.Lock()  # the set of open connections
        self._stopped = False

    @property
    def base(self):
        return f"https://{LOOPBACK}:{self.public_port or self.port}"

    # Counts ------------------------------------------------------------------

    def stats(self):
        """{"connections", "handshakes", "resumed", "requests",
        "most_per_connection"} since the start or the last reset_stats()."""
        with self._conn_lock:
            return dict(self._stats)

    def stray_count(self):
        with self._conn_lock:
            return self._strays

    def stalled(self):
        with self._conn_lock:
            return self._stalled

    def _count_stalled(self):
        with self._conn_lock:
            self._stalled += 1

    def _count_stray(self):
        with self._conn_lock:
            self._strays += 1

    def reset_stats(self):
        with self._conn_lock:
            self._stats = _zero_stats()

    def _count(self, what, resumed=False, served=0):
        with self._conn_lock:
            self._stats[what] += 1
            if resumed:
                self._stats["resumed"] += 1
            if served > self._stats["most_per_connection"]:
                self._stats["most_per_connection"] = served

    # Life cycle -------------------------------------------------------------

    def start(self):
        with self._lock:
            if self._server is None and not self._stopped:
                self._listen(0)
        return self

    def up(self):
        with self._lock:
            if self._stopped or self._server is not None:
                return
            if self._hold is not None:
                self._hold.close()
                self._hold = None
            self._listen(self.port or 0)

    def down(self):
        with self._lock:
            if self._server is None:
                return
            self._close_server()
            self._hold = hold_port(self.port)

    def stop(self):
        with self._lock:
            self._stopped = True
            if self._server is not None:
                self._close_server()
            if self._hold is not None:
                self._hold.close()
                self._hold = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _listen(self, port):
        server = _TLSServer(port, self)
        self.port = server.server_address[1]
        self._server = server
        self._thread = threading.Thread(
            target=server.serve_forever, kwargs={"poll_interval": 0.05},
            name=f"{type(self).__name__}:{self.port}", daemon=True)
        self._thread.start()

    def _close_server(self):
        server, thread = self._server, self._thread
        self._server = self._thread = None
        server.halt.set()
        server.shutdown()
        server.server_close()
        thread.join(5)
        with self._conn_lock:
            conns = list(self._conns)
        for c in conns:
            _wake(c)
        for c in conns:
            _close_quietly(c)

    def drop_connections(self):
        """Closes every open connection, kept-alive ones included, as a server
        restart would: the next request opens a new connection (and so meets
        a new `context`)."""
        with self._conn_lock:
            conns = list(self._conns)
        for c in conns:
            _wake(c)

    def _track(self, conn, add):
        with self._conn_lock:
            if add:
                self._conns.add(conn)
            else:
                self._conns.discard(conn)

    # Replies -----------------------------------------------------------------

    def reply(self, h, body, content_type, fault=None, status=200):
        """Answers on handler `h` with `body`, or plays `fault` instead:
        None | ("delay", s) | "hang" | ("status", code) | "empty" | "garbage"
        | ("huge", nbytes) | "close" | "hang_mid"."""
        halt = h.server.halt
        kind, arg = (fault, None) if not isinstance(fault, tuple) else (fault[0], fault[1])
        if kind is None:
            h.send_reply(status, body, content_type)
        elif kind == "delay":
            if halt.wait(float(arg)):
                h.close_connection = True
                return
            h.send_reply(status, body, content_type)
        elif kind == "hang":
            h.close_connection = True
            _hang(h, halt)
        elif kind == "status":
            h.send_reply(int(arg), error_page(int(arg)), "text/html; charset=utf-8")
        elif kind == "empty":
            h.send_reply(200, b"", content_type)
        elif kind == "garbage":
            h.send_reply(200, GARBAGE, content_type)
        elif kind == "huge":
            n = int(arg)
            h.send_head(200, n, "application/octet-stream")
            chunk = (GARBAGE * (65536 // len(GARBAGE) + 1))[:65536]
            left = n
            while left > 0 and not halt.is_set():
                piece = chunk[:min(left, len(chunk))]
                h.wfile.write(piece)
                left -= len(piece)
            h.wfile.flush()
            if left > 0:
                h.close_connection = True
        elif kind == "close":
            h.close_connection = True
            _close_quietly(h.connection)
        elif kind == "hang_mid":
            h.send_head(status, len(body), content_type)
            h.wfile.write(body[:len(body) // 2])
            h.wfile.flush()
            h.close_connection = True
            _hang(h, halt)
        else:
            raise ValueError(f"unknown fault {fault!r}")

    def respond(self, h, method, path, body):  # pragma: no cover - abstract
        raise NotImplementedError


def _zero_stats():
    return {"connections": 0, "handshakes": 0, "resumed": 0, "requests": 0,
            "most_per_connection": 0}


def _hang(h, halt):
    """Holds the connection until the listener goes away or the client gives
    up (the socket turns readable: the client closed it or sent more)."""
    while not halt.wait(0.2):
        try:
            readable, _, _ = select.select([h.connection], [], [], 0)
        except (OSError, ValueError):
            return
        if readable:
            return
