"""The OAuth 2.0 token endpoint and the FCM HTTP v1 send endpoint (one HTTPS
server on 127.0.0.1).

    google = GoogleServer(ca, workdir, account).start()
    ... config [PUSH] tokenUrl=google.token_url, fcmUrl=google.fcm_url ...
    msgs = google.wait_messages(3, timeout=20)

POST /token takes the JWT bearer grant: the form field grant_type must be
"urn:ietf:params:oauth:grant-type:jwt-bearer" and the assertion must be an
RS256 JWT signed by the service account's key whose claims are iss = the
account's client e-mail, scope = FCM_SCOPE, aud = `token_url`, integer iat and
exp with exp == iat + 3600 (and iat within `max_skew` seconds of this clock,
None to skip). The answer is {"access_token", "expires_in": 3599,
"token_type": "Bearer"}, or 400 {"error": "invalid_grant", ...}.

POST /v1/projects/<project_id>/messages:send needs "Authorization: Bearer
<a token this server issued>" (401 otherwise), the account's project id (403
otherwise) and a JSON body {"message": {"token": str, ...}} whose "data"
values, when present, are strings (400 otherwise). An accepted message is
recorded in `messages` and answered with {"name": "projects/<pid>/messages/<n>"}.

Faults, plain attributes set between requests:
  token_fault  None | "refuse" (400 invalid_grant for every assertion)
               | "down" (the connection is closed without an answer, so the
               transfer fails) | any fault of HttpsService.reply
  fcm_fault    None | 404 (UNREGISTERED) | 429 (QUOTA_EXCEEDED) | 500 (INTERNAL)
               | another int status | any fault of HttpsService.reply;
               applied after the authorisation and body checks
  fcm_unauthorised  n: the next n sends that carry an issued token are
               answered 401 UNAUTHENTICATED, as when a token has been revoked
  expires_in   the lifetime in seconds each token reply states (3599);
               None leaves the member out

Recording: `token_requests` (TokenReq), `fcm_requests` (FcmReq, every send
attempt with the status it got) and `messages` (dicts of the accepted sends:
json, headers, path, t, and the convenience keys token, title, body, data).
"""

import base64
import binascii
import itertools
import json
import re
import secrets
import threading
import time
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import parse_qs, urlsplit

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from .tlshttp import HttpsService

GRANT_TYPE = "urn:ietf:params:oauth:grant-type:jwt-bearer"
FCM_SCOPE = "https://www.googleapis.com/auth/firebase.messaging"
JWT_HEADER = {"alg": "RS256", "typ": "JWT"}
JSON_TYPE = "application/json; charset=UTF-8"
SEND_PATH = re.compile(r"^/v1/projects/([^/]+)/messages:send$")
_B64URL = re.compile(r"^[A-Za-z0-9_-]*$")

_FCM_ERRORS = {
    400: ("INVALID_ARGUMENT", "INVALID_ARGUMENT", "Request contains an invalid argument."),
    401: ("UNAUTHENTICATED", "THIRD_PARTY_AUTH_ERROR",
          "Request had invalid authentication credentials."),
    403: ("PERMISSION_DENIED", "SENDER_ID_MISMATCH", "Permission denied for this project."),
    404: ("NOT_FOUND", "UNREGISTERED", "Requested entity was not found."),
    429: ("RESOURCE_EXHAUSTED", "QUOTA_EXCEEDED", "Quota exceeded for this project."),
    500: ("INTERNAL", "INTERNAL", "Internal error encountered."),
    503: ("UNAVAILABLE", "UNAVAILABLE", "The service is currently unavailable."),
}


@dataclass
class TokenReq:
    form: dict
    raw: bytes
    headers: list
    t: float
    ok: bool = False
    reason: str = ""
    claims: Optional[dict] = None
    jwt_header: Optional[dict] = None
    access_token: Optional[str] = None


@dataclass
class FcmReq:
    path: str
    headers: list
    raw: bytes
    t: float
    status: int = 0
    json: Optional[dict] = None
    reason: str = ""


class AssertionRefused(Exception):
    pass


