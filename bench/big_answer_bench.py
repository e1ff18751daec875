#!/usr/bin/python3
"""What a big answer costs vexa-rule-update in memory: the peak resident set size of a whole run
whose get-rule-info answer is just under the 64 MiB body cap.

A small HTTPS server of its own (on 127.0.0.1, a certificate made for the run) plays the
appliance: get-auth-info sets the token cookie, user-login the session, normalize-url answers as
the appliance simulator does, and get-rule-info answers with the simulator's sample rule 1 grown
to BODY bytes (default 64 MiB less 4 KiB) in one of three shapes:

  string    a member "description" holding one long string (the cheapest shape to hold);
  elements  the first destination's list of values grown with elements shaped as the simulator
            gives them ({"$gridIndex": 2, ..., "id": 103, "host": "host2.example.org", ...});
  zeros     a member "weights" holding [0, 0, 0, ...] (the costliest: a value per two bytes).

edit-rule reads the rule stored back without keeping it and checks its size. Each answer goes out
as it is (identity) and gzip-compressed; a run with the sample rule as it is gives the floor. A
run either holds the answer and stores the rule back, or is refused with one line on standard
error (the JSON reader's budget); the table says which.

Prints, for each shape and form, the peak RSS (GNU time's %M, the maximum over --runs runs), the
same less the floor, the peak in multiples of the decoded body, and the outcome. The target is a
peak of at most 4 times the body for every shape, the element list held:

  bench/big_answer_bench.py [--bin PATH] [--runs N] [--body BYTES] [--shapes string,elements,zeros]
"""

import argparse
import gzip
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import write_config  # noqa: E402
import simulator  # noqa: E402

GNU_TIME = "/usr/bin/time"
VALUE = "https://news.example.com/today"
TOKEN = "0123456789abcdef0123456789abcdef"
CAP = 64 << 20


def fail(message):
    sys.exit(f"big_answer_bench: {message}")


def encode(rule, compact=False):
    separators = (",", ":") if compact else None
    return json.dumps({"data": rule, "success": True}, ensure_ascii=False,
                      separators=separators).encode()


def element(i):
    """The i-th element of the grown list of values, as the simulator shapes its elements."""
    host = f"host{i}.example.org"
    return {"$gridIndex": i, "$gridIndexParent": 0, "id": 101 + i,
            "cssClass": "disabled even" if i % 2 else "disabled", "host": host, "path": "/",
            "port": 443, "scheme": "https", "url": f"https://{host}/", "comment": "",
            "enabled": True, "$isNew": False}


