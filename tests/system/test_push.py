"""Push notifications end to end: the controller's pushes through the
simulated token and FCM endpoints, and the checks those endpoints make."""
from __future__ import annotations

import base64
import datetime
import http.client
import json
import os
import re
import ssl
import time
import urllib.parse

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import harness

START_LINE = "=== Firebase FCM Push from Raspberry Pi(C) ==="
TOKEN_FAIL = "Access Token 요청 실패: "
FCM_FAIL = "FCM 전송 요청 실패: "
PHONES = ["phone-token-A", "phone-token-B", "phone-token-C"]
TITLE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")


# ------------------------------------------------------------ the endpoints

def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def make_jwt(key, claims: dict, header=None) -> str:
    head = b64url(json.dumps(header or {"alg": "RS256", "typ": "JWT"},
                             separators=(",", ":")).encode())
    body = b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = key.sign(f"{head}.{body}".encode(), padding.PKCS1v15(), hashes.SHA256())
    return f"{head}.{body}.{b64url(sig)}"


def good_claims(site) -> dict:
    iat = int(time.time())
    return {"iss": site.account.client_email,
            "scope": "https://www.googleapis.com/auth/firebase.messaging",
            "aud": site.google.token_url, "iat": iat, "exp": iat + 3600}


def post(site, path, body: bytes, headers: dict):
    ctx = ssl.create_default_context(cafile=site.ca.cert_path)
    conn = http.client.HTTPSConnection("127.0.0.1", site.google.port, context=ctx, timeout=10)
    try:
        conn.request("POST", path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read() or b"null")
    finally:
        conn.close()


def token_post(site, assertion, grant="urn:ietf:params:oauth:grant-type:jwt-bearer",
               ctype="application/x-www-form-urlencoded"):
    body = urllib.parse.urlencode({"grant_type": grant, "assertion": assertion}).encode()
    return post(site, "/token", body, {"Content-Type": ctype})


def fcm_post(site, bearer, project=None, message=None, ctype="application/json"):
    project = project or site.account.project_id
    msg = message if message is not None else {
        "message": {"token": "t1", "data": {"title": "2026-05-29 17:00:00", "body": "x"}}}
    return post(site, f"/v1/projects/{project}/messages:send", json.dumps(msg).encode(),
                {"Authorization": f"Bearer {bearer}", "Content-Type": ctype})


@pytest.fixture
def gsite(workdir):
    from sim.site import Site
    with Site(workdir / "site", mgmt=False, link=False, echo=False, probe=False,
              cid=False) as s:
        assert s.google is not None
        yield s


def test_token_endpoint_checks_the_assertion(gsite):
    site = gsite
    status, reply = token_post(site, make_jwt(site.account.private_key, good_claims(site)))
    assert status == 200 and reply["token_type"] == "Bearer" and reply["expires_in"] == 3599
    assert site.google.token_requests[-1].ok

    other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def claims(**changes):
        c = good_claims(site)
        c.update(changes)
        return {k: v for k, v in c.items() if v is not None}

    now = int(time.time())
    refused = {
        "other key": make_jwt(other_key, good_claims(site)),
        "wrong issuer": make_jwt(site.account.private_key, claims(iss="someone@else.example")),
        "wrong scope": make_jwt(site.account.private_key, claims(scope="https://example/other")),
        "wrong audience": make_jwt(site.account.private_key, claims(aud="https://127.0.0.1:1/token")),
        "exp not iat + 3600": make_jwt(site.account.private_key, claims(exp=now + 3599)),
        "iat as text": make_jwt(site.account.private_key, claims(iat=str(now))),
        "stale iat": make_jwt(site.account.private_key, claims(iat=now - 7200, exp=now - 3600)),
        "other algorithm": make_jwt(site.account.private_key, good_claims(site),
                                    header={"alg": "RS512", "typ": "JWT"}),
        "padded segments": make_jwt(site.account.private_key, good_claims(site)) + "==",
        "two segments": "abc.def",
    }
    for name, assertion in refused.items():
        status, reply = token_post(site, assertion)
        assert (status, reply["error"]) == (400, "invalid_grant"), name
        assert not site.google.token_requests[-1].ok, name

    good = make_jwt(site.account.private_key, good_claims(site))
    assert token_post(site, good, grant="client_credentials")[0] == 400
    assert token_post(site, good, ctype="application/json")[0] == 400

    site.google.token_fault = "refuse"
    assert token_post(site, good)[0] == 400
    site.google.token_fault = None
    assert token_post(site, good)[0] == 200


