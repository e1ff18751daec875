"""NTLM acceptor for the appliance simulator that leaves the verdict to a domain controller.

Each NTLM exchange (one TCP connection of the simulator) gets its own Samba
`ntlm_auth --helper-protocol=squid-2.5-ntlmssp` process, which talks to the DC's winbind: the
NEGOTIATE_MESSAGE goes to it as "YR <base64>" and its "TT <base64>" answer is the challenge; the
AUTHENTICATE_MESSAGE goes as "KK <base64>" and "AF <user>" (accepted) or "NA <reason>" (refused)
is the verdict. The bytes the tool sent are judged by Samba's own NTLMv2 check against the
domain's accounts, not by a reading of MS-NLMP written here.

The simulator selects this module with ntlm_options {"verifier": "winbind_ntlm", ...}; the
options read here:
  helper       the ntlm_auth command line (a list), required
  target_name  when set, the challenge is passed on with this target name (the DC's challenge
               carries none when the client did not ask for one), as an acceptor that
               announces a domain of its own would
  verdicts     a file to which every verdict is appended as one line: "AF DOMAIN\\user" or
               "NA NT_STATUS_..." (no message bytes, no password, no hash)

Requires root (ntlm_auth's challenge-response checks go through winbind's privileged pipe).
"""

import base64
import struct
import subprocess

SIGNATURE = b"NTLMSSP\x00"
REQUEST_TARGET = 0x00000004
TARGET_TYPE_DOMAIN = 0x00010000
NEGOTIATE_UNICODE = 0x00000001


class HelperError(RuntimeError):
    pass


def _ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    answer = proc.stdout.readline().rstrip("\n")
    if not answer:
        raise HelperError("ntlm_auth ended without an answer")
    return answer


def _close(proc):
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def with_target_name(challenge, name):
    """The CHALLENGE_MESSAGE with its target name replaced by name (UTF-16LE when the message is
    Unicode) and the flags that announce a domain target; the server challenge, the target
    information and the version stay as they were."""
    if challenge[:8] != SIGNATURE or struct.unpack_from("<I", challenge, 8)[0] != 2:
        raise HelperError("ntlm_auth's answer is not a CHALLENGE_MESSAGE")
    flags = struct.unpack_from("<I", challenge, 20)[0]
    info_len, _, info_off = struct.unpack_from("<HHI", challenge, 40)
    info = challenge[info_off:info_off + info_len]
    version = challenge[48:56]
    target = name.encode("utf-16-le" if flags & NEGOTIATE_UNICODE else "ascii")
    flags |= REQUEST_TARGET | TARGET_TYPE_DOMAIN
    fixed = 56
    out = SIGNATURE + struct.pack("<I", 2)
    out += struct.pack("<HHI", len(target), len(target), fixed)
    out += struct.pack("<I", flags) + challenge[24:32] + challenge[32:40]
    out += struct.pack("<HHI", len(info), len(info), fixed + len(target))
    out += version
    return out + target + info


def _record(options, verdict):
    path = options.get("verdicts")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(verdict + "\n")


# The simulator's hooks.

def challenge(negotiate, options):
    proc = subprocess.Popen(list(options["helper"]), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        answer = _ask(proc, "YR " + base64.b64encode(negotiate).decode())
        if not answer.startswith("TT "):
            raise HelperError("ntlm_auth refused the NEGOTIATE_MESSAGE: " + answer[:200])
        msg = base64.b64decode(answer[3:])
        if options.get("target_name"):
            msg = with_target_name(msg, options["target_name"])
    except Exception:
        _close(proc)
        raise
    return msg, {"helper": proc}


def verify(state, authenticate, users, options):
    proc = state["helper"]
    try:
        answer = _ask(proc, "KK " + base64.b64encode(authenticate).decode())
    finally:
        _close(proc)
    _record(options, answer)
    if answer.startswith("AF "):
        return True, answer[3:]
    return False, None
