#include "http/client.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/secret.h"
#include "base/text.h"

namespace vexa::http {

namespace {

// True when sub is parent or a name under it ("a.example.com" under "example.com").
bool isDomainOrSubdomain(std::string_view subIn, std::string_view parentIn) {
  const std::string sub = toLowerAscii(subIn);
  const std::string parent = toLowerAscii(parentIn);
  if (sub == parent) return true;
  // An IPv6 address (or one with a zone) is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// The credentials of the request itself, which go only to its origin.
bool isCredentialHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization");
}

bool isSensitiveHeader(std::string_view name) {
  for (std::string_view s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                             "Proxy-Authorization", "Proxy-Authenticate"}) {
    if (equalFold(name, s)) return true;
  }
  return false;
}

}  // namespace

std::string methodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = toLowerAscii(method);
  out[0] = toUpperAscii(out[0]);
  return out;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<Response> Client::send(const Request& req) {
  auto sent = run(req, true);
  if (!sent) return std::move(sent).error();
  return std::move(sent->response);
}

Result<Sent> Client::sendUntilRedirect(const Request& req) {
  return run(req, false);
}

Result<Sent> Client::run(const Request& first, bool follow) {
  constexpr int kMaxRequests = 10;
  const std::string op = methodForError(first.method);
  auto fail = [&](std::string_view url, Error cause) {
    return Error::wrap(cat(op, " ", quote(url), ": "), std::move(cause));
  };
  auto parsed = Url::parse(first.url);
  if (!parsed) return fail(first.url, std::move(parsed).error());
  const Url firstUrl = *parsed;

  // The request of a hop after the first, prepared by the redirect policy; the first hop sends
  // the caller's own. Each is copied once, into the request that goes on the wire (the body
  // only for the first: a later hop's request is moved there whole).
  std::optional<Request> redirected;
  Url curUrl = firstUrl;
  std::string curUrlText = first.url;  // as the caller wrote it, for the first hop's errors
  bool stripSensitive = false;
  bool stripCredentials = false;
  int sentCount = 0;
  for (;;) {
    Request wire = redirected ? std::move(*redirected) : Request(first);
    redirected.reset();
    wire.url = curUrl.text();
    // Cookies are credentials: the jar's and the request's own are joined in a Secret.
    const Secret jarCookies = jar_->cookieHeader(curUrl);
    if (!jarCookies.empty()) {
      const std::string_view own = wire.headers.view("Cookie");
      if (own.empty()) {
        wire.headers.set("Cookie", jarCookies);
      } else {
        Secret joined;
        joined.reserve(own.size() + 2 + jarCookies.size());
        joined.append(own).append("; ").append(jarCookies);
        wire.headers.set("Cookie", joined);
      }
    }
    auto answer = transport_->roundTrip(wire);
    if (!answer) return fail(curUrlText, std::move(answer).error());
    ++sentCount;
    const auto setCookies = answer->headers.views("Set-Cookie");
    if (!setCookies.empty()) jar_->setCookies(curUrl, setCookies);

    const int status = answer->status;
    const std::string location = answer->headers.get("Location");
    if (!isFollowedRedirect(status) || location.empty()) {
      return Sent{std::move(*answer), std::nullopt};
    }
    auto target = curUrl.resolve(location);
    if (!target) {
      return fail(curUrlText, Error(cat("failed to parse Location header ", quote(location), ": ",
                                        target.error().message())));
    }

    // Every request of a call may carry credentials (a login body, an Authorization header, a
    // session cookie or token): none of them leaves TLS, so a way down to plain http ends the
    // call instead of being followed.
    if (curUrl.scheme() == "https" && target->scheme() == "http") {
      return fail(curUrlText, Error("redirect from https to http refused"));
    }

    // A body that is a credential goes to no other origin than the one it was written for
    // (RFC 6454 section 4: scheme, host and port); a 301, 302 or 303 drops it on the way.
    const bool resend = status == 307 || status == 308;
    if (resend && first.hasBody && first.credentialBody && !sameOrigin(*target, firstUrl)) {
      return fail(curUrlText,
                  Error("redirect of credentials in the body to another origin refused"));
    }

    // The request for the redirect target.
    Request next;
    next.method = (resend || wire.method == "GET" || wire.method == "HEAD") ? wire.method : "GET";
    next.url = target->text();
    if (!wire.host.empty() && wire.host != curUrl.hostPort() && !hasScheme(location)) {
      next.host = wire.host;  // a custom Host survives a redirect within the same site
    }
    if (resend && first.hasBody) {
      next.hasBody = true;
      next.body = first.body;
      next.credentialBody = first.credentialBody;
    }
    // Authorization and Proxy-Authorization stay with the first request's origin; the cookies
    // and challenges of the request also go to its subdomains on the same port.
    if (!stripCredentials && !sameOrigin(*target, firstUrl)) stripCredentials = true;
    if (!stripSensitive && (!isDomainOrSubdomain(target->host(), firstUrl.host()) ||
                            effectivePort(*target) != effectivePort(firstUrl))) {
      stripSensitive = true;
    }
    for (const auto& [name, value] : first.headers.entries()) {
      if (stripSensitive && isSensitiveHeader(name)) continue;
      if (stripCredentials && isCredentialHeader(name)) continue;
      next.headers.add(name, value);
    }
    // Never from https to http, which is refused above.
    const std::string own = next.headers.get("Referer");
    next.headers.set("Referer", own.empty() ? curUrl.withoutUserInfo() : own);

    if (!follow) return Sent{std::move(*answer), std::move(next)};
    if (sentCount >= kMaxRequests) return fail(location, Error("stopped after 10 redirects"));
    redirected = std::move(next);
    curUrl = std::move(*target);
    curUrlText = curUrl.text();
  }
}

}  // namespace vexa::http
