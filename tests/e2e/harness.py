"""Helpers for the end-to-end tests and the benchmark: the appliance simulator as a subprocess
with its admin channel, configuration files of mode 600, runs of the built tool, and a
reference of the tool's JSON writer rules and destination append.

Environment: VEXA_BIN is the built vexa-rule-update binary (set by CTest); VEXA_SOURCE_DIR the
source tree (defaults to the tree this file lives in).
"""

import base64
import decimal
import http.client
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import time


HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VEXA_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
TOOL_TIMEOUT = 60


def tool_binary():
    path = os.environ.get("VEXA_BIN")
    if not path:
        raise RuntimeError("VEXA_BIN is not set: run through ctest or set it to the built binary")
    return path


def tool_is_static():
    """Whether the tool is linked statically (no program interpreter), so that nothing can be
    preloaded into it (faketime's clock, for one). A launcher that runs the binary elsewhere
    says so with VEXA_BIN_STATIC=1."""
    if os.environ.get("VEXA_BIN_STATIC") == "1":
        return True
    with open(tool_binary(), "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:  # not a 64-bit ELF file: a launcher script
            return False
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    PT_INTERP = 3
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != PT_INTERP
               for i in range(phnum))


_NAMESPACE_PROBES = {}


def namespaces_unavailable(*options):
    """Why the tests cannot run a process in the namespaces that unshare's options ask for
    ("--mount", "--net"), or None when they can. unshare --mount makes every mount private first,
    which fails where / is not a mount point, as in a plain chroot: a test that lays files over
    /etc or runs in a network of its own then skips with unshare's own words."""
    if options not in _NAMESPACE_PROBES:
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            reason = "needs root and unshare for namespaces of its own"
        else:
            probe = subprocess.run(["unshare", *options, "true"], capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL)
            reason = None if probe.returncode == 0 else \
                "no namespaces here (unshare %s): %s" % (" ".join(options), probe.stderr.strip())
        _NAMESPACE_PROBES[options] = reason
    return _NAMESPACE_PROBES[options]


