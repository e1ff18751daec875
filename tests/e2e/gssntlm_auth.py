"""NTLM acceptor for the appliance simulator: gss-ntlmssp (Debian's gss-ntlmssp), another
implementation's NTLMv2 check, reached through MIT's GSS-API (python3-gssapi).

Each NTLM exchange (one TCP connection of the simulator) is one GSS-API acceptor context of the
NTLMSSP mechanism: the NEGOTIATE_MESSAGE is its first input and the CHALLENGE_MESSAGE its
output; the AUTHENTICATE_MESSAGE completes it or fails. gss-ntlmssp takes its accounts from the
file that NTLM_USER_FILE names ("DOMAIN:user:password" lines) and announces the domain that
NETBIOS_DOMAIN_NAME names; both are the simulator's environment.

The simulator selects this module with ntlm_options {"verifier": "gssntlm_auth"}; the option
read here:
  verdicts  a file to which every verdict is appended as one line: "AF DOMAIN\\user" or
            "NA <GSS-API's short reason>" (no message bytes, no password)
"""

import gssapi

NTLMSSP = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")


def _record(options, verdict):
    path = options.get("verdicts")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(verdict + "\n")


# The simulator's hooks.

def challenge(negotiate, options):
    creds = gssapi.Credentials(usage="accept", mechs=[NTLMSSP])
    ctx = gssapi.SecurityContext(creds=creds, usage="accept")
    return ctx.step(negotiate), {"ctx": ctx}


def verify(state, authenticate, users, options):
    ctx = state["ctx"]
    try:
        ctx.step(authenticate)
    except gssapi.exceptions.GSSError as e:
        _record(options, "NA " + e.gen_message().replace("\n", " "))
        return False, None
    if not ctx.complete:
        _record(options, "NA context not complete")
        return False, None
    # gss-ntlmssp 1.2 counts the name's closing NUL in its length.
    user = str(ctx.initiator_name).rstrip("\x00")
    _record(options, "AF " + user)
    return True, user
