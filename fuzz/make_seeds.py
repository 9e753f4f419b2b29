#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small cases taken from the unit-test fixtures and the sample
config.ini. Each target's input layout is described in its source file; the
leading bytes built here follow it. Run again after changing a layout."""
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CORPUS = HERE / "corpus"


def write(target, cases):
    d = CORPUS / target
    if d.exists():
        shutil.rmtree(d)
    d.mkdir(parents=True)
    for name, data in cases.items():
        if isinstance(data, str):
            data = data.encode()
        (d / name).write_bytes(data)


def config():
    c = {"sample-config.ini": (ROOT / "config" / "config.ini").read_bytes()}
    lines = {
        "comments-only": "# only comments\n; and blanks\n\n   \n",
        "blanks-around-eq": "[DOOROPENTIME]\nsec = 45 seconds\n",
        "crlf": "[DOOROPENTIME]\r\nsec=9\r\n",
        "saturates": "[DOOROPENTIME]\nsec=99999999999999999999\n[CALLDELAY]\ncallDelay=-99999999999\n",
        "section-keeps": "[DOOROPENTIME]\n[]\nsec=11\n[\nsec=12\n[DOOROPENTIME] trailing\nsec=13\n",
        "texts": "[TEL]\ntel=123456789012345\n[TESTBLUE]\nmac=0123456789ABCDEFGHIJ\n[ TEL ]\ntel=555\n",
        "debug": "[SYSTEM]\ndebug=true\n[SYSTEM]\ndebug=TRUE\n",
        "long-line": "[SERVER]\nurl=" + "x" * 200 + "\n",
    }
    c.update(lines)
    return c


def frame(n, body):
    # First byte: n + 2 is what read() returned (see fuzz_cid_frame.cpp).
    return bytes([n + 2]) + body


def cid_frame():
    return {
        "mobile-then-space": frame(16, b"\x02AB01012345678 X"),
        "not-mobile": frame(16, b"\x02AB0212345678   "),
        "sixteen-no-space": frame(16, b"xyz0101234567890"),
        "thirteen": frame(13, b"xyz0101234567"),
        "twelve-dropped": frame(12, b"xyz010123456"),
        "failed-read": frame(-1, b""),
        "space-at-3": frame(15, b"xyz 10123456789"),
        "zero-ends": frame(15, b"xyz010\x0099999999"),
        "high-bytes": frame(15, b"xyz\xff\xfe0101234567"),
        # Several frames as the line brings them, cut into pieces by byte 0.
        "crlf-pair": frame(15, b"\x02110101234567\r\n\x021101099998888\r\n"),
        "noise-line-then-frame": frame(4, b"~\x7f\r\n\x021101012345678  "),
        "garbled-inside": frame(16, b"\x02110109999\x7f888  "),
    }


def encode():
    def case(cap, text):
        return bytes([cap >> 8, cap & 0xFF]) + text

    return {
        "report-text": case(256, "문열림 010 1234 5678".encode()),
        "two-spaces": case(256, b"a  b"),
        "cut-at-escape": case(6, b"ab cd ef"),
        "form-separators": case(64, b"a&b=c+d%e#f"),
        "controls-and-high": case(40, b"\x01\x1f\x7f\x80\xff ok"),
        "empty": case(1, b""),
        "zero-cap": case(0, b"x"),
    }


def json_seeds():
    account = (
        '{\n  "type": "service_account",\n  "project_id": "door-test",\n'
        '  "private_key_id": "abc123",\n'
        '  "private_key": "-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\n'
        '-----END PRIVATE KEY-----\\n",\n'
        '  "client_email": "door@door-test.iam.gserviceaccount.invalid",\n'
        '  "client_id": "1234567890"\n}\n'
    )
    token = '{"access_token": "ya29.c.Kp6B", "expires_in": 3599, "token_type": "Bearer"}'

    def key(pick, esc_cap, text):
        # First byte picks the key (0..3 fixed keys, 4: key line first),
        # second the escape capacity in steps of 33 bytes.
        return bytes([pick, esc_cap]) + text.encode()

    return {
        "account-project": key(0, 8, account),
        "account-email": key(1, 8, account),
        "account-key": key(2, 255, account),
        "token-reply": key(3, 2, token),
        "escaped-quote": key(4, 3, 'k\n{"k": "say \\"hi\\" now", "x": "y"}'),
        "colon-line-feed": key(4, 3, 'k\n{"k":\n"v"}'),
        "unicode-slash": key(4, 3, 'k\n{"k": "a\\/b \\u00e9"}'),
        "lone-backslash": key(4, 3, 'k\n{"k": "abc\\'),
        "first-inside-value": key(4, 3, 'k\n{"name": "k", "other": "zzz", "k": "real"}'),
        # Longer than the 8191 characters a lookup collects.
        "long-value": key(4, 250, 'k\n{"k": "' + "ab\\n" * 2800 + '"}'),
    }


XML_HEAD = '<?xml version="1.0" encoding="UTF-8"?>'


def envelope():
    return {
        "one-row": XML_HEAD + "<root><data><row id=\"a\"/></data></root>",
        "several-data": "<r><data><row id='1'/></data><data/><data><row id='2'/><row id='3'/></data></r>",
        "row-under-root": "<r><row id='x'/><data><row id='a'/></data></r>",
        "nested": "<r><data><group><row id='x'/></group><row id='a'><row id='y'/></row></data></r>",
        "other-nodes": "<r>text<!-- c --><DATA><row id='x'/></DATA><data>\n  <Row id='y'/> <rows id='z'/>"
        "<!-- row --><?pi row?><![CDATA[<row id='q'/>]]><row id='a'/>\n</data>tail</r>",
        "namespaces": "<r xmlns:x='urn:x'><x:data><x:row x:id='1' id='2'/></x:data><y:data><row/></y:data></r>",
        "dtd-default": "<!DOCTYPE r [<!ATTLIST row id CDATA 'dflt'><!ENTITY e 'v'>]><r><data><row a='&e;'/></data></r>",
        "unterminated": "<r><data>",
        "html-error": "<html><body>500</body>",
    }


def registry_rows(rows):
    return XML_HEAD + "<root><data>" + "".join("<row " + r + "/>" for r in rows) + "</data></root>"


def registry():
    return {
        "two-tokens": registry_rows(['FID="0001" FNOTID="tok-a"', 'FID="0001" FNOTID="tok-b"']),
        "six-rows": registry_rows([f'FID="000{i}" FNOTID="t{i}"' for i in range(6)]),
        "incomplete-rows": registry_rows(['FID="0001"', 'FNOTID="x"', 'FID="" FNOTID=""']),
        "long-values": registry_rows(['FID="123456789" FNOTID="' + "t" * 300 + '"']),
        "row-under-root": "<root><data><row FID='0001' FNOTID='a'/></data><row FID='0009' FNOTID='under-root'/>"
        "<data><row FID='0002' FNOTID='b'/></data></root>",
        "no-row": "<root><data></data></root>",
        "garbage": "garbage",
        "dtd-default-token": "<!DOCTYPE root [<!ATTLIST row FNOTID CDATA 'dflt'><!ENTITY f '0042'>]>"
        "<root><data><row FID='&f;'/><x:row xmlns:x='urn:x' x:FID='7' FNOTID='ns'/></data></root>",
        "latin1": '<?xml version="1.0" encoding="ISO-8859-1"?><root><data><row FID="\xe9\xe9\xe9\xe9\xe9" '
        'FNOTID="\xff"/></data></root>',
    }


def sched(state, msg_week, body):
    # First byte: door state bits (status, oldStatus, bNow, bSchedule from bit 0);
    # second: last kind and weekday (see fuzz_schedule.cpp).
    return bytes([state, msg_week]) + body.encode()


def schedule_rows(rows):
    return XML_HEAD + "<root><data>" + "".join('<row FID="0001" ' + r + "/>" for r in rows) + "</data></root>"


def schedule():
    fri = 5 * 5 + 4  # weekday 5 ("FRI"), last kind 5
    return {
        "manual-open": sched(0, fri, schedule_rows(['FNOW="1" FUPDATE="0"'])),
        "manual-close": sched(0b0101, fri, schedule_rows(['FNOW="2" FUPDATE="0"'])),
        "week-open": sched(0, fri, schedule_rows(['FNOW="0" FRI="1" FUSEWEEK="1" FUPDATE="0"'])),
        "day-open": sched(0, fri, schedule_rows(
            ['FNOW="0" FRI="0" FUSEWEEK="0" FDAY="120260529" FDAYSCH="1" FUSEDAY="1" FUPDATE="0"'])),
        "plan-ends": sched(0b1011, fri, schedule_rows(['FNOW="0" FRI="0" FUSEWEEK="1" FDAY="1" FUPDATE="0"'])),
        "not-taking-part": sched(0b1011, fri, schedule_rows(['FUPDATE="2"'])),
        "update-reboot": sched(0, fri, schedule_rows(['FNOW="0" FUPDATE="1"'])),
        "opposite-rows": sched(0, fri, schedule_rows(['FNOW="0" FRI="1" FUSEWEEK="1" FUPDATE="0"',
                                                      'FNOW="0" FRI="0" FUPDATE="0"'])),
        "on-clock": sched(0, 250, schedule_rows(['FNOW="1" FUPDATE="0"'])),
        "unterminated": sched(0, fri, "<root><data><row FNOW='1'/>"),
        "dtd-default-now": sched(0, fri, "<!DOCTYPE root [<!ATTLIST row FNOW CDATA '1' FUPDATE CDATA '2'>]>"
                                 "<root><data><row/><row FNOW='0' FRI='1' FUSEWEEK='1'/></data></root>"),
        "namespaced": sched(0b1000, fri, "<root xmlns:x='urn:x'><x:data><row x:FNOW='2' FUPDATE='0'/></x:data>"
                            "<data><x:row FDAY='120260529' FDAYSCH='1' FUSEDAY='1'/></data></root>"),
    }


def screening():
    def case(last, number, body):
        return bytes([last, len(number)]) + number + body.encode()

    return {
        "no-row": case(1, b"01012345678", XML_HEAD + "<root><data/></root>"),
        "one-row": case(0, b"01012345678", '<root><data><row FID="0001" FTEL="01012345678"/></data></root>'),
        "row-without-attrs": case(0, b"", "<root><data><row/></data></root>"),
        "rows-in-two-data": case(0, b"", "<root><data><row/><row/></data><data><row/></data></root>"),
        "row-under-root": case(1, b"010&f1=1", '<root><row FID="0001"/><data/></root>'),
        "odd-number": case(0, b"010 %+=#\x7f\xff", "<root><data><item/></data><list><row/></list></root>"),
        "garbage": case(1, b"", "<html><body>500</body></html"),
        "row-in-entity": case(0, b"", "<!DOCTYPE r [<!ENTITY e '<row/>'>]><r><data>&e;</data></r>"),
    }


def address():
    cap = bytes([255])
    return {
        "plain": cap + b"https://mgmt.example:8443/app",
        "crlf": cap + b"https://mgmt.example\r\n",
        "blanks-around": cap + b" \t https://mgmt.example \n\n",
        "empty": cap,
        "cleartext": cap + b"http://mgmt.example",
        "line-inside": cap + b"https://a.example\r\nhttps://b.example",
        "error-page": cap + b"<html><body>Not Found</body></html>\r\n",
        "longest": cap + b"https://" + b"h" * 241,
        "one-too-long": cap + b"https://" + b"h" * 242,
        "small-cap": bytes([20]) + b"https://a.example",
    }


def main():
    write("fuzz_config", config())
    write("fuzz_cid_frame", cid_frame())
    write("fuzz_encode", encode())
    write("fuzz_json", json_seeds())
    write("fuzz_envelope", envelope())
    write("fuzz_registry", registry())
    write("fuzz_schedule", schedule())
    write("fuzz_screening", screening())
    write("fuzz_address", address())


if __name__ == "__main__":
    main()
