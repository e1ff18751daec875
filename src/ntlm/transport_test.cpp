/*
 * Unit tests for basicAuthorization, splitUserDomain and NtlmTransport, which drive the transport
 * against a scripted peer that plays queued answers in order and records every request it receives
 * in seen. Each case builds a fresh peer and transport, queues the answers for round trips 1 to 4,
 * calls roundTrip once, then checks the result, the number of requests that went out and their
 * Authorization values. fixedEntropy makes the AUTHENTICATE_MESSAGE deterministic, so a full
 * handshake with user "User" and password "Password" against kChallenge must yield exactly the
 * bytes of kAuthenticate.
 */
#include "ntlm/transport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/cookie_jar.h"
#include "ntlm/test_vectors.h"
#include "support/freed_blocks.h"
#include "support/scripted_round_tripper.h"

namespace vexa::ntlm {
namespace {

using testdata::hex;

using Scripted = testing::ScriptedRoundTripper;

// Eight 0xaa bytes and time zero are the client challenge and timestamp of the test vectors
// (kClientChallenge, kTime), which is what makes the built AUTHENTICATE_MESSAGE equal
// kAuthenticate byte for byte.
Entropy fixedEntropy() {
  return Entropy{[]() -> Result<ChallengeBytes> {
                   return ChallengeBytes{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
                 },
                 [] { return std::uint64_t{0}; }};
}

// A login as a caller would send it: a Basic value plus unrelated headers, which every round trip
// must carry unchanged.
http::Request loginRequest(std::string_view user, std::string_view password) {
  http::Request req;
  req.url = "https://appliance.test/web/api/get-session-info";
  req.headers.add("Authorization", basicAuthorization(user, password));
  req.headers.add("Vexa-Xsrf-Token", "tok");
  req.headers.add("Cookie", "a=1");
  return req;
}

// Computed once at static initialisation and reused as the token of every challenge answer below.
const std::string kChallengeB64 = base64Encode(hex(testdata::kChallenge));

// The message under a scheme prefix, decoded.
Bytes tokenOf(const std::string& value, std::string_view prefix) {
  // EXPECT rather than ASSERT because the helper returns a value; on a bad prefix or bad Base64 it
  // returns empty bytes, so the caller's comparison fails too.
  EXPECT_EQ(value.substr(0, prefix.size()), prefix) << value;
  auto b = base64Decode(std::string_view(value).substr(prefix.size()));
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}

// Payload field i of an AUTHENTICATE_MESSAGE: 2 Domain, 3 User.
Bytes authField(const Bytes& msg, int i) {
  // Header fields start at byte 12, after the 8-byte signature and 4-byte MessageType, and each
  // takes 8 bytes (length 2, max length 2, offset 4); only the low two bytes of length and offset
  // are read. For kAuthenticate, i = 2 gives at = 28, length 12 at offset 148; i = 3 gives at =
  // 36, length 8 at offset 160.
  const std::size_t at = 12 + 8 * static_cast<std::size_t>(i);
  const std::size_t len = msg[at] | msg[at + 1] << 8;
  const std::size_t off = msg[at + 4] | msg[at + 5] << 8;
  return Bytes(msg.begin() + static_cast<std::ptrdiff_t>(off),
               msg.begin() + static_cast<std::ptrdiff_t>(off + len));
}

// The third case passes Cyrillic UTF-8 through as raw bytes: no transcoding happens before Base64.
TEST(BasicAuthorization, EncodesBytesUnchanged) {
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");
  EXPECT_EQ(basicAuthorization("ю", "я"), "Basic 0Y460Y8=");
}

TEST(SplitUserDomain, ThreeForms) {
  const struct {
    std::string_view in, user, domain;
    bool needed;
  } cases[] = {
      {"user", "user", "", true},
      {"DOM\\user", "user", "DOM", true},
      {"DOM\\sub\\user", "sub\\user", "DOM", true},
      {"user@example.org", "user@example.org", "", false},
      {"DOM\\user@example.org", "user@example.org", "DOM", true},
      {"\\user", "user", "", true},
  };
  for (const auto& c : cases) {
    const auto u = splitUserDomain(c.in);
    EXPECT_EQ(u.user, c.user) << c.in;
    EXPECT_EQ(u.domain, c.domain) << c.in;
    EXPECT_EQ(u.domainNeeded, c.needed) << c.in;
  }
}

// kBasicPrefix is matched case-sensitively and includes the blank, so "basic dTpw" and a bare
// "Basic" fall through like no credentials. The peer's 401 offering NTLM is then handed back
// untouched after one round trip, with the request headers forwarded exactly as given.
TEST(NtlmTransport, PassesThroughWithoutBasicCredentials) {
  const struct {
    const char* what;
    std::vector<std::string> authorization;
  } cases[] = {
      {"none", {}},
      {"another scheme", {"Bearer x"}},
      {"lower-case basic", {"basic dTpw"}},
      {"Basic without the blank", {"Basic"}},
  };
  for (const auto& c : cases) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    peer.answer(401, {{"WWW-Authenticate", "NTLM"}});
    http::Request req;
    req.url = "https://appliance.test/web/api/get-rule-info";
    for (const auto& a : c.authorization) req.headers.add("Authorization", a);
    const auto res = t.roundTrip(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 401) << c.what;
    ASSERT_EQ(peer.seen.size(), 1u) << c.what;
    EXPECT_EQ(peer.seen[0].headers.entries(), req.headers.entries()) << c.what;
  }
  // A failure of the next transport on a passed-through request comes back as the same error.
  Scripted peer;
  NtlmTransport t(peer, "appliance.test", fixedEntropy());
  peer.fail("connection refused");
  const auto res = t.roundTrip(http::Request{});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "connection refused");
}

// "NTLM" in the first 401 skips the Basic round trip, so three requests go out: anonymous,
// NEGOTIATE_MESSAGE, AUTHENTICATE_MESSAGE. The second answer lists Set-Cookie before
// WWW-Authenticate to show the challenge is found regardless of header order.
TEST(NtlmTransport, FullHandshake) {
  Scripted peer;
  NtlmTransport t(peer, "appliance.test", fixedEntropy());
  peer.answer(401, {{"WWW-Authenticate", "NTLM"}, {"Set-Cookie", "first=1"}});
  peer.answer(401, {{"Set-Cookie", "second=2"}, {"WWW-Authenticate", "NTLM " + kChallengeB64}});
  peer.answer(200, {{"Set-Cookie", "session=3"}});

  http::Request req = loginRequest("User", "Password");
  req.hasBody = true;
  req.body = "payload";
  const auto res = t.roundTrip(req);
  ASSERT_TRUE(res) << res.error().message();

  // The result is the last answer only: the 401s and their cookies stay inside.
  EXPECT_EQ(res->status, 200);
  // Only the cookie of the final answer survives; first=1 and second=2 are dropped with their
  // 401s.
  EXPECT_EQ(res->headers.values("Set-Cookie"), std::vector<std::string>{"session=3"});

  ASSERT_EQ(peer.seen.size(), 3u);
  for (const auto& r : peer.seen) {
    EXPECT_EQ(r.url, req.url);
    EXPECT_EQ(r.headers.values("Cookie"), std::vector<std::string>{"a=1"});
    EXPECT_EQ(r.headers.get("Vexa-Xsrf-Token"), "tok");
    EXPECT_EQ(r.body, "payload");
    EXPECT_TRUE(r.hasBody);
  }
  EXPECT_FALSE(peer.seen[0].headers.has("Authorization"));
  ASSERT_EQ(peer.seen[1].headers.values("Authorization").size(), 1u);
  // "User" has no backslash, so the domain is empty and the NEGOTIATE_MESSAGE is the one built for
  // "".
  EXPECT_EQ(tokenOf(peer.seen[1].headers.get("Authorization"), "NTLM "), *negotiateMessage(""));
  ASSERT_EQ(peer.seen[2].headers.values("Authorization").size(), 1u);
  EXPECT_EQ(tokenOf(peer.seen[2].headers.get("Authorization"), "NTLM "),
            hex(testdata::kAuthenticate));
  // The caller's request is not changed.
  EXPECT_EQ(req.headers.get("Authorization"), basicAuthorization("User", "Password"));
}

// The NTLMv2 response is a password equivalent open to offline guessing. No heap block freed
// during the handshake, nor by the requests that carried it when they go, still holds its
// NTProofStr: neither as bytes nor as Base64 in the Authorization header.
TEST(NtlmTransport, ResponseLeavesNoCopyInFreedMemory) {
  const Bytes proof = hex(testdata::kNtProofStr);
  const std::string message = base64Encode(hex(testdata::kAuthenticate));
  const std::string header = "NTLM " + message;
  // NTProofStr is bytes 64 to 79 of the message; bytes 66 to 77 start a group of three, so
  // they are Base64 characters 88 to 103 whatever comes before them.
  std::array<char, 16> raw{}, encoded{};
  // The whole 16-byte NTProofStr is the raw pattern; encoded is the 16 Base64 characters that
  // cover its bytes 66 to 77.
  std::memcpy(raw.data(), proof.data(), raw.size());
  std::memcpy(encoded.data(), message.data() + 88, encoded.size());

  Scripted peer;
  peer.answer(401, {{"WWW-Authenticate", "NTLM"}});
  peer.answer(401, {{"WWW-Authenticate", "NTLM " + kChallengeB64}});
  peer.answer(200);
  const http::Request req = loginRequest("User", "Password");
  // The transport is built and destroyed inside the watched call, so its own freed memory is
  // scanned as well. Clearing peer.seen there frees the recorded requests while watching, which
  // covers the copies of the header they held.
  const auto freed = testing::watchFreed(
      {std::string_view(raw.data(), raw.size()), std::string_view(encoded.data(), encoded.size())},
      [&] {
        NtlmTransport t(peer, "appliance.test", fixedEntropy());
        const auto res = t.roundTrip(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        ASSERT_EQ(peer.seen.size(), 3u);
        EXPECT_EQ(peer.seen[2].headers.view("Authorization"), header);
        peer.seen.clear();
      });
  EXPECT_EQ(freed.holding[0], 0u) << "NTProofStr";
  EXPECT_EQ(freed.holding[1], 0u) << "NTProofStr in Base64";
}

// Header names are spelled "Www-Authenticate" and "WWW-AUTHENTICATE" to show the lookup ignores
// their case. The NEGOTIATE prefix comes from the first 401 and the AUTHENTICATE prefix from the
// challenge answer, each with NTLM winning when both were seen. In the last case challengeToken
// takes the token of the Basic value, since it comes first, while "Negotiate" on the next line
// sets the prefix.
TEST(NtlmTransport, SchemePrefixes) {
  const struct {
    const char* what;
    std::vector<std::string> offered, challenge;
    std::string negotiatePrefix, authenticatePrefix;
  } cases[] = {
      {"NTLM", {"NTLM"}, {"NTLM " + kChallengeB64}, "NTLM ", "NTLM "},
      {"Negotiate", {"Negotiate"}, {"Negotiate " + kChallengeB64}, "Negotiate ", "Negotiate "},
      {"both on separate lines; the challenge answer has its own",
       {"Negotiate", "NTLM"},
       {"Negotiate " + kChallengeB64},
       "NTLM ",
       "Negotiate "},
      {"Negotiate, NTLM on one line counts as Negotiate",
       {"Negotiate, NTLM"},
       {"Negotiate " + kChallengeB64, "NTLM"},
       "Negotiate ",
       "NTLM "},
      {"nothing required after the scheme",
       {"Negotiatexyz"},
       {"NTLMxyz " + kChallengeB64},
       "Negotiate ",
       "NTLM "},
      {"Basic first in the challenge answer",
       {"NTLM"},
       {"Basic " + kChallengeB64, "Negotiate"},
       "NTLM ",
       "Negotiate "},
  };
  for (const auto& c : cases) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    std::vector<std::pair<std::string, std::string>> first, second;
    for (const auto& v : c.offered) first.emplace_back("Www-Authenticate", v);
    for (const auto& v : c.challenge) second.emplace_back("WWW-AUTHENTICATE", v);
    peer.answer(401, first);
    peer.answer(401, second);
    peer.answer(200);
    const auto res = t.roundTrip(loginRequest("User", "Password"));
    ASSERT_TRUE(res) << c.what << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.what;
    ASSERT_EQ(peer.seen.size(), 3u) << c.what;
    const auto neg = peer.seen[1].headers.get("Authorization");
    const auto auth = peer.seen[2].headers.get("Authorization");
    EXPECT_EQ(neg.substr(0, c.negotiatePrefix.size()), c.negotiatePrefix) << c.what;
    EXPECT_EQ(auth.substr(0, c.authenticatePrefix.size()), c.authenticatePrefix) << c.what;
    EXPECT_EQ(tokenOf(auth, c.authenticatePrefix), hex(testdata::kAuthenticate)) << c.what;
  }
}

// Any status other than 401 on the anonymous try ends the exchange there, cookies and all, and no
// credentials go out.
TEST(NtlmTransport, AnonymousAnswerIsTheResult) {
  for (const int status : {200, 403, 500}) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    peer.answer(status, {{"Set-Cookie", "s=1"}});
    const auto res = t.roundTrip(loginRequest("User", "Password"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->headers.get("Set-Cookie"), "s=1");
    ASSERT_EQ(peer.seen.size(), 1u);
    EXPECT_FALSE(peer.seen[0].headers.has("Authorization"));
  }
}

// A 401 whose values start with neither "Negotiate" nor "NTLM" (including lower-case "ntlm") gets
// exactly one retry that carries the caller's Basic value and nothing else.
TEST(NtlmTransport, BasicOnly401SendsTheBasicCredentials) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> first;
  } cases[] = {
      {"Basic offered", {{"WWW-Authenticate", "Basic realm=\"appliance\""}}},
      {"nothing offered", {}},
      {"scheme names are case-sensitive", {{"WWW-Authenticate", "ntlm"}}},
  };
  for (const auto& c : cases) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    peer.answer(401, c.first);
    peer.answer(200, {{"Set-Cookie", "basic=1"}});
    const auto res = t.roundTrip(loginRequest("User", "Password"));
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 200) << c.what;
    ASSERT_EQ(peer.seen.size(), 2u) << c.what;
    EXPECT_EQ(peer.seen[1].headers.values("Authorization"),
              std::vector<std::string>{basicAuthorization("User", "Password").unsafeString()})
        << c.what;
  }

  // A Basic retry answered by a 401 that offers nothing either is the result ...
  Scripted peer;
  NtlmTransport t(peer, "appliance.test", fixedEntropy());
  peer.answer(401);
  peer.answer(401, {{"WWW-Authenticate", "Basic realm=\"x\""}});
  auto res = t.roundTrip(loginRequest("User", "Password"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(peer.seen.size(), 2u);

  // ... and one that offers NTLM goes on with the handshake.
  Scripted peer2;
  NtlmTransport t2(peer2, "appliance.test", fixedEntropy());
  peer2.answer(401);
  peer2.answer(401, {{"WWW-Authenticate", "NTLM"}});
  peer2.answer(401, {{"WWW-Authenticate", "NTLM " + kChallengeB64}});
  peer2.answer(200);
  res = t2.roundTrip(loginRequest("User", "Password"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(peer2.seen.size(), 4u);
}

// Credentials travel only over TLS: over plain http, whatever the 401 offers, the anonymous
// answer is the result, and neither the Basic value nor an NTLM message goes out. The same
// answers over https go on with the documented exchange.
TEST(NtlmTransport, NoCredentialsOverPlainHttp) {
  // Over https both kinds of offer end at three requests with 200. A Basic or empty offer takes
  // the Basic retry, then the negotiate round trip meets the 200 and, with no challenge, returns
  // it. An NTLM or Negotiate offer takes the negotiate and authenticate round trips instead.
  const std::vector<std::pair<std::string, std::string>> offers[] = {
      {{"WWW-Authenticate", "Basic realm=\"appliance\""}},
      {},
      {{"WWW-Authenticate", "NTLM"}},
      {{"WWW-Authenticate", "Negotiate"}},
  };
  for (const auto& offer : offers) {
    for (const char* url : {"http://appliance.test/web/api/get-session-info",
                            "HTTP://appliance.test:443/web/api/get-session-info",
                            "https://appliance.test/web/api/get-session-info"}) {
      SCOPED_TRACE(std::string(url) + (offer.empty() ? "" : " " + offer[0].second));
      const bool tls = std::string_view(url).starts_with("https:");
      Scripted peer;
      NtlmTransport t(peer, "appliance.test", fixedEntropy());
      peer.answer(401, offer);
      peer.answer(401, {{"WWW-Authenticate", "NTLM " + kChallengeB64}});
      peer.answer(200);
      http::Request req = loginRequest("User", "Password");
      req.url = url;
      const auto res = t.roundTrip(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, tls ? 200 : 401);
      EXPECT_EQ(peer.seen.size(), tls ? 3u : 1u);
      if (!tls) {
        EXPECT_FALSE(peer.seen[0].headers.has("Authorization"));
      }
    }
  }
}

// Credentials answer a challenge only from the configured origin, as the Kerberos client's
// tokens do: over https, to the configured host and port. Anywhere else the anonymous answer is
// the result, whatever the 401 offers (the Basic fallback included).
TEST(NtlmTransport, CredentialsOnlyToTheConfiguredOrigin) {
  // Host comparison ignores case, and an explicit :443 matches a configured host without port. A
  // configured :8443 matches only :8443, and subdomains or names that merely end in the host do
  // not match.
  struct Case {
    const char* configured;
    const char* url;
    bool answers;
  };
  const Case cases[] = {
      {"appliance.test", "https://appliance.test/web/api/get-session-info", true},
      {"appliance.test", "https://APPLIANCE.test:443/web/api/get-session-info", true},
      {"appliance.test:8443", "https://appliance.test:8443/web/api/get-session-info", true},
      {"appliance.test", "https://appliance.test:8444/web/api/get-session-info", false},
      {"appliance.test:8443", "https://appliance.test/web/api/get-session-info", false},
      {"appliance.test", "https://other.test/web/api/get-session-info", false},
      {"appliance.test", "https://sub.appliance.test/web/api/get-session-info", false},
      {"appliance.test", "https://badappliance.test/web/api/get-session-info", false},
      {"appliance.test", "http://appliance.test/web/api/get-session-info", false},
  };
  const std::vector<std::pair<std::string, std::string>> offers[] = {
      {{"WWW-Authenticate", "Basic realm=\"appliance\""}},
      {{"WWW-Authenticate", "NTLM"}},
  };
  for (const auto& c : cases) {
    for (const auto& offer : offers) {
      SCOPED_TRACE(std::string(c.configured) + " " + c.url + " " + offer[0].second);
      Scripted peer;
      NtlmTransport t(peer, c.configured, fixedEntropy());
      peer.answer(401, offer);
      peer.answer(401, {{"WWW-Authenticate", "NTLM " + kChallengeB64}});
      peer.answer(200);
      http::Request req = loginRequest("User", "Password");
      req.url = c.url;
      const auto res = t.roundTrip(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.answers ? 200 : 401);
      EXPECT_EQ(peer.seen.size(), c.answers ? 3u : 1u);
      for (const auto& seen : peer.seen) {
        // On the configured origin every request after the anonymous first one carries
        // Authorization; elsewhere only the first request exists and it carries none.
        EXPECT_EQ(seen.headers.has("Authorization"), c.answers && &seen != &peer.seen[0]);
      }
    }
  }
}

// A redirect of the login to plain http, answered there by a 401 that offers only Basic, sends
// nothing: the HTTP client in front of the transport refuses to follow it.
TEST(NtlmTransport, LoginRedirectedToPlainHttpSendsNoCredentials) {
  // The peer answers by URL rather than from a queue: any https request gets a 302 to plain http,
  // anything else a Basic-only 401. The 302 is not a 401, so the transport returns it after the
  // anonymous try, and the client then refuses the downgrade; only that first request ever reaches
  // the peer.
  Scripted peer([](const http::Request& req, std::size_t) -> Result<http::Response> {
    if (req.url.starts_with("https:")) {
      return testing::answer(302, {{"Location", "http://appliance.test:8080/x"}});
    }
    return testing::answer(401, {{"WWW-Authenticate", "Basic realm=\"x\""}});
  });
  NtlmTransport t(peer, "appliance.test", fixedEntropy());
  http::CookieJar jar;
  http::Client client(t, jar);
  const auto res = client.send(loginRequest("User", "Password"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"https://appliance.test/web/api/get-session-info\": redirect from https to http "
            "refused");
  ASSERT_EQ(peer.seen.size(), 1u);
  EXPECT_FALSE(peer.seen[0].headers.has("Authorization"));
}

// The credentials are the first Authorization value that is Basic, whatever the spelling of the
// header name and whatever other values stand before or after it.
TEST(NtlmTransport, TakesTheFirstBasicValue) {
  // "Bearer x" is skipped, and header names are matched with equalFold, so the lower-case name
  // holding User's credentials is taken. The peer's bare 401 offers nothing, so the Basic retry
  // follows; the test requires that retry to carry that one value only, with the Bearer value and
  // the later Basic value gone.
  Scripted peer;
  NtlmTransport t(peer, "appliance.test", fixedEntropy());
  peer.answer(401);
  peer.answer(200);
  http::Request req;
  req.url = "https://appliance.test/web/api/get-session-info";
  req.headers.add("Authorization", "Bearer x");
  req.headers.add("authorization", basicAuthorization("User", "Password"));
  req.headers.add("AUTHORIZATION", basicAuthorization("Other", "Secret"));
  const auto res = t.roundTrip(req);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(peer.seen.size(), 2u);
  EXPECT_FALSE(peer.seen[0].headers.has("Authorization"));
  EXPECT_EQ(peer.seen[1].headers.values("Authorization"),
            std::vector<std::string>{basicAuthorization("User", "Password").unsafeString()});
}

// challengeToken stops at the first NTLM, Negotiate or Basic value, so each case yields an empty
// token and the third answer, body included, is the result after two requests. A bare "NTLM"
// before the token has no blank. Two blanks make the second piece empty. "Basic " has an empty
// second piece and offers no NTLM scheme.
TEST(NtlmTransport, NoChallengeLeavesTheThirdAnswerAsResult) {
  const struct {
    const char* what;
    int status;
    std::vector<std::string> values;
  } cases[] = {
      {"bare scheme before the token", 401, {"NTLM", "NTLM " + kChallengeB64}},
      {"no scheme at all", 401, {}},
      {"a 200 without challenge", 200, {}},
      {"two blanks: an empty second piece", 401, {"NTLM  " + kChallengeB64}},
      {"Basic value only", 401, {"Basic "}},
  };
  for (const auto& c : cases) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    peer.answer(401, {{"WWW-Authenticate", "NTLM"}});
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& v : c.values) h.emplace_back("WWW-Authenticate", v);
    peer.answer(c.status, h, "body " + std::to_string(c.status));
    const auto res = t.roundTrip(loginRequest("User", "Password"));
    ASSERT_TRUE(res) << c.what << ": " << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, "body " + std::to_string(c.status)) << c.what;
    EXPECT_EQ(peer.seen.size(), 2u) << c.what;
  }
}

TEST(NtlmTransport, Errors) {
  // Byte 20 is the lowest byte of NegotiateFlags; setting 0x80 there raises the flag the error
  // names as NTLMSSP_NEGOTIATE_LM_KEY.
  const std::string lmKey = [] {
    Bytes b = hex(testdata::kChallenge);
    b[20] |= 0x80;
    return base64Encode(b);
  }();
  const struct {
    const char* what;
    std::string user, password, challengeValue, want;
  } cases[] = {
      {"anonymous", "", "", "NTLM " + kChallengeB64, "anonymous authentication not supported"},
      {"LM_KEY", "User", "Password", "NTLM " + lmKey,
       "only NTLM v2 is supported, but server requested v1 (NTLMSSP_NEGOTIATE_LM_KEY)"},
      {"challenge not Base64", "User", "Password", "NTLM TlRMTVNT*",
       "illegal base64 data at input byte 8"},
      {"Basic realm in the challenge answer", "User", "Password", "Basic realm=\"x\"",
       "illegal base64 data at input byte 5"},
      {"challenge too short", "User", "Password", "NTLM TlRMTVNTUAA=", "unexpected EOF"},
  };
  // Each error arises once the challenge answer is in, so the exchange stops after the negotiate
  // request and no third request is sent.
  for (const auto& c : cases) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    peer.answer(401, {{"WWW-Authenticate", "NTLM"}});
    peer.answer(401, {{"WWW-Authenticate", c.challengeValue}});
    const auto res = t.roundTrip(loginRequest(c.user, c.password));
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().message(), c.want) << c.what;
    EXPECT_EQ(peer.seen.size(), 2u) << c.what;
  }

  // Errors of the next transport end the exchange at any round trip.
  for (int failAt = 0; failAt < 4; ++failAt) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    const std::vector<std::pair<int, std::string>> answers = {
        {401, ""}, {401, "NTLM"}, {401, "NTLM " + kChallengeB64}, {200, ""}};
    for (int i = 0; i < 4; ++i) {
      if (i == failAt) {
        peer.fail("connection reset by peer");
        break;
      }
      peer.answer(answers[i].first, answers[i].second.empty()
                                        ? std::vector<std::pair<std::string, std::string>>{}
                                        : std::vector<std::pair<std::string, std::string>>{
                                              {"WWW-Authenticate", answers[i].second}});
    }
    const auto res = t.roundTrip(loginRequest("User", "Password"));
    ASSERT_FALSE(res) << failAt;
    EXPECT_EQ(res.error().message(), "connection reset by peer") << failAt;
  }

  // Basic credentials that do not decode.
  Scripted peer;
  NtlmTransport t(peer, "appliance.test", fixedEntropy());
  peer.answer(401, {{"WWW-Authenticate", "NTLM"}});
  http::Request req;
  req.url = "https://appliance.test/web/api/get-session-info";
  req.headers.add("Authorization", "Basic !!");
  const auto res = t.roundTrip(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "illegal base64 data at input byte 0");
}

