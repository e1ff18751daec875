/*
 * Turns a request's URL authority into the Host header and HTTP service principal, then sets the
 * Negotiate Authorization header. negotiateTarget trims a trailing dot, splits off the port
 * through splitHostPort, replaces the host with the lower-cased canonical name when a lookup gives
 * one, and rebuilds host[:port]. setNegotiateHeader uses that result, or splits a fixed
 * "service/host" principal, logs in again when no live TGT is held, then gets a service ticket and
 * Base64-encodes the token built from it.
 */
#include "krb5/spnego.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"
#include "http/url.h"
#include "krb5/spnego_tokens.h"
#include "krb5/tgs.h"

namespace vexa::krb5 {

namespace {

// Removes only one dot: "host.." becomes "host.".
void trimOneDot(std::string& s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
}

// Splits on every '/', keeping empty pieces: "HTTP/web" gives {"HTTP", "web"}, "a//b" gives {"a",
// "", "b"}, and a text without '/' gives one piece.
std::vector<std::string> splitSlash(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    // When no slash is left, a length of npos makes substr take the rest of the text.
    out.emplace_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

Result<std::string> lookupCanonicalName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error(cat("lookup ", host, ": ", ::gai_strerror(rc)));
  std::string name;
  // Only the first answer's canonical name is read; when it has none, an empty name is returned,
  // and callers keep the host they had.
  if (list != nullptr && list->ai_canonname != nullptr) name = list->ai_canonname;
  ::freeaddrinfo(list);
  return name;
}

// Examples: "host:80" gives ("host", "80"); "[::1]:443" gives ("::1", "443"); "::1:80" fails with
// too many colons; "[::1]" fails with a missing port; "[::1]::80" fails with too many colons. An
// empty port passes: "host:" gives ("host", "").
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return Error(cat("address ", s, ": ", why)); };
  const auto lastColon = s.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t openFrom = 0;
  std::size_t closeFrom = 0;
  if (!s.empty() && s.front() == '[') {
    const auto end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    if (end + 1 != lastColon) {
      return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = s.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = s.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // openFrom and closeFrom step past the one bracket pair already accepted, so any other '[' or
  // ']' fails, as in "a[b:80".
  if (s.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (s.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(s.substr(lastColon + 1)));
}

Result<NegotiateTarget> negotiateTarget(std::string_view authority,
                                        const CanonicalNameLookup& lookup) {
  std::string host(authority);
  trimOneDot(host);
  std::string port;
  const auto lastColon = host.rfind(':');
  const auto lastBracket = host.rfind(']');
  // A split happens only when a colon comes after the last ']': a bare "[::1]" keeps its brackets
  // and has no port, while an unbracketed "fe80::1" goes to splitHostPort and fails with too many
  // colons.
  if (lastColon != std::string::npos &&
      (lastBracket == std::string::npos || lastColon > lastBracket)) {
    auto split = splitHostPort(host);
    if (!split) return std::move(split).error();
    host = std::move(split->first);
    port = std::move(split->second);
  }
  // A lookup error or an empty name is ignored, and the host is then kept as the URL wrote it,
  // without lower-casing.
  auto canonical = lookup ? lookup(host) : lookupCanonicalName(host);
  // With "appliance:8443" and a lookup giving "Appliance.Test", host becomes "appliance.test", so
  // the Host header is "appliance.test:8443" and the principal is HTTP/appliance.test.
  if (canonical && !canonical->empty()) host = toLowerAscii(*canonical);
  trimOneDot(host);

  NegotiateTarget target;
  // An IPv6 address goes back into brackets in front of a port.
  const bool v6 = host.find(':') != std::string::npos;
  // Brackets are added only when a port follows: host "::1" with port "443" gives "[::1]:443".
  target.hostHeader = port.empty() ? host : cat(v6 ? "[" : "", host, v6 ? "]" : "", ":", port);
  target.spn = PrincipalName{kNtPrincipal, {"HTTP", host}};
  return target;
}

Status setNegotiateHeader(Client& client, http::Request& req, std::string_view fixedSpn,
                          const NegotiateOptions& options) {
  PrincipalName spn;
  if (fixedSpn.empty()) {
    auto url = http::Url::parse(req.url);
    if (!url) return std::move(url).error();
    auto target = negotiateTarget(url->hostPort(), options.canonicalName);
    if (!target) return std::move(target).error();
    req.host = std::move(target->hostHeader);
    spn = std::move(target->spn);
  } else {
    // A fixed principal leaves req.host as it is.
    spn = PrincipalName{kNtPrincipal, splitSlash(fixedSpn)};
  }

  const Credential* tgt = client.tgt(client.tgtRealm());
  // The TGT counts as ended when its end time is not after now, including when it is exactly now.
  if (tgt == nullptr || !(client.now() < tgt->endTime)) {
    if (auto st = client.login(); !st) {
      return Error::wrap("could not acquire client credential: ",
                         Error::wrap("could not get valid TGT for client's realm: ", st.error()));
    }
  }

  auto ticket = serviceTicket(client, spn);
  if (!ticket) return Error::wrap("could not initialize context: ", ticket.error());
  const Credential& cred = **ticket;
  auto token = buildNegotiateToken(cred.ticket, cred.sessionKey, cred.crealm, cred.cname,
                                   client.now(), client.nowMicros(), options.confounder);
  if (!token) return Error::wrap("could not initialize context: ", token.error());
  // set replaces any earlier value, so a request resent after a new challenge carries only its
  // newest token.
  req.headers.set("Authorization", cat("Negotiate ", base64Encode(*token)));
  return {};
}

}  // namespace vexa::krb5
