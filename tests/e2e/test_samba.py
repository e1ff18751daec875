"""The Kerberos and NTLM logins against an Active Directory domain: a Samba AD DC
(tests/support/samba_dc.py) provisioned once for this file, in a network namespace of the test
process's own, where the DC's KDC and DNS own 127.0.0.1:88 and :53 and a private /etc/hosts
names the appliance appliance.ad.test.

Kerberos: the accounts, their service principal names and every keytab come from samba-tool;
the simulator's SPNEGO acceptor (MIT's GSS-API) takes the service keytab that the DC exported.
NTLM: the simulator relays the tool's messages to Samba's ntlm_auth (winbind_ntlm.py), so the
DC's own NTLMv2 check judges them, and the verdicts with their reasons are read back; a second
acceptor, gss-ntlmssp with a users file (gssntlm_auth.py), announces a domain of its own.

Needs root (the namespaces, and ntlm_auth's privileged winbind pipe). Without the Samba packages
or the rights the cases skip; with VEXA_REQUIRE_SAMBA=1 (CI) they fail instead.
"""

import base64
import datetime
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from harness import (SOURCE_DIR, Run, Simulator, header_values, namespaces_unavailable,
                     tool_binary, tool_is_static, write_config)
import spnego_auth

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import samba_dc  # noqa: E402

REALM = "AD.TEST"
DOMAIN = "ADTEST"
APPLIANCE = "appliance.ad.test"   # its service account has AES keys only
RC4_HOST = "legacy.ad.test"       # its service account is left at AD's default types
HOSTS = {"dc1.ad.test": "127.0.0.1", APPLIANCE: "127.0.0.1", RC4_HOST: "127.0.0.1"}
EDIT_ANSWER = ('{"data":{"modified":true,"rule_id":1,"version":2},"message":"Правило сохранено",'
               '"success":true}\n')
KRB_FAILED = "логин: kerberos login не удался: "
NTLM_401 = "логин: get-session-info (ntlm): неожиданный статус 401\n"
AES256, RC4 = 18, 23
SECRET_LIKE = re.compile(r"[A-Za-z0-9+/=]{40,}")

# Passwords of the domain's accounts; they are never passed on a command line.
PASSWORDS = {
    "vexauser": "Us3r-kerb.1",
    "vexarot": "R0t-first.1",
    "vexastale": "St4le-first.1",
    "vexaoff": "0ff-kerb.1",
    "vexawrap": "Wr4p-kvno.1",
    "vexasvc": "Svc-aes.1-long",
    "vexalegacy": "Svc-rc4.1-long",
    "ntlmdc": "Ntlm-dc.1",
    "ntlmru": "Пароль-ёж.1",
    "ntlmoff": "Ntlm-0ff.1",
}


def unavailable():
    if os.geteuid() != 0:
        return "needs root: the domain controller runs in a network namespace of the test's own"
    gone = samba_dc.missing()
    if gone:
        return "Samba AD DC not installed (missing: %s)" % ", ".join(gone)
    for program in ("ip", "mount", "faketime"):
        if shutil.which(program) is None:
            return "%s not installed" % program
    # The domain controller's network and mounts are private to the test process.
    return namespaces_unavailable("--net", "--mount")


def skip_or_fail(reason):
    if os.environ.get("VEXA_REQUIRE_SAMBA") == "1":
        pytest.fail("the Samba AD cases must run here: " + reason)
    pytest.skip(reason)


