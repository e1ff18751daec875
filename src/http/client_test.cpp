/*
 * Tests the Client against a scripted peer that answers each request from a table or a lambda and
 * keeps the requests it got, which the tests read from peer.seen in order. Each test builds its
 * own jar and client, sends one request (or a few), and then checks both the result and every hop
 * the peer saw: method, body, headers, host. Most tests are tables of cases run under
 * SCOPED_TRACE, so a failure names the case it came from. The tables follow the redirect rules of
 * client.h case by case, including both modes of the client where the rule applies to each.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_round_tripper.h"

namespace vexa::http {
namespace {

using ScriptedPeer = testing::ScriptedRoundTripper;
using testing::answer;

// Redirects each request whose path is a key of the table; every other request gets 200.
ScriptedPeer::Script redirects(std::vector<std::pair<std::string, Response>> table) {
  // The table is captured by value so the script outlives this call; the size_t argument is not
  // used here.
  return [table](const Request& req, std::size_t) -> Result<Response> {
    for (const auto& [url, resp] : table) {
      if (req.url == url) return resp;
    }
    // Any URL missing from the table ends the chain, and the body "final" lets tests see that the
    // last hop was reached.
    return answer(200, {}, "final");
  };
}

// Two headers that every hop must keep go on the request; tests change the method or hasBody
// afterwards as their case needs.
Request post(const std::string& url, const std::string& body) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.hasBody = true;
  r.body = body;
  r.headers.add("Vexa-Xsrf-Token", "tok");
  r.headers.add("Content-Type", "application/json");
  return r;
}

// One redirect per case; the second hop's method and body are checked against the status. For
// example, 303 keeps HEAD, and 307 after a GET still has no body because hasBody is false.
TEST(Client, StatusDecidesMethodAndBody) {
  struct Case {
    int status;
    const char* method;
    const char* wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false},  {303, "POST", "GET", false},
      {302, "PUT", "GET", false},  {303, "HEAD", "HEAD", false}, {301, "GET", "GET", false},
      {307, "POST", "POST", true}, {308, "PUT", "PUT", true},    {307, "GET", "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    ScriptedPeer peer(redirects({{"https://h/a", answer(c.status, {{"Location", "/b"}})}}));
    CookieJar jar;
    Client client(peer, jar);
    Request req = post("https://h/a", "{\"x\":1}");
    req.method = c.method;
    // Only methods that carry a body get hasBody, so the 307 GET case expects a hop with no body
    // and an empty body string, even though post() filled the body.
    req.hasBody = std::string(c.method) != "GET" && std::string(c.method) != "HEAD";
    auto r = client.send(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "final");
    // Exactly two hops: the redirect and the target that answers 200.
    ASSERT_EQ(peer.seen.size(), 2u);
    const Request& hop = peer.seen[1];
    EXPECT_EQ(hop.url, "https://h/b");
    EXPECT_EQ(hop.method, c.wantMethod);
    EXPECT_EQ(hop.hasBody, c.wantBody);
    EXPECT_EQ(hop.body, c.wantBody ? "{\"x\":1}" : "");
    // The first request's own headers go on every hop.
    EXPECT_EQ(hop.headers.get("Vexa-Xsrf-Token"), "tok");
    EXPECT_EQ(hop.headers.get("Content-Type"), "application/json");
    // Referer is the URL of the hop that got the redirect.
    EXPECT_EQ(hop.headers.get("Referer"), "https://h/a");
  }
}

// A 302 without Location is returned as it is: its status and body come back, and nothing further
// is sent.
TEST(Client, RedirectWithoutLocationIsTheAnswer) {
  ScriptedPeer peer(redirects({{"https://h/a", answer(302, {}, "no location")}}));
  CookieJar jar;
  Client client(peer, jar);
  auto r = client.send(post("https://h/a", ""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "no location");
  EXPECT_EQ(peer.seen.size(), 1u);
}

// Authorization and Proxy-Authorization set on the first request go only to its origin
// (scheme, host and port); its cookies and challenges also to its subdomains on the same port.
// A host that merely ends with the first host's name is not a subdomain of it.
TEST(Client, SensitiveHeadersStayWithTheFirstOrigin) {
  // The three outcomes follow the rules in client.h. EXAMPLE.com:443 is the same origin as
  // example.com because host case and the default port do not matter. api.example.com keeps
  // cookies but not credentials. Plain http to https changes the port (80 to 443), so nothing is
  // kept.
  enum Kept { kAll, kAllButCredentials, kNone };
  struct Case {
    const char* from;
    const char* to;
    Kept kept;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://example.com/b", kAll},
      {"https://example.com/a", "https://EXAMPLE.com:443/b", kAll},
      {"https://example.com:8443/a", "/b", kAll},
      {"https://example.com/a", "https://api.example.com/b", kAllButCredentials},
      {"https://example.com/a", "https://example.com:8444/b", kNone},
      {"https://example.com:8443/a", "https://example.com/b", kNone},
      {"https://example.com/a", "https://api.example.com:8443/b", kNone},
      {"https://example.com/a", "https://badexample.com/b", kNone},
      {"https://example.com/a", "https://example.com.evil.org/b", kNone},
      {"https://example.com/a", "https://other.org/b", kNone},
      {"http://example.com/a", "https://example.com/b", kNone},
  };
  const char* const credentials[] = {"Authorization", "Proxy-Authorization"};
  const char* const others[] = {"Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authenticate"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // A 307 keeps the method, so only the header rules differ between cases.
    ScriptedPeer peer(redirects({{c.from, answer(307, {{"Location", c.to}})}}));
    CookieJar jar;
    Client client(peer, jar);
    Request req;
    req.url = c.from;
    for (const char* h : credentials) req.headers.add(h, "secret");
    for (const char* h : others) req.headers.add(h, "secret");
    // A header outside every rule, kept in all cases as a control.
    req.headers.add("X-Other", "kept");
    ASSERT_TRUE(client.send(req).ok());
    ASSERT_EQ(peer.seen.size(), 2u);
    const Headers& sent = peer.seen[1].headers;
    // Credentials survive only at kAll; the other sensitive headers survive at anything but kNone.
    for (const char* h : credentials) EXPECT_EQ(sent.has(h), c.kept == kAll) << h;
    for (const char* h : others) EXPECT_EQ(sent.has(h), c.kept != kNone) << h;
    EXPECT_EQ(sent.get("X-Other"), "kept");
  }
}

// Once left out, they stay out, even on a hop that comes back to the first origin.
TEST(Client, SensitiveHeadersLeftOutStayOut) {
  // The chain goes to a subdomain on the same port (Authorization dropped, Cookie kept), then to
  // another port (Cookie dropped too), then back to the first origin, where neither comes back.
  ScriptedPeer peer(redirects({
      {"https://example.com/a", answer(302, {{"Location", "https://api.example.com/b"}})},
      {"https://api.example.com/b", answer(307, {{"Location", "https://example.com:8080/c"}})},
      {"https://example.com:8080/c", answer(302, {{"Location", "https://example.com/d"}})},
  }));
  CookieJar jar;
  Client client(peer, jar);
  Request req;
  req.url = "https://example.com/a";
  req.headers.add("Authorization", "secret");
  req.headers.add("Cookie", "secret");
  ASSERT_TRUE(client.send(req).ok());
  ASSERT_EQ(peer.seen.size(), 4u);
  // Expected presence per hop, in the order the peer saw them.
  const bool wantAuthorization[] = {true, false, false, false};
  const bool wantCookie[] = {true, true, false, false};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(peer.seen[i].url);
    EXPECT_EQ(peer.seen[i].headers.has("Authorization"), wantAuthorization[i]);
    EXPECT_EQ(peer.seen[i].headers.has("Cookie"), wantCookie[i]);
  }
}

// A body that is a credential (the local login) is never sent again to another origin: the
// 307 or 308 there fails the call before anything is sent, in both modes of the client. Other
// bodies follow as before, and a 301, 302 or 303 drops the body and is followed.
TEST(Client, CredentialBodyStaysWithItsOrigin) {
  // The error names the first request's method and URL, since the refusal happens on that hop.
  const std::string refused =
      "Post \"https://h/login\": redirect of credentials in the body to another origin refused";
  struct Case {
    int status;
    const char* location;
    bool credential;
    std::string wantError;  // empty: followed
    bool wantBody;          // the second hop carries the body
  };
  const Case cases[] = {
      {307, "https://other.example/x", true, refused, false},
      {308, "https://h:8444/x", true, refused, false},
      {307, "https://api.h/x", true, refused, false},
      {307, "/x", true, "", true},
      {308, "https://H:443/x", true, "", true},
      {302, "https://other.example/x", true, "", false},
      {303, "https://h:8444/x", true, "", false},
      {307, "https://other.example/x", false, "", true},
  };
  for (const auto& c : cases) {
    // Both modes refuse in the same way; in sendUntilRedirect mode the peer sees only the first
    // request and the next hop comes from Sent::redirect.
    for (const bool follow : {true, false}) {
      SCOPED_TRACE(std::to_string(c.status) + " " + c.location +
                   (c.credential ? " credential" : "") + (follow ? " send" : " sendUntilRedirect"));
      ScriptedPeer peer(
          redirects({{"https://h/login", answer(c.status, {{"Location", c.location}})}}));
      CookieJar jar;
      Client client(peer, jar);
      Request req = post("https://h/login", "{\"password\":\"secret\"}");
      req.credentialBody = c.credential;
      std::string error;
      std::optional<Request> next;
      if (follow) {
        auto r = client.send(req);
        if (!r) error = r.error().message();
        // In send mode the prepared hop is the second request the peer got.
        if (peer.seen.size() == 2) next = peer.seen[1];
      } else {
        auto r = client.sendUntilRedirect(req);
        if (!r) error = r.error().message();
        if (r) next = r->redirect;
      }
      EXPECT_EQ(error, c.wantError);
      // The peer sees one request when the redirect is refused (nothing is sent after it) or in
      // sendUntilRedirect mode; it sees two only when send follows.
      EXPECT_EQ(peer.seen.size(), !c.wantError.empty() || !follow ? 1u : 2u);
      if (c.wantError.empty()) {
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->hasBody, c.wantBody);
        EXPECT_EQ(std::string_view(next->body), c.wantBody ? "{\"password\":\"secret\"}" : "");
      }
    }
  }
}

TEST(Client, RefererNamesThePreviousUrl) {
  ScriptedPeer peer(redirects({
      {"https://u:p@h/a?q=1", answer(301, {{"Location", "/b"}})},
      {"https://u:p@h/b", answer(302, {{"Location", "https://h/c"}})},
  }));
  CookieJar jar;
  Client client(peer, jar);
  Request req;
  req.url = "https://u:p@h/a?q=1";
  ASSERT_TRUE(client.send(req).ok());
  ASSERT_EQ(peer.seen.size(), 3u);
  EXPECT_FALSE(peer.seen[0].headers.has("Referer"));
  EXPECT_EQ(peer.seen[1].headers.get("Referer"), "https://h/a?q=1");
  EXPECT_EQ(peer.seen[2].headers.get("Referer"), "https://h/b");

  // A Referer of the request itself is carried as it is.
  ScriptedPeer peer2(redirects({{"https://h/a", answer(302, {{"Location", "/b"}})}}));
  // A fresh client shares the same jar; no cookies are involved here.
  Client client2(peer2, jar);
  Request own;
  own.url = "https://h/a";
  own.headers.add("Referer", "https://mine/");
  ASSERT_TRUE(client2.send(own).ok());
  // values() shows that exactly one Referer remains: the client adds none of its own next to it.
  EXPECT_EQ(peer2.seen[1].headers.values("Referer"), std::vector<std::string>{"https://mine/"});
}

// Every hop may carry credentials (the login body, Authorization, the token and the session
// cookies): a redirect from https to plain http is refused whatever the status and the method,
// in both modes of the client, and nothing goes out in clear text. Plain http to https, and
// plain http within plain http, stay followed.
TEST(Client, RedirectFromHttpsToHttpIsRefused) {
  struct Case {
    const char* from;
    int status;
    const char* location;
    const char* wantError;  // empty: followed
  };
  const Case cases[] = {
      {"https://h/login", 307, "http://h:8080/x",
       "Post \"https://h/login\": redirect from https to http refused"},
      {"https://h/login", 308, "HTTP://h/x",
       "Post \"https://h/login\": redirect from https to http refused"},
      {"https://h/login", 302, "http://h/x",
       "Post \"https://h/login\": redirect from https to http refused"},
      {"https://h/login", 301, "http://other/x",
       "Post \"https://h/login\": redirect from https to http refused"},
      {"https://h/login", 303, "http://h/x",
       "Post \"https://h/login\": redirect from https to http refused"},
      {"https://h/login", 307, "//h:8443/x", ""},  // keeps the scheme
      {"http://h/login", 307, "https://h/x", ""},
      {"http://h/login", 307, "http://h/x", ""},
  };
  for (const auto& c : cases) {
    for (const bool follow : {true, false}) {
      SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.status) + " " + c.location +
                   (follow ? " send" : " sendUntilRedirect"));
      ScriptedPeer peer(redirects({{c.from, answer(c.status, {{"Location", c.location}})}}));
      CookieJar jar;
      Client client(peer, jar);
      Request req = post(c.from, "{\"password\":\"secret\"}");
      // The Authorization header makes every hop carry a credential, as the refusal rule assumes.
      req.headers.add("Authorization", "Basic dTpw");
      std::string error;
      if (follow) {
        auto r = client.send(req);
        if (!r) error = r.error().message();
      } else {
        auto r = client.sendUntilRedirect(req);
        if (!r) error = r.error().message();
        // A redirect that is not refused comes back in this mode with its prepared request and is
        // not sent.
        if (r) {
          EXPECT_TRUE(r->redirect.has_value());
        }
      }
      EXPECT_EQ(error, c.wantError);
      // wantError is a C string; its first character tells whether it is empty.
      const std::size_t wantSent = *c.wantError != '\0' || !follow ? 1u : 2u;
      EXPECT_EQ(peer.seen.size(), wantSent);
    }
  }
}

// Hop 0 carries only the request's own Cookie. Hop 1 adds the jar's cookies from the first answer
// after it. Hop 2 goes to another host, so the own Cookie is dropped and the jar has nothing for
// that host.
TEST(Client, CookiesOnEveryHopAndFromEveryAnswer) {
  ScriptedPeer peer(redirects({
      {"https://h/login", answer(302, {{"Location", "/web/api/home"},
                                       {"Set-Cookie", "session=s1; Path=/"},
                                       {"Set-Cookie", "VEXA-XSRF-TOKEN=t1; Path=/"}})},
      {"https://h/web/api/home",
       answer(302, {{"Location", "https://elsewhere/x"}, {"Set-Cookie", "api=a1"}})},
  }));
  CookieJar jar;
  Client client(peer, jar);
  Request req;
  req.url = "https://h/login";
  req.headers.add("Cookie", "own=1");
  ASSERT_TRUE(client.send(req).ok());
  ASSERT_EQ(peer.seen.size(), 3u);
  EXPECT_EQ(peer.seen[0].headers.get("Cookie"), "own=1");
  // The request's own Cookie comes first, then the jar's cookies in the order given here.
  EXPECT_EQ(peer.seen[1].headers.get("Cookie"), "own=1; session=s1; VEXA-XSRF-TOKEN=t1");
  EXPECT_FALSE(peer.seen[2].headers.has("Cookie"));
  // The cookie without Path got the default path of its answer's URL.
  EXPECT_EQ(jar.cookieHeader(*Url::parse("https://h/web/api/x")),
            "api=a1; session=s1; VEXA-XSRF-TOKEN=t1");
}

// Every answer redirects to /loop. The 10th redirect answer fails the call, so exactly 10 requests
// go out and no 11th is sent.
TEST(Client, StopsAfterTenRedirects) {
  int calls = 0;
  ScriptedPeer peer([&](const Request&, std::size_t) -> Result<Response> {
    ++calls;
    return answer(302, {{"Location", "/loop"}});
  });
  CookieJar jar;
  Client client(peer, jar);
  Request req;
  req.url = "https://h/loop";
  auto r = client.send(req);
  ASSERT_FALSE(r.ok());
  // The URL in this error is the Location as written ("/loop"), not the resolved URL.
  EXPECT_EQ(r.error().message(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(calls, 10);

  // Nine redirects are followed.
  int n = 0;
  // n counts calls: answers 1 to 9 redirect and the 10th is 200, so nine redirects are followed in
  // 10 calls.
  ScriptedPeer nine([&](const Request&, std::size_t) -> Result<Response> {
    return ++n < 10 ? answer(302, {{"Location", "https://h/next"}}) : answer(200);
  });
  Client client9(nine, jar);
  // The same request and jar as above, now through client9.
  ASSERT_TRUE(client9.send(req).ok());
  EXPECT_EQ(n, 10);
}

TEST(Client, ErrorsNameTheMethodAndTheUrl) {
  ScriptedPeer peer([](const Request& req, std::size_t) -> Result<Response> {
    if (req.url == "https://h/a") return answer(302, {{"Location", "https://down/b"}});
    if (req.url == "https://h/bad") return answer(301, {{"Location", "http://[::1"}});
    if (req.url == "https://h/escape") return answer(302, {{"Location", "/web/api/%zz"}});
    return Error("connection refused");
  });
  CookieJar jar;
  Client client(peer, jar);
  // The method of the first request, the URL of the hop that failed.
  auto r = client.send(post("https://h/a", "{}"));
  ASSERT_FALSE(r.ok());
  // The message takes "Post" from the first request and the URL of the hop that failed; the
  // transport's error stays reachable as the cause.
  EXPECT_EQ(r.error().message(), "Post \"https://down/b\": connection refused");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "connection refused");

  Request del;
  del.method = "DELETE";
  del.url = "https://h/bad";
  // "DELETE" becomes "Delete", and the URL is that of the hop whose Location did not parse.
  r = client.send(del);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Delete \"https://h/bad\": failed to parse Location header \"http://[::1\": "
            "parse \"http://[::1\": bad IPv6 address");

  // A Location with a '%' that starts no escape is refused, not followed.
  Request escape;
  escape.url = "https://h/escape";
  const std::size_t sentBefore = peer.seen.size();
  r = client.send(escape);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"https://h/escape\": failed to parse Location header \"/web/api/%zz\": "
            "parse \"/web/api/%zz\": invalid URL escape \"%zz\"");
  // Only the redirect answer was sent; the bad Location never went out.
  EXPECT_EQ(peer.seen.size(), sentBefore + 1);

  Request bad;
  // A first URL that does not parse fails before anything is sent; only the prefix is checked.
  bad.url = "not a url";
  r = client.send(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Get \"not a url\": parse ")) << r.error().message();
}

TEST(Client, MethodForErrors) {
  EXPECT_EQ(methodForError("GET"), "Get");
  EXPECT_EQ(methodForError("POST"), "Post");
  EXPECT_EQ(methodForError("PATCH"), "Patch");
  EXPECT_EQ(methodForError("delete"), "Delete");
  // An empty method reads as Get.
  EXPECT_EQ(methodForError(""), "Get");
}

// The mode of the SPNEGO client: the redirect comes back with the request for its target.
TEST(Client, SendUntilRedirectHandsBackThePreparedRequest) {
  ScriptedPeer peer(redirects({
      {"https://h/a", answer(302, {{"Location", "/b"}, {"Set-Cookie", "s=1"}}, "moved")},
      {"https://h/p", answer(308, {{"Location", "https://other/q"}})},
  }));
  CookieJar jar;
  Client client(peer, jar);

  // A 302 turns the POST into a GET without a body. Authorization stays because the origin is the
  // same, and Referer is set. No Cookie is added, although the Set-Cookie of the answer reached
  // the jar, as the last check shows.
  Request req = post("https://h/a", "{\"a\":1}");
  req.headers.add("Authorization", "Negotiate abc");
  auto r = client.sendUntilRedirect(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(peer.seen.size(), 1u);
  EXPECT_EQ(r->response.status, 302);
  EXPECT_EQ(r->response.body, "moved");
  ASSERT_TRUE(r->redirect.has_value());
  EXPECT_EQ(r->redirect->method, "GET");
  EXPECT_EQ(r->redirect->url, "https://h/b");
  EXPECT_FALSE(r->redirect->hasBody);
  EXPECT_EQ(r->redirect->headers.get("Authorization"), "Negotiate abc");
  EXPECT_EQ(r->redirect->headers.get("Referer"), "https://h/a");
  EXPECT_FALSE(r->redirect->headers.has("Cookie"));
  EXPECT_EQ(jar.cookieHeader(*Url::parse("https://h/b")), "s=1");

  // A 308 to another origin keeps POST and the body; credentialBody is not set, so nothing is
  // refused.
  auto r2 = client.sendUntilRedirect(post("https://h/p", "{\"p\":2}"));
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE(r2->redirect.has_value());
  EXPECT_EQ(r2->redirect->method, "POST");
  EXPECT_EQ(r2->redirect->url, "https://other/q");
  EXPECT_TRUE(r2->redirect->hasBody);
  EXPECT_EQ(r2->redirect->body, "{\"p\":2}");

  // No redirect: no prepared request, and no limit in this mode.
  auto r3 = client.sendUntilRedirect(post("https://h/z", ""));
  ASSERT_TRUE(r3.ok());
  EXPECT_FALSE(r3->redirect.has_value());
  EXPECT_EQ(r3->response.body, "final");
}

// The custom host survives the relative Location "/b" on hop 1, but hop 2, reached through an
// absolute Location to the same address, goes out with an empty host.
TEST(Client, CustomHostSurvivesARelativeRedirect) {
  ScriptedPeer peer(redirects({
      {"https://10.0.0.5/a", answer(302, {{"Location", "/b"}})},
      {"https://10.0.0.5/b", answer(302, {{"Location", "https://10.0.0.5/c"}})},
  }));
  CookieJar jar;
  Client client(peer, jar);
  Request req;
  req.url = "https://10.0.0.5/a";
  req.host = "appliance.example.com";
  ASSERT_TRUE(client.send(req).ok());
  ASSERT_EQ(peer.seen.size(), 3u);
  EXPECT_EQ(peer.seen[1].host, "appliance.example.com");
  EXPECT_EQ(peer.seen[2].host, "");
}

}  // namespace
}  // namespace vexa::http
