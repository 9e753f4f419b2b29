"""The simulated TCP link server, and PortKeeper, a loopback port in one of
three moods.

PortKeeper keeps one port on 127.0.0.1 for its whole life (chosen by the OS at
the first `listen()`, then rebound with SO_REUSEADDR):
  listen()  a normal listener; each accepted socket goes to the handler
  refuse()  bound but not listening: connects are refused at once
  silent()  listening with backlog 0 and a queue filled by throwaway clients,
            never accepting: the SYN of a new connect is dropped, so the
            connect hangs until the client's own time-out
"""

import select
import socket
import threading
import time

LOOPBACK = "127.0.0.1"


def _close_quietly(sock):
    if sock is None:
        return
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def _bound_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((LOOPBACK, port))
    except OSError:
        s.close()
        raise
    return s


class PortKeeper:
    def __init__(self, on_accept, name="port"):
        self.on_accept = on_accept
        self.name = name
        self.port = 0
        self.mode = "closed"
        self._sock = None
        self._fillers = []
        self._thread = None
        self._halt = None
        self._lock = threading.Lock()

    def listen(self, backlog=16):
        with self._lock:
            self._release()
            s = _bound_socket(self.port)
            s.listen(backlog)
            self.port = s.getsockname()[1]
            self._sock = s
            self._halt = threading.Event()
            self._thread = threading.Thread(target=self._accept_loop, args=(s, self._halt),
                                            name=f"{self.name}:{self.port}", daemon=True)
            self._thread.start()
            self.mode = "listen"

    def refuse(self):
        with self._lock:
            self._release()
            s = _bound_socket(self.port)
            self.port = s.getsockname()[1]
            self._sock = s
            self.mode = "refuse"

    def silent(self):
        with self._lock:
            self._release()
            s = _bound_socket(self.port)
            s.listen(0)
            self.port = s.getsockname()[1]
            self._sock = s
            # With backlog 0 the accept queue holds one connection; a second
            # throwaway makes sure it is full. Later SYNs are dropped.
            for _ in range(2):
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                c.setblocking(False)
                try:
                    c.connect((LOOPBACK, self.port))
                except BlockingIOError:
                    pass
                self._fillers.append(c)
            # Wait (briefly) until the first throwaway sits in the queue.
            select.select([], [self._fillers[0]], [], 1.0)
            self.mode = "silent"

    def close(self):
        with self._lock:
            self._release()
            self.mode = "closed"

    def _release(self):
        if self._halt is not None:
            self._halt.set()
        if self._thread is not None:
            self._thread.join(2)
        self._thread = self._halt = None
        for c in self._fillers:
            c.close()
        self._fillers = []
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def _accept_loop(self, sock, halt):
        while not halt.is_set():
            try:
                readable, _, _ = select.select([sock], [], [], 0.05)
            except (OSError, ValueError):
                return
            if not readable or halt.is_set():
                continue
            try:
                conn, addr = sock.accept()
            except OSError:
                continue
            conn.setblocking(True)
            try:
                self.on_accept(conn, addr)
            except Exception:  # a handler failure must not end the listener
                _close_quietly(conn)


