// The SPNEGO HTTP client (RFC 4559): sends requests through an http::Client and answers the
// server's "Negotiate" challenges with Kerberos tokens (spnego.h).
//
// For each request:
//   - it goes out first as given, without a token; the body is kept in memory for resending;
//   - the HTTP client does not follow redirects here (sendUntilRedirect): a redirect target
//     loses its "Authorization" header and joins the list of followed redirects, which lasts
//     for the client's whole life; when the list reaches 10 the send fails with
//     `Method "LOCATION": stopped after 10 redirects`, so at most nine redirects are followed
//     over the client's life, whichever requests meet them. A target of a request that had a
//     body gets that body too;
//   - a 401 whose first "WWW-Authenticate" value is exactly "Negotiate" is answered by sending
//     the same request again with a new token (and the Host header of the canonical name), but
//     only when the request goes over https to the host the client serves: a token is a
//     credential, replayable within its authenticator's lifetime by anyone who reads it, and
//     another host would be logged in where a redirect chose. Any other 401 is the final
//     answer. A request is given at most kMaxNegotiateTokens tokens: the 401 that answers the
//     last of them is returned as the final answer;
//   - every other answer is returned as it is, and every error of the HTTP client unchanged.
// Errors of the Negotiate header read `Method "URL": cause` like the HTTP client's own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "http/message.h"
#include "http/sender.h"
#include "http/url.h"
#include "krb5/client.h"
#include "krb5/spnego.h"

namespace vexa::krb5 {

// Tokens sent for one request before its 401 "Negotiate" is taken as the final answer.
inline constexpr int kMaxNegotiateTokens = 3;
// Redirects over the client's life: the one that fills the list to this size fails the send.
inline constexpr std::size_t kMaxRedirects = 10;

class SpnegoClient final : public http::Sender {
 public:
  // http must outlive the client; the Kerberos client is owned. host: the one host (and port,
  // as in a URL's authority: "appliance:8443") whose challenges are answered. spn: a fixed
  // service principal ("service/host"), or empty to derive HTTP/<canonical host> from each
  // request's URL.
  SpnegoClient(http::Client& http, std::unique_ptr<Client> kerberos, std::string_view host,
               std::string spn, NegotiateOptions options = {});

  Result<http::Response> send(const http::Request& req) override;

  // The targets of the redirects met so far (their URLs), oldest first.
  const std::vector<std::string>& redirects() const { return redirects_; }
  Client& kerberos() { return *kerberos_; }

 private:
  // True when a challenge to req may be answered: over https, to the host served.
  bool mayNegotiate(const http::Request& req) const;

  http::Client* http_;
  std::unique_ptr<Client> kerberos_;
  std::optional<http::Url> served_;  // "https://" + host; none when that does not parse
  std::string spn_;
  NegotiateOptions options_;
  std::vector<std::string> redirects_;
};

}  // namespace vexa::krb5
