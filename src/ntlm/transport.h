// The NTLM HTTP transport: a round-tripper placed in front of the connection transport that
// turns a request carrying HTTP Basic credentials into an NTLM handshake, and passes every
// other request through untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "http/message.h"
#include "http/url.h"
#include "ntlm/messages.h"

namespace vexa::ntlm {

// The "Authorization" value of HTTP Basic credentials (RFC 7617): "Basic " and the standard
// Base64 of user ":" password, bytes unchanged. Nothing of the credentials is left behind in
// freed memory, and the value is a Secret, wiped when it goes.
Secret basicAuthorization(std::string_view user, std::string_view password);

// A user name split for its domain: DOMAIN\user gives the domain (needed), which goes into the
// NEGOTIATE_MESSAGE and, when it is not the server's own, into the response (responseDomain());
// a name holding "@" is sent whole with no domain (not needed); any other name has no domain
// (needed, so the server's target name is used).
struct UserDomain {
  std::string user;
  std::string domain;
  bool domainNeeded = true;
};
UserDomain splitUserDomain(std::string_view name);

// For a request with a Basic "Authorization" value, up to four round trips through next, all
// while the caller's request stays as it was:
//   1. without "Authorization"; an answer other than 401 is the result;
//   2. only when that 401 offers neither Negotiate nor NTLM: with the Basic value;
//   3. the NEGOTIATE_MESSAGE, under "NTLM " when a 401 value began with "NTLM", else
//      "Negotiate ";
//   4. the AUTHENTICATE_MESSAGE built from the challenge of the third answer.
// Only the result answer is handed back: the 401 answers of the handshake (and the cookies
// they set) stay inside. No state is kept between requests. Credentials travel only over TLS
// and only to the configured origin: for a request whose URL is not https, or whose host or
// port is another (RFC 6454 section 4), the anonymous answer of round trip 1 is the result, and
// neither the Basic value nor any NTLM message is sent.
class NtlmTransport : public http::RoundTripper {
 public:
  // next is not owned and must outlive the transport. host: the configured host (and port, as
  // in a URL's authority: "appliance:8443"), whose origin "https://" + host alone is answered.
  NtlmTransport(http::RoundTripper& next, std::string_view host, Entropy entropy = systemEntropy());

  Result<http::Response> roundTrip(const http::Request& req) override;

 private:
  // True when credentials may answer a challenge to url: its origin is the configured one.
  bool fromOrigin(const std::string& url) const;

  http::RoundTripper* next_;
  std::optional<http::Url> origin_;  // none when "https://" + host does not parse
  Entropy entropy_;
};

}  // namespace vexa::ntlm
