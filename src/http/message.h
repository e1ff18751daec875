// HTTP request and response values, and the round-tripper seam between the client (cookies,
// redirects), authentication transports (NTLM) and the connection transport (http::Transport).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/result.h"
#include "base/secret.h"

namespace vexa::http {

// Header fields in the order they were added; names compare without regard to ASCII case and
// keep the spelling they were added with. A name may have several values. Values may carry
// credentials (Authorization, Cookie), so each is held as a Secret: wiped when it is replaced or
// removed and when the headers go; a copy is wiped in its turn.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // Replaces every value of name by this one value.
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);
  bool has(std::string_view name) const;
  // The first value, or empty when the header is absent. A copy in a plain string, which
  // nothing wipes: for headers that carry no credential.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // The same read in place, for values that may carry credentials (Cookie, Set-Cookie,
  // Authorization, WWW-Authenticate, a token): nothing is copied out of the Secrets. The views
  // are valid until the headers change.
  std::string_view view(std::string_view name) const;
  std::vector<std::string_view> views(std::string_view name) const;
  const std::vector<std::pair<std::string, Secret>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  // Removes the values of name from index first on; the others keep their order.
  void removeFrom(std::size_t first, std::string_view name);

  std::vector<std::pair<std::string, Secret>> entries_;
};

// Header names and tokens compare as base/ascii.h's equalFold does.
using vexa::equalFold;

struct Request {
  std::string method = "GET";
  std::string url;   // absolute URL: https://host[:port]/path?query
  std::string host;  // the Host header to send; empty means the URL's host[:port]
  Headers headers;
  bool hasBody = false;  // a body (possibly empty) is sent with Content-Length
  // It may be a login body holding a password, so it is a Secret, as each copy of it made for a
  // resend or a redirect is.
  Secret body;
  // The body is itself a credential (the local login's): it never goes to another origin than
  // the first request's (a 307 or 308 there is refused; see Client).
  bool credentialBody = false;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // decoded (gzip undone), read whole
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One request, one answer; no redirects followed, no cookies handled. An error is the
  // connection-level cause only ("connection refused", a TLS failure ...): the client wraps it
  // into the "Get \"URL\": cause" form.
  virtual Result<Response> roundTrip(const Request& req) = 0;
};

}  // namespace vexa::http