def b64url_decode(segment):
    """Strict base64url without padding (what a JWT carries)."""
    if not _B64URL.match(segment) or len(segment) % 4 == 1:
        raise AssertionRefused("segment is not unpadded base64url")
    try:
        return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))
    except (binascii.Error, ValueError) as e:
        raise AssertionRefused(f"segment does not decode: {e}") from None


def fcm_error_body(status):
    name, code, message = _FCM_ERRORS.get(status, ("UNKNOWN", "UNSPECIFIED_ERROR", "Error."))
    return json.dumps({"error": {
        "code": status, "message": message, "status": name,
        "details": [{"@type": "type.googleapis.com/google.firebase.fcm.v1.FcmError",
                     "errorCode": code}],
    }}).encode("utf-8")


def _header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


class GoogleServer(HttpsService):
    def __init__(self, ca, workdir, service_account, cert=None):
        super().__init__(ca, workdir, cert)
        self.account = service_account
        self.token_fault = None
        self.fcm_fault = None
        self.max_skew = 600
        self.expires_in = 3599
        self.fcm_unauthorised = 0
        self.token_requests = []
        self.fcm_requests = []
        self.messages = []
        self._issued = set()
        self._names = itertools.count(1)
        self._cond = threading.Condition()

    @property
    def token_url(self):
        return self.base + "/token"

    @property
    def fcm_url(self):
        return self.base

    # Recording -----------------------------------------------------------------

    def clear(self):
        with self._cond:
            self.token_requests.clear()
            self.fcm_requests.clear()
            self.messages.clear()

    def _record(self, kind, item):
        with self._cond:
            getattr(self, kind).append(item)
            self._cond.notify_all()

    def _wait(self, kind, n, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                items = list(getattr(self, kind))
                if len(items) >= n:
                    return items
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{n} {kind} not seen within {timeout}s; got {len(items)}")
                self._cond.wait(min(left, 0.1))

    def wait_messages(self, n, timeout=10):
        """All accepted messages once there are at least n; AssertionError on time-out."""
        return self._wait("messages", n, timeout)

    def wait_token_requests(self, n, timeout=10):
        return self._wait("token_requests", n, timeout)

    def wait_fcm_requests(self, n, timeout=10):
        return self._wait("fcm_requests", n, timeout)

    # Replies ---------------------------------------------------------------------

    def respond(self, h, method, path, body):
        headers = list(h.headers.items())
        route = urlsplit(path).path
        if method == "POST" and route == "/token":
            self._token(h, headers, body)
        elif method == "POST" and SEND_PATH.match(route):
            self._send(h, route, headers, body)
        else:
            self.reply(h, fcm_error_body(404), JSON_TYPE, status=404)

    def _token(self, h, headers, body):
        try:
            form = {k: v[0] for k, v in parse_qs(body.decode("ascii"), keep_blank_values=True,
                                                 strict_parsing=True).items()}
        except (UnicodeDecodeError, ValueError):
            form = {}
        req = TokenReq(form=form, raw=body, headers=headers, t=time.monotonic())
        fault = self.token_fault
        try:
            ctype = (_header(headers, "Content-Type") or "").split(";")[0].strip().lower()
            if ctype != "application/x-www-form-urlencoded":
                raise AssertionRefused(f"content type {ctype!r}")
            if form.get("grant_type") != GRANT_TYPE:
                raise AssertionRefused(f"grant_type {form.get('grant_type')!r}")
            self._check_assertion(form.get("assertion", ""), req)
            if fault == "refuse":
                raise AssertionRefused("refused by the test")
        except AssertionRefused as e:
            req.reason = str(e)
            self._record("token_requests", req)
            if fault == "down":
                self.reply(h, b"", JSON_TYPE, "close")
                return
            data = json.dumps({"error": "invalid_grant", "error_description": req.reason})
            self.reply(h, data.encode("utf-8"), JSON_TYPE, fault if fault != "refuse" else None,
                       status=400)
            return

        token = "ya29.sim-" + secrets.token_urlsafe(32)
        with self._cond:
            self._issued.add(token)
        req.ok, req.access_token = True, token
        self._record("token_requests", req)
        if fault == "down":
            self.reply(h, b"", JSON_TYPE, "close")
            return
        grant = {"access_token": token, "expires_in": self.expires_in, "token_type": "Bearer"}
        if self.expires_in is None:
            del grant["expires_in"]
        data = json.dumps(grant, indent=2)
        self.reply(h, data.encode("utf-8"), JSON_TYPE, fault)

    def _check_assertion(self, assertion, req):
        parts = assertion.split(".")
        if len(parts) != 3:
            raise AssertionRefused("assertion is not three segments")
        try:
            req.jwt_header = json.loads(b64url_decode(parts[0]))
            req.claims = json.loads(b64url_decode(parts[1]))
        except (ValueError, UnicodeDecodeError):
            raise AssertionRefused("header or claim set is not JSON") from None
        if req.jwt_header != JWT_HEADER:
            raise AssertionRefused(f"header {req.jwt_header!r}")
        signature = b64url_decode(parts[2])
        signing_input = (parts[0] + "." + parts[1]).encode("ascii")
        try:
            self.account.public_key.verify(signature, signing_input, padding.PKCS1v15(),
                                           hashes.SHA256())
        except InvalidSignature:
            raise AssertionRefused("signature does not verify") from None
        c = req.claims
        if not isinstance(c, dict):
            raise AssertionRefused("claim set is not an object")
        if c.get("iss") != self.account.client_email:
            raise AssertionRefused(f"iss {c.get('iss')!r}")
        if c.get("scope") != FCM_SCOPE:
            raise AssertionRefused(f"scope {c.get('scope')!r}")
        if c.get("aud") != self.token_url:
            raise AssertionRefused(f"aud {c.get('aud')!r}")
        iat, exp = c.get("iat"), c.get("exp")
        if type(iat) is not int or type(exp) is not int:
            raise AssertionRefused("iat and exp must be integers")
        if exp != iat + 3600:
            raise AssertionRefused(f"exp - iat = {exp - iat}")
        if self.max_skew is not None and abs(iat - time.time()) > self.max_skew:
            raise AssertionRefused(f"iat {iat} is too far from now")

    def _send(self, h, route, headers, body):
        req = FcmReq(path=route, headers=headers, raw=body, t=time.monotonic())
        status = 200
        auth = _header(headers, "Authorization") or ""
        with self._cond:
            authorised = auth.startswith("Bearer ") and auth[len("Bearer "):] in self._issued
            if authorised and self.fcm_unauthorised > 0:
                self.fcm_unauthorised -= 1
                authorised = False
        project = SEND_PATH.match(route).group(1)
        if not authorised:
            status, req.reason = 401, "bearer token not issued here"
        elif project != self.account.project_id:
            status, req.reason = 403, f"project {project!r}"
        else:
            try:
                req.json = json.loads(body.decode("utf-8"))
                msg = req.json["message"]
                if not isinstance(msg.get("token"), str) or not msg["token"]:
                    raise ValueError("no token")
                data = msg.get("data", {})
                if not isinstance(data, dict) or not all(isinstance(v, str) for v in data.values()):
                    raise ValueError("data values must be strings")
            except (ValueError, UnicodeDecodeError, KeyError, TypeError, AttributeError) as e:
                status, req.reason = 400, f"bad message: {e}"
            ctype = (_header(headers, "Content-Type") or "").split(";")[0].strip().lower()
            if status == 200 and ctype != "application/json":
                status, req.reason = 400, f"content type {ctype!r}"

        fault = self.fcm_fault
        if status == 200 and isinstance(fault, int) and not isinstance(fault, bool):
            status, req.reason = fault, "fault set by the test"
            fault = None
        req.status = status
        self._record("fcm_requests", req)

        if status != 200:
            self.reply(h, fcm_error_body(status), JSON_TYPE, fault, status=status)
            return
        if fault is not None and not (isinstance(fault, tuple) and fault[0] == "delay"):
            # The client gets no proper answer: the message does not count as sent.
            self.reply(h, b"", JSON_TYPE, fault)
            return
        msg = req.json["message"]
        data = msg.get("data", {})
        self._record("messages", {
            "json": req.json, "headers": headers, "path": route, "t": req.t,
            "token": msg["token"], "data": data, "title": data.get("title"),
            "body": data.get("body"),
        })
        name = f"projects/{project}/messages/{next(self._names)}"
        self.reply(h, json.dumps({"name": name}).encode("utf-8"), JSON_TYPE, fault)
