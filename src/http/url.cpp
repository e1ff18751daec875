#include "http/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>

#include <boost/url/grammar.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/ascii.h"
#include "base/text.h"

namespace vexa::http {

namespace {

namespace urls = boost::urls;

constexpr std::size_t npos = std::string_view::npos;

// Character sets of RFC 3986. The last two take '%' as it stands: parse() has checked that each
// one starts a valid escape (section 2.1) before it looks at them.
// Section 3.1: the characters after a scheme's leading letter.
constexpr auto kSchemeChars = urls::grammar::lut_chars(urls::grammar::alnum_chars) + "+-.";
// Section 3.2.1: userinfo = *( unreserved / pct-encoded / sub-delims / ":" ).
constexpr auto kUserInfoChars = urls::unreserved_chars + urls::sub_delim_chars + ':' + '%';
// Sections 3.3 and 3.4: what a path ("/" and pchar) and a query (pchar, "/" and "?") may hold.
// Together they make up everything after the authority.
constexpr auto kTailChars = urls::pchars + '/' + '?' + '%';

constexpr std::string_view kBadPort = "port number was not a decimal number between 0 and 65535";

std::string_view view(urls::string_view s) {
  return {s.data(), s.size()};
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (isControl(c)) return true;
  }
  return false;
}

bool isHex(char c) {
  return urls::grammar::hexdig_chars(c);
}

Error parseError(std::string_view text, std::string_view cause) {
  return Error(cat("parse ", quote(text), ": ", cause));
}

// The first '%' that does not start a "%XX" escape (RFC 3986 section 2.1), as the three
// characters from it (fewer at the end of the text); nullopt when every escape is valid.
std::optional<std::string_view> badEscape(std::string_view s) {
  for (auto i = s.find('%'); i != npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, 3);
  }
  return std::nullopt;
}

template <class CharSet>
const char* findOutside(std::string_view s, const CharSet& allowed) {
  return urls::grammar::find_if_not(s.data(), s.data() + s.size(), allowed);
}

// The first character of s that is not in the set, quoted; a whole UTF-8 sequence when one
// starts there. nullopt when every character is in the set.
template <class CharSet>
std::optional<std::string> firstOutside(std::string_view s, const CharSet& allowed) {
  const char* p = findOutside(s, allowed);
  if (p == s.data() + s.size()) return std::nullopt;
  const auto i = static_cast<std::size_t>(p - s.data());
  std::size_t len = 1;
  (void)decodeUtf8(s, i, len);
  return quote(s.substr(i, len));
}

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool isScheme(std::string_view s) {
  return !s.empty() && urls::grammar::alpha_chars(s[0]) &&
         findOutside(s, kSchemeChars) == s.data() + s.size();
}

// What RFC 3986 appendix B takes for the scheme: the text before the first ':' when no '/',
// '?' or '#' precedes it. Empty when there is none.
std::string_view schemeCandidate(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == npos || colon > s.find_first_of("/?#")) return {};
  return s.substr(0, colon);
}

// The components of a URI reference (RFC 3986 appendix B), fragment dropped. A scheme is
// taken only in its valid syntax: "1a:b" is a relative path.
struct Reference {
  std::optional<std::string_view> scheme, authority, query;
  std::string_view path;
};

Reference splitReference(std::string_view r) {
  Reference ref;
  r = r.substr(0, r.find('#'));
  if (const auto scheme = schemeCandidate(r); isScheme(scheme)) {
    ref.scheme = scheme;
    r.remove_prefix(scheme.size() + 1);
  }
  if (r.starts_with("//")) {
    r.remove_prefix(2);
    ref.authority = r.substr(0, r.find_first_of("/?"));
    r.remove_prefix(ref.authority->size());
  }
  const auto q = r.find('?');
  ref.path = r.substr(0, q);
  if (q != npos) ref.query = r.substr(q + 1);
  return ref;
}

