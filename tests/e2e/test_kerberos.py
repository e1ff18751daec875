"""The Kerberos login end to end: the built tool against the appliance simulator, whose
get-session-info answers "WWW-Authenticate: Negotiate" until MIT's GSS-API (python3-gssapi, in
spnego_auth.py) accepts a token made for HTTP/<canonical host name>, and a real MIT KDC on
127.0.0.1 (tests/support/mit_kdc.py). What the KDC saw is counted from its log.

Names resolved here are loopback names only: localhost, and in the canonical-name test a name
from a private hosts file laid over /etc/hosts in a mount namespace of the tool's own.
"""

import base64
import os
import re
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import threading

import pytest

from harness import (SOURCE_DIR, Run, header_values, namespaces_unavailable, tool_binary,
                     write_config)
import hostile_kdc
import spnego_auth

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import mit_kdc  # noqa: E402

pytestmark = pytest.mark.skipif(not mit_kdc.available(), reason="MIT KDC not installed")

REALM = "TEST.REALM"
CLIENT = "alice"
PRINCIPAL = f"{CLIENT}@{REALM}"
SERVICES = ["HTTP/localhost", "HTTP/appliance.vexa.test"]
STRANGER = "HTTP/elsewhere"  # a service whose keytab is no use to the appliance
NEGOTIATE_TOKENS = 3  # tokens one request gets before its 401 is final

# The tool's names for the types the KDC allows (mit_kdc.ENCTYPES), with their numbers; MIT
# writes des3-cbc-sha1 for type 16, which the tool's configuration calls des3-cbc-sha1-kd.
ENCTYPES = [
    ("aes256-cts-hmac-sha1-96", "aes256-cts-hmac-sha1-96", 18),
    ("aes128-cts-hmac-sha1-96", "aes128-cts-hmac-sha1-96", 17),
    ("aes256-cts-hmac-sha384-192", "aes256-cts-hmac-sha384-192", 20),
    ("aes128-cts-hmac-sha256-128", "aes128-cts-hmac-sha256-128", 19),
    ("des3-cbc-sha1", "des3-cbc-sha1-kd", 16),
    ("arcfour-hmac", "arcfour-hmac", 23),
]
assert [e[0] for e in ENCTYPES] == mit_kdc.ENCTYPES

STATUS_401 = "логин: get-session-info (kerberos): неожиданный статус 401\n"


# ---- the realm ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def kdc(tmp_path_factory):
    d = tmp_path_factory.mktemp("kdc")
    k = mit_kdc.MitKdc(realm=REALM, directory=str(d / "realm"))
    k.start()
    try:
        k.add_principal(CLIENT, requires_preauth=True)
        for s in SERVICES + [STRANGER]:
            k.add_principal(s)
        k.client_keytab = k.export_keytab([CLIENT], str(d / "client.keytab"))
        k.service_keytab = str(d / "service.keytab")
        yield k
    finally:
        k.cleanup()


def set_service_keys(kdc, mit_types=None):
    """Gives the service principals new keys of the given types (all when None) and writes
    them, and only them, to the service keytab the simulator reads."""
    types = mit_types or mit_kdc.ENCTYPES
    for s in SERVICES:
        kdc.kadmin('cpw -randkey -e "%s" %s' % (" ".join(t + ":normal" for t in types), s))
    if os.path.exists(kdc.service_keytab):
        os.unlink(kdc.service_keytab)
    kdc.export_keytab(SERVICES, kdc.service_keytab)


class KdcLog:
    """The KDC log from a mark on: its AS and TGS lines."""

    def __init__(self, kdc):
        self.path = kdc.log
        self.start = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def lines(self):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            f.seek(self.start)
            return f.read().splitlines()

    def issued(self, kind):
        return [l for l in self.lines() if f"{kind} (" in l and ": ISSUE:" in l]

    def requests(self, kind):
        return [l for l in self.lines() if f"{kind} (" in l]


def tool_krb5_conf(kdc, path, enctype=None, kdcs=None, extra=None):
    libdefaults = dict(extra or {})
    if enctype:
        libdefaults["default_tkt_enctypes"] = enctype
        libdefaults["default_tgs_enctypes"] = enctype
    return kdc.write_krb5_conf(str(path), libdefaults=libdefaults, kdcs=kdcs)


@pytest.fixture
def krb_sim(make_sim, kdc, tmp_path, monkeypatch):
    """A simulator in kerberos mode that accepts tokens with the service keytab."""
    set_service_keys(kdc)

    def make(service_keytab=None, **kwargs):
        monkeypatch.setenv("KRB5_KTNAME", service_keytab or kdc.service_keytab)
        monkeypatch.setenv("KRB5_CONFIG", kdc.krb5_conf)
        rcache = tmp_path / "rcache"
        rcache.mkdir(exist_ok=True)
        monkeypatch.setenv("KRB5RCACHEDIR", str(rcache))  # replays are refused, as in real life
        return make_sim(auth_mode="kerberos", **kwargs)
    return make


