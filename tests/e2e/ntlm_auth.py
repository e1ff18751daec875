"""NTLM (NTLMv2) acceptor for the appliance simulator, written from MS-NLMP with the standard
library only (Debian's python3; MD4 is written out below because hashlib's md4 is not offered
by OpenSSL 3's default provider).

It shares no code with the tool: it builds CHALLENGE_MESSAGEs, decodes NEGOTIATE_MESSAGEs and
AUTHENTICATE_MESSAGEs, and checks an NTLMv2 response by computing NTProofStr again from the
stored password (MS-NLMP 3.3.2).

The simulator calls, on one TCP connection:
  challenge(negotiate_bytes, options) -> (challenge_bytes, state)   for a type 1 message
  verify(state, authenticate_bytes, users, options) -> (ok, user)   for the type 3 after it
where options is the simulator's "ntlm_options" setting:
  target_name  the challenge's target name (default "VEXA")
  flags        the challenge's flags (default DEFAULT_FLAGS)
  add_flags    flags OR-ed into them (LM_KEY, KEY_EXCH ...)
  unicode      false: the Unicode flag is cleared and the target name sent as bytes
  av_pairs     null: MsvAvNbDomainName, MsvAvNbComputerName and MsvAvTimestamp; []: no target
               info at all; else a list of [id, "hex value"] (MsvAvEOL is added)
  timestamp    false: no MsvAvTimestamp among the default pairs
  raw_challenge_b64  these bytes are sent as the challenge, whatever else is set

Nothing here prints or records a password, a hash or a response: only names and short texts.
"""

import base64
import hashlib
import hmac
import os
import struct
import time

SIGNATURE = b"NTLMSSP\x00"

NEGOTIATE_UNICODE = 0x00000001
NEGOTIATE_OEM = 0x00000002
REQUEST_TARGET = 0x00000004
NEGOTIATE_NTLM = 0x00000200
NEGOTIATE_LM_KEY = 0x00000080
NEGOTIATE_OEM_DOMAIN_SUPPLIED = 0x00001000
NEGOTIATE_OEM_WORKSTATION_SUPPLIED = 0x00002000
NEGOTIATE_ALWAYS_SIGN = 0x00008000
TARGET_TYPE_DOMAIN = 0x00010000
NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000
NEGOTIATE_TARGET_INFO = 0x00800000
NEGOTIATE_VERSION = 0x02000000
NEGOTIATE_128 = 0x20000000
NEGOTIATE_KEY_EXCH = 0x40000000
NEGOTIATE_56 = 0x80000000

DEFAULT_FLAGS = (NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | NEGOTIATE_ALWAYS_SIGN |
                 TARGET_TYPE_DOMAIN | NEGOTIATE_EXTENDED_SESSIONSECURITY |
                 NEGOTIATE_TARGET_INFO | NEGOTIATE_VERSION | NEGOTIATE_128 | NEGOTIATE_56)

AV_EOL = 0
AV_NB_COMPUTER_NAME = 1
AV_NB_DOMAIN_NAME = 2
AV_DNS_COMPUTER_NAME = 3
AV_DNS_DOMAIN_NAME = 4
AV_TIMESTAMP = 7

FILETIME_UNIX_EPOCH = 116444736000000000


# MD4, RFC 1320.

