#!/usr/bin/python3
"""HTTPS test server on 127.0.0.1 for the HTTP layer's tests and benchmark.

Prints one line "PORT <tls port> SILENT <port> PLAIN <port>" once it listens. The silent port
accepts TCP connections and never sends a byte; the plain port serves the same paths over HTTP
without TLS. Every accepted TLS connection, the server name each
handshake asked for (SNI, "null" when none) and, with --log-requests, every request are
appended to the log file as JSON lines, written before the answer goes out.

Paths: /ok, /echo (the request as JSON), /gzip, /badgzip, /hang (never answers),
/redirect?code=N&to=LOCATION, /loop, /setcookie?n=N, /bigcookie?size=N, /ctlcookie,
/status?code=N, /big?size=N, /headers?n=N; for framing tests
/raw?hex=BYTES[&close=1|notify|notify-open][&split=N] (the answer is exactly those bytes; with
close=1 the TCP connection is closed after them, with close=notify the TLS close_notify alert
goes before the close, with close=notify-open the alert goes in the same TCP segment as the
bytes and the TCP connection stays open until the client closes it; split=N sends the first N
bytes and the rest as two TLS records in one TCP segment),
/interim?n=N (N interim 103 answers, then 200), /trickle?every=SECONDS (an answer that sends
one byte at a time), /gzipbomb?size=N (N zero bytes, gzip-compressed).
"""
import argparse
import gzip
import http.server
import json
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
COUNTER = [0]


def log(args, record):
    with LOCK:
        with open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def make_handler(args, context):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            with LOCK:
                COUNTER[0] += 1
                self.conn_id = COUNTER[0]
            log(args, {"event": "connect", "conn": self.conn_id})
            self.request.settimeout(600)
            # Headers and body go out in separate writes: without this, Nagle's algorithm and
            # the client's delayed ACK hold every answer back for tens of milliseconds.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if context is not None:
                self.request = context.wrap_socket(self.request, server_side=True)
            super().setup()

        def log_message(self, fmt, *a):
            pass

        def handle_one(self):
            url = urllib.parse.urlsplit(self.path)
            q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if args.log_requests:
                log(args, {"event": "request", "conn": self.conn_id, "method": self.command,
                           "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                           "body": body.decode("latin-1")})
            p = url.path
            extra = []
            status = 200
            out = b"ok"
            if p == "/echo":
                out = json.dumps({"method": self.command, "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()],
                                  "body": body.decode("latin-1")}).encode()
            elif p == "/gzip":
                out = gzip.compress(b"hello, gzip " * 100)
                extra.append(("Content-Encoding", "gzip"))
            elif p == "/badgzip":
                out = b"\x1f\x8b\x08\x00 this is not a deflate stream at all"
                extra.append(("Content-Encoding", "gzip"))
            elif p == "/raw":
                data = bytes.fromhex(q.get("hex", ""))
                split = int(q.get("split", "0"))
                if split or q.get("close") == "notify-open":
                    self.raw_in_one_segment(data, split, q.get("close") == "notify-open")
                    return
                self.wfile.write(data)
                self.wfile.flush()
                if q.get("close") == "notify" and context is not None:
                    # TLS closure alert first, then the TCP close.
                    try:
                        self.request.unwrap().close()
                    except (OSError, ValueError):
                        pass
                if q.get("close") in ("1", "notify"):
                    self.close_connection = True
                return
            elif p == "/interim":
                for _ in range(int(q.get("n", "1"))):
                    self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n")
                out = b"final"
            elif p == "/trickle":
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"t" * 100
                for i in range(len(answer)):
                    try:
                        self.wfile.write(answer[i:i + 1])
                        self.wfile.flush()
                    except OSError:
                        break
                    time.sleep(float(q.get("every", "60")))
                self.close_connection = True
                return
            elif p == "/gzipbomb":
                out = gzip.compress(b"\0" * int(q.get("size", "1000000")), compresslevel=9)
                extra.append(("Content-Encoding", "gzip"))
            elif p == "/hang":
                time.sleep(3600)
                return
            elif p == "/redirect":
                status = int(q.get("code", "302"))
                extra.append(("Location", q.get("to", "/ok")))
            elif p == "/loop":
                status = 302
                extra.append(("Location", "/loop"))
            elif p == "/setcookie":
                for i in range(int(q.get("n", "1"))):
                    extra.append(("Set-Cookie", "c%d=v%d; Path=/" % (i, i)))
            elif p == "/bigcookie":
                extra.append(("Set-Cookie", "big=" + "x" * int(q.get("size", "100000")) + "; Path=/"))
                extra.append(("Set-Cookie", "small=1; Path=/"))
            elif p == "/ctlcookie":
                extra.append(("Set-Cookie", "ctl=a\x01b; Path=/"))
                extra.append(("Set-Cookie", "good=1; Path=/"))
            elif p == "/status":
                status = int(q.get("code", "200"))
            elif p == "/big":
                out = b"b" * int(q.get("size", "0"))
            elif p == "/headers":
                for i in range(int(q.get("n", "1"))):
                    extra.append(("X-Filler-%d" % i, "y" * 100))
            self.send_response(status)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(out)

        def raw_in_one_segment(self, data, split, notify):
            """Writes data as one or two TLS records (split at byte split), then with notify the
            close_notify alert, all held back by TCP_CORK so that they leave as one segment; with
            notify the TCP connection then stays open until the client closes it."""
            sock = self.request
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            for piece in ([data[:split], data[split:]] if split else [data]):
                sock.sendall(piece)
            if notify and context is not None:
                sock.setblocking(False)
                try:
                    sock.unwrap()  # sends the alert; the client's own alert is not awaited
                except (ssl.SSLWantReadError, OSError, ValueError):
                    pass
                sock.setblocking(True)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if notify:
                select.select([sock.fileno()], [], [], 600)
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_one

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def silent(sock):
    held = []
    while True:
        conn, _ = sock.accept()
        held.append(conn)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--log-requests", action="store_true")
    args = ap.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    def on_sni(sslobj, name, ctx):
        log(args, {"event": "sni", "name": name})

    context.sni_callback = on_sni

    server = Server(("127.0.0.1", 0), make_handler(args, context))
    plain = Server(("127.0.0.1", 0), make_handler(args, None))
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    quiet = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    quiet.bind(("127.0.0.1", 0))
    quiet.listen(16)
    threading.Thread(target=silent, args=(quiet,), daemon=True).start()
    print("PORT %d SILENT %d PLAIN %d" % (server.server_address[1], quiet.getsockname()[1],
                                          plain.server_address[1]), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
