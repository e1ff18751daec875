"""The whole run with the local login, against the appliance simulator: what goes over the wire,
what the appliance stores, what the tool prints, and how each stage fails."""

import base64
import copy
import json
import os
import socket

import pytest

import simulator as simulator_module
from harness import expected_entry, header_values, request_body, run_binary, write_json

FIVE = ["get-auth-info", "user-login", "get-rule-info", "normalize-url", "edit-rule"]
EDIT_ANSWER = '{"data":{"modified":true,"rule_id":%d,"version":%d},"message":"Правило сохранено","success":true}\n'


def expected_rule(rule, value):
    """The rule as the tool must store it: without the top-level node_type, and the first
    destination's values grown by one element."""
    out = copy.deepcopy(rule)
    out.pop("node_type", None)
    values = out["rule_general"]["rule_destinations"]["destinations"][0]["values"]
    values.append(expected_entry(values[-1], simulator_module.normalize(value), value))
    return out


def test_success_wire_and_output(sim, tool):
    before = sim.rules()["1"]
    value = "https://Example.com:8443/a?x=<b>&y=1"
    run = tool(sim, value=value)
    assert (run.exit, run.stderr) == (0, "")
    assert run.stdout == EDIT_ANSWER % (1, 2)

    reqs = sim.requests()
    assert [r["path"].rsplit("/", 1)[-1] for r in reqs] == FIVE
    assert [(r["method"], r["target"]) for r in reqs] == [
        ("GET", "/web/api/get-auth-info?session_autorenew=false"),
        ("POST", "/web/api/user-login"),
        ("GET", "/web/api/get-rule-info?rule_id=1"),
        ("POST", "/web/api/normalize-url"),
        ("POST", "/web/api/edit-rule"),
    ]
    assert all(r["status"] == 200 for r in reqs)
    assert all(r["version"] == "HTTP/1.1" for r in reqs)
    # One TCP connection (one TLS handshake) carries the whole run.
    assert {r["conn"] for r in reqs} == {sim.connections()[0]["id"]}
    assert len(sim.connections()) == 1

    # Byte-exact bodies: the writer's member order and escapes.
    assert request_body(reqs[0]) == b""
    assert request_body(reqs[1]) == b'{"password":"secret","session_autorenew":false,"username":"admin"}'
    assert request_body(reqs[2]) == b""
    assert request_body(reqs[3]) == \
        b'{"url":["https://Example.com:8443/a?x=\\u003cb\\u003e\\u0026y=1"]}'
    stored_expected = expected_rule(before, value)
    assert request_body(reqs[4]) == write_json(stored_expected).encode()
    assert b"node_type" in request_body(reqs[4])  # the nested one stays

    # Headers: the probe goes bare; every later call carries the token of the cookie it sends.
    probe = reqs[0]
    assert header_values(probe, "Vexa-Xsrf-Token") == []
    assert header_values(probe, "Content-Type") == []
    for r in reqs:
        assert header_values(r, "Host") == [sim.host]
        assert header_values(r, "Accept-Encoding") == ["gzip"]
        assert header_values(r, "Authorization") == []
        assert header_values(r, "Transfer-Encoding") == []
        assert header_values(r, "Expect") == []
    for r in reqs[1:]:
        assert header_values(r, "Content-Type") == ["application/json"]
        [token] = header_values(r, "Vexa-Xsrf-Token")
        assert f"VEXA-XSRF-TOKEN={token}" in ";".join(header_values(r, "Cookie")).replace(" ", "")
    for r in (reqs[1], reqs[3], reqs[4]):
        assert header_values(r, "Content-Length") == [str(len(request_body(r)))]
    # The token read after the login (the appliance sets a new one) goes with the rule calls.
    login_token = header_values(reqs[1], "Vexa-Xsrf-Token")[0]
    rule_token = header_values(reqs[2], "Vexa-Xsrf-Token")[0]
    assert login_token != rule_token
    assert header_values(reqs[4], "Vexa-Xsrf-Token") == [rule_token]
    assert any("VEXA-SESSION-ID=" in c for c in header_values(reqs[2], "Cookie"))

    stored = sim.rules()["1"]
    stored_expected["node_type"] = "rule"
    assert stored == stored_expected
    new = stored["rule_general"]["rule_destinations"]["destinations"][0]["values"][-1]
    assert (new["$gridIndex"], new["$gridIndexParent"], new["id"], new["cssClass"]) == \
        (2, 1, 103, "disabled")
    assert (new["scheme"], new["host"], new["port"], new["path"], new["url"]) == \
        ("https", "example.com", 8443, "/a?x=<b>&y=1", value)
    # Other destinations are untouched.
    assert stored["rule_general"]["rule_destinations"]["destinations"][1] == \
        before["rule_general"]["rule_destinations"]["destinations"][1]


