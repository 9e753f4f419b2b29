"""A TCP proxy on loopback that makes a peer look far away.

    proxy = DelayProxy(target_port, rtt=0.060).start()
    ... point the client at 127.0.0.1:proxy.port ...
    proxy.stats()   # {"connections": n, "open": n, "bytes_up": n, "bytes_down": n}

Each accepted connection gets a connection of its own to 127.0.0.1:target_port
and the bytes are passed on unchanged, but late, as over a path whose round
trip takes `rtt` seconds:

  - set-up: nothing the client sends is passed on before one round trip has
    passed since the accept (the client's connect returns at once on
    loopback; over a real path it takes one round trip);
  - each direction: every chunk read is held for rtt/2 from the time it was
    read (or from the end of the set-up, if later) and then written, in order.
    Chunks read close together stay close together: the delay is latency,
    not a bandwidth limit.

An end of stream is passed on the same way (shutdown for writing after its
delay); a reset or error on either side closes both. `rtt` may be changed
while the proxy runs; it applies to chunks read afterwards.

The proxy accepts at once even when the target refuses: the client then sees
its connection closed after the set-up time instead of a refused connect. Use
it in front of peers that are up; a test of refused connects goes direct.
"""

import collections
import select
import socket
import threading
import time

from .tlshttp import _close_quietly as _close

LOOPBACK = "127.0.0.1"
CHUNK = 65536


def _nodelay(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass


class _Pair:
    """One proxied connection: the client's socket and the target's."""

    def __init__(self, proxy, client, t_accept):
        self.proxy = proxy
        self.client = client
        self.upstream = None
        self.t_accept = t_accept
        self.done = threading.Event()     # set when both sides are closed
        self._ended = 0                   # directions finished
        self._lock = threading.Lock()

    def run(self):
        rtt = self.proxy.rtt
        try:
            self.upstream = socket.create_connection((self.proxy.target_host,
                                                      self.proxy.target_port), timeout=10)
            self.upstream.settimeout(None)
            _nodelay(self.upstream)
        except OSError:
            # Over a real path the refusal would take the set-up time too.
            self.proxy.halt.wait(rtt)
            self.close()
            return
        setup_end = self.t_accept + rtt
        up = threading.Thread(target=self._pump, args=(self.client, self.upstream, setup_end,
                                                       "bytes_up"),
                              name=f"proxy-up:{self.proxy.port}", daemon=True)
        up.start()
        self._pump(self.upstream, self.client, 0.0, "bytes_down")
        up.join()

    def _pump(self, src, dst, not_before, counter):
        """Reads src, writes each chunk to dst once its delay has passed."""
        pending = collections.deque()     # (due, bytes or None for the end)
        reading = True
        halt = self.proxy.halt
        try:
            while not halt.is_set() and not self.done.is_set():
                now = time.monotonic()
                while pending and pending[0][0] <= now:
                    _, data = pending.popleft()
                    if data is None:
                        try:
                            dst.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        return
                    dst.sendall(data)
                    self.proxy._count(counter, len(data))
                if pending:
                    wait = max(0.0, pending[0][0] - time.monotonic())
                else:
                    wait = 0.2
                wait = min(wait, 0.2)      # look at the halt now and then
                if not reading:
                    time.sleep(wait)
                    continue
                readable, _, _ = select.select([src], [], [], wait)
                if not readable:
                    continue
                data = src.recv(CHUNK)
                t = time.monotonic()
                due = max(t, not_before) + self.proxy.rtt / 2
                if not data:
                    reading = False
                    pending.append((due, None))
                else:
                    pending.append((due, data))
        except (OSError, ValueError):
            self.close()
        finally:
            self._end()

    def _end(self):
        with self._lock:
            self._ended += 1
            both = self._ended >= 2 or self.upstream is None
        if both:
            self.close()

    def close(self):
        with self._lock:
            if self.done.is_set():
                return
            self.done.set()
        _close(self.client)
        if self.upstream is not None:
            _close(self.upstream)
        self.proxy._forget(self)


class DelayProxy:
    def __init__(self, target_port, rtt=0.0, target_host=LOOPBACK, name="proxy"):
        self.target_port = int(target_port)
        self.target_host = target_host
        self.rtt = float(rtt)
        self.name = name
        self.port = None
        self.halt = threading.Event()
        self._listener = None
        self._thread = None
        self._pairs = set()
        self._stats = {"connections": 0, "bytes_up": 0, "bytes_down": 0}
        self._lock = threading.Lock()

    def start(self):
        if self._listener is not None:
            return self
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((LOOPBACK, 0))
        s.listen(64)
        self.port = s.getsockname()[1]
        self._listener = s
        self._thread = threading.Thread(target=self._accept_loop, name=f"{self.name}:{self.port}",
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Stops accepting and closes every connection; may be called twice."""
        self.halt.set()
        listener, self._listener = self._listener, None
        if listener is not None:
            _close(listener)
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None
        with self._lock:
            pairs = list(self._pairs)
        for p in pairs:
            p.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stats(self):
        """{"connections" accepted, "open" now, "bytes_up" to the target,
        "bytes_down" to the clients}."""
        with self._lock:
            out = dict(self._stats)
            out["open"] = len(self._pairs)
        return out

    def reset_stats(self):
        with self._lock:
            self._stats = {"connections": 0, "bytes_up": 0, "bytes_down": 0}

    def _count(self, what, n=1):
        with self._lock:
            self._stats[what] += n

    def _forget(self, pair):
        with self._lock:
            self._pairs.discard(pair)

    def _accept_loop(self):
        listener = self._listener
        while not self.halt.is_set():
            try:
                readable, _, _ = select.select([listener], [], [], 0.2)
                if not readable:
                    continue
                client, _ = listener.accept()
            except (OSError, ValueError):
                return
            t = time.monotonic()
            _nodelay(client)
            pair = _Pair(self, client, t)
            with self._lock:
                if self.halt.is_set():
                    _close(client)
                    return
                self._pairs.add(pair)
                self._stats["connections"] += 1
            threading.Thread(target=pair.run, name=f"proxy-conn:{self.port}",
                             daemon=True).start()