// The NEGOTIATE_MESSAGE domain is read as everything from byte 40 on, and the AUTHENTICATE fields
// come from authField. With no domain, or the server's own in any letter case, the response
// carries the server's "Domain". A "@" name sends no domain at all. Only the first colon splits
// user from password, so "us:er" with "pw" logs in as "us" with password "er:pw".
TEST(NtlmTransport, UserNameForms) {
  const struct {
    const char* what;
    std::string user, password;
    Bytes negotiateDomain, authDomain, authUser;
  } cases[] = {
      {"plain", "User", "Password", {}, utf16le("Domain"), utf16le("User")},
      {"DOMAIN\\user", "corp\\User", "Password", hex("434f5250"), utf16le("corp"), utf16le("User")},
      {"the server's own domain", "dOmAiN\\User", "Password", hex("444f4d41494e"),
       utf16le("Domain"), utf16le("User")},
      {"user@domain", "User@corp.example", "Password", {}, {}, utf16le("User@corp.example")},
      {"Cyrillic", "дом\\Пользователь", "пароль", hex("d094 d09e d09c"), utf16le("дом"),
       utf16le("Пользователь")},
      {"a colon in the user name moves the rest into the password",
       "us:er",
       "pw",
       {},
       utf16le("Domain"),
       utf16le("us")},
  };
  for (const auto& c : cases) {
    Scripted peer;
    NtlmTransport t(peer, "appliance.test", fixedEntropy());
    peer.answer(401, {{"WWW-Authenticate", "NTLM"}});
    peer.answer(401, {{"WWW-Authenticate", "NTLM " + kChallengeB64}});
    peer.answer(200);
    const auto res = t.roundTrip(loginRequest(c.user, c.password));
    ASSERT_TRUE(res) << c.what << ": " << res.error().message();
    ASSERT_EQ(peer.seen.size(), 3u) << c.what;
    const Bytes neg = tokenOf(peer.seen[1].headers.get("Authorization"), "NTLM ");
    EXPECT_EQ(Bytes(neg.begin() + 40, neg.end()), c.negotiateDomain) << c.what;
    const Bytes auth = tokenOf(peer.seen[2].headers.get("Authorization"), "NTLM ");
    EXPECT_EQ(authField(auth, 2), c.authDomain) << c.what;
    EXPECT_EQ(authField(auth, 3), c.authUser) << c.what;
  }
}

}  // namespace
}  // namespace vexa::ntlm