def make_certificate(directory, names):
    """A self-signed certificate for the appliance, valid from two days ago for thirty days,
    so that a tool whose clock is faked by minutes still trusts it."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=2))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "cert.pem")
    key_path = os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def keep_etypes(src, dst, etypes, kvno8_only=False):
    """Copies a keytab (format 0x502), keeping only the entries of the given key types; with
    kvno8_only each record loses its 32-bit key version."""
    with open(src, "rb") as f:
        data = f.read()
    assert data[:2] == b"\x05\x02"
    out, at = bytearray(data[:2]), 2
    while at + 4 <= len(data):
        n = int.from_bytes(data[at:at + 4], "big", signed=True)
        if n == 0:
            break
        record = data[at + 4:at + 4 + abs(n)]
        at += 4 + abs(n)
        if n < 0:
            continue
        p = 2 + 2 + int.from_bytes(record[2:4], "big")             # count, realm
        for _ in range(int.from_bytes(record[0:2], "big")):
            p += 2 + int.from_bytes(record[p:p + 2], "big")          # components
        p += 4 + 4 + 1                                             # name type, time, kvno
        if int.from_bytes(record[p:p + 2], "big") in etypes:
            if kvno8_only:
                record = record[:p + 4 + int.from_bytes(record[p + 2:p + 4], "big")]
            out += len(record).to_bytes(4, "big", signed=True) + record
    with open(dst, "wb") as f:
        f.write(out)
    return dst


class Domain:
    """The provisioned domain: the DC, the keytabs and configuration files of the cases."""

    def __init__(self, base):
        self.base = base
        self.dc = samba_dc.SambaDc(os.path.join(base, "dc"), realm=REALM, domain=DOMAIN)

    def path(self, name):
        return os.path.join(self.base, name)

    def populate(self):
        ktab = self.path

        def user(name):
            return "%s@%s" % (name, REALM)

        self.service_keytab = ktab("services.keytab")
        self.user_keytab = ktab("vexauser.keytab")
        self.upper_keytab = ktab("VEXAUSER.keytab")
        self.rot_keytab = ktab("vexarot.keytab")
        self.stale_keytab = ktab("vexastale.keytab")
        self.off_keytab = ktab("vexaoff.keytab")
        self.wrap_keytab = ktab("vexawrap.keytab")
        steps = [("add_user", name, password) for name, password in PASSWORDS.items()]
        steps += [
            ("add_spn", "HTTP/" + APPLIANCE, "vexasvc"),
            ("add_spn", "HTTP/" + RC4_HOST, "vexalegacy"),
            ("set", "vexasvc", {"msDS-SupportedEncryptionTypes":
                                str(samba_dc.ENC_AES128 | samba_dc.ENC_AES256)}),
            ("export_keytab", "HTTP/%s@%s" % (APPLIANCE, REALM), self.service_keytab),
            ("export_keytab", "HTTP/%s@%s" % (RC4_HOST, REALM), self.service_keytab),
            ("export_keytab", user("vexauser"), self.user_keytab),
            # The name as a user may write it in another case, exported under that spelling.
            ("export_keytab", user("VEXAUSER"), self.upper_keytab),
            # Two key versions: exported, password changed, exported again to the same file.
            # As in life, the new keys are exported at a later second than the old ones: of
            # entries with equal timestamps the tool takes the first in the file.
            ("export_keytab", user("vexarot"), self.rot_keytab),
            ("next_second",),
            ("set_password", "vexarot", PASSWORDS["vexarot"] + "-2"),
            ("export_keytab", user("vexarot"), self.rot_keytab),
            # A keytab exported before the password changed.
            ("export_keytab", user("vexastale"), self.stale_keytab),
            ("set_password", "vexastale", PASSWORDS["vexastale"] + "-2"),
            ("export_keytab", user("vexaoff"), self.off_keytab),
            ("disable", "vexaoff"),
            # An account whose key version is past 255, as after many password changes.
            ("set_kvno", "vexawrap", 302),
            ("export_keytab", user("vexawrap"), self.wrap_keytab),
            ("disable", "ntlmoff"),
        ]
        self.dc.apply(steps)
        self.rc4_keytab = keep_etypes(self.user_keytab, ktab("vexauser-rc4.keytab"), {RC4})
        # The same keytab as older writers leave it: the 8-bit key version only (302 as 46).
        self.wrap8_keytab = keep_etypes(self.wrap_keytab, ktab("vexawrap-kvno8.keytab"),
                                        {AES256, 17, RC4}, kvno8_only=True)

        self.acceptor_krb5_conf = self.dc.write_krb5_conf(self.path("acceptor-krb5.conf"))
        self.cert, self.key = make_certificate(self.base, [APPLIANCE, RC4_HOST, "localhost"])
        self.rcache = self.path("rcache")
        os.makedirs(self.rcache, exist_ok=True)


@pytest.fixture(scope="session")
def domain(tmp_path_factory):
    reason = unavailable()
    if reason:
        skip_or_fail(reason)
    base = str(tmp_path_factory.mktemp("ad"))
    try:
        samba_dc.enter_private_network(base, HOSTS)
    except OSError as e:
        skip_or_fail("no private network namespace here: %s" % e)
    d = Domain(base)
    d.dc.provision()
    try:
        d.dc.start()
        # winbind answers for the domain through the socket directory mounted for it.
        assert d.dc.wbinfo("-p")[0] == 0
        assert d.dc.wbinfo("--ping-dc")[0] == 0
        d.populate()
        print("samba: provisioned in %.1f s, started in %.1f s" %
              (d.dc.provision_seconds, d.dc.start_seconds))
        yield d
    finally:
        d.dc.stop()


@pytest.fixture
def appliance(domain, tmp_path, monkeypatch):
    """make(auth_mode): a simulator in the domain's namespace with the appliance's
    certificate; in kerberos mode its acceptor uses the service keytab the DC exported."""
    started = []
    monkeypatch.setenv("KRB5_KTNAME", domain.service_keytab)
    monkeypatch.setenv("KRB5_CONFIG", domain.acceptor_krb5_conf)
    monkeypatch.setenv("KRB5RCACHEDIR", domain.rcache)

    def make(auth_mode):
        s = Simulator(tmp_path / ("sim%d" % len(started)), cert=domain.cert, key=domain.key,
                      auth_mode=auth_mode)
        started.append(s)
        return s
    yield make
    for s in started:
        s.stop()


def run_tool(sim, tmp_path, section, auth_type, host=APPLIANCE, krb5_conf=None, wrap=None):
    config = write_config(tmp_path / "config.ini", "%s:%d" % (host, sim.port), auth_type,
                          {auth_type: section})
    argv = (wrap or []) + [tool_binary(), "--config", config, "--id", "1", "--value",
                           "example.com", "--cacert", sim.cert]
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()
           and not k.startswith("KRB5")}
    if krb5_conf:
        env["KRB5_CONFIG"] = krb5_conf
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          env=env)
    run = Run(proc)
    for text in (run.stdout, run.stderr):
        assert "YII" not in text and not SECRET_LIKE.search(text), text
    for password in PASSWORDS.values():
        assert password not in run.stdout + run.stderr
    return run


# ---- Kerberos -----------------------------------------------------------------------------

def tool_krb5_conf(domain, tmp_path, **libdefaults):
    return domain.dc.write_krb5_conf(str(tmp_path / "tool-krb5.conf"), libdefaults)


def der(data, at=0):
    """One DER element at data[at:]: (tag byte, content start, content end)."""
    tag = data[at]
    n = data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + n


def children(data, start, end):
    out = []
    while start < end:
        tag, s, e = der(data, start)
        out.append((tag, s, e))
        start = e
    return out


def field(data, start, end, number):
    """The content of context tag [number] inside a SEQUENCE's content."""
    for tag, s, e in children(data, start, end):
        if tag == 0xA0 + number:
            return der(data, s)
    raise KeyError(number)


