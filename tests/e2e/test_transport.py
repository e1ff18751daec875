"""The whole run against answers that a sound HTTP client must refuse: malformed or ambiguous
framing, an interim-answer flood, a gzip bomb, a Location that does not parse, and a peer that
never finishes its TLS handshake. Each ends the run with one line on standard error naming the
stage, exit status 1, and nothing sent after the failure."""

import base64
import gzip
import resource
import socket
import subprocess
import threading
import time

import pytest

from harness import run_binary, write_config

PROBE = "get-auth-info?session_autorenew=false"
OK = b"HTTP/1.1 200 OK\r\n"


def raw(sim, service, data, close=False):
    sim.override(service, raw_b64=base64.b64encode(data).decode(), raw_close=close)


def probe_failure(sim, cause):
    return f'логин: Get "https://{sim.host}/web/api/{PROBE}": {cause}\n'


BAD_ANSWERS = [
    ("content-length-differs", OK + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\nhey",
     "malformed answer: Content-Length given with different values"),
    ("content-length-and-chunked",
     OK + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     "malformed answer: both Content-Length and Transfer-Encoding"),
    ("chunked-twice", OK + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
     "malformed answer: chunked transfer coding applied twice"),
    ("final-coding-not-chunked", OK + b"Transfer-Encoding: chunked, gzip\r\n\r\nxx",
     'malformed answer: unsupported transfer coding "gzip"'),
    ("nul-in-value", OK + b"X-A: a\0b\r\nContent-Length: 0\r\n\r\n",
     "malformed answer: invalid header value"),
    ("line-without-colon", OK + b"Broken line\r\nContent-Length: 0\r\n\r\n",
     "malformed answer: invalid header line"),
    ("bad-status-line", b"HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n",
     "malformed answer: invalid status line"),
    ("interim-flood", b"HTTP/1.1 100 Continue\r\n\r\n" * 20000 + OK + b"Content-Length: 0\r\n\r\n",
     "more than 10 interim (1xx) answers"),
]


@pytest.mark.parametrize("name,answer,cause", BAD_ANSWERS, ids=[b[0] for b in BAD_ANSWERS])
def test_malformed_answer_ends_the_run(sim, tool, name, answer, cause):
    raw(sim, "get-auth-info", answer)
    run = tool(sim)
    assert (run.exit, run.stdout, run.stderr) == (1, "", probe_failure(sim, cause)), run
    assert sim.services() == ["get-auth-info"]  # nothing sent after the failure


def issue_token(sim, tool):
    """Has the simulator issue the token "t" (a whole run), so that raw answers may carry it."""
    sim.config(fixed_token="t")
    run = tool(sim)
    assert (run.exit, run.stderr) == (0, ""), run
    sim.clear_record()


def test_folded_header_is_read_as_one_value(sim, tool):
    # Obsolete line folding in an answer is unfolded (RFC 9112 section 5.2): the token cookie
    # keeps its Path=/ and the run goes on with it.
    issue_token(sim, tool)
    raw(sim, "get-auth-info",
        OK + b"Set-Cookie: VEXA-XSRF-TOKEN=t;\r\n Path=/\r\nContent-Length: 0\r\n\r\n")
    run = tool(sim)
    assert (run.exit, run.stderr) == (0, ""), run
    [login] = sim.requests("user-login")
    assert ["Vexa-Xsrf-Token", "t"] in login["headers"]


def test_body_past_its_length_is_not_taken_as_the_next_answer(sim, tool):
    # The extra bytes would answer the login if the connection were kept; it is closed instead
    # and the login goes out on a new connection.
    smuggled = OK + b"Content-Length: 2\r\n\r\n{}"
    probe = OK + b"Set-Cookie: VEXA-XSRF-TOKEN=t; Path=/\r\nContent-Length: 0\r\n\r\n"
    issue_token(sim, tool)
    raw(sim, "get-auth-info", probe + smuggled)
    run = tool(sim)
    assert (run.exit, run.stderr) == (0, ""), run
    assert sim.services() == ["get-auth-info", "user-login", "get-rule-info", "normalize-url",
                              "edit-rule"]
    assert len(sim.connections()) == 2


