"""The NTLM login against the appliance simulator, whose NTLM acceptor (ntlm_auth.py) checks
each AUTHENTICATE_MESSAGE with its own NTLMv2 computation: the handshake on the wire, the three
forms of user name, the cookies of the exchange, and the failures of the NTLM transport."""

import base64
import http.client
import json
import ssl

import pytest

import ntlm_auth
from harness import header_values
from simulator import SESSION_COOKIE, XSRF_COOKIE, XSRF_HEADER

EDIT_ANSWER = '{"data":{"modified":true,"rule_id":1,"version":2},"message":"Правило сохранено","success":true}\n'
HANDSHAKE = ["get-auth-info"] + ["get-session-info"] * 3
RULE_CALLS = ["get-rule-info", "normalize-url", "edit-rule"]
NEGOTIATE_FLAGS = 0xA0880001
OEM_DOMAIN_SUPPLIED = 0x00001000
STATUS_401 = "логин: get-session-info (ntlm): неожиданный статус 401\n"


def test_acceptor_reproduces_published_values():
    """The simulator's own MD4 and NTLMv2 code against RFC 1320 and MS-NLMP 4.2.4."""
    ntlm_auth._self_test()


def ntlm_sim(make_sim, users):
    return make_sim(auth_mode="ntlm", users=users)


def ntlm_section(username, password):
    return {"ntlm": {"username": username, "password": password}}


def token(value, prefix):
    assert value.startswith(prefix), value
    return base64.b64decode(value[len(prefix):], validate=True)


def transport_error(sim, cause):
    return f'логин: Get "{sim.base}/web/api/get-session-info": {cause}\n'


def cookie_names(request):
    names = []
    for line in header_values(request, "Cookie"):
        names += [piece.strip().partition("=")[0] for piece in line.split(";")]
    return names


@pytest.mark.parametrize("username,password,users,negotiate_domain,auth_user,auth_domain", [
    ("alice", "Pa55word", {"alice": "Pa55word"}, b"", "alice", "VEXA"),
    ("corp\\alice", "Pa55word", {"alice": "Pa55word"}, b"CORP", "alice", "corp"),
    ("vexa\\alice", "Pa55word", {"alice": "Pa55word"}, b"VEXA", "alice", "VEXA"),
    ("alice@corp.example", "Pa55word", {"alice@corp.example": "Pa55word"}, b"", "alice@corp.example", ""),
    ("корп\\Пётр", "пароль ёж", {"Пётр": "пароль ёж"}, "КОРП".encode(), "Пётр", "корп"),
], ids=["plain", "domain-backslash", "own-domain-backslash", "user-at-domain", "cyrillic"])
def test_login_forms(make_sim, tool, username, password, users, negotiate_domain, auth_user,
                     auth_domain):
    sim = ntlm_sim(make_sim, users)
    run = tool(sim, auth_type="ntlm", sections=ntlm_section(username, password))
    assert (run.exit, run.stderr, run.stdout) == (0, "", EDIT_ANSWER), run
    assert password not in run.stderr + run.stdout

    reqs = sim.requests()
    assert [r["path"].rsplit("/", 1)[-1] for r in reqs] == HANDSHAKE + RULE_CALLS
    anonymous, negotiate, authenticate = reqs[1:4]
    assert [r["status"] for r in reqs[1:4]] == [401, 401, 200]

    # Round trip 1 carries no credentials at all; the Basic credentials never leave the tool.
    assert header_values(anonymous, "Authorization") == []
    for r in reqs[1:4]:
        assert header_values(r, "Content-Type") == ["application/json"]
        assert len(header_values(r, XSRF_HEADER)) == 1

    [value] = header_values(negotiate, "Authorization")
    msg = ntlm_auth.parse_negotiate(token(value, "NTLM "))
    want_flags = NEGOTIATE_FLAGS | (OEM_DOMAIN_SUPPLIED if negotiate_domain else 0)
    assert msg["flags"] == want_flags
    assert msg["domain_bytes"] == negotiate_domain
    assert (msg["domain_offset"], msg["workstation"]) == (40, "")
    assert msg["workstation_offset"] == 40 + len(negotiate_domain)
    assert msg["version"] == (6, 1, 7601, 15)
    assert msg["length"] == 40 + len(negotiate_domain)

    [value] = header_values(authenticate, "Authorization")
    auth = ntlm_auth.parse_authenticate(token(value, "NTLM "))
    assert (auth["user"], auth["domain"], auth["workstation"]) == (auth_user, auth_domain, "")
    assert auth["payload_start"] == 64  # no version, no MIC
    assert auth["session_key"] == b""
    assert auth["lm"] == b""  # the challenge carried target info
    assert auth["flags"] & ntlm_auth.NEGOTIATE_VERSION == 0
    assert auth["flags"] == ntlm_auth.DEFAULT_FLAGS & ~ntlm_auth.NEGOTIATE_VERSION

    # The whole handshake, and the rest of the run, on one TCP connection.
    assert len({r["conn"] for r in reqs}) == 1
    # After the login, no request carries credentials.
    for r in reqs[4:]:
        assert header_values(r, "Authorization") == []
        assert SESSION_COOKIE in cookie_names(r)