class Simulator:
    """One simulator process and its admin channel."""

    def __init__(self, state_dir, cert=None, key=None, auth_mode="local", users=None, rules=None,
                 dns=None):
        self.state_dir = str(state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        args = [PYTHON, os.path.join(HERE, "simulator.py"), "--state-dir", self.state_dir,
                "--auth-mode", auth_mode]
        for name in dns or []:
            args += ["--dns", name]
        for name, password in (users or {"admin": "secret"}).items():
            args += ["--user", f"{name}:{password}"]
        if cert and key:
            args += ["--cert", cert, "--key", key]
        if rules is not None:
            path = os.path.join(self.state_dir, "rules.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(rules, f)
            args += ["--rules", path]
        self.log = open(os.path.join(self.state_dir, "simulator.log"), "w+b")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        ready = os.path.join(self.state_dir, "ready.json")
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                self.log.seek(0)
                raise RuntimeError("simulator did not start: " + self.log.read().decode())
            time.sleep(0.02)
        with open(ready, encoding="utf-8") as f:
            info = json.load(f)
        self.pid = info["pid"]
        self.port = info["port"]
        self.admin_port = info["admin_port"]
        self.cert = info["cert"]
        self.key = info["key"]
        self.host = f"localhost:{self.port}"
        self.base = f"https://{self.host}"

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()

    def admin(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.admin_port, timeout=30)
        try:
            payload = None if body is None else json.dumps(body).encode()
            conn.request(method, path, body=payload,
                         headers={"Content-Type": "application/json"} if payload else {})
            resp = conn.getresponse()
            data = json.loads(resp.read())
            assert resp.status == 200, data
            return data
        finally:
            conn.close()

    def record(self):
        return self.admin("GET", "/record")

    def requests(self, service=None):
        reqs = self.record()["requests"]
        if service is not None:
            reqs = [r for r in reqs if r["path"] == "/web/api/" + service]
        return reqs

    def services(self):
        """The last path segment of every recorded request, in order."""
        return [r["path"].rsplit("/", 1)[-1] for r in self.requests()]

    def connections(self):
        return self.record()["connections"]

    def rules(self):
        return self.admin("GET", "/rules")

    def set_rules(self, rules):
        self.admin("POST", "/rules", rules)

    def override(self, service, **settings):
        self.admin("POST", "/override", dict(settings, service=service))

    def config(self, **settings):
        self.admin("POST", "/config", settings)

    def clear_record(self):
        self.admin("POST", "/record/clear", {})


def header_values(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def request_body(request):
    return base64.b64decode(request["body_b64"])


class Run:
    def __init__(self, proc):
        self.exit = proc.returncode
        self.stdout_bytes = proc.stdout
        self.stderr_bytes = proc.stderr
        self.stdout = proc.stdout.decode("utf-8", "replace")
        self.stderr = proc.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return f"Run(exit={self.exit}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def write_config(path, host, auth_type="local", sections=None, mode=0o600):
    """An INI configuration; sections maps a section name to its key/value pairs (default: a
    local section for the simulator's default user)."""
    if sections is None:
        sections = {"local": {"username": "admin", "password": "secret"}}
    lines = ["[vexa]", f"host = {host}", f"auth_type = {auth_type}", ""]
    for name, keys in sections.items():
        lines.append(f"[{name}]")
        lines += [f"{k} = {v}" for k, v in keys.items()]
        lines.append("")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    os.chmod(path, mode)
    return str(path)


def run_binary(args, env=None, timeout=TOOL_TIMEOUT):
    full_env = dict(os.environ)
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                  "all_proxy", "NO_PROXY", "no_proxy"):
        full_env.pop(proxy, None)
    full_env.update(env or {})
    proc = subprocess.run([tool_binary()] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, env=full_env)
    return Run(proc)


# The tool's JSON writer rules, for comparing its bytes on the wire and on stdout.

def js_number(x):
    if isinstance(x, bool):
        raise TypeError("bool")
    if isinstance(x, int):
        return str(x)
    if math.isnan(x) or math.isinf(x):
        raise ValueError("not representable")
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    sign, digits, exponent = decimal.Decimal(repr(x)).normalize().as_tuple()
    ds = "".join(map(str, digits))
    k = len(ds)
    n = exponent + k
    out = "-" if sign else ""
    if k <= n <= 21:
        return out + ds + "0" * (n - k)
    if 0 < n <= 21:
        return out + ds[:n] + "." + ds[n:]
    if -6 < n <= 0:
        return out + "0." + "0" * (-n) + ds
    e = n - 1
    mantissa = ds[0] + ("." + ds[1:] if k > 1 else "")
    return out + mantissa + "e" + ("+" if e > 0 else "-") + str(abs(e))


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
            "\t": "\\t", "<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028",
            "\u2029": "\\u2029"}


def js_string(s):
    out = ['"']
    for ch in s:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        elif 0xD800 <= ord(ch) <= 0xDFFF:
            out.append("\ufffd")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_json(v):
    """Compact JSON as the tool writes it: members in byte order of their UTF-8 names."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, (int, float)):
        return js_number(v)
    if isinstance(v, str):
        return js_string(v)
    if isinstance(v, list):
        return "[" + ",".join(write_json(x) for x in v) + "]"
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8", "surrogatepass"))
        return "{" + ",".join(js_string(k) + ":" + write_json(x) for k, x in items) + "}"
    raise TypeError(type(v))


COUNTER_KEYS = ("$gridIndex", "$gridIndexParent", "id")
STRIPE_TOGGLE = {"disabled": "disabled even", "disabled even": "disabled"}


def expected_entry(template, normalized, value):
    """The destination element the tool appends, built from the list's last element."""
    entry = dict(template)
    for key in COUNTER_KEYS:
        if isinstance(entry.get(key), (int, float)) and not isinstance(entry.get(key), bool):
            entry[key] = entry[key] + 1
    if isinstance(entry.get("cssClass"), str) and entry["cssClass"] in STRIPE_TOGGLE:
        entry["cssClass"] = STRIPE_TOGGLE[entry["cssClass"]]
    for key in ("host", "path", "port", "scheme"):
        entry[key] = normalized.get(key)
    entry["url"] = value
    return entry