def etype_of(data, start, end):
    """The etype of an EncryptedData (SEQUENCE {etype [0], kvno [1], cipher [2]})."""
    _, s, e = field(data, start, end, 0)
    return int.from_bytes(data[s:e], "big")


def ticket_and_session_types(token):
    """The encryption types of the service ticket and of its session key, read from the clear
    parts of the AP-REQ in a Negotiate token: the ticket's enc-part names the service key's type,
    the authenticator is encrypted under the session key."""
    _, s, e = der(token)                    # [APPLICATION 0] of RFC 2743
    _, _, s = der(token, s)                 # the SPNEGO OID
    _, s, e = der(token, s)                 # [0] NegTokenInit
    _, s, e = der(token, s)                 # SEQUENCE
    _, s, e = field(token, s, e, 2)         # mechToken OCTET STRING
    _, s, e = der(token, s)                 # [APPLICATION 0] of RFC 4121
    _, _, s = der(token, s)                 # the Kerberos OID
    s += 2                                  # token ID 01 00
    _, s, e = der(token, s)                 # AP-REQ [APPLICATION 14]
    _, s, e = der(token, s)                 # SEQUENCE
    _, ts, te = field(token, s, e, 3)       # Ticket [APPLICATION 1]
    _, ts, te = der(token, ts)              # SEQUENCE
    _, es, ee = field(token, ts, te, 3)     # enc-part
    ticket_type = etype_of(token, es, ee)
    _, a_s, a_e = field(token, s, e, 4)     # authenticator EncryptedData
    return ticket_type, etype_of(token, a_s, a_e)