def run_tool(sim, kdc, tmp_path, krb5_conf=None, host=None, wrap=None, principal=PRINCIPAL,
             keytab=None):
    """One run of the tool with auth_type kerberos. wrap: argv put in front of the tool's.
    keytab: the client's when None; "" leaves the key out of the section, as does principal."""
    krb5_conf = krb5_conf or tool_krb5_conf(kdc, tmp_path / "tool-krb5.conf")
    section = {"keytab": kdc.client_keytab if keytab is None else keytab, "principal": principal}
    config = write_config(tmp_path / "config.ini", host or sim.host, "kerberos",
                          {"kerberos": {k: v for k, v in section.items() if v != ""}})
    argv = (wrap or []) + [tool_binary(), "--config", config, "--id", "1", "--value",
                           "example.com", "--cacert", sim.cert]
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()
           and not k.startswith("KRB5")}
    env["KRB5_CONFIG"] = krb5_conf
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          env=env)
    return Run(proc)


# ---- what the tokens carry ------------------------------------------------------------------

def tokens_of(requests):
    out = []
    for r in requests:
        for v in header_values(r, "Authorization"):
            assert v.startswith("Negotiate "), v
            out.append(base64.b64decode(v[len("Negotiate "):], validate=True))
    return out


def accept_offline(kdc, token):
    """MIT's acceptor on a token the simulator received: the client and the service principal
    it names."""
    return spnego_auth.accept_offline(kdc.service_keytab, kdc.krb5_conf, token)


SECRET_LIKE = re.compile(r"[A-Za-z0-9+/=]{40,}")


def assert_no_secrets(run):
    for text in (run.stdout, run.stderr):
        assert "YII" not in text and not SECRET_LIKE.search(text), text


def assert_success(run):
    assert run.exit == 0, run
    assert run.stderr == ""
    assert run.stdout.startswith("{") and run.stdout.endswith("}\n")


# ---- the tests ----------------------------------------------------------------------------

@pytest.mark.parametrize("mit_name,tool_name,number", ENCTYPES, ids=[e[1] for e in ENCTYPES])
def test_whole_run_for_each_encryption_type(kdc, krb_sim, tmp_path, mit_name, tool_name, number):
    sim = krb_sim()
    set_service_keys(kdc, [mit_name])
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path, tool_krb5_conf(kdc, tmp_path / "k.conf", tool_name))
    assert_success(run)
    assert sim.services() == ["get-auth-info", "get-session-info", "get-session-info",
                              "get-rule-info", "normalize-url", "edit-rule"]
    first, second = sim.requests("get-session-info")
    assert header_values(first, "Authorization") == []  # the first request goes out bare
    [token] = tokens_of([second])
    info = accept_offline(kdc, token)
    assert info["client"] == PRINCIPAL
    assert info["service"] == f"HTTP/localhost@{REALM}"
    [as_rep] = log.issued("AS_REQ")
    [tgs_rep] = log.issued("TGS_REQ")
    # MIT marks des3 and rc4 "DEPRECATED:" in its log.
    etype = f"(DEPRECATED:)?{re.escape(mit_name)}\\({number}\\)"
    assert re.search(f"ses={etype}", as_rep), as_rep
    assert re.search(f"tkt={etype}", tgs_rep) and re.search(f"ses={etype}", tgs_rep), tgs_rep
    assert f"for HTTP/localhost@{REALM}" in tgs_rep
    assert_no_secrets(run)


def test_one_as_and_one_tgs_however_many_requests_are_challenged(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    for service in ("get-rule-info", "normalize-url", "edit-rule"):
        sim.override(service, status=401, www_authenticate=["Negotiate"], count=1)
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path)
    assert_success(run)
    tokens = []
    for service in ("get-session-info", "get-rule-info", "normalize-url", "edit-rule"):
        reqs = sim.requests(service)
        assert len(reqs) == 2, service
        assert header_values(reqs[0], "Authorization") == [], service
        assert header_values(reqs[0], "Host") == [sim.host]
        tokens += tokens_of(reqs[1:])
        assert reqs[0]["body"] == reqs[1]["body"]  # the body goes out again with the token
    assert len(set(tokens)) == 4  # a new token for every challenge
    for t in tokens:
        assert accept_offline(kdc, t)["service"] == f"HTTP/localhost@{REALM}"
    assert header_values(sim.requests("get-auth-info")[0], "Authorization") == []
    assert len(log.issued("AS_REQ")) == 1
    assert len(log.issued("TGS_REQ")) == 1
    assert len(log.requests("TGS_REQ")) == 1


@pytest.mark.parametrize("offers", [["NTLM", "Negotiate"], ["negotiate"], ["Negotiate abc"]],
                         ids=["NTLM-first", "lower-case", "with-token"])
def test_a_401_that_is_not_exactly_negotiate_is_final(kdc, krb_sim, tmp_path, offers):
    sim = krb_sim()
    sim.config(www_authenticate=offers)
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path)
    assert (run.exit, run.stdout, run.stderr) == (1, "", STATUS_401)
    [only] = sim.requests("get-session-info")
    assert header_values(only, "Authorization") == []
    assert len(log.issued("AS_REQ")) == 1
    assert log.requests("TGS_REQ") == []


