// The "Authorization: Negotiate" header of RFC 4559 for a challenged request.
//
// For a request whose URL names host[:port]:
//   1. one trailing "." is removed from host[:port], and the port (a ":" after the last "]") is
//      split off;
//   2. the resolver's canonical name of the host, lower-cased, takes its place when the resolver
//      gives one (http/resolver.h, as getaddrinfo's AI_CANONNAME); one trailing "." is removed
//      again;
//   3. the request's Host header becomes that name, with ":port" when the URL had a port (the
//      connection and TLS still use the URL's host);
//   4. the service principal is HTTP/<name> (NT-PRINCIPAL), unless a fixed one is given;
//   5. the client's ticket-granting ticket for its own realm must not have ended, else the
//      client logs in again: "could not acquire client credential: could not get valid TGT for
//      client's realm: <login error>";
//   6. the service ticket comes from tgs.h: "could not initialize context: <cause>";
//   7. the token is an AP-REQ (no AP options; authenticator checksum 0x8003 with the flags
//      confidentiality and integrity) in the RFC 4121 initial context token, inside an RFC 4178
//      NegTokenInit, in the RFC 2743 framing (spnego_tokens.h, buildNegotiateToken);
//   8. "Authorization" is set to "Negotiate " and the token in standard Base64, replacing any
//      earlier value.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/result.h"
#include "http/message.h"
#include "krb5/client.h"

namespace vexa::krb5 {

// The canonical name of host by the resolver; empty when it has none. Errors are the resolver's
// own text (getaddrinfo's words).
using CanonicalNameLookup = std::function<Result<std::string>(const std::string& host)>;

// The build's resolver (http/resolver.h): getaddrinfo's ai_canonname of the first answer, or
// c-ares' equivalent.
Result<std::string> lookupCanonicalName(const std::string& host);

struct NegotiateOptions {
  // The resolver; lookupCanonicalName when unset.
  CanonicalNameLookup canonicalName;
  // The confounder of the authenticator's encryption, for byte-exact tests; random when empty.
  Bytes confounder;
};

// host:port split as a URL authority writes it ("[v6]:port" for IPv6). Errors:
// "address TEXT: missing port in address", "address TEXT: too many colons in address", ...
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort);

// Steps 1 to 4 for the authority of a URL (host[:port], IPv6 in brackets).
struct NegotiateTarget {
  std::string hostHeader;  // the Host header to send: name[:port]
  PrincipalName spn;       // HTTP/name
};
Result<NegotiateTarget> negotiateTarget(std::string_view authority,
                                        const CanonicalNameLookup& lookup);

// Steps 1 to 8 on req. fixedSpn: a service principal written "service/host" to use instead of
// the derived one (the Host header is then left alone); empty to derive it from the URL.
Status setNegotiateHeader(Client& client, http::Request& req, std::string_view fixedSpn,
                          const NegotiateOptions& options = {});

}  // namespace vexa::krb5