def negotiate_token(sim):
    tokens = []
    for r in sim.requests("get-session-info"):
        for v in header_values(r, "Authorization"):
            assert v.startswith("Negotiate "), v
            tokens.append(base64.b64decode(v[len("Negotiate "):], validate=True))
    [token] = tokens
    return token


def read_verdicts(path):
    """The verdicts an NTLM acceptor of the simulator wrote, one a line (none yet: empty)."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def accepted_by(domain, token):
    """MIT's acceptor on the token again, offline: client and service."""
    info = spnego_auth.accept_offline(domain.service_keytab, domain.acceptor_krb5_conf, token)
    return info["client"], info["service"]


# (id, principal, keytab attribute, host, krb5.conf relations, ticket type, session key type,
#  the client the acceptor sees)
KERBEROS_LOGINS = [
    ("aes256", "vexauser", "user_keytab", APPLIANCE, {}, AES256, AES256, "vexauser"),
    ("service-at-default-types", "vexauser", "user_keytab", RC4_HOST, {}, RC4, AES256,
     "vexauser"),
    ("several-key-versions", "vexarot", "rot_keytab", APPLIANCE, {}, AES256, AES256, "vexarot"),
    # Without canonicalize the KDC answers with the name as asked for.
    ("other-case", "VEXAUSER", "upper_keytab", APPLIANCE, {}, AES256, AES256, "VEXAUSER"),
    # With it the reply names the account as the directory stores it, and the tool accepts it.
    ("other-case-canonicalized", "VEXAUSER", "upper_keytab", APPLIANCE,
     {"canonicalize": "true"}, AES256, AES256, "vexauser"),
    # A keytab of RC4 keys only, for an account that also has AES keys: Samba's KDC names the
    # strongest type offered that the account has, whatever the request's order, so the
    # configuration must offer RC4 alone.
    ("rc4-keytab-rc4-offered", "vexauser", "rc4_keytab", APPLIANCE,
     {"default_tkt_enctypes": "arcfour-hmac"}, AES256, AES256, "vexauser"),
    # Key version 302, which the keytab records as 46 only: the DC's AS-REP names 302.
    ("kvno-past-255-in-8-bits", "vexawrap", "wrap8_keytab", APPLIANCE, {}, AES256, AES256,
     "vexawrap"),
]


@pytest.mark.parametrize("principal,keytab,host,libdefaults,ticket,session,client",
                         [c[1:] for c in KERBEROS_LOGINS], ids=[c[0] for c in KERBEROS_LOGINS])
def test_kerberos_login(domain, appliance, tmp_path, principal, keytab, host, libdefaults,
                        ticket, session, client):
    sim = appliance("kerberos")
    run = run_tool(sim, tmp_path, {"keytab": getattr(domain, keytab),
                                   "principal": "%s@%s" % (principal, REALM)}, "kerberos",
                   host=host, krb5_conf=tool_krb5_conf(domain, tmp_path, **libdefaults))
    assert (run.exit, run.stderr, run.stdout) == (0, "", EDIT_ANSWER), run
    token = negotiate_token(sim)
    assert ticket_and_session_types(token) == (ticket, session)
    assert accepted_by(domain, token) == ("%s@%s" % (client, REALM),
                                          "HTTP/%s@%s" % (host, REALM))


