// The NTLM HTTP transport: a round-tripper placed in front of the connection transport that
// turns a request carrying HTTP Basic credentials into an NTLM handshake, and passes every
// other request through untouched.
#pragma once

#include <string>
#include <string_view>

#include "base/secret.h"
#include "http/message.h"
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
// they set) stay inside. No state is kept between requests. Credentials travel only over TLS:
// for a request whose URL is not https, the anonymous answer of round trip 1 is the result, and
// neither the Basic value nor any NTLM message is sent.
class NtlmTransport : public http::RoundTripper {
 public:
  // next is not owned and must outlive the transport.
  explicit NtlmTransport(http::RoundTripper& next, Entropy entropy = systemEntropy())
      : next_(&next), entropy_(std::move(entropy)) {}

  Result<http::Response> roundTrip(const http::Request& req) override;

 private:
  http::RoundTripper* next_;
  Entropy entropy_;
};

}  // namespace vexa::ntlm