def test_redirect_after_the_token_is_followed_without_authorization(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    # One token value for every token cookie: the 302 sets a new one, and the redirected
    # request still carries the header of the first.
    sim.config(spnego_options={"redirect_after_auth": "/web/api/get-session-info?moved=1"},
               fixed_token="0123456789abcdef")
    run = run_tool(sim, kdc, tmp_path)
    assert_success(run)
    reqs = sim.requests("get-session-info")
    assert [r["status"] for r in reqs] == [401, 302, 200]
    assert reqs[2]["query"] == "moved=1"
    assert len(tokens_of([reqs[1]])) == 1
    assert header_values(reqs[2], "Authorization") == []
    assert header_values(reqs[2], "Vexa-Xsrf-Token") == header_values(reqs[1], "Vexa-Xsrf-Token")


def test_canonical_name_from_the_resolver_is_lower_cased(kdc, krb_sim, tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private /etc/hosts")
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 Appliance.Vexa.Test appliance\n")
    probe = subprocess.run(["unshare", "--mount", "sh", "-c",
                            'mount --bind "$0" /etc/hosts && getent hosts appliance', str(hosts)],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here: " + probe.stderr.strip())
    sim = krb_sim(dns=["appliance", "localhost"])
    log = KdcLog(kdc)
    wrap = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            str(hosts)]
    run = run_tool(sim, kdc, tmp_path, host=f"appliance:{sim.port}", wrap=wrap)
    assert_success(run)
    first, second = sim.requests("get-session-info")
    assert header_values(first, "Host") == [f"appliance:{sim.port}"]
    assert header_values(second, "Host") == [f"appliance.vexa.test:{sim.port}"]
    [token] = tokens_of([second])
    assert accept_offline(kdc, token)["service"] == f"HTTP/appliance.vexa.test@{REALM}"
    [tgs] = log.issued("TGS_REQ")
    assert f"for HTTP/appliance.vexa.test@{REALM}" in tgs
    # The TLS connection still names the URL's host.
    assert {c["sni"] for c in sim.connections()} == {"appliance"}


def test_kdc_name_the_resolver_does_not_know(kdc, krb_sim, tmp_path):
    """Both resolvers (the system's and c-ares) word an unknown KDC name alike; the hosts file
    alone is asked (nsswitch.conf's "hosts: files"), so no DNS server plays a part."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for private name files")
    reason = namespaces_unavailable("--mount")
    if reason:
        pytest.skip(reason)
    etc = os.environ.get("VEXA_ETC", "/etc")
    (tmp_path / "hosts").write_text("127.0.0.1 localhost\n")
    (tmp_path / "nsswitch.conf").write_text("hosts: files\n")
    wrap = ["unshare", "--mount", "sh", "-c",
            'for f in hosts nsswitch.conf; do [ -e "$0/$f" ] || touch "$0/$f"; '
            'mount --bind "$1/$f" "$0/$f" || exit 1; done; shift; exec "$@"',
            etc, str(tmp_path)]
    sim = krb_sim()
    conf = tool_krb5_conf(kdc, tmp_path / "unknown.conf", kdcs=["nokdc.vexa.test"])
    run = run_tool(sim, kdc, tmp_path, conf, wrap=wrap)
    cause = "error sending to a KDC: nokdc.vexa.test:88: lookup nokdc.vexa.test: Name or " \
        "service not known"
    assert (run.exit, run.stdout) == (1, ""), run
    assert run.stderr.endswith(
        f"failed to communicate with KDC. Attempts made with UDP ({cause}) and then TCP "
        f"({cause})\n"), run


# ---- bad input ------------------------------------------------------------------------------

def test_appliance_answering_every_token_with_another_challenge(kdc, krb_sim, tmp_path):
    # The simulator's keytab lacks the service's key, so no token is ever accepted.
    other = str(tmp_path / "other.keytab")
    kdc.export_keytab([STRANGER], other)
    sim = krb_sim(service_keytab=other)
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path)
    assert (run.exit, run.stdout, run.stderr) == (1, "", STATUS_401)
    reqs = sim.requests("get-session-info")
    assert len(reqs) == 1 + NEGOTIATE_TOKENS
    assert len(set(tokens_of(reqs))) == NEGOTIATE_TOKENS
    assert len(log.issued("TGS_REQ")) == 1
    assert_no_secrets(run)


def test_appliance_challenging_a_rule_call_for_ever(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    sim.override("get-rule-info", status=401, www_authenticate=["Negotiate"])
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path)
    assert run.exit == 1 and run.stdout == ""
    assert run.stderr == "get-rule-info: get-rule-info: неожиданный статус 401\n"
    assert len(sim.requests("get-rule-info")) == 1 + NEGOTIATE_TOKENS
    assert len(log.issued("TGS_REQ")) == 1
    assert_no_secrets(run)


def test_redirect_loop_stops_at_the_tenth_redirect(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    sim.override("get-session-info", status=302, location="/web/api/get-session-info")
    run = run_tool(sim, kdc, tmp_path)
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr == 'логин: Get "/web/api/get-session-info": stopped after 10 redirects\n'
    assert len(sim.requests("get-session-info")) == 10


def test_redirect_limit_counts_over_the_whole_run(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    sim.override("get-rule-info", status=302, location="/web/api/get-rule-info?rule_id=1", count=5)
    sim.override("normalize-url", status=307, location="/web/api/normalize-url")
    run = run_tool(sim, kdc, tmp_path)
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr.endswith('Post "/web/api/normalize-url": stopped after 10 redirects\n'), run
    assert len(sim.requests("get-rule-info")) == 6   # five redirects, then the rule
    assert len(sim.requests("normalize-url")) == 5   # four redirects more, the fifth refused


def test_kdc_that_does_not_know_the_service_principal(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    # Through the address, the service principal is HTTP/127.0.0.1, which the realm lacks.
    run = run_tool(sim, kdc, tmp_path, host=f"127.0.0.1:{sim.port}")
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr.startswith(
        f'логин: Get "https://127.0.0.1:{sim.port}/web/api/get-session-info": could not '
        "initialize context: [Root cause: KDC_Error] KDC_Error: TGS Exchange Error: kerberos "
        "error response from KDC: KRB Error: (7) KDC_ERR_S_PRINCIPAL_UNKNOWN "), run
    assert len(sim.requests("get-session-info")) == 1
    assert_no_secrets(run)


class GarbageTgsProxy:
    """A KDC front on 127.0.0.1 (TCP): AS requests go to the real KDC, TGS requests are
    answered with bytes that are no Kerberos message."""

    def __init__(self, kdc_port):
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = self.request.recv(4, socket.MSG_WAITALL)
                if len(head) < 4:
                    return
                n = struct.unpack(">I", head)[0]
                msg = self.request.recv(n, socket.MSG_WAITALL)
                if msg[:1] == b"\x6c":  # [APPLICATION 12]: TGS-REQ
                    proxy.tgs_requests += 1
                    reply = b"\x6d\x05junk!"
                else:
                    with socket.create_connection(("127.0.0.1", kdc_port), timeout=10) as k:
                        k.sendall(head + msg)
                        rhead = k.recv(4, socket.MSG_WAITALL)
                        reply = k.recv(struct.unpack(">I", rhead)[0], socket.MSG_WAITALL)
                self.request.sendall(struct.pack(">I", len(reply)) + reply)

        self.tgs_requests = 0
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_kdc_answering_the_tgs_with_garbage(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    proxy = GarbageTgsProxy(kdc.port)
    try:
        conf = tool_krb5_conf(kdc, tmp_path / "proxy.conf", kdcs=[f"127.0.0.1:{proxy.port}"],
                              extra={"udp_preference_limit": "1"})
        run = run_tool(sim, kdc, tmp_path, conf)
    finally:
        proxy.close()
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr.startswith(
        f'логин: Get "{sim.base}/web/api/get-session-info": could not initialize context: '
        "[Root cause: Encoding_Error] Encoding_Error: TGS Exchange Error: failed to process "
        "the TGS_REP: "), run
    assert proxy.tgs_requests == 1
    assert_no_secrets(run)


# ---- forged KDC errors ------------------------------------------------------------------------

LOGIN_FAILED = "логин: kerberos login не удался: "
WRONG_REALM_ERROR = ("[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error "
                     "response from KDC: KRB Error: (68) KDC_ERR_WRONG_REALM Reserved for future "
                     "use\n")


def conf_with_fronts(kdc, path, kdcs, realms=(), extra=None):
    """A krb5.conf over TCP only whose own realm's KDCs are kdcs; realms: more (realm, kdc)."""
    libdefaults = dict(extra or {}, udp_preference_limit="1")
    conf = tool_krb5_conf(kdc, path, kdcs=kdcs, extra=libdefaults)
    with open(conf, "a") as f:
        for realm, address in realms:
            f.write(f"    {realm} = {{\n        kdc = {address}\n    }}\n")
    return conf


def test_forged_preauth_required_cannot_choose_a_type_that_was_not_offered(kdc, krb_sim,
                                                                            tmp_path):
    """The client offers AES only; its keytab also holds the RC4 key (the NT hash). A forged
    PREAUTH_REQUIRED naming only RC4 gets no encrypted timestamp."""
    sim = krb_sim()
    forged = hostile_kdc.preauth_required(REALM, [23], REALM + CLIENT)
    with hostile_kdc.HostileKdc(lambda msg, i: forged) as front:
        conf = conf_with_fronts(kdc, tmp_path / "front.conf", [f"127.0.0.1:{front.port}"],
                                extra={"default_tkt_enctypes": "aes256-cts aes128-cts"})
        run = run_tool(sim, kdc, tmp_path, conf)
    assert (run.exit, run.stdout) == (1, ""), run
    assert run.stderr == (
        LOGIN_FAILED + "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange "
        "Error: failed setting AS_REQ PAData for pre-authentication required < Encrypting_Error: "
        "error getting etype for pre-auth encryption: no encryption type named by the KDC was "
        'offered. Looking for "alice" realm: TEST.REALM offered etypes: [18 17] KDC etypes: '
        "[23]\n"), run
    assert len(front.requests) == 1  # the first AS-REQ only: no timestamp followed
    assert sim.services() == ["get-auth-info"]


def test_forged_preauth_required_gets_the_first_offered_type(kdc, krb_sim, tmp_path):
    """A PREAUTH_REQUIRED naming RC4 first and AES next: the timestamp is encrypted with the AES
    key, which the real KDC behind the front accepts."""
    sim = krb_sim()
    forged = hostile_kdc.preauth_required(REALM, [23, 18], REALM + CLIENT)
    log = KdcLog(kdc)
    with hostile_kdc.HostileKdc(lambda msg, i: forged if i == 0 else None,
                                upstream_port=kdc.port) as front:
        conf = conf_with_fronts(kdc, tmp_path / "front.conf", [f"127.0.0.1:{front.port}"],
                                extra={"default_tkt_enctypes": "aes256-cts aes128-cts"})
        run = run_tool(sim, kdc, tmp_path, conf)
    assert_success(run)
    assert len(log.issued("AS_REQ")) == 1
    first, second = front.requests[:2]
    assert hostile_kdc.pa_enc_timestamp_etype(first) is None
    assert hostile_kdc.pa_enc_timestamp_etype(second) == 18


def test_forged_wrong_realm_ends_the_login_without_canonicalize(kdc, krb_sim, tmp_path):
    """A forged client referral to EVIL.EXAMPLE: the request never goes to that realm's KDC."""
    sim = krb_sim()
    with hostile_kdc.HostileKdc(
            lambda msg, i: hostile_kdc.wrong_realm(REALM, "EVIL.EXAMPLE")) as front, \
            hostile_kdc.HostileKdc(lambda msg, i: hostile_kdc.preauth_required(
                "EVIL.EXAMPLE", [18], "EVIL.EXAMPLEalice")) as evil:
        conf = conf_with_fronts(kdc, tmp_path / "front.conf", [f"127.0.0.1:{front.port}"],
                                realms=[("EVIL.EXAMPLE", f"127.0.0.1:{evil.port}")])
        run = run_tool(sim, kdc, tmp_path, conf)
    assert (run.exit, run.stdout, run.stderr) == (1, "", LOGIN_FAILED + WRONG_REALM_ERROR), run
    assert len(front.requests) == 1
    assert evil.requests == []
    assert sim.services() == ["get-auth-info"]


def test_forged_error_text_reaches_the_terminal_escaped(kdc, krb_sim, tmp_path):
    """The e-text of a forged KRB-ERROR that would set the terminal's title and clear it is
    shown with its control characters escaped; Cyrillic stays as it is."""
    sim = krb_sim()
    e_text = "\x1b]0;owned\x07\x1b[2JУчётная запись отключена"
    forged = hostile_kdc.krb_error(18, REALM, e_text=e_text)  # KDC_ERR_CLIENT_REVOKED
    with hostile_kdc.HostileKdc(lambda msg, i: forged) as front:
        conf = conf_with_fronts(kdc, tmp_path / "front.conf", [f"127.0.0.1:{front.port}"])
        run = run_tool(sim, kdc, tmp_path, conf)
    assert (run.exit, run.stdout) == (1, ""), run
    assert run.stderr == (
        LOGIN_FAILED + "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error "
        "response from KDC: KRB Error: (18) KDC_ERR_CLIENT_REVOKED Clients credentials have been "
        "revoked - \\x1b]0;owned\\a\\x1b[2JУчётная запись отключена\n"), run
    assert "\x1b" not in run.stderr and "\x07" not in run.stderr


def test_client_referral_with_canonicalize_logs_in_to_the_referred_realm(kdc, krb_sim, tmp_path):
    """canonicalize = true and a principal written in FRONT.REALM, whose KDC refers the client
    to TEST.REALM: the request for TEST.REALM goes to its KDC, the reply's realm is taken, and
    the whole run works with alice@TEST.REALM."""
    sim = krb_sim()
    log = KdcLog(kdc)
    with hostile_kdc.HostileKdc(
            lambda msg, i: hostile_kdc.wrong_realm("FRONT.REALM", REALM)) as front:
        conf = conf_with_fronts(kdc, tmp_path / "front.conf", [f"127.0.0.1:{kdc.port}"],
                                realms=[("FRONT.REALM", f"127.0.0.1:{front.port}")],
                                extra={"canonicalize": "true"})
        run = run_tool(sim, kdc, tmp_path, conf, principal=f"{CLIENT}@FRONT.REALM")
        without = conf_with_fronts(kdc, tmp_path / "strict.conf", [f"127.0.0.1:{kdc.port}"],
                                   realms=[("FRONT.REALM", f"127.0.0.1:{front.port}")])
        strict = run_tool(sim, kdc, tmp_path, without, principal=f"{CLIENT}@FRONT.REALM")
    assert_success(run)
    [issued] = log.issued("AS_REQ")
    assert f"{PRINCIPAL} for krbtgt/{REALM}@{REALM}" in issued, issued
    [token] = tokens_of(sim.requests("get-session-info")[1:2])
    assert accept_offline(kdc, token)["client"] == PRINCIPAL
    assert len(front.requests) == 2  # one AS-REQ per run
    assert (strict.exit, strict.stderr) == (1, LOGIN_FAILED + WRONG_REALM_ERROR), strict


# ---- server referrals --------------------------------------------------------------------------

def test_server_referral_leads_to_the_realm_of_the_appliance(make_sim, tmp_path, monkeypatch):
    """Two MIT realms sharing krbtgt/CHILD.REALM@HOME.REALM. The appliance's HTTP/ name lives in
    CHILD.REALM; HOME.REALM's KDC refers it there from its own [domain_realm], while the tool's
    krb5.conf maps no host. With canonicalize the name goes out as NT-SRV-HST, the referral is
    followed and the run succeeds; without it the home realm does not know the service."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private /etc/hosts")
    host = "web.child.test"
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n127.0.0.1 {host}\n")
    wrap = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
            str(hosts)]
    probe = subprocess.run(wrap + ["getent", "hosts", host], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace here: " + probe.stderr.strip())
    cross = "krbtgt/CHILD.REALM@HOME.REALM"
    password = base64.b64encode(os.urandom(18)).decode()  # only the two KDCs see it
    with mit_kdc.MitKdc(realm="HOME.REALM", directory=str(tmp_path / "home"),
                        domain_realm={"." + host.split(".", 1)[1]: "CHILD.REALM"}) as home, \
            mit_kdc.MitKdc(realm="CHILD.REALM", directory=str(tmp_path / "child")) as child:
        home.add_principal(CLIENT, requires_preauth=True)
        home.add_principal(cross, password=password)
        child.add_principal(cross, password=password)
        child.add_principal(f"HTTP/{host}")
        home.client_keytab = home.export_keytab([CLIENT], str(tmp_path / "client.keytab"))
        service_keytab = child.export_keytab([f"HTTP/{host}"], str(tmp_path / "service.keytab"))
        monkeypatch.setenv("KRB5_KTNAME", service_keytab)
        monkeypatch.setenv("KRB5_CONFIG", child.krb5_conf)
        monkeypatch.setenv("KRB5RCACHETYPE", "none")
        sim = make_sim(auth_mode="kerberos", dns=[host, "localhost"])

        def run(canonicalize):
            conf = home.write_krb5_conf(str(tmp_path / f"tool-{canonicalize}.conf"),
                                        libdefaults={"canonicalize": canonicalize})
            with open(conf, "a") as f:
                f.write(f"    CHILD.REALM = {{\n        kdc = 127.0.0.1:{child.port}\n    }}\n")
            sim.clear_record()
            return run_tool(sim, home, tmp_path, conf, host=f"{host}:{sim.port}", wrap=wrap,
                            principal=f"{CLIENT}@HOME.REALM")

        home_log, child_log = KdcLog(home), KdcLog(child)
        referred = run("true")
        assert_success(referred)
        [token] = tokens_of(sim.requests("get-session-info")[1:2])
        info = spnego_auth.accept_offline(service_keytab, child.krb5_conf, token)
        assert (info["client"], info["service"]) == (f"{CLIENT}@HOME.REALM",
                                                     f"HTTP/{host}@CHILD.REALM")
        [referral] = home_log.issued("TGS_REQ")
        assert f"for {cross}" in referral, referral
        [ticket] = child_log.issued("TGS_REQ")
        assert f"for HTTP/{host}@CHILD.REALM" in ticket, ticket
        assert_no_secrets(referred)

        strict = run("false")
    assert (strict.exit, strict.stdout) == (1, ""), strict
    assert strict.stderr.startswith(
        f'логин: Get "https://{host}:{sim.port}/web/api/get-session-info": could not initialize '
        "context: [Root cause: KDC_Error] KDC_Error: TGS Exchange Error: kerberos error response "
        "from KDC: KRB Error: (7) KDC_ERR_S_PRINCIPAL_UNKNOWN "), strict


# ---- steps before the first Kerberos request ------------------------------------------------

def test_login_failures_before_any_kerberos_request(kdc, krb_sim, tmp_path):
    """Keytab, principal, krb5.conf and the AS exchange fail with their texts; the simulator
    then sees only the probe."""
    sim = krb_sim()
    missing = str(tmp_path / "missing.keytab")
    bare = tmp_path / "bare.keytab"
    bare.write_bytes(b"\x05\x02")
    stranger = kdc.export_keytab([STRANGER], str(tmp_path / "stranger.keytab"))
    missing_conf = str(tmp_path / "missing.conf")
    v4 = tmp_path / "v4.conf"
    v4.write_text(f"[realms]\n {REALM} = {{\n  kdc = 127.0.0.1:{kdc.port}\n  v4_realm = X\n }}\n")
    good_conf = tool_krb5_conf(kdc, tmp_path / "good.conf")
    cases = [
        # (keytab, principal, krb5.conf, expected stderr or a pattern)
        ("", PRINCIPAL, good_conf,
         "логин: не удалось загрузить keytab : open : no such file or directory\n"),
        (missing, "", good_conf,
         f"логин: не удалось загрузить keytab {missing}: open {missing}: no such file or directory\n"),
        (str(bare), "", good_conf, "логин: в секции [kerberos] не задан principal\n"),
        (str(bare), "alice", good_conf,
         'логин: principal "alice" должен быть вида service/host@REALM\n'),
        (str(bare), "@" + REALM, good_conf,
         f'логин: principal "@{REALM}" должен быть вида service/host@REALM\n'),
        (str(bare), PRINCIPAL, missing_conf,
         re.compile("логин: не удалось загрузить krb5.conf: configuration file could not be "
                    "opened: " + re.escape(missing_conf) + " .*no such file or directory\n")),
        (str(bare), PRINCIPAL, str(v4),
         re.compile("логин: не удалось загрузить krb5.conf: .*v4 configurations are not "
                    "supported\n")),
        (str(bare), PRINCIPAL, good_conf,
         "логин: kerberos login не удался: client has neither a keytab nor a password set and "
         "no session\n"),
        (stranger, PRINCIPAL, good_conf,
         re.compile(r"логин: kerberos login не удался: \[Root cause: .*\] .*matching key not "
                    r'found in keytab\. Looking for "alice" realm: TEST\.REALM kvno: \d+ '
                    r"etype: \d+\n")),
    ]
    for keytab, principal, conf, want in cases:
        sim.clear_record()
        run = run_tool(sim, kdc, tmp_path, conf, principal=principal, keytab=keytab)
        assert (run.exit, run.stdout) == (1, ""), (keytab, principal, run)
        if isinstance(want, str):
            assert run.stderr == want, (keytab, principal)
        else:
            assert want.fullmatch(run.stderr), run.stderr
        assert sim.services() == ["get-auth-info"], (keytab, principal)


def test_krb5_config_unset_or_empty_reads_etc_krb5_conf(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    bare = tmp_path / "bare.keytab"
    bare.write_bytes(b"\x05\x02")
    config = write_config(tmp_path / "config.ini", sim.host, "kerberos",
                          {"kerberos": {"keytab": str(bare), "principal": PRINCIPAL}})
    argv = [tool_binary(), "--config", config, "--id", "1", "--value", "x.test",
            "--cacert", sim.cert]
    env = {k: v for k, v in os.environ.items() if not k.startswith("KRB5")}
    for value in (None, ""):
        e = dict(env) if value is None else dict(env, KRB5_CONFIG=value)
        run = Run(subprocess.run(argv, capture_output=True, timeout=120, env=e))
        assert run.exit == 1
        if os.path.exists("/etc/krb5.conf"):
            # The file was read: the failure comes later, from the empty keytab.
            assert "не удалось загрузить krb5.conf" not in run.stderr, run
        else:
            assert run.stderr.startswith(
                "логин: не удалось загрузить krb5.conf: configuration file could not be opened: "
                "/etc/krb5.conf "), run


# ---- keytabs as sites export them -------------------------------------------------------------

def rewrite_keytab(src, dst, etypes=None, kvno8_only=False):
    """Copies a version-2 keytab, keeping the entries of the given type numbers (all when None)
    and, with kvno8_only, dropping each record's 32-bit key version, as older writers do."""
    data = open(src, "rb").read()
    assert data[:2] == b"\x05\x02"
    out, pos = [b"\x05\x02"], 2
    while pos + 4 <= len(data):
        (size,) = struct.unpack_from(">i", data, pos)
        pos += 4
        if size == 0:
            break
        rec = data[pos:pos + abs(size)]
        pos += abs(size)
        if size < 0:
            continue
        p = 2 + 2 + struct.unpack_from(">H", rec, 2)[0]  # component count, realm
        for _ in range(struct.unpack_from(">H", rec, 0)[0]):
            p += 2 + struct.unpack_from(">H", rec, p)[0]
        p += 4 + 4 + 1  # name type, timestamp, 8-bit key version
        (etype,) = struct.unpack_from(">H", rec, p)
        key_end = p + 4 + struct.unpack_from(">H", rec, p + 2)[0]
        if etypes is not None and etype not in etypes:
            continue
        if kvno8_only:
            rec = rec[:key_end]
        out.append(struct.pack(">i", len(rec)) + rec)
    with open(dst, "wb") as f:
        f.write(b"".join(out))
    return dst


@pytest.mark.parametrize("kvno", [256, 302])
def test_keytab_with_only_the_8_bit_key_version_past_255(kdc, krb_sim, tmp_path, kvno):
    """The account's key version is past 255 and the keytab records only its low eight bits
    (302 as 46, 256 as 0): the login works. MIT's KDC leaves the key version out of its AS-REP
    (the tool logged in here before 8-bit versions were matched modulo 256 too), so this case
    guards the login only; Samba's KDC names it (test_samba.py, kvno-past-255-in-8-bits)."""
    name = "wrapped"
    if name not in kdc.principals:
        kdc.add_principal(name, requires_preauth=True)
    kdc.kadmin(f"modprinc -kvno {kvno} {name}")
    full = kdc.export_keytab([name], str(tmp_path / "full.keytab"))
    keytab = rewrite_keytab(full, str(tmp_path / "kvno8.keytab"), kvno8_only=True)
    sim = krb_sim()
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path, principal=f"{name}@{REALM}", keytab=keytab)
    assert_success(run)
    assert len(log.issued("AS_REQ")) == 1
    [token] = tokens_of([sim.requests("get-session-info")[1]])
    assert accept_offline(kdc, token)["client"] == f"{name}@{REALM}"


@pytest.mark.parametrize("mit_name,number", [("aes128-cts-hmac-sha1-96", 17),
                                              ("arcfour-hmac", 23)], ids=["aes128", "rc4"])
def test_keytab_with_a_subset_of_the_account_keys(kdc, krb_sim, tmp_path, mit_name, number):
    """The account has keys of every type, the keytab one type only (an export with a single
    crypto type, or one filtered with ktutil), and no default_tkt_enctypes is set: the AS-REQ
    offers the keytab's type first, the KDC asks pre-authentication with it, and the login
    succeeds as kinit's does."""
    keytab = rewrite_keytab(kdc.client_keytab, str(tmp_path / "subset.keytab"), etypes=[number])
    sim = krb_sim()
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path, tool_krb5_conf(kdc, tmp_path / "k.conf"), keytab=keytab)
    assert_success(run)
    [as_rep] = log.issued("AS_REQ")
    # MIT lists the request's types in its log line in the request's order.
    offered = re.search(r"AS_REQ \(\d+ etypes \{([^}]*)\}", as_rep).group(1)
    assert offered.split(",")[0].endswith(f"({number})"), as_rep
    assert re.search(rf"rep=(DEPRECATED:)?{re.escape(mit_name)}\({number}\)", as_rep), as_rep
    assert_no_secrets(run)