def test_gzip_bomb_stops_at_the_body_limit(sim, tool):
    # 4 GiB of zeros in 512 gzip members of 8 MiB each: about 4 MiB on the wire.
    bomb = gzip.compress(b"\0" * (8 << 20), compresslevel=9) * 512
    raw(sim, "get-auth-info", OK + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
        % len(bomb) + bomb)
    run = tool(sim)
    assert (run.exit, run.stdout, run.stderr) == \
        (1, "", probe_failure(sim, "answer body exceeds 67108864 bytes")), run
    # The largest resident size of any finished child so far, this run included: the tool held
    # about the 64 MiB limit (more under a sanitizer), nowhere near the 4 GiB the body inflates to.
    peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    assert peak_kb < 1024 * 1024, peak_kb
    assert sim.services() == ["get-auth-info"]


def test_location_that_does_not_parse(sim, tool):
    sim.override("get-auth-info", status=302, location="/web/api/%zz")
    run = tool(sim)
    assert (run.exit, run.stdout) == (1, ""), run
    assert run.stderr == probe_failure(
        sim, 'failed to parse Location header "/web/api/%zz": '
             'parse "/web/api/%zz": invalid URL escape "%zz"'), run
    assert sim.services() == ["get-auth-info"]


def test_peer_that_never_finishes_the_handshake(tool, sim, tmp_path):
    # A listener that accepts TCP and never answers: the connect bound (30 s) ends the run.
    quiet = socket.socket()
    quiet.bind(("127.0.0.1", 0))
    quiet.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(quiet.accept()), daemon=True).start()
    port = quiet.getsockname()[1]
    try:
        start = time.monotonic()
        run = tool(sim, host=f"127.0.0.1:{port}")
        took = time.monotonic() - start
    finally:
        quiet.close()
    url = f"https://127.0.0.1:{port}/web/api/{PROBE}"
    assert (run.exit, run.stdout) == (1, ""), run
    assert run.stderr == (f'логин: Get "{url}": connect to 127.0.0.1 port {port}: '
                          "no connection within 30 s\n"), run
    assert 29 < took < 50, took


@pytest.mark.parametrize("target", ["other-port", "other-host"])
def test_login_body_is_not_redirected_to_another_origin(make_sim, tool, target):
    # The login body holds the password: a 307 that points it at another origin (another port
    # of the same host, or another host) ends the run before a byte goes there.
    sim = make_sim()
    other = make_sim()
    host = "localhost" if target == "other-port" else "127.0.0.1"
    sim.override("user-login", status=307,
                 location=f"https://{host}:{other.port}/web/api/user-login")
    run = tool(sim)
    url = f"https://{sim.host}/web/api/user-login"
    assert (run.exit, run.stdout, run.stderr) == (
        1, "", f'логин: Post "{url}": redirect of credentials in the body to another origin '
               "refused\n"), run
    assert sim.services() == ["get-auth-info", "user-login"]
    assert other.requests() == [] and other.connections() == []


LOW_SECLEVEL_CONF = """openssl_conf = init
[init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = DEFAULT:@SECLEVEL=0
"""


@pytest.mark.parametrize("system_level", ["system-default", "system-level-0"])
def test_1024_bit_rsa_server_key_is_refused(sim, tool, tmp_path, system_level):
    # OpenSSL's security level 2 is set in code: a 1024-bit RSA server key fails the handshake
    # whether or not the system's OpenSSL configuration raises the level (the static build
    # reads none), and the request never leaves.
    key, cert = tmp_path / "rsa1024.key", tmp_path / "rsa1024.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-days", "2",
                    "-subj", "/CN=weak", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = None
    if system_level == "system-level-0":
        conf = tmp_path / "openssl.cnf"
        conf.write_text(LOW_SECLEVEL_CONF)
        env = {"OPENSSL_CONF": str(conf)}
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    out = tmp_path / "s_server.out"
    with open(out, "wb") as f:
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(cert), "-key",
             str(key), "-www", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"],
            stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while b"ACCEPT" not in out.read_bytes() and time.monotonic() < deadline:
            time.sleep(0.02)
        run = tool(sim, host=f"127.0.0.1:{port}", cacert=str(cert), env=env)
    finally:
        server.terminate()
        server.wait()
    url = f"https://127.0.0.1:{port}/web/api/{PROBE}"
    assert (run.exit, run.stdout) == (1, ""), run
    assert run.stderr == (f'логин: Get "{url}": SSL certificate problem: '
                          "EE certificate key too weak\n"), run
    assert b"GET /" not in out.read_bytes()