def test_second_run_appends_second_element(sim, tool):
    first = tool(sim, value="example.com")
    second = tool(sim, value="example.com")
    assert (first.exit, second.exit) == (0, 0)
    assert second.stdout == EDIT_ANSWER % (1, 3)
    values = sim.rules()["1"]["rule_general"]["rule_destinations"]["destinations"][0]["values"]
    assert len(values) == 4
    assert [(v["id"], v["$gridIndex"], v["cssClass"], v["url"]) for v in values[2:]] == [
        (103, 2, "disabled", "example.com"), (104, 3, "disabled even", "example.com")]
    assert values[3]["$gridIndexParent"] == 2
    assert len(sim.connections()) == 2


@pytest.mark.parametrize("value,parts", [
    ("10.20.30.40", ("", "10.20.30.40", None, "")),
    ("intranet.example:8080/wiki", ("", "intranet.example", 8080, "/wiki")),
    ("http://[2001:db8::1]/", ("http", "2001:db8::1", 80, "/")),
])
def test_value_kinds(sim, tool, value, parts):
    run = tool(sim, value=value, rule_id=2)
    assert (run.exit, run.stderr) == (0, ""), run
    new = sim.rules()["2"]["rule_general"]["rule_destinations"]["destinations"][0]["values"][-1]
    assert (new["scheme"], new["host"], new["port"], new["path"], new["url"]) == parts + (value,)
    assert (new["id"], new["cssClass"]) == (8, "disabled even")


def test_negative_rule_number_goes_into_the_query(sim, tool):
    run = tool(sim, rule_id=-3)
    assert run.exit == 1
    assert sim.requests("get-rule-info")[0]["target"] == "/web/api/get-rule-info?rule_id=-3"


def test_ip_host_sends_no_server_name(sim, tool):
    run = tool(sim, host=f"127.0.0.1:{sim.port}")
    assert (run.exit, run.stderr) == (0, ""), run
    [conn] = sim.connections()
    assert conn["sni"] is None
    assert all(header_values(r, "Host") == [f"127.0.0.1:{sim.port}"] for r in sim.requests())


def test_name_host_sends_server_name(sim, tool):
    assert tool(sim).exit == 0
    assert sim.connections()[0]["sni"] == "localhost"


def test_insecure_accepts_certificate_for_another_name(make_sim, tool):
    other = make_sim(dns=["appliance.invalid"])  # self-signed, and not for the name localhost
    run = tool(other, cacert=None, insecure=True)
    assert (run.exit, run.stderr) == (0, ""), run


# Printing: the edit-rule answer is written anew by the writer's rules.
@pytest.mark.parametrize("body,printed", [
    ('{"b":1,"a":2}', '{"a":2,"b":1}'),
    ('null', 'null'),
    ('{"ok":true} trailing text <html>', '{"ok":true}'),
    ('{"ok":true}{"second":1}', '{"ok":true}'),
    (' \n{"n":[3.0,-0,1e21,1.5e-7,0.000001,1E2,-1.25e-5,0.1,123456789.5]}',
     '{"n":[3,-0,1e+21,1.5e-7,0.000001,100,-0.0000125,0.1,123456789.5]}'),
    ('{"s":"<a href=\\"x\\">&amp;</a>\\u2028\\u0001\\t\\/é\\ud800"}',
     '{"s":"\\u003ca href=\\"x\\"\\u003e\\u0026amp;\\u003c/a\\u003e\\u2028\\u0001\\t/é\ufffd"}'),
    ('{"dup":1,"dup":2,"é":0,"z":0,"A":0}', '{"A":0,"dup":2,"z":0,"é":0}'),
])
def test_printed_answer(sim, tool, body, printed):
    sim.override("edit-rule", status=200, body=body)
    run = tool(sim)
    assert (run.exit, run.stderr) == (0, ""), run
    assert run.stdout == printed + "\n"


