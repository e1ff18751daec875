// The HTTP client: a cookie jar and the redirect policy over a round-tripper (the connection
// transport, or an authenticating transport in front of it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/cookie_jar.h"
#include "http/message.h"
#include "http/sender.h"
#include "http/url.h"

namespace vexa::http {

// The outcome of Client::sendUntilRedirect.
struct Sent {
  Response response;  // the final answer, or the redirect answer that was not followed
  // Set when the answer was a redirect to follow: the request prepared for its target (method,
  // body, headers and Referer by the redirect policy; no Cookie from the jar).
  std::optional<Request> redirect;
};

class Client final : public Sender {
 public:
  // Neither is owned; both must outlive the client.
  Client(RoundTripper& transport, CookieJar& jar) : transport_(&transport), jar_(&jar) {}

  // Sends req and follows redirects:
  // - the jar's cookies go on every hop ("Cookie", after any Cookie of the request), and the
  //   Set-Cookie headers of every answer, redirects included, are stored under that hop's URL;
  // - 301, 302, 303, 307, 308 with a Location are followed; the Location is resolved against
  //   the hop's URL; a 3xx without Location is the answer;
  // - after 301/302/303 the next hop is a GET without body (GET and HEAD keep their method);
  //   after 307/308 the method and the first request's body are sent again;
  // - every hop carries the first request's headers, but Authorization and
  //   Proxy-Authorization are left out from the first hop to another origin than the first
  //   request's (scheme, host and port), and Www-Authenticate, Cookie, Cookie2 and
  //   Proxy-Authenticate with them from the first hop whose host is neither the first host nor
  //   a subdomain of it, or whose port is another; and from all hops after (the jar's cookies
  //   follow their own rules, which ignore the port);
  // - a redirect from https to http is refused: the call fails with
  //   "redirect from https to http refused", since every hop may carry credentials;
  // - a 307 or 308 to another origin of a request whose body is a credential
  //   (Request::credentialBody) is refused: the call fails with
  //   "redirect of credentials in the body to another origin refused";
  // - Referer: the previous URL (a Referer of the request is kept);
  // - at most 9 redirects: a 10th redirect answer fails with "stopped after 10 redirects".
  // Errors read `Method "URL": cause` (Get, Post...; the first request's method):
  // the URL is that of the hop that failed to send; for a Location that does not parse,
  // the URL of the hop that got it ("failed to parse Location header %q: %v"), and so for a
  // refused redirect to http; for the redirect limit, the Location as written.
  Result<Response> send(const Request& req) override;

  // The same, but a redirect that would be followed is not: the answer comes back together with
  // the request prepared for its target (Sent::redirect). No redirect limit applies here; a
  // redirect from https to http fails as in send().
  Result<Sent> sendUntilRedirect(const Request& req);

  CookieJar& jar() { return *jar_; }
  RoundTripper& transport() { return *transport_; }

 private:
  Result<Sent> run(const Request& req, bool follow);

  RoundTripper* transport_;
  CookieJar* jar_;
};

// "GET" -> "Get", "delete" -> "Delete": the method as error texts show it.
std::string methodForError(std::string_view method);

// Redirect statuses that are followed when a Location is present.
bool isFollowedRedirect(int status);

}  // namespace vexa::http