def _rotl(x, n):
    x &= 0xFFFFFFFF
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def md4(data):
    data = bytes(data)
    bit_len = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    data += b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", bit_len)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(data), 64):
        x = struct.unpack("<16I", data[off:off + 64])
        aa, bb, cc, dd = a, b, c, d

        def f(x_, y, z):
            return (x_ & y) | (~x_ & z)

        def g(x_, y, z):
            return (x_ & y) | (x_ & z) | (y & z)

        def h(x_, y, z):
            return x_ ^ y ^ z

        # Round 1
        for k in range(0, 16, 4):
            a = _rotl(a + f(b, c, d) + x[k], 3)
            d = _rotl(d + f(a, b, c) + x[k + 1], 7)
            c = _rotl(c + f(d, a, b) + x[k + 2], 11)
            b = _rotl(b + f(c, d, a) + x[k + 3], 19)
        # Round 2
        for k in range(4):
            a = _rotl(a + g(b, c, d) + x[k] + 0x5A827999, 3)
            d = _rotl(d + g(a, b, c) + x[k + 4] + 0x5A827999, 5)
            c = _rotl(c + g(d, a, b) + x[k + 8] + 0x5A827999, 9)
            b = _rotl(b + g(c, d, a) + x[k + 12] + 0x5A827999, 13)
        # Round 3
        for k in (0, 2, 1, 3):
            a = _rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, 3)
            d = _rotl(d + h(a, b, c) + x[k + 8] + 0x6ED9EBA1, 9)
            c = _rotl(c + h(d, a, b) + x[k + 4] + 0x6ED9EBA1, 11)
            b = _rotl(b + h(c, d, a) + x[k + 12] + 0x6ED9EBA1, 15)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


# NTLMv2 (MS-NLMP 3.3.2).

def utf16(text):
    return text.encode("utf-16-le", "surrogatepass")


def upper(text):
    """Upper case one character at a time (simple case mapping: "ß" stays "ß")."""
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in text)


def ntowfv2(password, user, domain):
    """HMAC_MD5(MD4(UNICODE(Passwd)), UNICODE(ConcatenationOf(Uppercase(User), UserDom)))"""
    return hmac.new(md4(utf16(password)), utf16(upper(user) + domain), hashlib.md5).digest()


def nt_proof_str(key, server_challenge, temp):
    return hmac.new(key, server_challenge + temp, hashlib.md5).digest()


def lmv2_response(key, server_challenge, client_challenge):
    return hmac.new(key, server_challenge + client_challenge, hashlib.md5).digest() + \
        client_challenge


def client_temp(timestamp, client_challenge, target_info):
    """temp = 0x01 0x01 Z(6) Time ClientChallenge Z(4) ServerName Z(4)"""
    return b"\x01\x01" + bytes(6) + timestamp + client_challenge + bytes(4) + target_info + \
        bytes(4)


# Messages.

def av_pairs_bytes(pairs):
    out = b""
    for av_id, value in pairs:
        out += struct.pack("<HH", av_id, len(value)) + value
    return out + struct.pack("<HH", AV_EOL, 0)


