"""The simulated management web server (HTTPS on 127.0.0.1).

It serves the address file GET /CID/serveradd.txt and the form POST endpoints
/CID/<name>.asp, records every request, and answers from state that the test
or the demo sets between requests:

  fid              site id given with every registry row ("0001")
  phones           push tokens; getNoti answers one row FID/FNOTID per token
  barred           caller numbers; checkBlack answers a row FID/FTEL when the
                   posted f2 is one of them
  schedule_rows    schedule answers one row per dict, attributes as given
  reply_override   {endpoint: bytes}: a raw body that replaces the generated one
  address_file_text / address_file_status
                   the address file's text (default: `base`), or an HTTP status
                   whose error page is served instead
  fault, fault_endpoints
                   a fault for every request (the address file included), or
                   only for the endpoints named in fault_endpoints; the values
                   are listed at HttpsService.reply(). Faulted requests are
                   recorded like any other.

Each recorded request has `t`, when it arrived, and `t_reply`, when its reply
began to go out (after a "delay" fault; None until then or when none went out).

Endpoint names are the page names without ".asp" ("getNoti", "schedule", ...);
the address file is "serveradd"; a POST to /CID/ itself is "".
"""

import threading
import time
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import parse_qs, urlsplit
from xml.sax.saxutils import escape

from .tlshttp import HttpsService, error_page

ENDPOINTS = (
    "getNoti", "schedule", "checkBlack", "updateDoorStatus", "insertCIDLog",
    "updateCIDSchedule", "insertCIDINDATA", "updateVersion",
)
ADDRESS_FILE = "serveradd"

XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>'
XML_TYPE = "text/xml; charset=utf-8"


@dataclass
class Req:
    path: str
    endpoint: Optional[str]
    form: dict
    raw: bytes
    t: float
    method: str = "POST"
    headers: dict = field(default_factory=dict)
    t_reply: Optional[float] = None  # when the reply began to go out (after any delay)


def parse_form(raw):
    """The first value of each field, blank values kept."""
    text = raw.decode("utf-8", "replace")
    return {k: v[0] for k, v in
            parse_qs(text, keep_blank_values=True, encoding="utf-8", errors="replace").items()}


def _attr(value):
    return '"' + escape(str(value), {'"': "&quot;", "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"}) + '"'


def rows_xml(rows):
    """The reply envelope with one <row> per dict, attributes in dict order."""
    if not rows:
        return (XML_DECL + "<root><data/></root>").encode("utf-8")
    parts = [XML_DECL, "<root><data>"]
    for row in rows:
        attrs = "".join(f" {k}={_attr(v)}" for k, v in row.items())
        parts.append(f"<row{attrs}/>")
    parts.append("</data></root>")
    return "".join(parts).encode("utf-8")


def endpoint_of(path):
    """Maps a request path to its endpoint name; None outside /CID/."""
    p = urlsplit(path).path
    if not p.startswith("/CID/"):
        return None
    tail = p[len("/CID/"):]
    if tail == "":
        return ""
    if tail == "serveradd.txt":
        return ADDRESS_FILE
    if tail.endswith(".asp"):
        return tail[:-len(".asp")]
    return tail