def test_fcm_endpoint_checks_bearer_and_project(gsite):
    site = gsite
    _, reply = token_post(site, make_jwt(site.account.private_key, good_claims(site)))
    bearer = reply["access_token"]

    status, reply = fcm_post(site, bearer)
    assert status == 200 and reply["name"].startswith(f"projects/{site.account.project_id}/")
    msg = site.google.wait_messages(1, timeout=1)[0]
    assert (msg["token"], msg["body"]) == ("t1", "x")

    assert fcm_post(site, "ya29.never-issued")[0] == 401
    assert fcm_post(site, bearer, project="other-project")[0] == 403
    assert fcm_post(site, bearer, message={"message": {"token": "t", "data": {"n": 1}}})[0] == 400
    assert fcm_post(site, bearer, ctype="text/plain")[0] == 400
    for code, name in ((404, "UNREGISTERED"), (429, "QUOTA_EXCEEDED"), (500, "INTERNAL")):
        site.google.fcm_fault = code
        status, reply = fcm_post(site, bearer)
        assert status == code
        assert reply["error"]["details"][0]["errorCode"] == name
    assert len(site.google.messages) == 1
    assert [r.status for r in site.google.fcm_requests] == [200, 401, 403, 400, 400, 404, 429, 500]


# ------------------------------------------------------------ the controller

def slow() -> float:
    return harness.slowdown()


def start(controller_factory, site, phones=PHONES, **overrides):
    site.mgmt.phones = list(phones)
    c = controller_factory(config=site.config(**overrides), workdir=site.workdir)
    c.wait_running(timeout=40 * slow())
    return c


def start_lines(c) -> int:
    return len(c.find_lines(START_LINE, stream="out"))


def key_lines(site) -> list[str]:
    """The base64 lines of the service account's private key."""
    pem = site.account.private_key_pem.decode("ascii")
    return [line for line in pem.splitlines() if line and not line.startswith("-----")]


def assert_key_never_shown(c, site):
    text = c.stdout_text() + c.stderr_text()
    for line in key_lines(site):
        assert line not in text
    assert "PRIVATE KEY" not in text


def wait_start_lines(c, n, timeout):
    deadline = time.monotonic() + timeout
    while start_lines(c) < n and time.monotonic() < deadline:
        time.sleep(0.05)
    return start_lines(c)


def ring_and_wait(c, site, number, pushes_before):
    """Rings number and waits for its call record and for its screening
    pushes, which go out beside it, to have started."""
    records = len(site.mgmt.requests("insertCIDINDATA"))
    site.cid.ring(number)
    site.mgmt.wait_for("insertCIDINDATA", count=records + 1, timeout=30 * slow())
    assert wait_start_lines(c, pushes_before + len(PHONES), 10 * slow()) == pushes_before + len(PHONES)


def assert_titles_now(messages):
    now = datetime.datetime.now()
    for m in messages:
        assert TITLE.match(m["title"]), m["title"]
        when = datetime.datetime.strptime(m["title"], "%Y-%m-%d %H:%M:%S")
        assert abs((when - now).total_seconds()) < 120 * slow()


def test_screened_callers_and_door_closed_pushes(controller_factory, site):
    site.mgmt.barred = {"01099990000"}
    c = start(controller_factory, site, SENDCLOSEDOOR={"value": 1}, DOOROPENTIME={"sec": 4})
    assert start_lines(c) == 0

    # A caller who is not listed: the door opens, every phone gets a push
    # (sent together, so in any order), all with the one access token of one
    # token request.
    site.cid.ring("01012345678")
    msgs = site.google.wait_messages(3, timeout=30 * slow())
    assert sorted(m["token"] for m in msgs) == PHONES
    assert [m["body"] for m in msgs] == ["01012345678 "] * 3
    assert_titles_now(msgs)
    assert sorted(m["title"] for m in msgs) == [m["title"] for m in msgs]
    for m in msgs:
        assert m["path"] == f"/v1/projects/{site.account.project_id}/messages:send"
        assert set(m["json"]["message"]) == {"token", "data"}
        assert set(m["data"]) == {"title", "body"}
        names = [k.lower() for k, _ in m["headers"]]
        assert names.index("authorization") < names.index("content-type")
    tokens = site.google.token_requests
    assert len(tokens) == 1 and tokens[0].ok
    bearers = {dict((k.lower(), v) for k, v in m["headers"])["authorization"] for m in msgs}
    assert bearers == {"Bearer " + tokens[0].access_token}
    for t in tokens:
        assert t.raw.startswith(b"grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
                                b"&assertion=")
        assert t.claims["exp"] - t.claims["iat"] == 3600

    # The end of the opening sends the door-closed push to every phone.
    closed = site.google.wait_messages(6, timeout=(4 + 20) * slow())[3:]
    assert sorted(m["token"] for m in closed) == PHONES
    for m in closed:
        # The slot shows whatever number it holds when the door closes.
        assert m["body"] in (" 문닫힘", "01012345678 문닫힘"), m["body"]
    assert start_lines(c) == 6

    # A listed caller: no opening, so no door-closed push; the text says so.
    site.cid.ring("01099990000")
    msgs = site.google.wait_messages(9, timeout=30 * slow())[6:]
    assert sorted(m["token"] for m in msgs) == PHONES
    assert [m["body"] for m in msgs] == ["01099990000 Black List"] * 3
    time.sleep(4 + 2)
    assert len(site.google.messages) == 9
    assert start_lines(c) == 9
    assert len(site.google.token_requests) == 1, "nine pushes, one access token"

    assert not c.find_lines(TOKEN_FAIL) and not c.find_lines(FCM_FAIL)
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0
    assert_key_never_shown(c, site)