def filetime_now():
    return struct.pack("<Q", time.time_ns() // 100 + FILETIME_UNIX_EPOCH)


def make_challenge(target_name, flags, av_pairs, unicode=True, server_challenge=None):
    """A CHALLENGE_MESSAGE (MS-NLMP 2.2.1.2) with a version field. av_pairs: None gives the
    NetBIOS domain and computer names and a timestamp; [] gives no target info; else a list of
    (id, bytes) pairs, to which MsvAvEOL is added."""
    if unicode:
        flags |= NEGOTIATE_UNICODE
        name = utf16(target_name)
    else:
        flags &= ~NEGOTIATE_UNICODE
        name = target_name.encode("utf-8")
    if av_pairs is None:
        av_pairs = [(AV_NB_DOMAIN_NAME, utf16(target_name)),
                    (AV_NB_COMPUTER_NAME, utf16("APPLIANCE")),
                    (AV_TIMESTAMP, filetime_now())]
    info = av_pairs_bytes(av_pairs) if av_pairs else b""
    if server_challenge is None:
        server_challenge = os.urandom(8)
    fixed = 56
    header = SIGNATURE + struct.pack("<I", 2)
    header += struct.pack("<HHI", len(name), len(name), fixed)
    header += struct.pack("<I", flags) + server_challenge + bytes(8)
    header += struct.pack("<HHI", len(info), len(info), fixed + len(name))
    header += bytes([10, 0]) + struct.pack("<H", 20348) + bytes(3) + bytes([15])
    return header + name + info


def _field(msg, at):
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    if offset + length > len(msg):
        raise ValueError(f"field at {at} reaches past the end of the message")
    return msg[offset:offset + length]


def parse_negotiate(b):
    """Decodes a NEGOTIATE_MESSAGE (MS-NLMP 2.2.1.1). Raises ValueError when malformed."""
    b = bytes(b)
    if len(b) < 32 or b[:8] != SIGNATURE or struct.unpack_from("<I", b, 8)[0] != 1:
        raise ValueError("not a NEGOTIATE_MESSAGE")
    flags = struct.unpack_from("<I", b, 12)[0]
    domain = _field(b, 16)
    workstation = _field(b, 24)
    out = {
        "flags": flags,
        "domain_bytes": domain,
        "domain": domain.decode("utf-8", "replace"),
        "workstation": workstation.decode("utf-8", "replace"),
        "domain_offset": struct.unpack_from("<I", b, 20)[0],
        "workstation_offset": struct.unpack_from("<I", b, 28)[0],
        "oem_domain_supplied": bool(flags & NEGOTIATE_OEM_DOMAIN_SUPPLIED),
        "length": len(b),
        "version": None,
    }
    if len(b) >= 40:
        major, minor, build = struct.unpack_from("<BBH", b, 32)
        out["version"] = (major, minor, build, b[39])
    return out


def parse_challenge(b):
    """The fields of a CHALLENGE_MESSAGE that verification needs."""
    b = bytes(b)
    if len(b) < 48 or b[:8] != SIGNATURE or struct.unpack_from("<I", b, 8)[0] != 2:
        raise ValueError("not a CHALLENGE_MESSAGE")
    flags = struct.unpack_from("<I", b, 20)[0]
    info_len = struct.unpack_from("<H", b, 40)[0]
    return {
        "flags": flags,
        "server_challenge": b[24:32],
        "target_name": _field(b, 12),
        "target_info": _field(b, 40) if info_len else b"",
    }


def parse_authenticate(b):
    """Decodes an AUTHENTICATE_MESSAGE (MS-NLMP 2.2.1.3). Raises ValueError when malformed."""
    b = bytes(b)
    if len(b) < 64 or b[:8] != SIGNATURE or struct.unpack_from("<I", b, 8)[0] != 3:
        raise ValueError("not an AUTHENTICATE_MESSAGE")
    flags = struct.unpack_from("<I", b, 60)[0]
    fields = [_field(b, at) for at in (12, 20, 28, 36, 44, 52)]
    lm, nt, domain, user, workstation, session_key = fields
    if flags & NEGOTIATE_UNICODE:
        if len(domain) % 2 or len(user) % 2 or len(workstation) % 2:
            raise ValueError("odd length of a UTF-16 field")
        text = lambda x: x.decode("utf-16-le", "replace")  # noqa: E731
    else:
        text = lambda x: x.decode("utf-8", "replace")  # noqa: E731
    offsets = [struct.unpack_from("<HHI", b, at) for at in (12, 20, 28, 36, 44, 52)]
    payload_start = min([off for length, _, off in offsets if length] or [len(b)])
    return {
        "flags": flags,
        "lm": lm,
        "nt": nt,
        "domain": text(domain),
        "user": text(user),
        "workstation": text(workstation),
        "session_key": session_key,
        "payload_start": payload_start,
        "length": len(b),
    }


def _lookup(users, user, domain):
    """The stored name and password for the user of the message, or (None, None)."""
    for key in (f"{domain}\\{user}" if domain else None, user):
        if key is not None and key in users:
            return key, users[key]
    for key, password in users.items():
        if upper(key) == upper(user):
            return key, password
    return None, None


def verify_authenticate(challenge, auth, users):
    """Checks an NTLMv2 AUTHENTICATE_MESSAGE against the CHALLENGE_MESSAGE it answers, with the
    password stored for its user. Returns (ok, info); info reports what the message held (no
    secrets) and, when ok is false, "error" says why."""
    info = {"user": None, "domain": None, "flags": None, "lm_len": None, "nt_len": None,
            "matched": None, "target_info_echoed": None, "lm_ok": None, "error": None}
    try:
        cm = parse_challenge(challenge)
        am = parse_authenticate(auth)
    except (ValueError, struct.error) as e:
        info["error"] = f"malformed message: {e}"
        return False, info
    info.update(user=am["user"], domain=am["domain"], flags=am["flags"],
                lm_len=len(am["lm"]), nt_len=len(am["nt"]),
                workstation=am["workstation"], session_key_len=len(am["session_key"]),
                payload_start=am["payload_start"])
    nt = am["nt"]
    if len(nt) < 16 + 28 or nt[16:18] != b"\x01\x01":
        info["error"] = "not an NTLMv2 response"
        return False, info
    temp = nt[16:]
    # temp: 0x01 0x01, 6 zero bytes, time (8), client challenge (8), 4 zero bytes, target info,
    # 4 zero bytes. The client copies the server's target info unchanged.
    echoed = temp[28:-4]
    info["target_info_echoed"] = echoed == cm["target_info"]
    matched, password = _lookup(users, am["user"], am["domain"])
    if matched is None:
        info["error"] = "unknown user"
        return False, info
    info["matched"] = matched
    key = ntowfv2(password, am["user"], am["domain"])
    if not hmac.compare_digest(nt_proof_str(key, cm["server_challenge"], temp), nt[:16]):
        info["error"] = "NTProofStr does not match"
        return False, info
    if len(am["lm"]) == 24:
        info["lm_ok"] = hmac.compare_digest(
            lmv2_response(key, cm["server_challenge"], am["lm"][16:]), am["lm"])
    return True, info


# The simulator's hooks.

def challenge(negotiate, options):
    options = options or {}
    try:
        parse_negotiate(negotiate)
    except (ValueError, struct.error):
        pass  # a malformed NEGOTIATE_MESSAGE still gets a challenge, as a lenient server's would
    if options.get("raw_challenge_b64") is not None:
        msg = base64.b64decode(options["raw_challenge_b64"])
        return msg, {"challenge": msg}
    pairs = options.get("av_pairs")
    if pairs is not None:
        pairs = [(int(i), bytes.fromhex(v)) for i, v in pairs]
    elif options.get("timestamp", True) is False:
        name = options.get("target_name", "VEXA")
        pairs = [(AV_NB_DOMAIN_NAME, utf16(name)), (AV_NB_COMPUTER_NAME, utf16("APPLIANCE"))]
    flags = int(options.get("flags", DEFAULT_FLAGS)) | int(options.get("add_flags", 0))
    msg = make_challenge(options.get("target_name", "VEXA"), flags, pairs,
                         unicode=options.get("unicode", True))
    return msg, {"challenge": msg}


def verify(state, authenticate, users, options):
    ok, info = verify_authenticate(state["challenge"], authenticate, users)
    if not ok:
        return False, None
    return True, info["matched"]


def _self_test():
    """MS-NLMP 4.2.4 values (user "User", domain "Domain", password "Password")."""
    assert md4(b"").hex() == "31d6cfe0d16ae931b73c59d7e0c089c0"
    assert md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"
    assert md4(b"12345678901234567890123456789012345678901234567890123456789012345678901234567890"
               ).hex() == "e33b4ddc9c38f2199c3e7b164fcc0536"
    assert md4(utf16("Password")).hex() == "a4f49c406510bdcab6824ee7c30fd852"
    key = ntowfv2("Password", "User", "Domain")
    assert key.hex() == "0c868a403bfd7a93a3001ef22ef02e3f"
    server, client = bytes.fromhex("0123456789abcdef"), b"\xaa" * 8
    info = av_pairs_bytes([(AV_NB_DOMAIN_NAME, utf16("Domain")),
                           (AV_NB_COMPUTER_NAME, utf16("Server"))])
    temp = client_temp(bytes(8), client, info)
    assert nt_proof_str(key, server, temp).hex() == "68cd0ab851e51c96aabc927bebef6a1c"
    assert lmv2_response(key, server, client).hex() == \
        "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"
    print("ntlm_auth: MS-NLMP 4.2.4 values reproduced")


if __name__ == "__main__":
    _self_test()