WEB_DOMAIN = {"target_name": "WEBDOM", "av_pairs": [
    [ntlm_auth.AV_NB_DOMAIN_NAME, ntlm_auth.utf16("WEBDOM").hex()],
    [ntlm_auth.AV_NB_COMPUTER_NAME, ntlm_auth.utf16("FRONT").hex()],
    [ntlm_auth.AV_DNS_DOMAIN_NAME, ntlm_auth.utf16("web.example").hex()],
]}
NO_TARGET = {"target_name": "", "av_pairs": []}


@pytest.mark.parametrize("options,username,users,auth_domain", [
    # A user of a trusted domain: only an answer for that domain is accepted.
    (WEB_DOMAIN, "ADTEST\\ntlmuser", {"ADTEST\\ntlmuser": "pw"}, "ADTEST"),
    # The server's own domain, by its NetBIOS or its DNS name: the target name is answered.
    (WEB_DOMAIN, "webdom\\alice", {"alice": "pw"}, "WEBDOM"),
    (WEB_DOMAIN, "Web.Example\\alice", {"alice": "pw"}, "WEBDOM"),
    (WEB_DOMAIN, "alice", {"alice": "pw"}, "WEBDOM"),
    # A challenge with neither target name nor target information (what a domain
    # controller's verifier sends when no target is asked for): the written domain is
    # answered, and the domain controller judges it.
    (NO_TARGET, "WRONGDOM\\alice", {"alice": "pw"}, "WRONGDOM"),
    (NO_TARGET, "alice", {"alice": "pw"}, ""),
], ids=["trusted-domain", "own-netbios-name", "own-dns-name", "bare-user", "no-target-written",
        "no-target-bare"])
def test_response_domain(make_sim, tool, options, username, users, auth_domain):
    sim = ntlm_sim(make_sim, users)
    sim.config(ntlm_options=options)
    run = tool(sim, auth_type="ntlm", sections=ntlm_section(username, "pw"))
    assert (run.exit, run.stderr, run.stdout) == (0, "", EDIT_ANSWER), run
    negotiate, authenticate = sim.requests()[2:4]
    [value] = header_values(negotiate, "Authorization")
    msg = ntlm_auth.parse_negotiate(token(value, "NTLM "))
    written = username.partition("\\")[0] if "\\" in username else ""
    assert msg["flags"] == NEGOTIATE_FLAGS | (OEM_DOMAIN_SUPPLIED if written else 0)
    assert msg["domain_bytes"] == written.upper().encode()
    [value] = header_values(authenticate, "Authorization")
    auth = ntlm_auth.parse_authenticate(token(value, "NTLM "))
    assert auth["domain"] == auth_domain
    # The simulator's acceptor computed the NTLMv2 proof again over that domain (and, for the
    # trusted domain, found the user only under it), so the 200 above confirms the bytes.


