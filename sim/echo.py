"""The public-address echo service (HTTPS) and the internet probe listener (TCP).

EchoServer answers every GET with `text` as the whole body (no line end unless
the text has one). `fault` takes the same values as the management server's.

ProbeListener stands in for the well-known host that the internet probe
connects to: `up()` accepts each connection and closes it at once, `down()`
refuses, `silent()` lets connects run into their time-out. Its port never
changes, so a config.ini written once stays right across the moods.
"""

import threading
import time

from .link import PortKeeper, _close_quietly
from .tlshttp import HttpsService


class EchoServer(HttpsService):
    def __init__(self, ca, workdir, text="203.0.113.7", cert=None):
        super().__init__(ca, workdir, cert)
        self.text = text
        self.fault = None
        self.hits = []          # monotonic time of each request
        self._hits_lock = threading.Lock()

    @property
    def url(self):
        return self.base + "/"

    def respond(self, h, method, path, body):
        with self._hits_lock:
            self.hits.append(time.monotonic())
        text = self.text
        data = text if isinstance(text, bytes) else str(text).encode("utf-8")
        self.reply(h, data, "text/plain", self.fault)


class ProbeListener:
    def __init__(self):
        self.accepted = 0
        self._count_lock = threading.Lock()
        self._keeper = PortKeeper(self._accepted, name="probe")

    @property
    def port(self):
        return self._keeper.port

    @property
    def mode(self):
        """"up", "down", "silent", or "closed" before start and after stop."""
        return {"listen": "up", "refuse": "down"}.get(self._keeper.mode, self._keeper.mode)

    def start(self):
        if self._keeper.mode == "closed":
            self._keeper.listen()
        return self

    def up(self):
        self._keeper.listen()

    def down(self):
        self._keeper.refuse()

    def silent(self):
        self._keeper.silent()

    def stop(self):
        self._keeper.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accepted(self, sock, addr):
        with self._count_lock:
            self.accepted += 1
        _close_quietly(sock)
