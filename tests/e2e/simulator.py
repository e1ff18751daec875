#!/usr/bin/python3
"""Appliance simulator: the management web API that vexa-rule-update talks to.

An HTTPS server on 127.0.0.1 (HTTP/1.1, persistent connections, one thread per connection) that
serves the six services under /web/api/ with the appliance's cookie and token behaviour, keeps
the rules in memory, and records every request it receives. A second, plain-HTTP port on
127.0.0.1 is the admin channel through which tests read the record and the stored rules and tell
a service to answer differently.

Start:
  simulator.py --state-dir DIR [--dns NAME ...] [--user NAME:PASSWORD ...] [--auth-mode MODE]
               [--rules FILE] [--cert PEM --key PEM]

The certificate is made at start with the openssl command (self-signed, subjectAltName holding
every --dns name (default: localhost) and IP:127.0.0.1) unless --cert/--key name an existing
pair. When
listening, the simulator writes DIR/ready.json and prints the same JSON line on stdout:
  {"port": P, "admin_port": A, "cert": "DIR/cert.pem", "key": "DIR/key.pem", "pid": N}
It runs until it gets SIGTERM or SIGINT.

Rule N of the simulator that runs with state directory DIR, as text, read through its admin
channel:
  simulator.py --state-dir DIR --show-rule N
One line per destination list ("list 1: url"), each followed by its elements indented, one per
line (the element's url, else its value). Exits with 1 when no simulator answers or it holds no
rule N.

Services (TLS port):
  GET  /web/api/get-auth-info?...   200; sets the cookie VEXA-XSRF-TOKEN (Path=/)
  POST /web/api/user-login          JSON {"username","password",...} checked against the users;
                                    200 + session cookie + a fresh token cookie, else 401
  GET  /web/api/get-session-info    200 with a session; otherwise by auth mode:
                                      local    401
                                      ntlm     NTLM handshake (ntlm_auth.py beside this file,
                                               or winbind_ntlm.py or gssntlm_auth.py when
                                               ntlm_options names it as "verifier")
                                      kerberos SPNEGO (spnego_auth.py beside this file)
  GET  /web/api/get-rule-info?rule_id=N   {"data": rule} or 404
  POST /web/api/normalize-url       {"url": [value]} -> {"data": [{scheme, host, port, path, ...}]}
  POST /web/api/edit-rule           stores the rule under its "id", answers a JSON object
Every request after get-auth-info must carry the header Vexa-Xsrf-Token equal to the
VEXA-XSRF-TOKEN cookie (else 403), and the three rule services need the session cookie (else
401).

Admin channel (plain HTTP, JSON bodies):
  GET  /record            {"requests": [...], "connections": [...]}
  POST /record/clear
  GET  /rules             {"<id>": rule, ...}
  POST /rules             replaces the rules with the posted object {"<id>": rule}
  POST /config            merges settings: auth_mode, www_authenticate (list of values of the
                          first 401 of get-session-info), users ({name: password}),
                          xsrf_cookie_attrs, session_cookie_attrs, ntlm_options, spnego_options,
                          fixed_token (one token value for every token cookie)
  POST /override          {"service": NAME, ...} (see Override below); replaces the earlier one
  POST /overrides/clear

Override of a service (NAME is the last path segment, such as "get-rule-info", or any path
under /web/api/ that the simulator does not serve, such as "moved"): when the override holds
"status", "body", "body_b64", "json" or "html", the service's own work is skipped and that
answer is sent (status default 200). "json" is any JSON value written as is (null included);
"body" is text; "trailing" appends text after the body; "gzip": true compresses the body and
sends Content-Encoding: gzip; "content_type" sets Content-Type. "location" adds a Location
header, "set_cookies" adds Set-Cookie headers, "www_authenticate" adds WWW-Authenticate values,
"headers" adds [name, value] pairs; these decorations also apply to the service's own answer
when nothing replaces it. "on_status": [codes] limits the decorations to answers with those
statuses. "count": N applies the override to the next N requests of the service only.

Record entry: {"seq", "conn", "method", "target", "path", "query", "version",
"headers": [[name, value], ...] in the order received, "body" (text, bytes that are not UTF-8
replaced), "body_b64", "status"}. Connection entry: {"id", "sni", "tls_error"}.
"""