def test_schedule_push_and_no_door_closed_push_unless_asked(controller_factory, site):
    c = start(controller_factory, site, SENDCLOSEDOOR={"value": 2}, DOOROPENTIME={"sec": 2})
    site.link.wait_connection(timeout=10 * slow())

    site.cid.ring("01055556666")
    msgs = site.google.wait_messages(3, timeout=30 * slow())
    assert [m["body"] for m in msgs] == ["01055556666 "] * 3
    time.sleep(2 + 3)
    assert len(site.google.messages) == 3, "sendCloseDoor 2 sends no door-closed push"

    # A manual open from the server, outside any call: the caller part is empty.
    site.mgmt.schedule_rows = [{"FNOW": "1"}]
    site.link.poke()
    msgs = site.google.wait_messages(6, timeout=30 * slow())[3:]
    assert sorted(m["token"] for m in msgs) == PHONES
    assert [m["body"] for m in msgs] == [" 문열림(수동)"] * 3
    assert_titles_now(msgs)
    assert wait_start_lines(c, 6, 5 * slow()) == 6

    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0
    assert_key_never_shown(c, site)


# The first rest of a failing push endpoint, in seconds.
FIRST_REST = 5
PUSH_LINE = re.compile(r"^FCM 전송 요청 실패: (.*) \(push (\d+), phone (\d) of 3\)$")