// RFC 3986 section 3.2.3, limited to what a TCP port can be: decimal digits up to 65535.
// An empty port counts as none.
bool isPort(std::string_view s) {
  unsigned long value = 0;
  for (const char c : s) {
    if (!urls::grammar::digit_chars(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// An authority, [ userinfo "@" ] host [ ":" port ] (RFC 3986 section 3.2), split and checked.
// The host is an IPv6 address in brackets (section 3.2.2), or a name or IPv4 address of
// unreserved characters only: a host goes unchanged to name resolution, TLS and the Host
// header, so the percent-encoded and sub-delims forms that section 3.2.2 also allows in a
// reg-name are refused, as are IPvFuture literals and IPv6 zone identifiers.
//
// The split is done here rather than by Boost.URL: Boost 1.81 takes a name that starts like
// an IPv4 address for that address and the rest for the path ("10.0.0.5.example.com:8443/x"
// gives host 10.0.0.5 and path ".example.com:8443/x").
struct Authority {
  std::optional<std::string_view> userInfo;
  std::string_view host;  // as written, an IPv6 address in its brackets
  std::string_view port;  // empty when none was written, or only the ':'
};

Result<Authority> splitAuthority(std::string_view text) {
  Authority a;
  if (const auto at = text.rfind('@'); at != npos) {
    a.userInfo = text.substr(0, at);
    if (auto c = firstOutside(*a.userInfo, kUserInfoChars)) {
      return Error(cat("invalid character ", *c, " in user information"));
    }
    text.remove_prefix(at + 1);
  }
  std::size_t hostEnd = 0;
  if (text.starts_with('[')) {
    hostEnd = text.find(']');
    if (hostEnd == npos || !urls::parse_ipv6_address(text.substr(1, hostEnd - 1))) {
      return Error("bad IPv6 address");
    }
    ++hostEnd;
  } else {
    hostEnd = std::min(text.find(':'), text.size());
    if (hostEnd == 0) return Error("missing host");
    if (auto c = firstOutside(text.substr(0, hostEnd), urls::unreserved_chars)) {
      return Error(cat("invalid character ", *c, " in host name"));
    }
  }
  a.host = text.substr(0, hostEnd);
  const std::string_view rest = text.substr(hostEnd);
  if (!rest.empty()) {
    a.port = rest.substr(1);
    if (rest[0] != ':' || !isPort(a.port)) return Error(std::string(kBadPort));
  }
  return a;
}

// Percent-encodes (upper-case hex, RFC 3986 section 2.1) every byte that a path or query may
// not hold as it stands.
void appendEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    if (kTailChars(ch)) {
      out.push_back(ch);
      continue;
    }
    const auto c = static_cast<unsigned char>(ch);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = urls::grammar::to_lower(c);
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);  // "./" goes; of "/./" the "/" stays
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      if (in == "/..") {
        in = "/";
      } else {
        in.remove_prefix(3);
      }
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', 1);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(std::string_view baseAuthority, std::string_view basePath,
                       std::string_view refPath) {
  if (!baseAuthority.empty() && basePath.empty()) return cat("/", refPath);
  const auto slash = basePath.rfind('/');
  if (slash == std::string_view::npos) return std::string(refPath);
  return cat(basePath.substr(0, slash + 1), refPath);
}

}  // namespace

bool hasScheme(std::string_view reference) {
  return isScheme(schemeCandidate(reference));
}

bool isIpAddress(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The text is split and checked component by component, so that a refusal names its cause.
// Boost.URL checks the IPv6 addresses and parses the path and query, once encoded, as the
// origin-form that goes into the request line (RFC 9112 section 3.2.1).
Result<Url> Url::parse(std::string_view text) {
  if (hasControl(text)) return parseError(text, "invalid control character in URL");
  // The fragment is never sent: it is dropped, checked only for control bytes above.
  const std::string_view uri = text.substr(0, text.find('#'));
  if (auto bad = badEscape(uri)) return parseError(text, cat("invalid URL escape ", quote(*bad)));

  if (uri.empty()) return parseError(text, "empty URL");
  const std::string_view scheme = schemeCandidate(uri);
  if (scheme.empty()) return parseError(text, "missing scheme");
  if (!isScheme(scheme)) return parseError(text, cat("invalid scheme ", quote(scheme)));
  const Reference ref = splitReference(uri);
  if (!ref.authority) return parseError(text, "missing host");
  auto authority = splitAuthority(*ref.authority);
  if (!authority) return parseError(text, authority.error().message());

  // Everything after "scheme://authority", "/" in front when the path is empty.
  const std::string_view tail = uri.substr(scheme.size() + 3 + ref.authority->size());
  std::string target = tail.starts_with('/') ? "" : "/";
  appendEncoded(target, tail);
  const auto origin = urls::parse_origin_form(target);
  // Not expected: every byte the grammar does not allow has been encoded.
  if (!origin) return parseError(text, "invalid path or query");

  Url url;
  url.scheme_ = lower(scheme);
  const std::string_view host = authority->host;
  url.host_ = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  url.port_ = authority->port;
  url.hostPort_ = url.port_.empty() ? std::string(host) : cat(host, ":", url.port_);
  url.path_ = view(origin->encoded_path());
  url.hasQuery_ = origin->has_query();
  url.query_ = view(origin->encoded_query());
  url.hasUserInfo_ = authority->userInfo.has_value();
  url.hostIsIp_ = isIpAddress(url.host_);
  url.text_ = cat(url.scheme_, "://");
  if (url.hasUserInfo_) url.text_ += cat(*authority->userInfo, "@");
  url.text_ += cat(url.hostPort_, url.path_);
  if (url.hasQuery_) url.text_ += cat("?", url.query_);
  return url;
}

// The resolution is written here rather than taken from Boost.URL's resolve(), whose results
// (Boost 1.81) differ from the ones documented in url.h where it matters:
//   - ".." above the root stays: "/../g" and "../../../g" against "http://a/b/c/d;p?q" give
//     "http://a/../g", where RFC 3986 section 5.4.2 gives "http://a/g";
//   - the path comes back normalised: "/x%41/%2f" gives "http://a/xA//", so an encoded "/" turns
//     into a separator and the target changes;
//   - its grammar refuses references that are followed here: unencoded bytes ("a b/<c>"), a
//     first segment holding a colon ("1a:b", a relative path by section 4.2), an invalid escape in
//     the fragment that is dropped anyway;
//   - its authority parser takes a name that starts like an IPv4 address for that address (see
//     splitAuthority), in the base as in the reference;
//   - it writes into a mutable url, whose sources this library leaves out (boost_url.cpp).
// Only the merge and the dot-segment removal of section 5.2 are left to write, below.
Result<Url> Url::resolve(std::string_view reference) const {
  if (hasControl(reference)) return parseError(reference, "invalid control character in URL");
  if (auto bad = badEscape(reference.substr(0, reference.find('#')))) {
    return parseError(reference, cat("invalid URL escape ", quote(*bad)));
  }
  const Reference r = splitReference(reference);
  // The base authority as written, user information included; the path follows it and always
  // starts with "/".
  const auto authStart = text_.find("://") + 3;
  const std::string_view baseAuthority =
      std::string_view(text_).substr(authStart, text_.find('/', authStart) - authStart);

  // RFC 3986 section 5.2.2.
  std::string scheme, path;
  std::optional<std::string_view> authority, query;
  if (r.scheme) {
    scheme = std::string(*r.scheme);
    authority = r.authority;
    path = removeDotSegments(r.path);
    query = r.query;
  } else {
    scheme = scheme_;
    if (r.authority) {
      authority = r.authority;
      path = removeDotSegments(r.path);
      query = r.query;
    } else {
      authority = baseAuthority;
      if (r.path.empty()) {
        path = path_;
        query = r.query ? r.query
                        : (hasQuery_ ? std::optional<std::string_view>(query_) : std::nullopt);
      } else {
        path =
            removeDotSegments(r.path.starts_with('/') ? std::string(r.path)
                                                      : mergePaths(baseAuthority, path_, r.path));
        query = r.query;
      }
    }
  }
  // RFC 3986 section 5.3: a reference with a scheme and no authority ("http:g") stays without
  // one, and parse() refuses it for its missing host.
  std::string target = cat(scheme, ":");
  if (authority) target += cat("//", *authority);
  target += path;
  if (query) target += cat("?", *query);
  auto resolved = Url::parse(target);
  if (!resolved) {
    // Report the reference as it was written, with the parser's cause.
    const std::string& msg = resolved.error().message();
    const std::string prefix = cat("parse ", quote(target), ": ");
    return parseError(reference, msg.starts_with(prefix) ? msg.substr(prefix.size()) : msg);
  }
  return resolved;
}

std::string Url::withoutUserInfo() const {
  if (!hasUserInfo_) return text_;
  std::string out = cat(scheme_, "://", hostPort_, path_);
  if (hasQuery_) out += cat("?", query_);
  return out;
}

int effectivePort(const Url& url) {
  if (url.port().empty()) return url.scheme() == "https" ? 443 : 80;
  int port = 0;
  const char* end = url.port().data() + url.port().size();
  const auto [ptr, ec] = std::from_chars(url.port().data(), end, port);
  return ec == std::errc() && ptr == end ? port : -1;
}

bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && equalFold(a.host(), b.host()) &&
         effectivePort(a) == effectivePort(b);
}

}  // namespace vexa::http
