/*
 * Implements SpnegoClient::send as a loop over single HTTP hops. Each pass sends the current
 * request through sendUntilRedirect; a redirect becomes the next request without its Authorization
 * header, and a 401 "Negotiate" challenge gets a fresh header from setNegotiateHeader, after which
 * the same request goes out again. mayNegotiate limits tokens to https requests to the served host
 * and port. redirects_ is shared by every send for the client's whole life.
 */
#include "krb5/spnego_client.h"

#include <utility>

#include "base/ascii.h"
#include "base/text.h"

namespace vexa::krb5 {

namespace {

// The port a URL's connection goes to.
std::string_view portOf(const http::Url& url) {
  if (!url.port().empty()) return url.port();
  return url.scheme() == "https" ? "443" : "80";
}

}  // namespace

SpnegoClient::SpnegoClient(http::Client& http, std::unique_ptr<Client> kerberos,
                           std::string_view host, std::string spn, NegotiateOptions options)
    : http_(&http),
      kerberos_(std::move(kerberos)),
      spn_(std::move(spn)),
      options_(std::move(options)) {
  // If the host does not parse, served_ stays empty and mayNegotiate is always false, so no
  // challenge is ever answered.
  if (auto served = http::Url::parse(cat("https://", host))) served_ = std::move(*served);
}

bool SpnegoClient::mayNegotiate(const http::Request& req) const {
  const auto url = http::Url::parse(req.url);
  // The URL's host as written is compared, ignoring case, not its canonical name.
  return served_ && url && url->scheme() == "https" && equalFold(url->host(), served_->host()) &&
         portOf(*url) == portOf(*served_);
}

Result<http::Response> SpnegoClient::send(const http::Request& first) {
  const std::string op = http::methodForError(first.method);
  auto fail = [&](std::string_view url, Error cause) {
    return Error::wrap(cat(op, " ", quote(url), ": "), std::move(cause));
  };
  // The request in hand; its body stays in memory, so a resend or a redirect sends it again.
  http::Request req = first;
  int tokens = 0;
  for (;;) {
    auto sent = http_->sendUntilRedirect(req);
    if (!sent) return std::move(sent).error();

    if (sent->redirect) {
      http::Request target = std::move(*sent->redirect);
      // Keeps a token minted for one URL from travelling to the redirect target.
      target.headers.del("Authorization");
      redirects_.push_back(target.url);
      // The target is recorded before the check, so the refused redirect stays in the list and
      // every later redirect fails too. The message quotes the response's Location value, not the
      // resolved URL.
      if (redirects_.size() >= kMaxRedirects) {
        return fail(sent->response.headers.get("Location"), Error("stopped after 10 redirects"));
      }
      // Only a non-empty body is carried, and it is carried even when the target's method is no
      // longer POST.
      if (req.hasBody && !req.body.empty()) {
        target.hasBody = true;
        target.body = req.body;
      }
      req = std::move(target);
      // Each redirect target gets its own budget of tokens.
      tokens = 0;
      continue;
    }

    http::Response& answer = sent->response;
    const bool negotiate =
        answer.status == 401 && answer.headers.get("WWW-Authenticate") == "Negotiate";
    if (!negotiate || tokens >= kMaxNegotiateTokens || !mayNegotiate(req)) {
      return std::move(answer);
    }
    // Sets the Host and Authorization headers on req in place, so the next pass resends it with
    // them.
    if (auto st = setNegotiateHeader(*kerberos_, req, spn_, options_); !st) {
      return fail(req.url, st.error());
    }
    ++tokens;
  }
}

}  // namespace vexa::krb5
