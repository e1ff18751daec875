/*
 * Exercises SpnegoClient against a scripted HTTP peer that records every request it receives. A
 * Fixture wires the peer into an http::Client with a cookie jar, and that into a SpnegoClient
 * whose Kerberos client already holds a TGT and the ticket for HTTP/appliance.test, so a KDC
 * message means a cache miss and is counted. A fixed lookup resolves only "appliance". The tests
 * check challenge recognition, the per-request token limit, the lifetime redirect limit, body and
 * header handling across resends and redirects, the https-and-served-host rule, and the shape of
 * error messages.
 */
#include "krb5/spnego_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "http/cookie_jar.h"
#include "krb5/etypes.h"
#include "support/scripted_round_tripper.h"

namespace vexa::krb5 {
namespace {

using http::Request;
using http::Response;

// An HTTP peer that plays a script and records every request as it arrived.
using Peer = testing::ScriptedRoundTripper;
using testing::answer;

Response challenge() {
  // One WWW-Authenticate value, exactly "Negotiate", the only form the client answers; the body
  // lets tests recognise a final 401 returned unchanged.
  return answer(401, {{"WWW-Authenticate", "Negotiate"}}, "login first");
}

// Plays the answers in order; the last one repeats.
Peer::Script inOrder(std::vector<Response> answers) {
  return [answers](const Request&, std::size_t i) -> Result<Response> {
    // An index past the end is clamped: with two answers, index 5 plays answers[1].
    return answers[std::min(i, answers.size() - 1)];
  };
}

// A Kerberos client that already holds its TGT and the ticket for HTTP/appliance.test, so no
// KDC is needed; it counts the messages it would send to one.
std::unique_ptr<Client> kerberos(int* kdcMessages) {
  // The ticket times are whole seconds since the epoch, valid from ten seconds ago until an hour
  // from now, so setNegotiateHeader never needs to log in.
  const auto now = std::chrono::system_clock::now();
  const KerberosTime t =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  ClientSettings settings;
  settings.sender = [kdcMessages](std::string_view,
                                  std::span<const std::uint8_t>) -> Result<Bytes> {
    // Any KDC message means a cached credential was missing.
    ++*kdcMessages;
    return Error("no KDC here");
  };
  auto client =
      Client::withKeytab("alice", "APPLIANCE.TEST", Keytab{}, Config::defaults(), settings);
  auto held = [&](PrincipalName sname) {
    Credential c;
    c.crealm = c.srealm = "APPLIANCE.TEST";
    c.cname = PrincipalName{kNtPrincipal, {"alice"}};
    c.sname = sname;
    c.ticket = Ticket{"APPLIANCE.TEST", sname, EncryptedData{18, 1, Bytes{1, 2, 3}}, {}};
    c.sessionKey = randomKey(kEtypeAes256CtsHmacSha196).value();
    c.authTime = c.startTime = t - 10;
    c.endTime = t + 3600;
    return c;
  };
  client->storeTgt("APPLIANCE.TEST", held(PrincipalName{kNtSrvInst, {"krbtgt", "APPLIANCE.TEST"}}));
  // Stored under the principal negotiateTarget derives for "appliance" through the fixture's
  // lookup; any other host misses this entry and goes to the KDC.
  client->storeServiceTicket("HTTP/appliance.test",
                             held(PrincipalName{kNtPrincipal, {"HTTP", "appliance.test"}}));
  return client;
}

struct Fixture {
  // served: the host whose challenges the client answers.
  explicit Fixture(Peer::Script script, std::string_view served = "appliance")
      : peer(std::move(script)), http(peer, jar) {
    NegotiateOptions options;
    options.canonicalName = [](const std::string& host) -> Result<std::string> {
      // Only "appliance" resolves; for any other host the lookup fails and negotiateTarget keeps
      // the URL's host.
      if (host == "appliance") return std::string("Appliance.Test");
      return Error("lookup " + host + ": no such host");
    };
    // The client holds a pointer to the fixture's own kdcMessages, so the fixture must stay where
    // it was built.
    spnego = std::make_unique<SpnegoClient>(http, kerberos(&kdcMessages), served, "", options);
  }
  Peer peer;
  http::CookieJar jar;
  http::Client http;
  int kdcMessages = 0;
  std::unique_ptr<SpnegoClient> spnego;
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  // A header the tests check survives resends and redirects.
  r.headers.add("Vexa-Xsrf-Token", "tok");
  return r;
}

Request post(std::string url, std::string body) {
  Request r = get(std::move(url));
  r.method = "POST";
  r.hasBody = true;
  r.body = std::move(body);
  return r;
}

bool hasToken(const Request& r) {
  // Checks the start of the Base64 token, which the tests expect of every token the client sends.
  return r.headers.get("Authorization").starts_with("Negotiate YII");
}

TEST(SpnegoClient, AnswerWithoutChallengeGoesOutOnceWithoutToken) {
  Fixture f(inOrder({answer(200, {}, "ok")}));
  auto r = f.spnego->send(get("https://appliance:8443/web/api/get-session-info"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(f.peer.seen.size(), 1u);
  EXPECT_FALSE(f.peer.seen[0].headers.has("Authorization"));
  // With no challenge, the Host header is never overridden.
  EXPECT_TRUE(f.peer.seen[0].host.empty());
}

TEST(SpnegoClient, ChallengeIsAnsweredWithTokenAndCanonicalHost) {
  // The served host includes the port, which must match the URL's port for the challenge to be
  // answered.
  Fixture f(inOrder({challenge(), answer(200, {{"Set-Cookie", "S=1; Path=/"}}, "ok")}),
            "appliance:8443");
  auto r = f.spnego->send(post("https://appliance:8443/web/api/x", "{\"a\":1}"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(f.peer.seen.size(), 2u);
  const Request& again = f.peer.seen[1];
  EXPECT_TRUE(hasToken(again));
  EXPECT_EQ(again.headers.values("Authorization").size(), 1u);
  // The Host header carries the lower-cased canonical name and the port, while the URL itself is
  // unchanged.
  EXPECT_EQ(again.host, "appliance.test:8443");
  EXPECT_EQ(again.url, "https://appliance:8443/web/api/x");
  EXPECT_EQ(again.method, "POST");
  EXPECT_EQ(again.body, "{\"a\":1}");  // the body is sent again
  EXPECT_EQ(again.headers.get("Vexa-Xsrf-Token"), "tok");
  EXPECT_EQ(f.kdcMessages, 0);  // the cached service ticket served
  // The cookie from the final answer reaches the jar through the HTTP client.
  EXPECT_EQ(f.jar.cookieHeader(*http::Url::parse("https://appliance:8443/")), "S=1");
}

TEST(SpnegoClient, OnlyAnExactNegotiateFirstValueIsAChallenge) {
  // Each case fails the exact-first-value rule: "NTLM" first, lower case, a value with data, a
  // comma list, Basic, or no header at all.
  const std::vector<std::vector<std::string>> notChallenges = {
      {"NTLM", "Negotiate"}, {"negotiate"},         {"Negotiate abc"},
      {"Negotiate, NTLM"},   {"Basic realm=\"x\""}, {},
  };
  for (const auto& values : notChallenges) {
    Response r401 = answer(401);
    for (const auto& v : values) r401.headers.add("WWW-Authenticate", v);
    Fixture f(inOrder({r401, answer(200)}));
    auto r = f.spnego->send(get("https://appliance/web/api/get-session-info"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 401) << (values.empty() ? "" : values[0]);
    EXPECT_EQ(f.peer.seen.size(), 1u);
  }
  // "Negotiate" first and something else second is a challenge.
  Response both = answer(401, {{"WWW-Authenticate", "Negotiate"}, {"WWW-Authenticate", "NTLM"}});
  Fixture f(inOrder({both, answer(200)}));
  auto r = f.spnego->send(get("https://appliance/web/api/get-session-info"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(f.peer.seen.size(), 2u);
  EXPECT_TRUE(hasToken(f.peer.seen[1]));
}

TEST(SpnegoClient, RenegotiationIsBoundedAndEveryTokenIsNew) {
  // The single challenge repeats for every request, so only the token limit ends the loop.
  Fixture f(inOrder({challenge()}));  // every request, token or not, is challenged again
  auto r = f.spnego->send(get("https://appliance/web/api/get-session-info"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "login first");
  // One request without a token, then one for each of the kMaxNegotiateTokens tokens.
  ASSERT_EQ(f.peer.seen.size(), 1u + kMaxNegotiateTokens);
  EXPECT_FALSE(f.peer.seen[0].headers.has("Authorization"));
  std::set<std::string> tokens;
  for (std::size_t i = 1; i < f.peer.seen.size(); ++i) {
    EXPECT_TRUE(hasToken(f.peer.seen[i]));
    tokens.insert(f.peer.seen[i].headers.get("Authorization"));
  }
  // Three distinct entries in the set show that every token was new.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kMaxNegotiateTokens));

  // The bound is per request: the next request starts without a token and may negotiate again.
  auto next = f.spnego->send(get("https://appliance/web/api/get-rule-info?rule_id=1"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(f.peer.seen.size(), 2u * (1u + kMaxNegotiateTokens));
  // The second request starts right after the first one's 1 + kMaxNegotiateTokens requests, and
  // goes out without a token.
  EXPECT_FALSE(f.peer.seen[1 + kMaxNegotiateTokens].headers.has("Authorization"));
}

TEST(SpnegoClient, RedirectTargetLosesAuthorizationAndIsChallengedAfresh) {
  // Any URL is challenged until it carries a token; the original URL with a token answers 302 to
  // /web/api/moved, which answers 200 once it carries a token.
  Fixture f([](const Request& req, std::size_t) -> Result<Response> {
    if (req.url.ends_with("/moved")) {
      return req.headers.has("Authorization") ? answer(200, {}, "moved ok") : challenge();
    }
    if (!req.headers.has("Authorization")) return challenge();
    return answer(302, {{"Location", "/web/api/moved"}});
  });
  auto r = f.spnego->send(get("https://appliance/web/api/get-session-info"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "moved ok");
  // Original without a token, original with a token, /moved without a token, /moved with a token.
  ASSERT_EQ(f.peer.seen.size(), 4u);
  EXPECT_TRUE(hasToken(f.peer.seen[1]));
  EXPECT_EQ(f.peer.seen[2].url, "https://appliance/web/api/moved");
  EXPECT_FALSE(f.peer.seen[2].headers.has("Authorization"));
  EXPECT_EQ(f.peer.seen[2].headers.get("Vexa-Xsrf-Token"), "tok");
  EXPECT_TRUE(hasToken(f.peer.seen[3]));
  EXPECT_NE(f.peer.seen[1].headers.get("Authorization"),
            f.peer.seen[3].headers.get("Authorization"));
  EXPECT_EQ(f.spnego->redirects(), std::vector<std::string>{"https://appliance/web/api/moved"});
}

TEST(SpnegoClient, RedirectTargetsCarryTheBody) {
  for (int status : {302, 307}) {
    Fixture f([status](const Request& req, std::size_t) -> Result<Response> {
      if (req.url.ends_with("/a")) return answer(status, {{"Location", "/b"}});
      return answer(200);
    });
    auto r = f.spnego->send(post("https://appliance/a", "payload"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(f.peer.seen.size(), 2u);
    // The HTTP client turns a POST into a GET on 302 but keeps it on 307; in both cases
    // SpnegoClient copies the body onto the target.
    EXPECT_EQ(f.peer.seen[1].method, status == 302 ? "GET" : "POST");
    EXPECT_TRUE(f.peer.seen[1].hasBody);
    EXPECT_EQ(f.peer.seen[1].body, "payload");
  }
}

TEST(SpnegoClient, RedirectLimitCountsOverTheClientsLife) {
  // /a redirects five times, /b forever: the tenth redirect of the client's life ends /b.
  Fixture f([](const Request& req, std::size_t) -> Result<Response> {
    const auto url = *http::Url::parse(req.url);
    if (url.path() == "/a" && url.query() != "5") {
      const int n = url.query().empty() ? 0 : std::stoi(url.query());
      return answer(301, {{"Location", "/a?" + std::to_string(n + 1)}});
    }
    if (url.path() == "/b") return answer(302, {{"Location", "/b"}});
    return answer(200);
  });
  auto a = f.spnego->send(get("https://appliance/a"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(f.peer.seen.size(), 6u);
  EXPECT_EQ(f.spnego->redirects().size(), 5u);

  auto b = f.spnego->send(post("https://appliance/b", "x"));
  ASSERT_FALSE(b.ok());
  // The message quotes the Location value "/b", and the method reads "Post".
  EXPECT_EQ(b.error().message(), "Post \"/b\": stopped after 10 redirects");
  // After /a's five entries, /b's entries six to nine are followed and the tenth fills the list:
  // one original request plus four followed redirects.
  EXPECT_EQ(f.peer.seen.size(), 6u + 5u);  // four redirects followed, the fifth refused
  EXPECT_EQ(f.spnego->redirects().size(), kMaxRedirects);

  // The list stays full: the next redirect of any request fails at once.
  auto c = f.spnego->send(get("https://appliance/a"));
  ASSERT_FALSE(c.ok());
  // The list already holds ten entries, so /a's first redirect, to /a?1, fails after a single
  // request.
  EXPECT_EQ(c.error().message(), "Get \"/a?1\": stopped after 10 redirects");
  EXPECT_EQ(f.peer.seen.size(), 12u);
}

// A token is a credential: a challenge is answered only over https and only by the host the
// client serves (its name in any case, and its port). A 401 "Negotiate" from anywhere else,
// whether asked directly or reached by a redirect, is the final answer, and no KDC is asked.
TEST(SpnegoClient, OnlyTheServedHostOverHttpsGetsATokenByTheRules) {
  // Port 443 equals https's default; plain http never qualifies; ports must match; and
  // "appliance.test" differs from the served "appliance" even though it is that host's canonical
  // name.
  const struct {
    const char* served;
    const char* url;
    bool token;
  } cases[] = {
      {"appliance", "https://appliance/web/api/x", true},
      {"appliance", "https://appliance:443/web/api/x", true},
      {"appliance:8443", "https://appliance:8443/web/api/x", true},
      {"appliance", "http://appliance/web/api/x", false},
      {"appliance", "http://appliance:443/web/api/x", false},
      {"appliance", "https://appliance:8443/web/api/x", false},
      {"appliance:8443", "https://appliance/web/api/x", false},
      {"appliance", "https://appliance.test/web/api/x", false},
      {"appliance", "https://evil.test/web/api/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.served) + " " + c.url);
    Fixture f(inOrder({challenge(), answer(200)}), c.served);
    auto r = f.spnego->send(get(c.url));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.token ? 200 : 401);
    ASSERT_EQ(f.peer.seen.size(), c.token ? 2u : 1u);
    EXPECT_FALSE(f.peer.seen[0].headers.has("Authorization"));
    // Held credentials serve every accepted case, and rejected cases never reach Kerberos.
    EXPECT_EQ(f.kdcMessages, 0);
  }

  // Redirected elsewhere after a token: another https host's challenge is the answer, and the
  // way down to plain http is refused by the HTTP client before anything is sent there.
  for (const char* location : {"https://evil.test/x", "http://appliance/x"}) {
    SCOPED_TRACE(location);
    Fixture f([location](const Request& req, std::size_t) -> Result<Response> {
      // Every host other than appliance over https answers with a challenge.
      if (!req.url.starts_with("https://appliance/")) return challenge();
      if (!req.headers.has("Authorization")) return challenge();
      return answer(302, {{"Location", location}});
    });
    auto r = f.spnego->send(get("https://appliance/web/api/get-session-info"));
    const bool plain = std::string_view(location).starts_with("http:");
    if (plain) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "Get \"https://appliance/web/api/get-session-info\": redirect from https to http "
                "refused");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 401);
    }
    // For plain http, two requests go out before the HTTP client refuses the downgrade. Otherwise
    // a third request reaches evil.test without a token, and its challenge is returned because
    // mayNegotiate rejects that host.
    ASSERT_EQ(f.peer.seen.size(), plain ? 2u : 3u);
    EXPECT_TRUE(hasToken(f.peer.seen[1]));
    if (!plain) {
      EXPECT_FALSE(f.peer.seen[2].headers.has("Authorization"));
    }
    EXPECT_EQ(f.kdcMessages, 0);
  }
}

TEST(SpnegoClient, NegotiateErrorsNameMethodAndUrl) {
  // Served as "other.test", so the challenge qualifies; its lookup fails, which leads to the
  // principal HTTP/other.test, which is not held.
  Fixture f(inOrder({challenge()}), "other.test");
  // A host whose service ticket is not cached needs the KDC, which is not there.
  auto r = f.spnego->send(post("https://other.test/web/api/edit-rule", "{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Post \"https://other.test/web/api/edit-rule\": could not initialize context: "
            "[Root cause: Networking_Error] Networking_Error: TGS Exchange Error: failed sending "
            "TGS_REQ to KDC: no KDC here");
  // One message, a TGS request: the held TGT is live, so no login was tried.
  EXPECT_EQ(f.kdcMessages, 1);
  EXPECT_EQ(f.peer.seen.size(), 1u);
}

TEST(SpnegoClient, TransportErrorsComeBackUnchanged) {
  Fixture f(
      [](const Request&, std::size_t) -> Result<Response> { return Error("connection refused"); });
  auto r = f.spnego->send(get("https://appliance/web/api/get-session-info"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"https://appliance/web/api/get-session-info\": connection refused");
}

}  // namespace
}  // namespace vexa::krb5