def kdc_error(code_and_text):
    return (KRB_FAILED + "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error "
            "response from KDC: KRB Error: " + code_and_text + "\n")


KERBEROS_REFUSALS = [
    ("stale-keytab", "vexastale", "stale_keytab", {},
     kdc_error("(24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was invalid")),
    ("disabled-account", "vexaoff", "off_keytab", {},
     kdc_error("(18) KDC_ERR_CLIENT_REVOKED Clients credentials have been revoked")),
    ("rc4-keytab-aes-offered", "vexauser", "rc4_keytab", {},
     KRB_FAILED + "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: "
     "failed setting AS_REQ PAData for pre-authentication required < Encrypting_Error: error "
     "getting key from credentials: matching key not found in keytab. Looking for "
     "\"vexauser\" realm: AD.TEST kvno: 0 etype: 18\n"),
]


@pytest.mark.parametrize("principal,keytab,libdefaults,stderr",
                         [c[1:] for c in KERBEROS_REFUSALS], ids=[c[0] for c in KERBEROS_REFUSALS])
def test_kerberos_refused(domain, appliance, tmp_path, principal, keytab, libdefaults, stderr):
    sim = appliance("kerberos")
    run = run_tool(sim, tmp_path, {"keytab": getattr(domain, keytab),
                                   "principal": "%s@%s" % (principal, REALM)}, "kerberos",
                   krb5_conf=tool_krb5_conf(domain, tmp_path, **libdefaults))
    assert (run.exit, run.stdout, run.stderr) == (1, "", stderr), run
    assert sim.services() == ["get-auth-info"]


SKEW = kdc_error("(37) KRB_AP_ERR_SKEW Clock skew too great")


@pytest.mark.parametrize("offset,libdefaults,stderr", [
    ("+2m", {}, None),
    ("+10m", {}, SKEW),
    ("-10m", {}, SKEW),
    # The KDC allows five minutes; the tool, configured for one, refuses the KDC's reply.
    ("+2m", {"clockskew": "60"}, re.compile(
        re.escape(KRB_FAILED) + r"\[Root cause: KRBMessage_Handling_Error\] "
        r"KRBMessage_Handling_Error: AS Exchange Error: AS_REP is not valid or client "
        r"password/keytab incorrect < KRBMessage_Handling_Error: clock skew with KDC too large\. "
        r"Greater than 60 seconds\. KDC time: .*; local time: .*\n")),
], ids=["ahead-within-limit", "ahead", "behind", "ahead-of-configured-limit"])
def test_kerberos_clock_skew(domain, appliance, tmp_path, offset, libdefaults, stderr):
    if tool_is_static():
        pytest.skip("faketime works by preloading a library, which a static binary never loads")
    sim = appliance("kerberos")
    run = run_tool(sim, tmp_path, {"keytab": domain.user_keytab,
                                   "principal": "vexauser@" + REALM}, "kerberos",
                   krb5_conf=tool_krb5_conf(domain, tmp_path, **libdefaults),
                   wrap=["faketime", "-f", offset])
    if stderr is None:
        assert (run.exit, run.stderr, run.stdout) == (0, "", EDIT_ANSWER), run
    elif isinstance(stderr, str):
        assert (run.exit, run.stdout, run.stderr) == (1, "", stderr), run
    else:
        assert (run.exit, run.stdout) == (1, ""), run
        assert stderr.fullmatch(run.stderr), run.stderr


# ---- NTLM ---------------------------------------------------------------------------------

AUDIT = re.compile(r"Auth: \[winbind,NTLM_AUTH, ntlm_auth, \d+\] user \[(.*?)\]\\\[(.*?)\] at "
                   r"\[[^]]*\] with \[NTLMv2\] status \[(\w+)\]")


