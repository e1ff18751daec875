"""A KDC front on 127.0.0.1 (TCP, RFC 4120 section 7.2.2 framing) that forges KRB-ERRORs, as
anyone on the path to a KDC can: a KRB-ERROR carries no integrity protection.

    front = HostileKdc(answer, upstream_port=kdc.port)
    ... krb5.conf names 127.0.0.1:<front.port> as a realm's KDC, with udp_preference_limit = 1
    front.close()

answer(message, index) is called for every request (index counts from 0) and returns the bytes
to send back, or None to pass the request to the KDC at upstream_port (no upstream: the
connection is closed). front.requests holds every request received, in order.

The DER writer below covers what the forged errors need (RFC 4120 section 5.9.1 KRB-ERROR, with
METHOD-DATA and ETYPE-INFO2 in its e-data); it shares nothing with the tool's codecs.
"""

import socket
import socketserver
import struct
import threading
import time

KDC_ERR_PREAUTH_REQUIRED = 25
KDC_ERR_WRONG_REALM = 68
PA_ENC_TIMESTAMP = 2
PA_ETYPE_INFO2 = 19
NT_SRV_INST = 2
AS_REQ_TAG = 0x6A  # [APPLICATION 10]


def _length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + _length(len(content)) + content


def integer(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def kstring(s):
    return tlv(0x1B, s.encode("utf-8"))


def ktime(t):
    return tlv(0x18, time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t)).encode())


def ctx(n, content):
    return tlv(0xA0 + n, content)


def seq(*items):
    return tlv(0x30, b"".join(items))


def principal(name_type, components):
    return seq(ctx(0, integer(name_type)), ctx(1, seq(*[kstring(c) for c in components])))


def method_data(pairs):
    """METHOD-DATA: a list of (padata-type, value bytes)."""
    return seq(*[seq(ctx(1, integer(t)), ctx(2, tlv(0x04, v))) for t, v in pairs])


def etype_info2(etypes, salt):
    return seq(*[seq(ctx(0, integer(e)), ctx(1, kstring(salt))) for e in etypes])


def krb_error(code, realm, crealm=None, e_text=None, e_data=None):
    """A KRB-ERROR from the KDC of realm about krbtgt/realm."""
    body = [ctx(0, integer(5)), ctx(1, integer(30)), ctx(4, ktime(time.time())),
            ctx(5, integer(0)), ctx(6, integer(code))]
    if crealm is not None:
        body.append(ctx(7, kstring(crealm)))
    body += [ctx(9, kstring(realm)), ctx(10, principal(NT_SRV_INST, ["krbtgt", realm]))]
    if e_text is not None:
        body.append(ctx(11, kstring(e_text)))
    if e_data is not None:
        body.append(ctx(12, tlv(0x04, e_data)))
    return tlv(0x7E, seq(*body))


def preauth_required(realm, etypes, salt):
    """PREAUTH_REQUIRED naming the given types in ETYPE-INFO2, as a KDC asking for an encrypted
    timestamp sends it."""
    return krb_error(KDC_ERR_PREAUTH_REQUIRED, realm, e_data=method_data(
        [(PA_ENC_TIMESTAMP, b""), (PA_ETYPE_INFO2, etype_info2(etypes, salt))]))


def wrong_realm(realm, referred):
    """A client referral (RFC 6806 section 7): the client is said to live in `referred`."""
    return krb_error(KDC_ERR_WRONG_REALM, realm, crealm=referred)


def is_as_req(message):
    return message[:1] == bytes([AS_REQ_TAG])


def _read(data, at):
    """One DER element at data[at]: (tag, content, index after it)."""
    tag, first = data[at], data[at + 1]
    at += 2
    if first < 0x80:
        length = first
    else:
        n = first & 0x7F
        length = int.from_bytes(data[at:at + n], "big")
        at += n
    return tag, data[at:at + length], at + length


def _elements(data):
    at = 0
    while at < len(data):
        tag, content, at = _read(data, at)
        yield tag, content


def pa_enc_timestamp_etype(message):
    """The encryption type of the PA-ENC-TIMESTAMP in an AS-REQ, or None when it has none."""
    _, req, _ = _read(message, 0)          # [APPLICATION 10]
    _, fields, _ = _read(req, 0)           # KDC-REQ SEQUENCE
    for tag, content in _elements(fields):
        if tag != 0xA3:                    # padata [3]
            continue
        _, pa_list, _ = _read(content, 0)  # SEQUENCE OF PA-DATA
        for _, pa in _elements(pa_list):
            parts = dict(_elements(pa))
            if _read(parts[0xA1], 0)[1] != bytes([PA_ENC_TIMESTAMP]):
                continue
            _, value, _ = _read(parts[0xA2], 0)           # OCTET STRING
            _, encrypted, _ = _read(value, 0)             # EncryptedData SEQUENCE
            etype = dict(_elements(encrypted))[0xA0]
            return int.from_bytes(_read(etype, 0)[1], "big", signed=True)
    return None


class HostileKdc:
    def __init__(self, answer, upstream_port=None):
        front = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                while True:
                    head = self.request.recv(4, socket.MSG_WAITALL)
                    if len(head) < 4:
                        return
                    msg = self.request.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL)
                    with front.lock:
                        index = len(front.requests)
                        front.requests.append(msg)
                    reply = answer(msg, index)
                    if reply is None:
                        if upstream_port is None:
                            return
                        reply = front._forward(head + msg)
                    self.request.sendall(struct.pack(">I", len(reply)) + reply)

        self.lock = threading.Lock()
        self.requests = []
        self.upstream_port = upstream_port
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _forward(self, framed):
        with socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10) as k:
            k.sendall(framed)
            head = k.recv(4, socket.MSG_WAITALL)
            return k.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL)

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    # A front is closed when its with-block ends; what it received stays readable.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