# ---- the machine's krb5.conf ----------------------------------------------------------------

def machine_conf(kdc, path, own_kdcs, extra_libdefaults=""):
    """A krb5.conf as a host shared by several realms has it: includes, the test realm with the
    given kdc values, and entries for other realms that the tool cannot use."""
    snippets = os.path.join(os.path.dirname(path), "krb5.conf.d")
    os.makedirs(snippets, exist_ok=True)
    with open(os.path.join(snippets, "crypto-policies"), "w") as f:
        f.write("[libdefaults]\npermitted_enctypes = %s\n" % " ".join(mit_kdc.ENCTYPES))
    kdc_lines = "".join(f"\t\tkdc = {k}\n" for k in own_kdcs)
    text = (f"includedir {snippets}/\n"
            f"includedir {os.path.dirname(path)}/no-such-dir/\n"
            "\n[libdefaults]\n"
            f"\tdefault_realm = {REALM}\n"
            "\tdns_lookup_kdc = false\n"
            "\tdns_canonicalize_hostname = fallback\n"
            "\tqualify_shortname = \"\"\n"
            "\tspake_preauth_groups = edwards25519\n"
            "\tdefault_ccache_name = KEYRING:persistent:%{uid}\n"
            f"{extra_libdefaults}"
            "\n[realms]\n"
            f"\t{REALM} = {{\n{kdc_lines}\t}}\n"
            "\tPARTNER.EXAMPLE = {\n\t\tkdc = https://kdcproxy.partner.example/KdcProxy\n\t}\n"
            "\tOLD.EXAMPLE = {\n\t\tkdc = kerberos.old.example:kerberos\n"
            "\t\tv4_instance_convert = {\n\t\t\tmit = mit.edu\n\t\t}\n\t}\n"
            "\tHEIMDAL.EXAMPLE = {\n\t\tkdc = http/kdc.heimdal.example\n"
            "\t\tkdc = udp/kdc2.heimdal.example\n\t}\n"
            "\n[domain_realm]\n\t.partner.example = PARTNER.EXAMPLE\n")
    with open(path, "w") as f:
        f.write(text)
    return path