class DcLog:
    """The DC's log from a mark on: winbind's audit of the NTLM checks it made, as
    (domain, user, status) with the domain and user as the AUTHENTICATE_MESSAGE named them."""

    def __init__(self, dc):
        self.path = dc.log
        self.start = os.path.getsize(self.path)

    def audits(self, wait_for=0):
        deadline = time.monotonic() + 5
        while True:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                f.seek(self.start)
                found = [m.groups() for m in AUDIT.finditer(f.read())]
            if len(found) >= wait_for or time.monotonic() > deadline:
                return found
            time.sleep(0.05)


@pytest.fixture
def ntlm_front(domain, appliance, tmp_path):
    """make(target_name=None): a simulator whose NTLM verdicts come from the DC through
    ntlm_auth; .verdicts() gives the helper's verdict lines of the run."""
    def make(target_name=None):
        sim = appliance("ntlm")
        verdicts = str(tmp_path / ("verdicts%d" % sim.port))
        options = {"verifier": "winbind_ntlm", "verdicts": verdicts,
                   "helper": ["ntlm_auth", "--helper-protocol=squid-2.5-ntlmssp",
                              "--configfile=" + domain.dc.smb_conf]}
        if target_name:
            options["target_name"] = target_name
        sim.config(ntlm_options=options)

        sim.verdicts = lambda: read_verdicts(verdicts)
        return sim
    return make


LOGON_FAILURE = "NA NT_STATUS_LOGON_FAILURE"

# (id, user name, password of, target name the acceptor announces, the helper's verdict, what
#  winbind's audit shows: the domain and user the response named and the status; None when
#  winbind refused the domain before checking any password)
NTLM_CASES = [
    ("domain-backslash", "ADTEST\\ntlmdc", "ntlmdc", None, "AF ADTEST\\ntlmdc",
     ("ADTEST", "ntlmdc", "NT_STATUS_OK")),
    # The DC's challenge names no domain (the tool does not ask for a target name), so a bare
    # user answers for the empty domain, which the DC takes for its own.
    ("bare-user", "ntlmdc", "ntlmdc", None, "AF ADTEST\\ntlmdc", ("", "ntlmdc", "NT_STATUS_OK")),
    ("lower-case-domain", "adtest\\ntlmdc", "ntlmdc", None, "AF ADTEST\\ntlmdc",
     ("adtest", "ntlmdc", "NT_STATUS_OK")),
    ("cyrillic-password", "ADTEST\\ntlmru", "ntlmru", None, "AF ADTEST\\ntlmru",
     ("ADTEST", "ntlmru", "NT_STATUS_OK")),
    ("upn", "ntlmdc@ad.test", "ntlmdc", None, "AF ADTEST\\ntlmdc",
     ("", "ntlmdc@ad.test", "NT_STATUS_OK")),
    ("wrong-password", "ADTEST\\ntlmdc", "ntlmru", None, LOGON_FAILURE,
     ("ADTEST", "ntlmdc", "NT_STATUS_WRONG_PASSWORD")),
    ("disabled-account", "ADTEST\\ntlmoff", "ntlmoff", None, "NA NT_STATUS_ACCOUNT_DISABLED",
     ("ADTEST", "ntlmoff", "NT_STATUS_ACCOUNT_DISABLED")),
    # The domain as written is what the DC judges: one it does not know is refused.
    ("unknown-domain", "WRONGDOM\\ntlmdc", "ntlmdc", None, LOGON_FAILURE, None),
    # An acceptor that announces a domain of its own: the user's domain still goes in the
    # response, while a bare user name answers for the announced domain.
    ("acceptor-domain-user-domain", "ADTEST\\ntlmdc", "ntlmdc", "WEBDOM", "AF ADTEST\\ntlmdc",
     ("ADTEST", "ntlmdc", "NT_STATUS_OK")),
    ("acceptor-domain-bare-user", "ntlmdc", "ntlmdc", "WEBDOM", LOGON_FAILURE, None),
]