def test_gzip_answers_are_decoded(sim, tool):
    rule = sim.rules()["1"]
    sim.override("get-rule-info", json={"data": rule}, gzip=True)
    sim.override("edit-rule", json={"z": 1, "a": "сжато"}, gzip=True)
    run = tool(sim)
    assert (run.exit, run.stderr, run.stdout) == (0, "", '{"a":"сжато","z":1}\n'), run


def test_get_rule_info_with_trailing_text_is_accepted(sim, tool):
    rule = sim.rules()["1"]
    sim.override("get-rule-info", body=json.dumps({"data": rule}), trailing="\n<!-- cached -->")
    run = tool(sim)
    assert (run.exit, run.stderr) == (0, ""), run


def test_redirects_are_followed_with_the_token(sim, tool):
    rule = sim.rules()["1"]
    sim.override("get-rule-info", status=302, body="", location="/web/api/rule-moved?rule_id=1")
    sim.override("rule-moved", json={"data": rule})
    sim.override("edit-rule", status=307, body="", location="/web/api/edit-rule-v2")
    sim.override("edit-rule-v2", json={"stored": "v2"})
    run = tool(sim)
    assert (run.exit, run.stderr, run.stdout) == (0, "", '{"stored":"v2"}\n'), run
    services = sim.services()
    assert services == ["get-auth-info", "user-login", "get-rule-info", "rule-moved",
                        "normalize-url", "edit-rule", "edit-rule-v2"]
    moved = sim.requests("rule-moved")[0]
    token = header_values(sim.requests("get-rule-info")[0], "Vexa-Xsrf-Token")
    assert header_values(moved, "Vexa-Xsrf-Token") == token
    assert header_values(moved, "Content-Type") == ["application/json"]
    assert header_values(moved, "Referer") == [sim.base + "/web/api/get-rule-info?rule_id=1"]
    resent = sim.requests("edit-rule-v2")[0]
    assert resent["method"] == "POST"
    assert request_body(resent) == request_body(sim.requests("edit-rule")[0])


def test_redirect_loop_stops_after_ten(sim, tool):
    sim.override("get-rule-info", status=302, body="", location="/web/api/get-rule-info?rule_id=1")
    run = tool(sim)
    assert (run.exit, run.stdout) == (1, "")
    # The error names the Location that was not followed, as the appliance wrote it.
    assert run.stderr == \
        'get-rule-info: Get "/web/api/get-rule-info?rule_id=1": stopped after 10 redirects\n'
    assert len(sim.requests("get-rule-info")) == 10
    assert "normalize-url" not in sim.services()


@pytest.mark.parametrize("auth_type,service,status,method", [
    ("local", "user-login", 307, "Post"),
    ("ntlm", "get-session-info", 302, "Get"),
])
def test_redirect_to_plain_http_is_refused(make_sim, tool, auth_type, service, status, method):
    """The login redirected to plain http (a 307 would resend the password body, a 302 under
    NTLM would meet a Basic challenge there): the run fails and nothing reaches the http port."""
    sim = make_sim(auth_mode=auth_type)
    with socket.socket() as plain:
        plain.bind(("127.0.0.1", 0))
        plain.listen(1)
        plain.setblocking(False)
        sim.override(service, status=status, body="",
                     location=f"http://127.0.0.1:{plain.getsockname()[1]}/web/api/{service}")
        sections = {auth_type: {"username": "admin", "password": "secret"}}
        run = tool(sim, auth_type=auth_type, sections=sections)
        with pytest.raises(BlockingIOError):
            plain.accept()
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr == \
        f'логин: {method} "{sim.base}/web/api/{service}": redirect from https to http refused\n'
    assert sim.services() == ["get-auth-info", service]


HTML = "<!DOCTYPE html>\n<html><body>Сессия истекла</body></html>\n"
NOT_DATA = "неожиданный формат ответа get-rule-info: нет .data\n"


def rule_with(mutate):
    rule = simulator_module.sample_rules()["1"]
    mutate(rule)
    return rule


def dests(rule):
    return rule["rule_general"]["rule_destinations"]["destinations"]