def test_each_failed_push_leaves_its_line_and_a_failing_endpoint_rests(controller_factory, site):
    c = start(controller_factory, site)
    g = site.google
    pushes = 0
    seen = [0]

    def err_lines(prefix):
        return [l.text for l in c.find_lines(prefix, stream="err")]

    def new_push_lines(count):
        """The reasons of the next count push lines, once all are there, one
        per phone, in the order of the phones' places."""
        deadline = time.monotonic() + 10 * slow()
        while len(err_lines(FCM_FAIL)) < seen[0] + count and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = err_lines(FCM_FAIL)[seen[0]:]
        seen[0] += count
        assert len(lines) == count, lines
        parsed = [PUSH_LINE.match(l) for l in lines]
        assert all(parsed), lines
        # Never the phone's token, always its place in the registry.
        assert not any(p in l for l in lines for p in PHONES), lines
        assert sorted(int(m.group(3)) for m in parsed) == [1, 2, 3], lines
        return [m.group(1) for m in parsed]

    # The token endpoint refuses connections: one token request and its
    # line, then each push's line; the endpoint then rests, so the next
    # call's pushes wait for the rest's end before they are tried.
    g.down()
    ring_and_wait(c, site, "01011110001", pushes)
    pushes += 3
    assert new_push_lines(3) == ["no access token, token endpoint: Couldn't connect to server"] * 3
    assert err_lines(TOKEN_FAIL) == [TOKEN_FAIL + "Couldn't connect to server"]
    g.up()
    g.token_fault = "refuse"
    records = len(site.mgmt.requests("insertCIDINDATA"))
    site.cid.ring("01011110002")
    site.mgmt.wait_for("insertCIDINDATA", count=records + 1, timeout=30 * slow())
    assert len(g.token_requests) == 0
    assert len(err_lines(FCM_FAIL)) == seen[0]
    # Tried once the rest is over (the endpoint now refuses the assertion).
    assert wait_start_lines(c, pushes + 3, (FIRST_REST + 10) * slow()) == pushes + 3
    pushes += 3
    assert new_push_lines(3) == ["no access token, token endpoint: HTTP 400"] * 3
    assert len(g.token_requests) == 1

    # A refused assertion: the endpoint answered, so it does not rest.
    ring_and_wait(c, site, "01011110003", pushes)
    pushes += 3
    assert new_push_lines(3) == ["no access token, token endpoint: HTTP 400"] * 3
    ring_and_wait(c, site, "01011110004", pushes)
    pushes += 3
    assert new_push_lines(3) == ["no access token, token endpoint: HTTP 400"] * 3
    assert [t.reason for t in g.token_requests] == ["refused by the test"] * 3
    assert g.fcm_requests == []

    # FCM answers with an error status: each push says which. An unknown
    # phone (404) is that phone's matter; 429 and 500 rest the endpoint, the
    # Retry-After of a 503 sets the rest.
    g.token_fault = None
    for code, rests in ((404, False), (429, True), (500, True)):
        g.fcm_fault = code
        before = len(g.fcm_requests)
        ring_and_wait(c, site, "01011110005", pushes)
        pushes += 3
        assert new_push_lines(3) == [f"HTTP {code}"] * 3
        reqs = g.wait_fcm_requests(before + 3, timeout=5)[before:]
        assert [r.status for r in reqs] == [code] * 3
        assert sorted(json.loads(r.raw)["message"]["token"] for r in reqs) == PHONES
        g.fcm_fault = None
        if rests:
            time.sleep(FIRST_REST + 0.5)
            # Once the rest is over the pushes go out again.
            ring_and_wait(c, site, "01011110006", pushes)
            pushes += 3
            g.wait_messages(3, timeout=10 * slow())
            g.clear()
    assert len(g.messages) == 0

    # The document is looked at for each broadcast: without it the token is
    # dropped and the pushes end with their lines, the loss named once; back
    # in place, a new token is fetched and they go out again.
    account = site.account.path
    hidden = account + ".away"
    os.rename(account, hidden)
    try:
        before = len(g.token_requests)
        ring_and_wait(c, site, "01011110007", pushes)
        pushes += 3
        assert new_push_lines(3) == ["no access token"] * 3
        assert len(g.token_requests) == before
        named = err_lines("Service account ")
        assert len(named) == 1 and named[0].endswith(": cannot be opened: No such file or directory"), named
    finally:
        os.rename(hidden, account)
    ring_and_wait(c, site, "01011110008", pushes)
    pushes += 3
    msgs = g.wait_messages(3, timeout=30 * slow())
    assert [m["body"] for m in msgs] == ["01011110008 "] * 3
    assert len(err_lines(TOKEN_FAIL)) == 1
    # Every ring opened the door; rings that came within one opening of each
    # other share its close. Stop only once the last opening has ended.
    site.mgmt.wait_for("updateDoorStatus", lambda r: r.form.get("f1") == "0",
                       timeout=(3 + 10) * slow())
    c.wait_gpio(harness.RELAY1, 0, timeout=(3 + 10) * slow())
    end = time.monotonic() + (3 + 10) * slow()
    while site.mgmt.requests("updateDoorStatus")[-1].form.get("f1") != "0":
        assert time.monotonic() < end, "the last door report is not the close"
        time.sleep(0.05)
    time.sleep(1.0)
    assert len(err_lines(FCM_FAIL)) == seen[0]
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0
    assert_key_never_shown(c, site)


def bearer_of(req) -> str:
    return dict((k.lower(), v) for k, v in req.headers)["authorization"]