import argparse
import base64
import gzip
import http.client
import http.server
import importlib.util
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
XSRF_COOKIE = "VEXA-XSRF-TOKEN"
XSRF_HEADER = "Vexa-Xsrf-Token"
SESSION_COOKIE = "VEXA-SESSION-ID"
MAX_BODY = 16 * 1024 * 1024
SERVICES = ("get-auth-info", "user-login", "get-session-info", "get-rule-info", "normalize-url",
            "edit-rule")
DEFAULT_PORTS = {"http": 80, "https": 443, "ftp": 21}
# Who judges an NTLM exchange: the simulator's own NTLMv2 check against its users, a domain
# controller's winbind through Samba's ntlm_auth (ntlm_options {"verifier": "winbind_ntlm"}), or
# gss-ntlmssp through GSS-API ({"verifier": "gssntlm_auth"}).
NTLM_VERIFIERS = ("ntlm_auth", "winbind_ntlm", "gssntlm_auth")


def sample_rules():
    """One rule whose first destination holds two URL elements, and a second rule of one
    element, shaped the way the appliance's rule editor stores them."""
    def element(index, ident, css, host, path, port, scheme, url):
        return {"$gridIndex": index, "$gridIndexParent": 0, "id": ident, "cssClass": css,
                "host": host, "path": path, "port": port, "scheme": scheme, "url": url,
                "comment": "", "enabled": True, "$isNew": False}
    rule1 = {
        "id": 1, "node_type": "rule", "name": "Разрешённые ресурсы", "enabled": True,
        "position": 1,
        "rule_general": {
            "name": "Разрешённые ресурсы", "node_type": "rule_general", "description": "",
            "rule_destinations": {
                "operator": "or",
                "destinations": [
                    {"type": "url", "negate": False, "values": [
                        element(0, 101, "disabled", "example.org", "/", 443, "https",
                                "https://example.org/"),
                        element(1, 102, "disabled even", "intranet.example.net", "/wiki", 80,
                                "http", "http://intranet.example.net/wiki"),
                    ]},
                    {"type": "ip", "negate": False, "values": [
                        {"$gridIndex": 0, "id": 201, "cssClass": "disabled", "value": "192.0.2.7"},
                    ]},
                ]},
            "rule_sources": {"sources": [{"type": "any", "values": []}]},
        },
        "rule_action": {"action": "allow", "log": True},
        "schedule": None,
        "tags": ["web", "allow"],
        "weight": 0.5,
    }
    rule2 = json.loads(json.dumps(rule1))
    rule2["id"] = 2
    rule2["name"] = "Блокировка"
    rule2["rule_general"]["rule_destinations"]["destinations"][0]["values"] = [
        element(0, 7, "disabled", "blocked.example", "/", 443, "https", "blocked.example")]
    return {"1": rule1, "2": rule2}


def normalize(value):
    """Splits a URL, a domain name (optionally with port and path) or an IP address into the
    parts the appliance stores: scheme, host, port and path. Returns None when the value is
    none of these."""
    text = value.strip()
    if not text or any(c.isspace() for c in text):
        return None
    kind = "url"
    if "://" in text:
        parts = urllib.parse.urlsplit(text)
        scheme = parts.scheme.lower()
        try:
            host, port = parts.hostname, parts.port
        except ValueError:
            return None
        if not host:
            return None
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        if port is None:
            port = DEFAULT_PORTS.get(scheme)
    else:
        scheme = ""
        hostport, slash, rest = text.partition("/")
        path = slash + rest if slash else ""
        host, port = hostport, None
        if hostport.startswith("["):
            end = hostport.find("]")
            if end < 0:
                return None
            host, tail = hostport[1:end], hostport[end + 1:]
            if tail.startswith(":") and tail[1:].isdigit():
                port = int(tail[1:])
            elif tail:
                return None
        elif hostport.count(":") == 1:
            host, _, p = hostport.partition(":")
            if not p.isdigit():
                return None
            port = int(p)
        try:
            ipaddress.ip_address(host)
            kind = "ip"
        except ValueError:
            kind = "domain"
    host = host.rstrip(".").lower()
    if kind != "ip":
        try:
            ipaddress.ip_address(host)
            kind = "ip" if scheme == "" else kind
        except ValueError:
            labels = host.split(".")
            if any(not label or len(label) > 63 for label in labels):
                return None
            try:
                host = host.encode("idna").decode("ascii")
            except UnicodeError:
                return None
    if port is not None and not 0 < port < 65536:
        return None
    return {"type": kind, "scheme": scheme, "host": host, "port": port, "path": path,
            "value": value}