# Failures of every stage: (name, setup(sim), options for tool, stderr, services requested).
FAILURES = [
    ("probe-503", lambda s: s.override("get-auth-info", status=503, body="busy"), {},
     "логин: get-auth-info: неожиданный статус 503\n", ["get-auth-info"]),
    ("probe-401", lambda s: s.override("get-auth-info", status=401, json={"error": "no"}), {},
     "логин: get-auth-info: неожиданный статус 401\n", ["get-auth-info"]),
    ("wrong-password", None, {"sections": {"local": {"username": "admin", "password": "wrong"}}},
     "логин: user-login: неожиданный статус 401\n", ["get-auth-info", "user-login"]),
    ("empty-local-section", None, {"sections": {"local": {}}},
     "логин: user-login: неожиданный статус 401\n", ["get-auth-info", "user-login"]),
    ("login-201", lambda s: s.override("user-login", status=201, json={"ok": True}), {},
     "логин: user-login: неожиданный статус 201\n", ["get-auth-info", "user-login"]),
    ("token-cookie-without-path", lambda s: s.config(xsrf_cookie_attrs=""), {},
     "логин: user-login: неожиданный статус 403\n", ["get-auth-info", "user-login"]),
    ("rule-missing", None, {"rule_id": 99},
     "get-rule-info: get-rule-info: неожиданный статус 404\n", FIVE[:3]),
    ("rule-negative-id", None, {"rule_id": -3},
     "get-rule-info: get-rule-info: неожиданный статус 404\n", FIVE[:3]),
    ("rule-201", lambda s: s.override("get-rule-info", status=201, json={"data": {}}), {},
     "get-rule-info: get-rule-info: неожиданный статус 201\n", FIVE[:3]),
    ("rule-html", lambda s: s.override("get-rule-info", html=HTML), {},
     "get-rule-info: invalid character '<' looking for beginning of value\n", FIVE[:3]),
    ("rule-empty", lambda s: s.override("get-rule-info", body=""), {},
     "get-rule-info: EOF\n", FIVE[:3]),
    ("rule-blank", lambda s: s.override("get-rule-info", body=" \r\n\t"), {},
     "get-rule-info: EOF\n", FIVE[:3]),
    ("rule-truncated", lambda s: s.override("get-rule-info", body='{"data": {"id": 1, "rule_'), {},
     "get-rule-info: unexpected EOF\n", FIVE[:3]),
    ("rule-null", lambda s: s.override("get-rule-info", json=None), {}, NOT_DATA, FIVE[:3]),
    ("rule-no-data", lambda s: s.override("get-rule-info", json={"success": True}), {},
     NOT_DATA, FIVE[:3]),
    ("rule-data-null", lambda s: s.override("get-rule-info", json={"data": None}), {},
     NOT_DATA, FIVE[:3]),
    ("rule-data-array", lambda s: s.override("get-rule-info", json={"data": [{"id": 1}]}), {},
     NOT_DATA, FIVE[:3]),
    ("rule-data-string", lambda s: s.override("get-rule-info", json={"data": "x"}), {},
     NOT_DATA, FIVE[:3]),
    ("no-rule-general", lambda s: s.set_rules({"1": rule_with(lambda r: r.pop("rule_general"))}),
     {}, "изменение правила: в правиле нет rule_general\n", FIVE[:3]),
    ("rule-general-array",
     lambda s: s.set_rules({"1": rule_with(lambda r: r.update(rule_general=[]))}),
     {}, "изменение правила: в правиле нет rule_general\n", FIVE[:3]),
    ("no-rule-destinations",
     lambda s: s.set_rules({"1": rule_with(lambda r: r["rule_general"].pop("rule_destinations"))}),
     {}, "изменение правила: в правиле нет rule_general.rule_destinations\n", FIVE[:3]),
    ("destinations-empty",
     lambda s: s.set_rules({"1": rule_with(lambda r: dests(r).clear())}),
     {}, "изменение правила: rule_destinations.destinations пуст или отсутствует\n", FIVE[:3]),
    ("destinations-object",
     lambda s: s.set_rules({"1": rule_with(
         lambda r: r["rule_general"]["rule_destinations"].update(destinations={"0": {}}))}),
     {}, "изменение правила: rule_destinations.destinations пуст или отсутствует\n", FIVE[:3]),
    ("destination-0-string",
     lambda s: s.set_rules({"1": rule_with(lambda r: dests(r).__setitem__(0, "url"))}),
     {}, "изменение правила: destinations[0] имеет неожиданный формат\n", FIVE[:3]),
    ("values-empty",
     lambda s: s.set_rules({"1": rule_with(lambda r: dests(r)[0]["values"].clear())}),
     {}, "изменение правила: destinations[0].values пуст - не с чего скопировать шаблон элемента\n",
     FIVE[:3]),
    ("values-missing",
     lambda s: s.set_rules({"1": rule_with(lambda r: dests(r)[0].pop("values"))}),
     {}, "изменение правила: destinations[0].values пуст - не с чего скопировать шаблон элемента\n",
     FIVE[:3]),
    ("last-value-string",
     lambda s: s.set_rules({"1": rule_with(lambda r: dests(r)[0]["values"].append("x"))}),
     {}, "изменение правила: последний элемент values имеет неожиданный формат\n", FIVE[:3]),
    ("normalize-500", lambda s: s.override("normalize-url", status=500, body="oops"), {},
     "изменение правила: normalize-url: неожиданный статус 500\n", FIVE[:4]),
    ("normalize-no-result", None, {"value": "not a host"},
     'изменение правила: normalize-url не вернул результат для "not a host"\n', FIVE[:4]),
    ("normalize-data-object", lambda s: s.override("normalize-url", json={"data": {"host": "x"}}),
     {"value": 'q"\\\n'},
     'изменение правила: normalize-url не вернул результат для "q\\"\\\\\\n"\n', FIVE[:4]),
    ("normalize-null", lambda s: s.override("normalize-url", json=None), {"value": "пример.рф"},
     'изменение правила: normalize-url не вернул результат для "пример.рф"\n', FIVE[:4]),
    ("normalize-data0-string", lambda s: s.override("normalize-url", json={"data": ["x", {}]}),
     {}, "изменение правила: normalize-url: неожиданный формат элемента data[0]\n", FIVE[:4]),
    ("normalize-html", lambda s: s.override("normalize-url", html=HTML), {},
     "изменение правила: invalid character '<' looking for beginning of value\n", FIVE[:4]),
    ("normalize-empty", lambda s: s.override("normalize-url", body=""), {},
     "изменение правила: EOF\n", FIVE[:4]),
    ("normalize-truncated", lambda s: s.override("normalize-url", body='{"data":[{"host":'), {},
     "изменение правила: unexpected EOF\n", FIVE[:4]),
    ("edit-500", lambda s: s.override("edit-rule", status=500, body="oops"), {},
     "edit-rule: edit-rule: неожиданный статус 500: oops\n", FIVE),
    ("edit-400-multiline", lambda s: s.override("edit-rule", status=400, body="line 1\nline 2\n"),
     {}, "edit-rule: edit-rule: неожиданный статус 400: line 1\nline 2\n\n", FIVE),
    # The appliance's text reaches the terminal escaped: an escape sequence, a carriage return,
    # a C1 control and a byte that is not UTF-8 come out as escapes; tabs, line feeds and
    # Cyrillic stay.
    ("edit-500-terminal-safe",
     lambda s: s.override("edit-rule", status=500, body_b64=base64.b64encode(
         "\x1b]0;owned\a\x1b[2J\tошибка\r\n\u009b".encode() + b"\xff").decode()),
     {}, "edit-rule: edit-rule: неожиданный статус 500: "
         "\\x1b]0;owned\\a\\x1b[2J\tошибка\\r\n\\u009b\\xff\n", FIVE),
    ("edit-204", lambda s: s.override("edit-rule", status=204, body=""), {},
     "edit-rule: edit-rule: неожиданный статус 204: \n", FIVE),
    ("edit-html", lambda s: s.override("edit-rule", html=HTML), {},
     "edit-rule: invalid character '<' looking for beginning of value\n", FIVE),
    ("edit-truncated", lambda s: s.override("edit-rule", body='{"success": tr'), {},
     "edit-rule: unexpected EOF\n", FIVE),
    ("edit-empty", lambda s: s.override("edit-rule", body=""), {}, "edit-rule: EOF\n", FIVE),
]