def rule_answer(body_size, shape="string"):
    """The get-rule-info answer body of exactly body_size bytes (0: the sample rule as it is),
    grown in the given shape and padded to the exact size with the description."""
    rule = simulator.sample_rules()["1"]
    if body_size == 0:
        return encode(rule)
    rule["rule_general"]["description"] = ""
    rest = body_size - len(encode(rule))
    if shape == "elements":
        values = rule["rule_general"]["rule_destinations"]["destinations"][0]["values"]
        while True:
            item = element(len(values))
            size = len(json.dumps(item, ensure_ascii=False).encode()) + 2  # and ", "
            if size > rest:
                break
            values.append(item)
            rest -= size
    elif shape == "zeros":
        # Written compactly, as [0,0,0,...]: a value per two bytes.
        rest = body_size - len(encode(rule, True))
        count = max(0, (rest - len(',"weights":[]')) // 2)
        rule["weights"] = [0] * count
        rest = body_size - len(encode(rule, True))
    if rest < 0:
        fail(f"--body {body_size} is smaller than the rule itself")
    rule["rule_general"]["description"] = "d" * rest
    out = encode(rule, shape == "zeros")
    assert len(out) == body_size, (len(out), body_size)
    return out


class State:
    def __init__(self):
        self.answer = b""
        self.encoding = None  # "gzip" or None
        self.edit_bytes = 0


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def send(self, payload, extra=()):
            self.send_response_only(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()

        def serve(self):
            n = int(self.headers.get("Content-Length") or 0)
            path = self.path.split("?", 1)[0]
            if path == "/web/api/edit-rule":
                left = n
                while left:
                    got = self.rfile.read(min(left, 1 << 20))
                    if not got:
                        break
                    left -= len(got)
                state.edit_bytes = n - left
                body = b""
            else:
                body = self.rfile.read(n) if n else b""
            if path == "/web/api/get-auth-info":
                self.send(b"{}", [("Set-Cookie", f"VEXA-XSRF-TOKEN={TOKEN}; Path=/")])
            elif path == "/web/api/user-login":
                self.send(b'{"success":true}', [("Set-Cookie", "VEXA-SESSION-ID=s; Path=/")])
            elif path == "/web/api/get-rule-info":
                extra = [("Content-Encoding", "gzip")] if state.encoding == "gzip" else []
                self.send(state.answer, extra)
            elif path == "/web/api/normalize-url":
                value = json.loads(body)["url"][0]
                self.send(json.dumps({"data": [simulator.normalize(value)],
                                      "success": True}).encode())
            elif path == "/web/api/edit-rule":
                self.send(b'{"success":true,"data":{"rule_id":1}}')
            else:
                self.send_error(404)

        do_GET = do_POST = serve

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True), addr


def peak_rss_kb(argv, work):
    """The run's peak RSS in KiB and its outcome: "held" when it stored the rule back, else the
    line it ended with."""
    report = os.path.join(work, "rss.txt")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    proc = subprocess.run([GNU_TIME, "-f", "%M", "-o", report] + argv, stdin=subprocess.DEVNULL,
                          capture_output=True, env=env)
    with open(report, encoding="utf-8") as f:
        kb = int(f.read().split()[-1])
    if proc.returncode != 0:
        lines = proc.stderr.decode(errors="replace").splitlines()
        if proc.returncode != 1 or len(lines) != 1:
            fail(f"the run failed ({proc.returncode}): "
                 f"{proc.stderr.decode(errors='replace')[-500:]}")
        return kb, "refused: " + lines[0]
    answer = json.loads(proc.stdout)
    if answer.get("success") is not True:
        fail(f"the run printed {proc.stdout[:200]!r}")
    return kb, "held"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "src",
                                                  "vexa-rule-update", "vexa-rule-update"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--body", type=int, default=CAP - 4096,
                    help="bytes of the get-rule-info answer body (default: %(default)s)")
    ap.add_argument("--shapes", default="string,elements,zeros",
                    help="comma-separated shapes of the grown answer (default: %(default)s)")
    args = ap.parse_args()
    if not os.access(args.bin, os.X_OK):
        fail(f"no tool binary at {args.bin}: build the release preset first")
    if not os.access(GNU_TIME, os.X_OK):
        fail(f"GNU time is needed at {GNU_TIME}")

    state = State()
    with tempfile.TemporaryDirectory() as work:
        cert, key = simulator.make_certificate(work, ["localhost"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = Server(("127.0.0.1", 0), make_handler(state), context)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        config = write_config(os.path.join(work, "vexa.ini"),
                              f"localhost:{server.server_address[1]}")
        argv = [os.path.abspath(args.bin), "--config", config, "--id", "1", "--value", VALUE,
                "--cacert", cert]

        # (label, the answer as sent, its Content-Encoding, whether it is a grown one)
        forms = [("floor (sample rule)", rule_answer(0), None, False)]
        for shape in args.shapes.split(","):
            big = rule_answer(args.body, shape)
            forms.append((f"{shape} identity", big, None, True))
            forms.append((f"{shape} gzip", gzip.compress(big, compresslevel=1), "gzip", True))
            del big
        results = []
        for label, payload, encoding, grown in forms:
            state.answer, state.encoding = payload, encoding
            peaks, outcome = [], ""
            for _ in range(args.runs):
                state.edit_bytes = 0
                kb, outcome = peak_rss_kb(argv, work)
                peaks.append(kb)
                # A rule held is stored back whole (the stored form is compact, so smaller).
                if grown and outcome == "held" and state.edit_bytes < args.body // 2:
                    fail(f"{label}: edit-rule received only {state.edit_bytes} bytes")
            results.append((label, max(peaks), outcome))
        server.shutdown()

    floor = results[0][1]
    body_kib = args.body / 1024
    print(f"get-rule-info answer body: {args.body} bytes ({args.body / (1 << 20):.2f} MiB) "
          f"decoded; peak RSS the max of {args.runs} runs")
    print(f"{'answer':<22}{'peak RSS MiB':>14}{'less floor MiB':>16}{'x body':>8}  outcome")
    for label, kb, outcome in results:
        extra = kb - floor
        ratio = "" if kb == floor else f"{kb / body_kib:.2f}"
        print(f"{label:<22}{kb / 1024:>14.1f}{extra / 1024:>16.1f}{ratio:>8}  {outcome}")


if __name__ == "__main__":
    main()