def parse_cookies(headers):
    jar = {}
    for line in headers.get_all("Cookie") or []:
        for piece in line.split(";"):
            name, eq, val = piece.strip().partition("=")
            if eq:
                jar[name] = val
    return jar


class State:
    def __init__(self, rules, users, auth_mode):
        self.lock = threading.Lock()
        self.rules = rules
        self.config = {
            "auth_mode": auth_mode,
            "www_authenticate": None,          # None: by auth mode
            "users": users,
            "xsrf_cookie_attrs": "; Path=/",
            "session_cookie_attrs": "; Path=/; Secure; HttpOnly",
            "ntlm_options": {},
            "spnego_options": {},
            "fixed_token": None,  # when set, every token cookie carries this value (benchmarks)
        }
        self.overrides = {}
        self.requests = []
        self.connections = []
        self.tokens = set()
        self.sessions = {}
        self.next_conn = 0
        self.next_version = {}

    def new_connection(self):
        with self.lock:
            self.next_conn += 1
            entry = {"id": self.next_conn, "sni": None, "tls_error": None}
            self.connections.append(entry)
            return entry

    def take_override(self, service):
        with self.lock:
            ov = self.overrides.get(service)
            if ov is None:
                return None
            if "count" in ov:
                if ov["count"] <= 0:
                    del self.overrides[service]
                    return None
                ov["count"] -= 1
            return dict(ov)


def load_module(name):
    path = os.path.join(HERE, name + ".py")
    if not os.path.exists(path):
        return None
    loader_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(loader_spec)
    try:
        loader_spec.loader.exec_module(module)
    except ImportError as e:
        # A verifier whose own dependency is missing: that login method is then refused.
        print(f"simulator: {name} not loaded: {e}", file=sys.stderr, flush=True)
        return None
    return module


class ApplianceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The status line, headers and body of an answer leave in one write (see _send).
    wbufsize = 1 << 16
    server_version = "VexaAppliance/1.0"
    sys_version = ""

    def setup(self):
        super().setup()
        self.conn_entry = self.server.conn_entries.pop(self.request, None) or \
            self.server.state.new_connection()
        self.ntlm_state = None

    def log_message(self, *args):
        pass

    # One request: read, record, dispatch, answer.
    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _serve(self):
        state = self.server.state
        length = self.headers.get("Content-Length")
        body = b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self._read_chunked()
        elif length is not None:
            n = int(length)
            if n > MAX_BODY:
                self._send(413, b"", [])
                self.close_connection = True
                return
            body = self.rfile.read(n)
        target = self.path
        parsed = urllib.parse.urlsplit(target)
        entry = {
            "conn": self.conn_entry["id"], "method": self.command, "target": target,
            "path": parsed.path, "query": parsed.query, "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "body_b64": base64.b64encode(body).decode(),
            "status": None,
        }
        with state.lock:
            entry["seq"] = len(state.requests)
            state.requests.append(entry)
        service = parsed.path.rsplit("/", 1)[-1] if parsed.path.startswith("/web/api/") else None
        override = state.take_override(service) if service else None
        if override and "raw_b64" in override:
            entry["status"] = "raw"
            self.wfile.write(base64.b64decode(override["raw_b64"]))
            self.wfile.flush()
            if override.get("raw_close"):
                self.close_connection = True
            return
        if override and any(k in override for k in ("status", "body", "body_b64", "json", "html")):
            status, payload, extra = self._override_answer(override)
        elif service in SERVICES:
            status, payload, extra = getattr(self, "svc_" + service.replace("-", "_"))(
                parsed, body)
        else:
            status, payload, extra = 404, json_bytes({"error": "not found"}), []
        if override:
            extra = extra + self._decorations(override, status)
        entry["status"] = status
        if override and override.get("gzip"):
            payload = gzip.compress(payload)
            extra.append(("Content-Encoding", "gzip"))
        self._send(status, payload, extra)

    do_GET = do_POST = do_PUT = do_DELETE = _serve

    def _read_chunked(self):
        out = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return out
            out += self.rfile.read(size)
            self.rfile.readline()
            if len(out) > MAX_BODY:
                raise ConnectionError("body too large")

    def _send(self, status, payload, extra):
        self.send_response_only(status)
        self.send_header("Date", self.date_time_string())
        has_type = any(k.lower() == "content-type" for k, _ in extra)
        if payload and not has_type:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    def _override_answer(self, ov):
        status = int(ov.get("status", 200))
        extra = []
        if "json" in ov:
            payload = json.dumps(ov["json"], ensure_ascii=False).encode()
        elif "html" in ov:
            payload = ov["html"].encode() if isinstance(ov["html"], str) else \
                b"<!DOCTYPE html>\n<html><head><title>Login</title></head>" \
                b"<body><h1>Session expired</h1></body></html>\n"
            extra.append(("Content-Type", "text/html; charset=utf-8"))
        elif "body_b64" in ov:
            payload = base64.b64decode(ov["body_b64"])
        else:
            payload = ov.get("body", "").encode()
        payload += ov.get("trailing", "").encode()
        if "content_type" in ov:
            extra = [("Content-Type", ov["content_type"])]
        return status, payload, extra

    def _decorations(self, ov, status):
        if "on_status" in ov and status not in ov["on_status"]:
            return []
        extra = []
        if "location" in ov:
            extra.append(("Location", ov["location"]))
        for c in ov.get("set_cookies", []):
            extra.append(("Set-Cookie", c))
        for w in ov.get("www_authenticate", []):
            extra.append(("WWW-Authenticate", w))
        for k, v in ov.get("headers", []):
            extra.append((k, v))
        return extra

    # Checks shared by the services.
    def _cookies(self):
        return parse_cookies(self.headers)

    def _token_ok(self):
        cookies = self._cookies()
        token = self.headers.get(XSRF_HEADER)
        with self.server.state.lock:
            return (token is not None and token != "" and cookies.get(XSRF_COOKIE) == token
                    and token in self.server.state.tokens)

    def _session(self):
        sid = self._cookies().get(SESSION_COOKIE)
        with self.server.state.lock:
            return self.server.state.sessions.get(sid) if sid else None

    def _guard(self, need_session=True):
        if not self._token_ok():
            return 403, json_bytes({"error": "xsrf token missing or wrong"}), []
        if need_session and self._session() is None:
            return 401, json_bytes({"error": "not authenticated"}), []
        return None

    def _new_token_cookie(self):
        state = self.server.state
        with state.lock:
            token = state.config["fixed_token"] or secrets.token_hex(16)
            state.tokens.add(token)
            attrs = state.config["xsrf_cookie_attrs"]
        return ("Set-Cookie", f"{XSRF_COOKIE}={token}{attrs}")

    def _new_session(self, user):
        sid = secrets.token_urlsafe(24)
        state = self.server.state
        with state.lock:
            state.sessions[sid] = user
            attrs = state.config["session_cookie_attrs"]
        return [("Set-Cookie", f"{SESSION_COOKIE}={sid}{attrs}"), self._new_token_cookie()]

    # The services.
    def svc_get_auth_info(self, parsed, body):
        answer = {"auth_types": ["local", "ntlm", "kerberos"], "session_autorenew": False,
                  "version": "7.4.2"}
        return 200, json_bytes(answer), [self._new_token_cookie()]

    def svc_user_login(self, parsed, body):
        refused = self._guard(need_session=False)
        if refused:
            return refused
        try:
            creds = json.loads(body)
        except ValueError:
            return 400, json_bytes({"error": "bad json"}), []
        if not isinstance(creds, dict):
            return 400, json_bytes({"error": "bad json"}), []
        users = self.server.state.config["users"]
        name, password = creds.get("username"), creds.get("password")
        if not isinstance(name, str) or users.get(name) != password:
            return 401, json_bytes({"error": "wrong user name or password"}), []
        return 200, json_bytes({"user": name, "success": True}), self._new_session(name)

    def svc_get_session_info(self, parsed, body):
        refused = self._guard(need_session=False)
        if refused:
            return refused
        user = self._session()
        if user is not None:
            return 200, json_bytes({"user": user, "authenticated": True}), []
        mode = self.server.state.config["auth_mode"]
        if mode == "ntlm":
            return self._ntlm()
        if mode == "kerberos":
            return self._spnego()
        return 401, json_bytes({"error": "not authenticated"}), []

    def _offers(self, default):
        configured = self.server.state.config["www_authenticate"]
        values = default if configured is None else configured
        return [("WWW-Authenticate", v) for v in values]

    def _ntlm(self):
        state = self.server.state
        auth = self.headers.get_all("Authorization") or []
        token = None
        for value in auth:
            scheme, _, rest = value.partition(" ")
            if scheme in ("NTLM", "Negotiate") and rest:
                token = (scheme, rest)
                break
        unauthorized = json_bytes({"error": "not authenticated"})
        basic = next((v[6:] for v in auth if v.startswith("Basic ")), None)
        if token is None and basic is not None:
            try:
                name, _, password = base64.b64decode(basic, validate=True).decode().partition(":")
            except ValueError:
                name, password = None, None
            if name is not None and state.config["users"].get(name) == password:
                return 200, json_bytes({"user": name, "authenticated": True}), \
                    self._new_session(name)
            return 401, unauthorized, self._offers(["NTLM"])
        if token is None:
            self.ntlm_state = None
            return 401, unauthorized, self._offers(["NTLM"])
        options = dict(state.config["ntlm_options"])
        verifier = options.get("verifier", "ntlm_auth")
        module = self.server.module(verifier) if verifier in NTLM_VERIFIERS else None
        if module is None:
            return 401, unauthorized, self._offers(["NTLM"])
        try:
            raw = base64.b64decode(token[1], validate=True)
        except ValueError:
            return 400, json_bytes({"error": "bad base64"}), []
        msg_type = int.from_bytes(raw[8:12], "little") if len(raw) >= 12 else 0
        if msg_type == 1:
            challenge, self.ntlm_state = module.challenge(raw, options)
            value = token[0] + " " + base64.b64encode(challenge).decode()
            return 401, unauthorized, [("WWW-Authenticate", value)]
        if msg_type == 3 and self.ntlm_state is not None:
            ok, user = module.verify(self.ntlm_state, raw, dict(state.config["users"]), options)
            self.ntlm_state = None
            if ok:
                return 200, json_bytes({"user": user, "authenticated": True}), \
                    self._new_session(user)
        self.ntlm_state = None
        return 401, unauthorized, self._offers(["NTLM"])

    def _spnego(self):
        unauthorized = json_bytes({"error": "not authenticated"})
        auth = self.headers.get("Authorization", "")
        module = self.server.module("spnego_auth")
        if not auth.startswith("Negotiate ") or module is None:
            return 401, unauthorized, self._offers(["Negotiate"])
        ok, out = module.handle(self.headers)
        if isinstance(out, bytes):
            out = base64.b64encode(out).decode()
        extra = [("WWW-Authenticate", "Negotiate " + out)] if out else []
        if not ok:
            return 401, unauthorized, extra or self._offers(["Negotiate"])
        user = ok if isinstance(ok, str) else "kerberos-user"
        # spnego_options {"redirect_after_auth": LOCATION}: a 302 in place of the 200 (the
        # session is opened all the same), for tests of redirects after a token.
        redirect = self.server.state.config["spnego_options"].get("redirect_after_auth")
        if redirect:
            return 302, b"", extra + self._new_session(user) + [("Location", redirect)]
        return 200, json_bytes({"user": user, "authenticated": True}), \
            extra + self._new_session(user)

    def svc_get_rule_info(self, parsed, body):
        refused = self._guard()
        if refused:
            return refused
        query = urllib.parse.parse_qs(parsed.query)
        rule_id = (query.get("rule_id") or [""])[0]
        with self.server.state.lock:
            rule = self.server.state.rules.get(rule_id)
            text = json.dumps({"data": rule, "success": True}, ensure_ascii=False) if rule else None
        if text is None:
            return 404, json_bytes({"error": f"rule {rule_id} not found", "success": False}), []
        return 200, text.encode(), []

    def svc_normalize_url(self, parsed, body):
        refused = self._guard()
        if refused:
            return refused
        try:
            req = json.loads(body)
            values = req["url"]
            assert isinstance(values, list) and all(isinstance(v, str) for v in values)
        except (ValueError, KeyError, TypeError, AssertionError):
            return 400, json_bytes({"error": "expected {\"url\": [string, ...]}"}), []
        data = [n for n in (normalize(v) for v in values) if n is not None]
        return 200, json_bytes({"data": data, "success": True}), []

    def svc_edit_rule(self, parsed, body):
        refused = self._guard()
        if refused:
            return refused
        try:
            rule = json.loads(body)
        except ValueError:
            return 400, json_bytes({"error": "bad json", "success": False}), []
        if not isinstance(rule, dict) or not isinstance(rule.get("id"), (int, float)):
            return 400, json_bytes({"error": "rule id missing", "success": False}), []
        key = str(int(rule["id"]))
        state = self.server.state
        with state.lock:
            if key not in state.rules:
                return 404, json_bytes({"error": f"rule {key} not found", "success": False}), []
            stored = dict(rule)
            stored["node_type"] = state.rules[key].get("node_type", "rule")
            state.rules[key] = stored
            version = state.next_version.get(key, 1) + 1
            state.next_version[key] = version
        # Members deliberately not in name order: clients must not depend on the order.
        answer = {"success": True, "message": "Правило сохранено", "data": {
            "rule_id": int(key), "version": version, "modified": True}}
        return 200, json_bytes(answer), []


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False).encode()


class ApplianceServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, context):
        super().__init__(addr, ApplianceHandler)
        self.state = state
        self.context = context
        self.conn_entries = {}
        self.modules = {}
        self.modules_lock = threading.Lock()
        context.sni_callback = self._sni

    def module(self, name):
        """The verifier module beside this file, loaded on first use (None when absent)."""
        with self.modules_lock:
            if name not in self.modules:
                module = load_module(name)
                if module is not None and hasattr(module, "configure"):
                    module.configure(self.state.config.get(name.replace("_auth", "_options"), {}))
                self.modules[name] = module
            return self.modules[name]

    def _sni(self, sslobj, server_name, context):
        entry = getattr(sslobj, "vexa_conn", None)
        if entry is not None:
            entry["sni"] = server_name
        return None

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so one stalled client
        # never holds up the others.
        entry = self.state.new_connection()
        try:
            request.settimeout(60)
            # Answers go out whole at once; no Nagle wait behind a small earlier segment.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = self.context.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
            tls.vexa_conn = entry
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            entry["tls_error"] = str(e)
            try:
                request.close()
            except OSError:
                pass
            return
        self.conn_entries[tls] = entry
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            self.conn_entries.pop(tls, None)
            try:
                tls.close()
            except OSError:
                pass

    def shutdown_request(self, request):
        try:
            request.close()
        except OSError:
            pass

    def handle_error(self, request, client_address):
        pass


class AdminHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, value):
        payload = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        state = self.server.state
        with state.lock:
            if self.path == "/record":
                value = {"requests": list(state.requests), "connections": list(state.connections)}
                return self._reply(200, json.loads(json.dumps(value)))
            if self.path == "/rules":
                return self._reply(200, json.loads(json.dumps(state.rules)))
            if self.path == "/config":
                return self._reply(200, json.loads(json.dumps(state.config)))
        self._reply(404, {"error": "unknown"})

    def do_POST(self):
        state = self.server.state
        n = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(n) or b"null")
        except ValueError:
            return self._reply(400, {"error": "bad json"})
        with state.lock:
            if self.path == "/record/clear":
                state.requests.clear()
                state.connections.clear()
            elif self.path == "/rules":
                state.rules = {str(k): v for k, v in body.items()}
            elif self.path == "/config":
                for key, value in body.items():
                    if key not in state.config:
                        return self._reply(400, {"error": f"unknown setting {key}"})
                    state.config[key] = value
            elif self.path == "/override":
                state.overrides[body["service"]] = body
            elif self.path == "/overrides/clear":
                state.overrides.clear()
            else:
                return self._reply(404, {"error": "unknown"})
        self._reply(200, {"ok": True})


def make_certificate(state_dir, names):
    cert = os.path.join(state_dir, "cert.pem")
    key = os.path.join(state_dir, "key.pem")
    san = ",".join([f"DNS:{n}" for n in names] + ["IP:127.0.0.1"])
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "30", "-subj", f"/CN={names[0]}", "-addext", f"subjectAltName={san}",
         "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def destination_lines(rule):
    """The destination lists of a rule as text lines: "list K: TYPE" (", negated" added when the
    list is negated), then each element indented, shown by its url, else its value, else as
    JSON."""
    lists = rule
    for key in ("rule_general", "rule_destinations", "destinations"):
        lists = lists.get(key) if isinstance(lists, dict) else None
    lines = []
    for number, dest in enumerate(lists if isinstance(lists, list) else [], 1):
        dest = dest if isinstance(dest, dict) else {}
        negated = ", negated" if dest.get("negate") else ""
        lines.append(f"list {number}: {dest.get('type', '?')}{negated}")
        values = dest.get("values")
        for element in values if isinstance(values, list) else []:
            text = element.get("url", element.get("value")) if isinstance(element, dict) else None
            if not isinstance(text, str):
                text = json.dumps(element, ensure_ascii=False)
            lines.append("    " + text)
    return lines