@pytest.mark.parametrize("own_kdcs,libdefaults", [
    (["tcp/127.0.0.1:{front}"], ""),
    (["udp/127.0.0.1:{port}"], "\tudp_preference_limit = 1\n"),
    (["https://kdcproxy.example/KdcProxy", "tcp/127.0.0.1:{front}"], ""),
], ids=["tcp-prefix", "udp-prefix-over-tcp-only", "proxy-and-tcp"])
def test_machine_krb5_conf_with_other_realms_and_transport_prefixes(kdc, krb_sim, tmp_path,
                                                                    own_kdcs, libdefaults):
    """The file loads whatever the other realms hold, and the realm's KDC is reached over the
    transport its prefix names: a "tcp/" KDC is a front that listens on TCP only (and relays to
    the KDC), asked first although the requests are short enough for UDP."""
    sim = krb_sim()
    log = KdcLog(kdc)
    with hostile_kdc.HostileKdc(lambda msg, i: None, upstream_port=kdc.port) as front:
        kdcs = [k.format(port=kdc.port, front=front.port) for k in own_kdcs]
        conf = machine_conf(kdc, str(tmp_path / "krb5.conf"), kdcs, libdefaults)
        run = run_tool(sim, kdc, tmp_path, conf)
    assert_success(run)
    assert len(log.issued("AS_REQ")) == 1 and len(log.issued("TGS_REQ")) == 1
    # The AS exchange (two requests with pre-authentication) and the TGS exchange.
    assert len(front.requests) == (3 if "{front}" in own_kdcs[-1] else 0)


def test_realm_behind_a_kdc_proxy_only(kdc, krb_sim, tmp_path):
    sim = krb_sim()
    conf = machine_conf(kdc, str(tmp_path / "krb5.conf"), ["https://kdcproxy.example/KdcProxy"])
    log = KdcLog(kdc)
    run = run_tool(sim, kdc, tmp_path, conf)
    assert (run.exit, run.stdout) == (1, ""), run
    assert run.stderr == (LOGIN_FAILED + f"realm {REALM} lists only KDC proxies, which are not "
                          "supported: https://kdcproxy.example/KdcProxy\n")
    assert log.requests("AS_REQ") == []
    assert sim.services() == ["get-auth-info"]