class Conn:
    """One accepted link connection: what it received, and when."""

    def __init__(self, sock, addr):
        self.sock = sock
        self.addr = addr
        self.t_accept = time.monotonic()
        self.chunks = []          # (t, bytes) per recv
        self.closed = False       # by either side
        self.peer_closed = False  # the client closed (EOF or reset)
        self.t_closed = None
        self._received = bytearray()
        self._local_close = False
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()

    @property
    def received(self):
        with self._cond:
            return bytes(self._received)

    def wait_bytes(self, n, timeout=10):
        """Waits until `n` bytes have arrived; returns all received bytes."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._received) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"link: {n} byte(s) not received within {timeout}s;"
                        f" have {bytes(self._received)!r}")
                self._cond.wait(min(left, 0.1))
            return bytes(self._received)

    def wait_closed(self, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"link: connection still open after {timeout}s")
                self._cond.wait(min(left, 0.1))

    def send(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def close(self):
        self._local_close = True
        _close_quietly(self.sock)
        self._mark_closed(False)

    def _mark_closed(self, by_peer):
        with self._cond:
            if not self.closed:
                self.closed = True
                self.peer_closed = by_peer
                self.t_closed = time.monotonic()
            self._cond.notify_all()

    def _reader(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                self._mark_closed(not self._local_close)
                return
            with self._cond:
                self.chunks.append((time.monotonic(), data))
                self._received += data
                self._cond.notify_all()


class LinkServer:
    def __init__(self):
        self.connections = []
        self._cond = threading.Condition()
        self._keeper = PortKeeper(self._accepted, name="link")
        self._threads = []

    @property
    def port(self):
        return self._keeper.port

    @property
    def mode(self):
        return self._keeper.mode

    def start(self):
        if self._keeper.mode == "closed":
            self._keeper.listen()
        return self

    def stop(self):
        self._keeper.close()
        with self._cond:
            conns = list(self.connections)
        for c in conns:
            c.close()
        for t in self._threads:
            t.join(2)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accepted(self, sock, addr):
        conn = Conn(sock, addr)
        t = threading.Thread(target=conn._reader, name=f"link-conn:{addr[1]}", daemon=True)
        with self._cond:
            self.connections.append(conn)
            self._threads.append(t)
            self._cond.notify_all()
        t.start()

    def wait_connection(self, timeout=10, count=1):
        """Waits until `count` connections have been accepted in all; returns
        the count-th (the first by default)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"link: connection #{count} not accepted within {timeout}s"
                        f" ({len(self.connections)} so far, listener {self.mode})")
                self._cond.wait(min(left, 0.1))
            return self.connections[count - 1]

    def live(self):
        """The latest connection that neither side has closed, or None."""
        with self._cond:
            for c in reversed(self.connections):
                if not c.closed:
                    return c
        return None

    def poke(self, data=b"\x01", conn=None):
        """Sends `data` to `conn` or to the latest live client.
        ConnectionError when there is none."""
        conn = conn or self.live()
        if conn is None:
            raise ConnectionError("link: no live client to poke")
        conn.send(data)
        return conn

    def flood(self, seconds, chunk=b"F" * 64, pause=0.002, conn=None):
        """Starts sending `chunk` to `conn` (or the latest live client) every
        `pause` seconds for `seconds`, on a thread of its own; returns the
        Flood. It ends early when the connection goes. ConnectionError when
        there is no live client."""
        conn = conn or self.live()
        if conn is None:
            raise ConnectionError("link: no live client to flood")
        return Flood(conn, seconds, chunk, pause).start()

    def close_client(self, conn=None):
        """Closes `conn` or the latest live client; returns it (None if none)."""
        conn = conn or self.live()
        if conn is not None:
            conn.close()
        return conn

    def stop_listening(self):
        """New connects are refused; live clients stay connected."""
        self._keeper.refuse()

    def listen_no_accept(self):
        """New connects hang unanswered; live clients stay connected."""
        self._keeper.silent()

    def resume(self):
        self._keeper.listen()


class Flood:
    """Bytes sent to one link client without a break, bounded in time and in
    count (at most seconds / pause + 1 sends). A client that stops reading
    shows as `stalled`."""

    def __init__(self, conn, seconds, chunk, pause):
        if not chunk:
            raise ValueError("flood: empty chunk")
        self.conn = conn
        self.seconds = float(seconds)
        self.chunk = bytes(chunk)
        self.pause = max(float(pause), 0.0005)
        self.sends = 0          # chunks sent
        self.t_first = None     # time.monotonic() of the first and last send
        self.t_last = None
        self.error = None       # the OSError that ended it early, if any
        self.stalled = False    # the client stopped taking bytes until the end
        self._halt = threading.Event()
        self._thread = threading.Thread(target=self._run, name="link-flood", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._halt.set()
        self._thread.join(5)

    def join(self, timeout=None):
        self._thread.join(self.seconds + 5 if timeout is None else timeout)
        return not self._thread.is_alive()

    def _run(self):
        end = time.monotonic() + self.seconds
        limit = int(self.seconds / self.pause) + 1
        while self.sends < limit and not self._halt.is_set() and not self.conn.closed:
            now = time.monotonic()
            if now >= end:
                break
            try:
                # A client that stops reading fills the window: the flood
                # then waits at most until its end instead of blocking.
                _, writable, _ = select.select([], [self.conn.sock], [], end - now)
                if not writable:
                    self.stalled = True
                    break
                self.conn.send(self.chunk)
            except (OSError, ValueError) as exc:
                self.error = exc
                return
            self.t_last = time.monotonic()
            if self.t_first is None:
                self.t_first = self.t_last
            self.sends += 1
            self._halt.wait(self.pause)
