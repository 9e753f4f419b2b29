"""The least work each job needs, measured in the same run as the controller.

The yardstick is bench/floor_client.c: one long-lived process that keeps one
connection per server alive for the whole run, parses each XML reply, and
holds one access token for every push. Right after each event the bench has
it make the requests the job cannot do without, on the same path (through the
same delaying proxy), and takes its timings and its own CPU time per request
(no process start is counted):

  call      the screening POST stands between the frame and the relay; the
            screening and the call record are what the main loop must wait
            for (the record carries the screening's answer); the door reports
            are made too, for the CPU figure
  broadcast the screening POST, then the five FCM sends one after another on
            the kept-alive connection (the push text depends on the
            screening's answer), with the token fetched once for the run
  poke      the schedule POST, plus the poke's own way from the server (half
            a round trip); the door report for the CPU figure
"""

import base64
import json
import os
import subprocess
import time
from dataclasses import dataclass

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from . import procfs

FLOOR_UA = "vexlon-bench-floor"   # the floor's requests carry it; the controller's do not
GRANT_TYPE = "urn:ietf:params:oauth:grant-type:jwt-bearer"
FCM_SCOPE = "https://www.googleapis.com/auth/firebase.messaging"


class FloorError(Exception):
    pass


@dataclass
class Transfer:
    status: int
    total: float        # curl's time_total
    connects: int       # new connections this request made
    cpu: float          # the client's own CPU over the request
    body: bytes

    @property
    def ok(self):
        return self.status == 200


def build(repo, out_dir):
    """Compiles floor_client; returns its path (FloorError with the compiler's
    words when that fails)."""
    out = os.path.join(out_dir, "floor_client")
    p = subprocess.run(["cc", "-O2", "-I/usr/include/libxml2",
                        os.path.join(repo, "bench", "floor_client.c"), "-o", out,
                        "-lcurl", "-lxml2"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise FloorError("floor_client did not build: " + p.stdout.decode(errors="replace")[-400:])
    return out


class FloorClient:
    """One floor_client process; post() makes one request and returns its Transfer."""

    def __init__(self, program, ca):
        self.proc = subprocess.Popen([program, ca, FLOOR_UA], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.requests = 0
        self.connects = 0

    @property
    def pid(self):
        return self.proc.pid

    def post(self, url, body, headers=()):
        if isinstance(body, str):
            body = body.encode()
        head = f"POST {url} {len(headers)} {len(body)}\n" + "".join(h + "\n" for h in headers)
        try:
            self.proc.stdin.write(head.encode() + body)
            self.proc.stdin.flush()
            line = self.proc.stdout.readline().split()
            status, total, connects, cpu, n = (int(line[0]), float(line[1]), int(line[2]),
                                               float(line[3]), int(line[4]))
            data = self.proc.stdout.read(n) if n else b""
        except (OSError, ValueError, IndexError) as e:
            raise FloorError(f"floor_client stopped answering: {e}") from None
        self.requests += 1
        self.connects += connects
        return Transfer(status, total, connects, cpu, data)

    def memory(self):
        """Its smaps_rollup figures once everything before has been answered."""
        self.proc.stdin.write(b"MEM\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline() != b"MEM\n":
            raise FloorError("floor_client did not answer MEM")
        return procfs.memory(self.proc.pid)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self.proc.stdout.close()


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class Floors:
    """The floor's requests for one site: mgmt replays and pushes."""

    def __init__(self, program, site):
        self.site = site
        self.client = FloorClient(program, site.ca.cert_path)
        self.access = None
        self.sends_url = None

    def close(self):
        self.client.close()

    def warm(self):
        """Opens the kept-alive connections (one request to each server) and
        fetches the one access token, before anything is measured."""
        mgmt = self.site.mgmt
        t = self.client.post(mgmt.base + "/CID/updateVersion.asp", b"f1=bench")
        if not t.ok:
            raise FloorError(f"floor warm-up to the management server: HTTP {t.status}")
        if self.site.google is not None:
            self.access = self._token()
            acct = self.site.account
            self.sends_url = f"{self.site.google.fcm_url}/v1/projects/{acct.project_id}/messages:send"

    def _token(self):
        acct = self.site.account
        key = serialization.load_pem_private_key(acct.private_key_pem, password=None)
        iat = int(time.time())
        header = _b64url(b'{"alg":"RS256","typ":"JWT"}')
        claims = _b64url(json.dumps({"iss": acct.client_email, "scope": FCM_SCOPE,
                                     "aud": self.site.google.token_url, "iat": iat,
                                     "exp": iat + 3600}, separators=(",", ":")).encode())
        signing_input = f"{header}.{claims}".encode()
        sig = key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
        body = (f"grant_type={GRANT_TYPE.replace(':', '%3A')}&assertion="
                f"{signing_input.decode()}.{_b64url(sig)}")
        t = self.client.post(self.site.google.token_url, body,
                             ["Content-Type: application/x-www-form-urlencoded"])
        if not t.ok:
            raise FloorError(f"floor token request: HTTP {t.status} {t.body[:200]!r}")
        return json.loads(t.body)["access_token"]

    def _kept(self, *request):
        """One request on a kept-alive connection: when the connection had
        gone (the server's idle time-out or request limit) and this request
        opened a new one, it is made once more on the open connection, and
        that one counts."""
        t = self.client.post(*request)
        if t.ok and t.connects:
            t = self.client.post(*request)
        return t

    def replay(self, req):
        """One of the controller's management requests made again."""
        t = self._kept(self.site.mgmt.base + req.path, req.raw)
        if not t.ok:
            raise FloorError(f"floor replay of {req.path}: HTTP {t.status}")
        return t

    def push(self, phone, text):
        msg = {"message": {"token": phone, "data": {"title": "2026-01-01 00:00:00",
                                                    "body": text}}}
        t = self._kept(self.sends_url, json.dumps(msg),
                       [f"Authorization: Bearer {self.access}", "Content-Type: application/json"])
        if not t.ok:
            raise FloorError(f"floor push: HTTP {t.status} {t.body[:200]!r}")
        return t