@pytest.mark.parametrize("name,setup,options,stderr,services", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_stage_failures(sim, tool, name, setup, options, stderr, services):
    if setup:
        setup(sim)
    before = sim.rules()
    run = tool(sim, **options)
    assert (run.exit, run.stdout, run.stderr) == (1, "", stderr), run
    assert sim.services() == services
    if "edit-rule" not in services:
        assert sim.rules() == before  # nothing stored after a failed step
    assert "secret" not in run.stderr


@pytest.mark.parametrize("service,answer", [
    ("get-rule-info", [1, 2]),
    ("get-rule-info", "text"),
    ("get-rule-info", 42),
    ("normalize-url", True),
    ("edit-rule", ["ok"]),
])
def test_answer_of_wrong_json_kind(sim, tool, service, answer):
    sim.override(service, json=answer)
    run = tool(sim)
    prefix = {"get-rule-info": "get-rule-info: ", "normalize-url": "изменение правила: ",
              "edit-rule": "edit-rule: "}[service]
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr.startswith(prefix) and run.stderr.endswith("\n") and \
        run.stderr.count("\n") == 1, run
    assert len(run.stderr) > len(prefix) + 1
    if service != "edit-rule":
        assert "edit-rule" not in sim.services()


def test_no_certificate_option_refuses_self_signed(sim, tool):
    run = tool(sim, cacert=None)
    url = sim.base + "/web/api/get-auth-info?session_autorenew=false"
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr.startswith(f'логин: Get "{url}": '), run
    assert run.stderr.count("\n") == 1
    assert sim.requests() == []


def test_certificate_of_another_name_is_refused(make_sim, tool):
    other = make_sim(dns=["appliance.invalid"])
    run = tool(other)  # trusted through --cacert, but not issued for localhost
    assert run.exit == 1
    assert run.stderr.startswith(f'логин: Get "https://localhost:{other.port}/web/api/'), run
    assert other.requests() == []


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_cacert_unreadable(sim, tool, tmp_path, kind):
    path = str(tmp_path / "nope.pem") if kind == "missing" else str(tmp_path)
    run = tool(sim, cacert=path)
    reason = "no such file or directory" if kind == "missing" else "is a directory"
    verb = "open" if kind == "missing" else "read"
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr == f"tls: не удалось прочитать --cacert {path}: {verb} {path}: {reason}\n"
    assert sim.connections() == []


@pytest.mark.parametrize("content", ["", "just text\n", "KEY"])
def test_cacert_without_certificate(sim, tool, tmp_path, content):
    path = tmp_path / "ca.pem"
    if content == "KEY":
        with open(sim.key) as f:
            content = f.read()
    path.write_text(content)
    run = tool(sim, cacert=str(path))
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr == f"tls: не удалось разобрать сертификат из {path}\n"
    assert sim.connections() == []


def test_cacert_with_key_then_certificate(sim, tool, tmp_path):
    path = tmp_path / "bundle.pem"
    with open(sim.key) as k, open(sim.cert) as c:
        path.write_text(k.read() + "garbage between blocks\n" + c.read())
    run = tool(sim, cacert=str(path))
    assert (run.exit, run.stderr) == (0, ""), run


def test_connection_refused(sim, tool):
    port = sim.port
    sim.stop()
    run = tool(sim)
    url = f"https://localhost:{port}/web/api/get-auth-info?session_autorenew=false"
    assert (run.exit, run.stdout) == (1, "")
    assert run.stderr.startswith(f'логин: Get "{url}": '), run


def test_proxy_environment_is_ignored(sim, tool):
    env = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
           "ALL_PROXY": "http://127.0.0.1:9", "all_proxy": "http://127.0.0.1:9"}
    run = tool(sim, env=env)
    assert (run.exit, run.stderr) == (0, ""), run


def test_failure_line_before_any_connection_for_config_errors(sim, tool, tmp_path):
    # An unreadable --cacert with a bad configuration: the configuration is reported.
    path = tmp_path / "bad.ini"
    path.write_text("[vexa]\nhost = x\n")
    os.chmod(path, 0o600)
    run = run_binary(["--config", str(path), "--id", "1", "--value", "x", "--cacert",
                      str(tmp_path / "missing.pem")])
    assert run.exit == 1
    assert run.stderr == "конфиг: в секции [vexa] должны быть заданы host и auth_type\n"
    assert sim.connections() == []