def test_one_access_token_serves_the_pushes_until_refused_expired_or_replaced(controller_factory, site):
    g = site.google
    site.mgmt.barred = {"01077770000"}
    c = start(controller_factory, site)
    pushes = 0

    # A barred call to three phones, then another call: one token request.
    ring_and_wait(c, site, "01077770000", pushes)
    pushes += 3
    ring_and_wait(c, site, "01077770001", pushes)
    pushes += 3
    msgs = g.wait_messages(6, timeout=30 * slow())
    assert sorted(m["body"] for m in msgs) == ["01077770000 Black List"] * 3 + ["01077770001 "] * 3
    assert len(g.token_requests) == 1
    first = "Bearer " + g.token_requests[0].access_token
    assert {bearer_of(r) for r in g.fcm_requests} == {first}

    # FCM refuses the token once: one new token request, that message sent
    # again with the new token, the other phones use the new token as well.
    # The new token is stated to live 3 s.
    g.expires_in = 3
    g.fcm_unauthorised = 1
    before = len(g.fcm_requests)
    ring_and_wait(c, site, "01077770002", pushes)
    pushes += 3
    reqs = g.wait_fcm_requests(before + 4, timeout=10 * slow())[before:]
    # The three sends go out together with the first token; the one refused
    # goes again with the second.
    assert sorted(r.status for r in reqs[:3]) == [200, 200, 401] and reqs[3].status == 200
    assert len(g.token_requests) == 2
    second = "Bearer " + g.token_requests[1].access_token
    assert [bearer_of(r) for r in reqs] == [first, first, first, second]
    refused = [json.loads(r.raw)["message"]["token"] for r in reqs[:3] if r.status == 401]
    assert refused == [json.loads(reqs[3].raw)["message"]["token"]]
    assert sorted(json.loads(r.raw)["message"]["token"] for r in reqs[:3]) == PHONES
    g.wait_messages(9, timeout=10 * slow())
    assert len(g.messages) == 9

    # Past its stated lifetime the token is fetched anew, once for the call.
    g.expires_in = None
    time.sleep(3.5)
    ring_and_wait(c, site, "01077770003", pushes)
    pushes += 3
    g.wait_messages(12, timeout=30 * slow())
    assert len(g.token_requests) == 3

    # A new modification time of the service-account document drops the token.
    st = os.stat(site.account.path)
    os.utime(site.account.path, ns=(st.st_atime_ns, st.st_mtime_ns - 10**9))
    ring_and_wait(c, site, "01077770004", pushes)
    pushes += 3
    g.wait_messages(15, timeout=30 * slow())
    assert len(g.token_requests) == 4
    assert all(t.ok for t in g.token_requests)
    third = "Bearer " + g.token_requests[3].access_token
    assert {bearer_of(r) for r in g.fcm_requests[-3:]} == {third}

    assert not c.find_lines(TOKEN_FAIL) and not c.find_lines(FCM_FAIL)
    assert not c.find_lines("Service account ")
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0
    assert_key_never_shown(c, site)


def test_unusable_service_account_is_named_at_start(controller_factory, site):
    # Group-readable, and without its private key: both said at start, once,
    # before the controller runs; the document's text is never shown.
    doc = json.loads(open(site.account.path, encoding="utf-8").read())
    key_text = doc.pop("private_key")
    # Next to the real one, by the short path the settings use for it.
    broken = os.path.join(os.path.dirname(site.base_config()["PUSH"]["account"]), "bad.json")
    with open(broken, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc))
    os.chmod(broken, 0o640)
    c = start(controller_factory, site, PUSH={"account": broken})
    named = [l for l in c.find_lines("Service account ", stream="err")]
    assert [l.text for l in named] == [
        f"Service account {broken}: has no \"private_key\" text",
        f"Service account {broken}: readable by group or others (mode 0640); keep it private (chmod 600)"]
    running = c.find_lines("Running...", stream="out")[0]
    assert all(l.t <= running.t for l in named)

    # The pushes of a call end after their start lines, without repeating it.
    ring_and_wait(c, site, "01066660000", 0)
    time.sleep(0.5)
    assert site.google.token_requests == []
    assert len(c.find_lines("Service account ", stream="err")) == 2
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0
    text = c.stdout_text() + c.stderr_text()
    for value in (doc["project_id"], doc["client_email"], doc["private_key_id"]):
        assert value not in text
    for line in key_text.splitlines():
        if line and not line.startswith("-----"):
            assert line not in text


def test_remote_open_moves_the_relays_before_the_phones_are_told(controller_factory, site):
    # Five phones and a token endpoint that takes 0.5 s a request: the pushes
    # of the opening take seconds, the relays do not wait for them.
    phones = [f"phone-{i}" for i in range(5)]
    c = start(controller_factory, site, phones=phones)
    site.link.wait_connection(timeout=10 * slow())
    g = site.google
    g.token_fault = ("delay", 0.5)

    site.mgmt.schedule_rows = [{"FNOW": "1", "FUPDATE": "0"}]
    checks = len(site.mgmt.requests("schedule"))
    site.link.poke()
    check = site.mgmt.wait_for("schedule", count=checks + 1, timeout=10 * slow())[-1]
    msgs = g.wait_messages(5, timeout=30 * slow())
    assert sorted(m["token"] for m in msgs) == phones
    assert [m["body"] for m in msgs] == [" 문열림(수동)"] * 5

    relay = [e for e in harness.sets(c.gpio_events(), harness.RELAY1) if e.value == 1 and e.t > check.t]
    assert relay, c.gpio_events()
    first_token = g.token_requests[0]
    # The door moved before the first token was asked for, and the one token
    # request served every phone.
    assert relay[0].t < first_token.t
    assert len(g.token_requests) == 1
    print(f"schedule reply to relay {relay[0].t - check.t:.3f} s, "
          f"relay to last push {msgs[-1]['t'] - relay[0].t:.3f} s")
    c.sigint()
    assert c.wait_exit(timeout=30 * slow()) == 0