def test_wrong_password(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "right"})
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "wrong"))
    assert (run.exit, run.stdout, run.stderr) == (1, "", STATUS_401), run
    assert sim.services() == HANDSHAKE
    assert [r["status"] for r in sim.requests()[1:]] == [401, 401, 401]


def test_unknown_user(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "right"})
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("bob", "right"))
    assert (run.exit, run.stderr) == (1, STATUS_401), run


def test_only_the_final_answer_sets_cookies(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    sim.override("get-session-info", on_status=[401],
                  set_cookies=["handshake401=x; Path=/", f"{XSRF_COOKIE}=bogus; Path=/"])
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "pw"))
    assert (run.exit, run.stderr) == (0, ""), run

    reqs = sim.requests()
    handshake = reqs[1:4]
    # The HTTP client puts the jar's cookies on the request once: every round trip has them.
    assert len({tuple(header_values(r, "Cookie")) for r in handshake}) == 1
    for r in reqs:
        assert "handshake401" not in cookie_names(r)
    # The final 200 set the session cookie and a new token; both went with the rule calls,
    # and the token header is the new token, not the one the 401s tried to set.
    rule = reqs[4]
    assert SESSION_COOKIE in cookie_names(rule)
    [header_token] = header_values(rule, XSRF_HEADER)
    assert header_token != "bogus"
    assert header_token != header_values(handshake[0], XSRF_HEADER)[0]


@pytest.mark.parametrize("options,cause", [
    ({"add_flags": ntlm_auth.NEGOTIATE_LM_KEY},
     "only NTLM v2 is supported, but server requested v1 (NTLMSSP_NEGOTIATE_LM_KEY)"),
    ({"add_flags": ntlm_auth.NEGOTIATE_KEY_EXCH},
     "key exchange requested but not supported (NTLMSSP_NEGOTIATE_KEY_EXCH)"),
    ({"add_flags": ntlm_auth.NEGOTIATE_LM_KEY | ntlm_auth.NEGOTIATE_KEY_EXCH},
     "only NTLM v2 is supported, but server requested v1 (NTLMSSP_NEGOTIATE_LM_KEY)"),
    ({"unicode": False}, "only unicode is supported"),
    ({"raw_challenge_b64": base64.b64encode(b"NTLMSSP\x00\x02\x00\x00\x00").decode()},
     "unexpected EOF"),
    ({"raw_challenge_b64": base64.b64encode(b"NTLMSSP\x00" + bytes([3]) + bytes(39)).decode()},
     "message is not a valid challenge message: "
     "{Signature:[78 84 76 77 83 83 80 0] MessageType:3}"),
], ids=["lm-key", "key-exch", "lm-key-first", "not-unicode", "truncated", "wrong-type"])
def test_challenge_refused(make_sim, tool, options, cause):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    sim.config(ntlm_options=options)
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "pw"))
    assert (run.exit, run.stdout, run.stderr) == (1, "", transport_error(sim, cause)), run
    assert sim.services() == HANDSHAKE[:3]  # no AUTHENTICATE_MESSAGE was sent


def test_challenge_without_target_info_gets_lmv2(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    sim.config(ntlm_options={"av_pairs": []})
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "pw"))
    assert (run.exit, run.stderr) == (0, ""), run
    [value] = header_values(sim.requests()[3], "Authorization")
    assert len(ntlm_auth.parse_authenticate(token(value, "NTLM "))["lm"]) == 24


def test_large_target_info(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    pairs = [[ntlm_auth.AV_DNS_DOMAIN_NAME, ("%02x" % i) * 1000] for i in range(40)]
    sim.config(ntlm_options={"av_pairs": pairs})
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "pw"))
    assert (run.exit, run.stderr) == (0, ""), run
    [value] = header_values(sim.requests()[3], "Authorization")
    assert len(ntlm_auth.parse_authenticate(token(value, "NTLM "))["nt"]) > 40000