class MgmtServer(HttpsService):
    def __init__(self, ca, workdir, cert=None):
        super().__init__(ca, workdir, cert)
        self.fid = "0001"
        self.phones = []
        self.barred = set()
        self.schedule_rows = []
        self.reply_override = {}
        self.fault = None
        self.fault_endpoints = set()
        self.fault_match = None
        self.address_file_status = None
        self._address_file_text = None
        self._reqs = []
        self._cond = threading.Condition()

    # State -------------------------------------------------------------------

    @property
    def address_file_text(self):
        """The address file's body; `base` until a text is set (None resets)."""
        return self.base if self._address_file_text is None else self._address_file_text

    @address_file_text.setter
    def address_file_text(self, text):
        self._address_file_text = text

    # Recording ---------------------------------------------------------------

    def requests(self, endpoint=None):
        with self._cond:
            return [r for r in self._reqs if endpoint is None or r.endpoint == endpoint]

    def clear(self):
        with self._cond:
            self._reqs.clear()

    def wait_for(self, endpoint, pred=lambda r: True, timeout=10, count=1):
        """Waits until `count` requests to `endpoint` (None: any) satisfy
        `pred`; returns all of them that do. AssertionError on time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [r for r in self._reqs
                        if (endpoint is None or r.endpoint == endpoint) and pred(r)]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [(r.endpoint, r.raw[:120]) for r in self._reqs[-10:]]
                    raise AssertionError(
                        f"{count} request(s) to {endpoint!r} not seen within {timeout}s;"
                        f" {len(hits)} matched; last recorded: {seen}")
                self._cond.wait(min(left, 0.1))

    def _record(self, req):
        with self._cond:
            self._reqs.append(req)
            self._cond.notify_all()

    def _replied(self, req):
        with self._cond:
            req.t_reply = time.monotonic()
            self._cond.notify_all()

    def _reply(self, h, req, body, content_type, fault, status=200):
        """reply() with t_reply recorded just before the first byte goes out,
        so a request that follows the reply is always recorded after it."""
        if isinstance(fault, tuple) and fault[0] == "delay":
            if h.server.halt.wait(float(fault[1])):
                return
            fault = None
        self._replied(req)
        self.reply(h, body, content_type, fault, status=status)

    # Replies -----------------------------------------------------------------

    def _generated(self, endpoint, form):
        if endpoint == "getNoti":
            return rows_xml([{"FID": self.fid, "FNOTID": tok} for tok in list(self.phones)])
        if endpoint == "checkBlack":
            tel = form.get("f2")
            rows = [{"FID": self.fid, "FTEL": tel}] if tel is not None and tel in self.barred else []
            return rows_xml(rows)
        if endpoint == "schedule":
            return rows_xml([dict(r) for r in list(self.schedule_rows)])
        return rows_xml([])

    def respond(self, h, method, path, body):
        # The reply is settled from the state as it stands when the request
        # arrives, and only then is the request recorded: a test that sees a
        # request and then changes the state changes the next reply, never
        # the one this request is about to get.
        t = time.monotonic()
        endpoint = endpoint_of(path)
        if method == "GET":
            form = parse_form(urlsplit(path).query.encode("utf-8"))
        else:
            form = parse_form(body)
        fault = self.fault
        scope = self.fault_endpoints
        if fault is not None and scope and endpoint not in scope:
            fault = None
        match = self.fault_match
        if fault is not None and match is not None and not match(form):
            fault = None
        data, content_type, status = self._answer(endpoint, form)
        req = Req(path=path, endpoint=endpoint, form=form, raw=body, t=t,
                  method=method, headers=dict(h.headers.items()))
        self._record(req)
        self._reply(h, req, data, content_type, fault, status=status)

    def _answer(self, endpoint, form):
        """(body, content type, status) of the reply to a request at endpoint."""
        if endpoint == ADDRESS_FILE:
            status = self.address_file_status
            if status is not None:
                return error_page(int(status)), "text/html; charset=utf-8", int(status)
            text = self.address_file_text
            data = text if isinstance(text, bytes) else str(text).encode("utf-8")
            return data, "text/plain", 200

        if endpoint is None or (endpoint != "" and endpoint not in ENDPOINTS):
            return error_page(404), "text/html; charset=utf-8", 404

        override = self.reply_override.get(endpoint)
        if override is not None:
            data = override if isinstance(override, bytes) else str(override).encode("utf-8")
        else:
            data = self._generated(endpoint, form)
        return data, XML_TYPE, 200

    # Diagnostics --------------------------------------------------------------

    def last_requests_text(self, n=25, t0=0.0):
        """The last n requests, one line each: time (from t0), endpoint and the
        start of the body, for a failing test's report."""
        with self._cond:
            reqs = list(self._reqs[-n:])
            total = len(self._reqs)
        lines = [f"{total} request(s) in all; fault={self.fault!r}"]
        for r in reqs:
            name = "(address file)" if r.endpoint == ADDRESS_FILE else repr(r.endpoint)
            lines.append(f"{r.t - t0:9.3f} {r.method} {name} {r.raw[:160]!r}")
        return "\n".join(lines)
