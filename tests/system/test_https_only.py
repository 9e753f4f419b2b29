"""The base address and the cleartext rule: an address file whose text ends
in CR LF settles the base as if it had none; the management service, the
address file, the token and the FCM requests are HTTPS only, so an http://
address from config.ini or from the address file is refused with one clear
line and nothing reaches a cleartext listener."""
from __future__ import annotations

import time

import pytest

import harness
from harness import RELAY1

TEL = "01055556666"
FAILED = "curl_easy_perform() failed: "
UNSUPPORTED = FAILED + "Unsupported protocol"


def test_call_screened_and_reported_with_a_crlf_address_file(controller_factory, site):
    slow = harness.slowdown()
    site.mgmt.address_file_text = site.mgmt.base + "\r\n"
    # A distinct default path, so a refused file would show as requests there.
    cfg = site.config(TEL={"tel": TEL}, SERVER={"url": site.mgmt.base + "/dflt/CID/"},
                      DOOROPENTIME={"sec": "1"})
    c = controller_factory(config=cfg, workdir=site.workdir)
    running = c.wait_running()
    number = "01012345678"
    site.cid.ring(number)
    screen = site.mgmt.wait_for("checkBlack", lambda r: r.form.get("f2") == number,
                                timeout=10 * slow)[0]
    record = site.mgmt.wait_for("insertCIDINDATA", lambda r: r.form.get("f3") == number,
                                timeout=10 * slow)[0]
    assert screen.path == "/CID/checkBlack.asp"
    assert record.path == "/CID/insertCIDINDATA.asp"
    c.wait_gpio(RELAY1, 1, timeout=5 * slow)
    site.mgmt.wait_for("updateDoorStatus", lambda r: r.form.get("f1") == "0", timeout=10 * slow)
    posts = [r for r in site.mgmt.requests() if r.method == "POST"]
    assert posts and all(r.path.startswith("/CID/") and "\r" not in r.path for r in posts), \
        [r.path for r in posts]
    assert not [l for l in c.err_lines() if l.t >= running.t - 20
                and (l.text.startswith(FAILED) or l.text.startswith("Address file"))], c.stderr_text()
    c.sigint()
    assert c.wait_exit(timeout=30 * slow) == 0


def _cleartext_default(site, plain):
    # The default base is cleartext and the address file cannot be fetched.
    refusing = f"https://127.0.0.1:{harness.REFUSED_PORT}"
    return {"SERVER": {"url": f"http://127.0.0.1:{plain.port}/CID/",
                       "addressFile": refusing + "/CID/serveradd.txt"},
            "PUSH": {"tokenUrl": f"http://127.0.0.1:{plain.port}/token",
                     "fcmUrl": f"http://127.0.0.1:{plain.port}"}}


def _cleartext_address_file(site, plain):
    return {"SERVER": {"url": site.mgmt.base + "/dflt/CID/",
                       "addressFile": f"http://127.0.0.1:{plain.port}/CID/serveradd.txt"}}


def _cleartext_in_the_file(site, plain):
    site.mgmt.address_file_text = f"http://127.0.0.1:{plain.port}\r\n"
    return {"SERVER": {"url": site.mgmt.base + "/dflt/CID/"}}


# (id, set-up giving the config overrides, the lines expected on stderr at
# start, whether the registry request reaches the default base on the site)
CASES = [
    ("default-url", _cleartext_default,
     ["[SERVER] url refused: ", "[PUSH] tokenUrl refused: ", "[PUSH] fcmUrl refused: "], False),
    ("address-file-url", _cleartext_address_file, ["[SERVER] addressFile refused: "], True),
    ("address-file-text", _cleartext_in_the_file,
     ["Address file ignored: it is not an https:// address; the base address stays https://"], True),
]


@pytest.mark.parametrize("setup, lines, reaches_default", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_cleartext_addresses_are_refused(controller_factory, site, setup, lines, reaches_default):
    slow = harness.slowdown()
    with harness.TcpListener() as plain:
        c = controller_factory(config=site.config(TEL={"tel": TEL}, **setup(site, plain)),
                               workdir=site.workdir)
        if reaches_default:
            # The registry request is the first one; its path shows the base.
            req = site.mgmt.wait_for(None, lambda r: r.method == "POST", timeout=15 * slow)[0]
            assert req.path == "/dflt/CID/getNoti.asp"
        else:
            c.wait_line(UNSUPPORTED, stream="err", timeout=15 * slow)
        c.wait_running()
        # Start-up made its version report and "Start" entry meanwhile.
        time.sleep(0.5)
        assert plain.accepted == 0, "a request reached the cleartext listener"
        errors = [l.text for l in c.err_lines()]
        for want in lines:
            found = [t for t in errors if t.startswith(want)]
            assert len(found) == 1, (want, errors)
        if reaches_default:
            assert not [t for t in errors if t.startswith(FAILED)], errors
            assert not [r for r in site.mgmt.requests() if r.method == "POST"
                        and not r.path.startswith("/dflt/CID/")]
        else:
            # Registry, version report and "Start" entry: each refused by the transfer itself.
            assert errors.count(UNSUPPORTED) >= 3, errors
            assert not [r for r in site.mgmt.requests() if r.method == "POST"]
        c.sigint()
        assert c.wait_exit(timeout=30 * slow) == 0
        assert plain.accepted == 0