def show_rule(state_dir, rule_id):
    """Prints the destinations of a rule of the simulator running with state_dir."""
    try:
        with open(os.path.join(state_dir, "ready.json"), encoding="utf-8") as f:
            admin_port = json.load(f)["admin_port"]
        conn = http.client.HTTPConnection("127.0.0.1", admin_port, timeout=10)
        try:
            conn.request("GET", "/rules")
            rules = json.loads(conn.getresponse().read())
        finally:
            conn.close()
    except (OSError, ValueError, KeyError, http.client.HTTPException) as e:
        print(f"simulator.py: no simulator answers for {state_dir}: {e}", file=sys.stderr)
        return 1
    rule = rules.get(str(rule_id))
    if rule is None:
        print(f"simulator.py: the simulator holds no rule {rule_id}", file=sys.stderr)
        return 1
    for line in destination_lines(rule) or ["(no destination lists)"]:
        print(line)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--dns", action="append", default=[], help="DNS name for the certificate")
    ap.add_argument("--user", action="append", default=[], help="NAME:PASSWORD")
    ap.add_argument("--auth-mode", default="local", choices=["local", "ntlm", "kerberos"])
    ap.add_argument("--rules", help="JSON file: {\"<id>\": rule, ...}")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--show-rule", type=int, metavar="N",
                    help="print rule N of the simulator running with --state-dir, then exit")
    args = ap.parse_args()
    if args.show_rule is not None:
        return show_rule(args.state_dir, args.show_rule)

    os.makedirs(args.state_dir, exist_ok=True)
    names = args.dns or ["localhost"]
    if args.cert and args.key:
        cert, key = args.cert, args.key
    else:
        cert, key = make_certificate(args.state_dir, names)
    users = {}
    for u in args.user or ["admin:secret"]:
        name, _, password = u.partition(":")
        users[name] = password
    if args.rules:
        with open(args.rules, encoding="utf-8") as f:
            rules = {str(k): v for k, v in json.load(f).items()}
    else:
        rules = sample_rules()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    state = State(rules, users, args.auth_mode)
    server = ApplianceServer(("127.0.0.1", 0), state, context)
    admin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AdminHandler)
    admin.daemon_threads = True
    admin.state = state

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()
        threading.Thread(target=admin.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    threading.Thread(target=admin.serve_forever, daemon=True).start()
    ready = {"port": server.server_address[1], "admin_port": admin.server_address[1],
             "cert": os.path.abspath(cert), "key": os.path.abspath(key), "pid": os.getpid()}
    tmp = os.path.join(args.state_dir, "ready.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(ready, f)
    os.replace(tmp, os.path.join(args.state_dir, "ready.json"))
    print(json.dumps(ready), flush=True)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    sys.exit(main())
