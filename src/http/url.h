// Absolute http(s) URLs: parsing through Boost.URL, and RFC 3986 resolution of a reference (a
// redirect's Location) against a base URL.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vexa::http {

class Url {
 public:
  // Parses an absolute URL ("scheme://authority/path?query#fragment"). After the authority,
  // space, non-ASCII bytes and every other byte that RFC 3986 does not allow in a path or
  // query are percent-encoded; a '%' that does not start a "%XX" escape is an error, and so
  // is a control byte anywhere. The error text reads `parse "TEXT": cause`.
  static Result<Url> parse(std::string_view text);

  // Resolves a reference (absolute, network-path, absolute-path or relative) against this URL
  // (RFC 3986 section 5.2), dot segments removed. Errors as parse().
  Result<Url> resolve(std::string_view reference) const;

  // The whole URL as it is sent and shown: lower-case scheme, the path "/" when empty, no
  // fragment. Example: "https://host:8443/web/api/x?a=1".
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // The host without port; an IPv6 address without its brackets ("::1").
  const std::string& host() const { return host_; }
  // The port as written in the URL, empty when none was written.
  const std::string& port() const { return port_; }
  // The authority for a Host header: host (IPv6 in brackets) and ":port" when one was written.
  const std::string& hostPort() const { return hostPort_; }
  // The path, at least "/", percent-encoding kept.
  const std::string& path() const { return path_; }
  // The query without "?", empty when none.
  const std::string& query() const { return query_; }
  bool hasQuery() const { return hasQuery_; }
  // True when the host is an IPv4 or IPv6 address.
  bool hostIsIp() const { return hostIsIp_; }
  // The URL without user information: what a Referer header carries.
  std::string withoutUserInfo() const;

 private:
  std::string text_, scheme_, host_, port_, hostPort_, path_, query_;
  bool hasQuery_ = false;
  bool hostIsIp_ = false;
  bool hasUserInfo_ = false;
};

// True when a reference names its own scheme (RFC 3986 section 4.3: an absolute URI, such as a
// Location of "https://other/x"), as opposed to a relative reference ("/x", "//other/x", "x").
bool hasScheme(std::string_view reference);

// The port a URL's connection goes to: the one written, else the scheme's default (443 for
// https, 80 otherwise); -1 for a written port that is not a number.
int effectivePort(const Url& url);

// RFC 6454 section 4: whether two URLs have the same origin, that is the same scheme, host
// (compared without regard to ASCII case) and port (the scheme's default when none is written).
bool sameOrigin(const Url& a, const Url& b);

// True when text is an IPv4 address in dotted-quad form or an IPv6 address (no zone).
bool isIpAddress(std::string_view host);

}  // namespace vexa::http