@pytest.mark.parametrize("username,password,target_name,verdict,audit",
                         [c[1:] for c in NTLM_CASES], ids=[c[0] for c in NTLM_CASES])
def test_ntlm_verified_by_the_dc(domain, ntlm_front, tmp_path, username, password, target_name,
                                 verdict, audit):
    sim = ntlm_front(target_name)
    log = DcLog(domain.dc)
    run = run_tool(sim, tmp_path, {"username": username, "password": PASSWORDS[password]},
                   "ntlm")
    assert sim.verdicts() == [verdict], run
    assert log.audits(wait_for=1 if audit else 0) == ([audit] if audit else [])
    if verdict.startswith("AF "):
        assert (run.exit, run.stderr, run.stdout) == (0, "", EDIT_ANSWER), run
    else:
        assert (run.exit, run.stdout, run.stderr) == (1, "", NTLM_401), run


# ---- NTLM, judged by gss-ntlmssp --------------------------------------------------------------

# The accounts of gss-ntlmssp's users file: one domain of the appliance's own and the AD domain.
GSS_USERS = [("WEBDOM", "webuser", "W3b-user.1"), (DOMAIN, "ntlmdc", PASSWORDS["ntlmdc"]),
             (DOMAIN, "ntlmru", PASSWORDS["ntlmru"])]


@pytest.fixture
def gss_front(domain, appliance, tmp_path, monkeypatch):
    """A simulator whose NTLM acceptor is gss-ntlmssp, announcing the domain WEBDOM."""
    if not os.path.isdir("/etc/gss/mech.d") or not any(
            "ntlm" in f for f in os.listdir("/etc/gss/mech.d")):
        skip_or_fail("gss-ntlmssp not installed")
    users = tmp_path / "ntlm-users"
    users.write_text("".join("%s:%s:%s\n" % u for u in GSS_USERS), encoding="utf-8")
    os.chmod(users, 0o600)
    monkeypatch.setenv("NTLM_USER_FILE", str(users))
    monkeypatch.setenv("NETBIOS_DOMAIN_NAME", "WEBDOM")
    monkeypatch.setenv("NETBIOS_COMPUTER_NAME", "APPLIANCE")
    sim = appliance("ntlm")
    verdicts = str(tmp_path / "gss-verdicts")
    sim.config(ntlm_options={"verifier": "gssntlm_auth", "verdicts": verdicts})

    sim.verdicts = lambda: read_verdicts(verdicts)
    return sim


GSS_CASES = [
    # A user of another domain than the one announced: the response is made for the user's.
    ("user-domain", "ADTEST\\ntlmdc", "Ntlm-dc.1", "AF ADTEST\\ntlmdc"),
    ("cyrillic-password", "ADTEST\\ntlmru", PASSWORDS["ntlmru"], "AF ADTEST\\ntlmru"),
    # The announced domain, in any letter case, keeps the announced spelling.
    ("announced-domain", "WEBDOM\\webuser", "W3b-user.1", "AF WEBDOM\\webuser"),
    ("announced-domain-lower-case", "webdom\\webuser", "W3b-user.1", "AF WEBDOM\\webuser"),
    ("bare-user", "webuser", "W3b-user.1", "AF WEBDOM\\webuser"),
    ("wrong-password", "ADTEST\\ntlmdc", "W3b-user.1", None),
]


@pytest.mark.parametrize("username,password,verdict", [c[1:] for c in GSS_CASES],
                         ids=[c[0] for c in GSS_CASES])
def test_ntlm_verified_by_gss_ntlmssp(gss_front, tmp_path, username, password, verdict):
    run = run_tool(gss_front, tmp_path, {"username": username, "password": password}, "ntlm")
    assert password not in run.stdout + run.stderr
    [got] = gss_front.verdicts()
    if verdict:
        assert got == verdict
        assert (run.exit, run.stderr, run.stdout) == (0, "", EDIT_ANSWER), run
    else:
        assert got.startswith("NA "), got
        assert (run.exit, run.stdout, run.stderr) == (1, "", NTLM_401), run
