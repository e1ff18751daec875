"""Negotiate (SPNEGO, RFC 4559) acceptor for the appliance simulator.

The simulator calls handle(headers) for every request that must be authenticated. The token is
accepted by MIT's GSS-API (Debian's python3-gssapi) with acceptor credentials taken from the
service keytab named by KRB5_KTNAME (HTTP/<canonical host name>@REALM), so a token that passes
here is one a real Kerberos service would accept.

Nothing here prints or records a token, a ticket or a key: only principal names and short
error descriptions.
"""

import base64
import binascii
import os
import threading

import gssapi

# Names of the last accepted context, for tests that check which principals were used.
_lock = threading.Lock()
accepted = []  # list of {"client": "user@REALM", "service": "HTTP/host@REALM"}
rejected = []  # list of short texts: why a token was refused (no token bytes)


def _header_values(headers, name):
    """Every value of a header, whatever kind of header container the caller has."""
    if headers is None:
        return []
    get_all = getattr(headers, "get_all", None)  # email.message.Message (http.server)
    if get_all is not None:
        return list(get_all(name) or [])
    items = headers.items() if hasattr(headers, "items") else headers
    return [v for k, v in items if k.lower() == name.lower()]


def negotiate_token(headers):
    """The token bytes of the first "Authorization: Negotiate <base64>" value, or None."""
    for value in _header_values(headers, "Authorization"):
        scheme, _, rest = value.strip().partition(" ")
        if scheme.lower() != "negotiate":
            continue
        rest = rest.strip()
        if not rest:
            return None
        try:
            return base64.b64decode(rest, validate=True)
        except (binascii.Error, ValueError):
            return None
    return None


def _acceptor_credentials():
    keytab = os.environ.get("KRB5_KTNAME", "")
    if keytab:
        return gssapi.Credentials(usage="accept", store={"keytab": keytab})
    return gssapi.Credentials(usage="accept")


def accept(token):
    """Accepts one initiator token. Returns (ok, info) where info holds the client and service
    principal names and the output token (bytes or None) on success, or the reason on failure."""
    try:
        ctx = gssapi.SecurityContext(creds=_acceptor_credentials(), usage="accept")
        out = ctx.step(token)
        if not ctx.complete:
            return False, {"reason": "context not complete after one token"}
        info = {
            "client": str(ctx.initiator_name),
            "service": str(ctx.target_name) if ctx.target_name is not None else "",
            "out": out or None,
        }
        return True, info
    except gssapi.exceptions.GSSError as e:
        # gen_message() describes the major and minor status; it never holds the token.
        return False, {"reason": e.gen_message().replace("\n", " ")}


def accept_offline(keytab, krb5_conf, token):
    """accept() on a token that was received before, with the given keytab and krb5.conf and no
    replay cache (the token was accepted once already); the environment is restored after.
    Returns info as accept() does, and fails the test when the token is refused."""
    names = ("KRB5_KTNAME", "KRB5_CONFIG", "KRB5RCACHETYPE")
    saved = {k: os.environ.get(k) for k in names}
    os.environ.update(KRB5_KTNAME=keytab, KRB5_CONFIG=krb5_conf, KRB5RCACHETYPE="none")
    try:
        ok, info = accept(token)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    assert ok, info
    return info


def handle(headers):
    """The simulator's hook: (ok, out_token_base64_or_None).

    ok is the client principal ("alice@REALM", a true value) when the request carries an
    "Authorization: Negotiate" token that the keytab's service accepts, else False. out is the
    acceptor's answer token, Base64, for a "WWW-Authenticate: Negotiate <out>" header on the
    success answer (the client may ignore it).
    """
    token = negotiate_token(headers)
    if token is None:
        return False, None
    ok, info = accept(token)
    with _lock:
        if ok:
            accepted.append({"client": info["client"], "service": info["service"]})
        else:
            rejected.append(info["reason"])
    if not ok:
        return False, None
    out = info["out"]
    return info["client"] or True, (base64.b64encode(out).decode("ascii") if out else None)


def last_accepted():
    with _lock:
        return dict(accepted[-1]) if accepted else None


def reset():
    with _lock:
        accepted.clear()
        rejected.clear()