def test_empty_credentials(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    run = tool(sim, auth_type="ntlm", sections={"ntlm": {}})
    assert (run.exit, run.stdout, run.stderr) == \
        (1, "", transport_error(sim, "anonymous authentication not supported")), run
    # The exchange went as far as the challenge.
    assert sim.services() == HANDSHAKE[:3]
    [value] = header_values(sim.requests()[2], "Authorization")
    assert ntlm_auth.parse_negotiate(token(value, "NTLM "))["domain_bytes"] == b""


@pytest.mark.parametrize("offered,negotiate_prefix", [
    (["Negotiate"], "Negotiate "),
    (["Negotiate", "NTLM"], "NTLM "),
    (["Negotiate, NTLM"], "Negotiate "),
])
def test_scheme_prefixes(make_sim, tool, offered, negotiate_prefix):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    sim.config(www_authenticate=offered)
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "pw"))
    assert (run.exit, run.stderr) == (0, ""), run
    negotiate, authenticate = sim.requests()[2:4]
    [value] = header_values(negotiate, "Authorization")
    token(value, negotiate_prefix)
    # The simulator answers under the scheme it was asked with; the AUTHENTICATE_MESSAGE
    # follows the challenge answer.
    [value] = header_values(authenticate, "Authorization")
    token(value, negotiate_prefix)


def test_basic_only_401_sends_basic_credentials(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    sim.config(www_authenticate=['Basic realm="appliance"'])
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "pw"))
    assert (run.exit, run.stderr) == (0, ""), run
    reqs = sim.requests()
    assert sim.services() == ["get-auth-info"] + ["get-session-info"] * 2 + RULE_CALLS
    assert header_values(reqs[1], "Authorization") == []
    assert header_values(reqs[2], "Authorization") == \
        ["Basic " + base64.b64encode(b"alice:pw").decode()]
    for r in reqs[3:]:
        assert header_values(r, "Authorization") == []


def test_basic_only_401_twice_is_the_status_failure(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    sim.config(www_authenticate=['Basic realm="appliance"'])
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "wrong"))
    assert (run.exit, run.stderr) == (1, STATUS_401), run
    assert sim.services() == ["get-auth-info"] + ["get-session-info"] * 2


def local_session(sim):
    """A session opened by a local login of our own, as another client of the appliance."""
    context = ssl.create_default_context(cafile=sim.cert)
    conn = http.client.HTTPSConnection("localhost", sim.port, context=context, timeout=30)
    try:
        conn.request("GET", "/web/api/get-auth-info?session_autorenew=false")
        resp = conn.getresponse()
        resp.read()
        tok = next(c.split(";")[0].split("=", 1)[1] for c in resp.headers.get_all("Set-Cookie")
                   if c.startswith(XSRF_COOKIE + "="))
        conn.request("POST", "/web/api/user-login",
                     body=json.dumps({"username": "alice", "password": "pw"}),
                     headers={XSRF_HEADER: tok, "Cookie": f"{XSRF_COOKIE}={tok}",
                              "Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200
        return next(c.split(";")[0] for c in resp.headers.get_all("Set-Cookie")
                    if c.startswith(SESSION_COOKIE + "="))
    finally:
        conn.close()


def test_anonymous_200_logs_in_without_credentials(make_sim, tool):
    sim = ntlm_sim(make_sim, {"alice": "pw"})
    # The appliance already knows this client: its probe answer hands over a live session.
    sim.override("get-auth-info", set_cookies=[local_session(sim) + "; Path=/"])
    sim.clear_record()
    run = tool(sim, auth_type="ntlm", sections=ntlm_section("alice", "pw"))
    assert (run.exit, run.stderr, run.stdout) == (0, "", EDIT_ANSWER), run
    assert sim.services() == ["get-auth-info", "get-session-info"] + RULE_CALLS
    for r in sim.requests():
        assert header_values(r, "Authorization") == []
