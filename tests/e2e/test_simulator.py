"""The appliance simulator itself, driven by a plain HTTPS client: the checks that make a
successful tool run meaningful (every call after the probe needs the token header equal to its
cookie, the rule services need the session) and the normalization the rule tests rely on."""

import http.client
import json
import os
import ssl
import subprocess

import pytest

from harness import PYTHON
from simulator import (SESSION_COOKIE, XSRF_COOKIE, XSRF_HEADER, destination_lines, normalize,
                       sample_rules)

SIMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "simulator.py")


def call(sim, method, path, body=None, headers=None):
    context = ssl.create_default_context(cafile=sim.cert)
    conn = http.client.HTTPSConnection("localhost", sim.port, context=context, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        cookies = {}
        for line in resp.headers.get_all("Set-Cookie") or []:
            name, _, rest = line.partition("=")
            cookies[name] = rest.split(";")[0]
        return resp.status, data, cookies
    finally:
        conn.close()


def test_token_and_session_are_required(sim):
    _, _, probe = call(sim, "GET", "/web/api/get-auth-info?session_autorenew=false")
    token = probe[XSRF_COOKIE]
    login = json.dumps({"username": "admin", "password": "secret"})
    cookie = f"{XSRF_COOKIE}={token}"
    assert call(sim, "POST", "/web/api/user-login", login, {"Cookie": cookie})[0] == 403
    assert call(sim, "POST", "/web/api/user-login", login,
                {"Cookie": cookie, XSRF_HEADER: "other"})[0] == 403
    status, _, session = call(sim, "POST", "/web/api/user-login", login,
                              {"Cookie": cookie, XSRF_HEADER: token})
    assert status == 200
    new_token = session[XSRF_COOKIE]
    assert new_token != token

    rule = "/web/api/get-rule-info?rule_id=1"
    with_session = f"{SESSION_COOKIE}={session[SESSION_COOKIE]}; {XSRF_COOKIE}={new_token}"
    assert call(sim, "GET", rule, headers={"Cookie": cookie, XSRF_HEADER: token})[0] == 401
    assert call(sim, "GET", rule, headers={"Cookie": with_session})[0] == 403
    assert call(sim, "GET", rule, headers={"Cookie": with_session, XSRF_HEADER: ""})[0] == 403
    status, body, _ = call(sim, "GET", rule, headers={"Cookie": with_session,
                                                      XSRF_HEADER: new_token})
    assert status == 200
    assert json.loads(body)["data"]["id"] == 1
    # A token the appliance never issued is refused even when cookie and header agree.
    assert call(sim, "GET", rule, headers={
        "Cookie": f"{SESSION_COOKIE}={session[SESSION_COOKIE]}; {XSRF_COOKIE}=forged",
        XSRF_HEADER: "forged"})[0] == 403


@pytest.mark.parametrize("value,parts", [
    ("https://Example.COM:8443/a?b=1", ("https", "example.com", 8443, "/a?b=1")),
    ("http://intranet.example", ("http", "intranet.example", 80, "/")),
    ("example.com", ("", "example.com", None, "")),
    ("Example.com.:81/x", ("", "example.com", 81, "/x")),
    ("192.0.2.7", ("", "192.0.2.7", None, "")),
    ("[2001:db8::1]:8080", ("", "2001:db8::1", 8080, "")),
    ("bücher.example", ("", "xn--bcher-kva.example", None, "")),
    ("not a host", None),
    ("https://", None),
    ("example.com:99999", None),
    ("a..b", None),
])
def test_normalization(value, parts):
    n = normalize(value)
    assert (n and (n["scheme"], n["host"], n["port"], n["path"])) == parts


def with_destinations(destinations):
    return {"id": 1, "rule_general": {"rule_destinations": {"destinations": destinations}}}


@pytest.mark.parametrize("rule,lines", [
    (sample_rules()["1"], ["list 1: url", "    https://example.org/",
                           "    http://intranet.example.net/wiki", "list 2: ip",
                           "    192.0.2.7"]),
    (with_destinations([{"type": "domain", "negate": True, "values": [
        {"value": "a.example", "url": "b.example"}, {"id": 3, "host": "h"}, "bare", 7]}]),
     ["list 1: domain, negated", "    b.example", '    {"id": 3, "host": "h"}', '    "bare"',
      "    7"]),
    (with_destinations([{"values": []}, "odd"]), ["list 1: ?", "list 2: ?"]),
    (with_destinations({"type": "url"}), []),
    ({"id": 1, "rule_general": None}, []),
])
def test_destination_lines(rule, lines):
    assert destination_lines(rule) == lines


def show_rule(state_dir, rule_id):
    return subprocess.run([PYTHON, SIMULATOR, "--state-dir", state_dir, "--show-rule",
                           str(rule_id)], capture_output=True, text=True, timeout=60)


def test_show_rule_reads_the_running_simulator(make_sim, tool):
    sim = make_sim()
    added = tool(sim, value="https://added.example/")
    assert added.exit == 0, added
    shown = show_rule(sim.state_dir, 1)
    assert (shown.returncode, shown.stderr) == (0, "")
    assert shown.stdout.splitlines()[:4] == ["list 1: url", "    https://example.org/",
                                             "    http://intranet.example.net/wiki",
                                             "    https://added.example/"]

    missing = show_rule(sim.state_dir, 9)
    assert (missing.returncode, missing.stdout) == (1, "")
    assert missing.stderr == "simulator.py: the simulator holds no rule 9\n"

    sim.stop()
    stopped = show_rule(sim.state_dir, 1)
    assert (stopped.returncode, stopped.stdout) == (1, "")
    assert stopped.stderr.startswith(f"simulator.py: no simulator answers for {sim.state_dir}: ")
