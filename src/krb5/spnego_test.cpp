/*
 * Tests the path from an HTTP request to its "Authorization: Negotiate" header. Each test starts
 * from a client that already holds a TGT and one HTTP service ticket, reads a fixed clock, and has
 * a KDC sender that always fails and can count its calls, so any KDC round trip shows up as an
 * error. The tests check the exact token bytes against DER written by hand, that the confounder
 * makes each token new, and how the URL authority becomes the Host header and the service
 * principal. They also check host:port split errors, the system resolver, and the errors reported
 * when no usable ticket exists.
 */
#include "krb5/spnego.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "krb5/etypes.h"
#include "support/hex.h"

namespace vexa::krb5 {
namespace {

using vexa::testing::hex;

// a is taken by value, so the copy is extended and returned; it joins the hand-written framing to
// the cipher computed at run time.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 2024-01-02 03:04:05.000678 UTC.
constexpr std::int64_t kNow = 1704164645;
// The 678 microseconds become the authenticator's cusec, written as 02 02 02a6 in the expected
// bytes.
std::chrono::system_clock::time_point fixedClock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNow) +
                                               std::chrono::microseconds(678));
}

// The cname of every credential built below.
const PrincipalName kAlice{kNtPrincipal, {"alice"}};

// A credential held by the client: times around kNow, a fixed aes128 session key.
Credential credential(const PrincipalName& sname, Bytes ticketCipher) {
  // authTime and startTime are kNow - 60 and endTime is kNow + 3600, so the credential is valid at
  // fixedClock().
  Credential c;
  c.crealm = "EXAMPLE.TEST";
  c.cname = kAlice;
  c.srealm = "EXAMPLE.TEST";
  c.sname = sname;
  c.ticket.realm = "EXAMPLE.TEST";
  c.ticket.sname = sname;
  // The client only copies this ticket into the AP-REQ ("ticket, as held" in the expected
  // framing), so its cipher bytes never have to decrypt and its etype need not match the session
  // key's.
  c.ticket.encPart = EncryptedData{kEtypeAes256CtsHmacSha196, 2, std::move(ticketCipher)};
  c.sessionKey = EncryptionKey{kEtypeAes128CtsHmacSha196, hex("000102030405060708090a0b0c0d0e0f")};
  c.authTime = c.startTime = kNow - 60;
  c.endTime = kNow + 3600;
  return c;
}

// The sender captures the kdcCalls pointer, which must outlive the client. It counts each call and
// then fails, so a test can assert both the error text and how many KDC requests were tried.
std::unique_ptr<Client> clientWithTickets(int* kdcCalls = nullptr) {
  ClientSettings settings;
  settings.clock = fixedClock;
  settings.sender = [kdcCalls](std::string_view, std::span<const std::uint8_t>) -> Result<Bytes> {
    if (kdcCalls != nullptr) ++*kdcCalls;
    return Error("no KDC in this test");
  };
  // The keytab is empty, so once the stored TGT expires no login can succeed (see the expired-TGT
  // test).
  auto client = Client::withKeytab("alice", "EXAMPLE.TEST", Keytab{}, Config::defaults(), settings);
  client->storeTgt("EXAMPLE.TEST",
                   credential(PrincipalName{kNtSrvInst, {"krbtgt", "EXAMPLE.TEST"}}, Bytes{1, 2}));
  const PrincipalName web{kNtPrincipal, {"HTTP", "web.example.test"}};
  // The cache key is the SPN text; negotiateTarget must produce exactly this text for the header
  // to be built without a KDC call.
  client->storeServiceTicket("HTTP/web.example.test", credential(web, hex("7469636b65742121")));
  return client;
}

// The token for a fixed ticket, key, time and confounder, against DER written out by hand.
TEST(NegotiateHeader, TokenBytesForAFixedTicketKeyAndTime) {
  auto client = clientWithTickets();
  const Bytes confounder = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  NegotiateOptions options;
  // A fixed confounder makes the encryption deterministic, so the test can recompute the cipher
  // below and compare the header byte for byte.
  options.confounder = confounder;
  // The resolver gets the host without its port; its mixed-case, dot-terminated answer reaches the
  // Host header lowercased and trimmed, with the port 8443 kept.
  options.canonicalName = [](const std::string& host) -> Result<std::string> {
    EXPECT_EQ(host, "web");
    return std::string("Web.Example.Test.");
  };
  http::Request req;
  req.url = "https://web:8443/web/api/get-session-info";
  // An empty SPN argument makes the target come from the URL authority (contrast the fixed-SPN
  // test).
  ASSERT_TRUE(setNegotiateHeader(*client, req, "", options).ok());
  EXPECT_EQ(req.host, "web.example.test:8443");

  // Authenticator [APPLICATION 2]: vno 5, crealm, cname alice, cksum 0x8003 with 24 octets
  // (length 16, no channel bindings, flags conf|integ = 0x30), cusec 678, ctime; nothing else.
  const Bytes authenticator =
      hex("626b 3069"
          " a003 020105"
          " a10e 1b0c 4558414d504c452e54455354"
          " a212 3010 a003020101 a109 3007 1b05 616c696365"
          " a325 3023 a005 0203 008003"
          "  a11a 0418 10000000 00000000000000000000000000000000 30000000"
          " a404 0202 02a6"
          " a511 180f 32303234303130323033303430355a");
  // The encryption is redone with the same key, usage and confounder rather than written out, so
  // only the DER around it is hand-written.
  auto cipher =
      encryptWithConfounder(client->cachedServiceTicket("HTTP/web.example.test")->sessionKey,
                            kUsageApReqAuthenticator, authenticator, confounder);
  ASSERT_TRUE(cipher.ok());
  // The authenticator is 2 + 0x6b = 109 octets, so the cipher is 16 + 109 + 12 = 137 octets, which
  // is 0x89. That is the length the framing's final 048189 announces.
  ASSERT_EQ(cipher->size(), 16u + authenticator.size() + 12u);

  // The framing ends with the octet-string header of the authenticator cipher, and every outer
  // length counts that cipher, so appending it completes the DER.
  const Bytes framing = hex(
      // RFC 2743 framing with the SPNEGO OID, NegTokenInit: mechTypes {krb5}, mechToken.
      "60820147 0606 2b0601050502"
      " a082013b 30820137"
      "  a00d 300b 0609 2a864886f712010202"
      "  a2820124 04820120"
      // RFC 4121 initial context token: krb5 OID, token ID 01 00, then the AP-REQ.
      "   6082011c 0609 2a864886f712010202 0100"
      "    6e82010b 30820107"
      "     a003 020105"           // pvno
      "     a103 02010e"           // msg-type 14
      "     a207 0305 0000000000"  // ap-options: none
      "     a358 6156 3054"        // ticket, as held
      "      a003 020105"
      "      a10e 1b0c 4558414d504c452e54455354"
      "      a223 3021 a003020101 a11a 3018 1b04 48545450 1b10 7765622e6578616d706c652e74657374"
      "      a318 3016 a003020112 a103020102 a20a 0408 7469636b65742121"
      "     a48197 308194"  // authenticator: EncryptedData
      "      a003 020111"   // etype 17, no kvno
      "      a2818c 048189");
  const std::string expected = "Negotiate " + base64Encode(concat(framing, *cipher));
  EXPECT_EQ(req.headers.get("Authorization"), expected);
}

// No confounder is set here and both calls read the same fixed clock, so only the confounder can
// make the two tokens differ.
TEST(NegotiateHeader, EveryTokenIsNew) {
  auto client = clientWithTickets();
  NegotiateOptions options;
  options.canonicalName = [](const std::string&) -> Result<std::string> {
    return std::string("web.example.test");
  };
  http::Request a, b;
  a.url = b.url = "https://web.example.test/";
  ASSERT_TRUE(setNegotiateHeader(*client, a, "", options).ok());
  ASSERT_TRUE(setNegotiateHeader(*client, b, "", options).ok());
  EXPECT_NE(a.headers.get("Authorization"), b.headers.get("Authorization"));
  // One call on a fresh request adds exactly one Authorization header.
  EXPECT_EQ(b.headers.values("Authorization").size(), 1u);
}

TEST(NegotiateHeader, TargetFromTheUrlAuthority) {
  struct Case {
    std::string authority;
    Result<std::string> canonical;
    std::string hostHeader;
    std::string spn;
  };
  // The canonical name is lowercased and its trailing dot dropped. When the resolver fails or
  // returns an empty string, the host as written is used with its case kept. The port stays in the
  // Host header but never in the SPN, and IPv6 brackets are restored only in the Host header.
  const Case cases[] = {
      {"web:8443", std::string("Web.Example.Test."), "web.example.test:8443",
       "HTTP/web.example.test"},
      {"web.example.test.", std::string("WEB.example.test"), "web.example.test",
       "HTTP/web.example.test"},
      // Nothing from the resolver: the host as written, case kept.
      {"Web.Example.Test", Error("lookup Web.Example.Test: Name or service not known"),
       "Web.Example.Test", "HTTP/Web.Example.Test"},
      {"Web.Example.Test:443", std::string(""), "Web.Example.Test:443", "HTTP/Web.Example.Test"},
      // A trailing dot before a port stays through the split; the second trim removes it.
      {"example.test.:443", Error("no such host"), "example.test:443", "HTTP/example.test"},
      {"[::1]:8443", std::string("::1"), "[::1]:8443", "HTTP/::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    // The resolver ignores its argument and returns the case's canned value, errors included.
    auto t = negotiateTarget(c.authority, [&](const std::string&) { return c.canonical; });
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->hostHeader, c.hostHeader);
    EXPECT_EQ(t->spn.type, kNtPrincipal);
    EXPECT_EQ(t->spn.text(), c.spn);
  }
}

// Each message has the form "address <input>: <reason>".
TEST(NegotiateHeader, HostPortSplitErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:1", "address [::1]x:1: missing port in address"},
      {"a]:1", "address a]:1: unexpected ']' in address"},
  };
  for (const auto& [text, want] : cases) {
    auto r = splitHostPort(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want);
  }
  // Brackets are removed from an IPv6 host before it is returned with its port.
  auto ok = splitHostPort("[::1]:88");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "::1");
  EXPECT_EQ(ok->second, "88");
  // A split error ends the header before any ticket is looked at.
  auto t = negotiateTarget("a:b:c", nullptr);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "address a:b:c: too many colons in address");
}

// True when every address the system resolver has for host is a loopback address.
bool resolvesToLoopbackOnly(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // On failure no list was allocated, so returning before freeaddrinfo leaks nothing.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool loopback = list != nullptr;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  ::freeaddrinfo(list);
  return loopback;
}

// The system resolver, on names whose answers do not depend on how this host is set up.
TEST(NegotiateHeader, SystemResolver) {
  // A numeric address is its own canonical name.
  for (const std::string address : {"127.0.0.1", "::1"}) {
    // A numeric address comes back as written, and IPv6 comes back without brackets.
    auto name = lookupCanonicalName(address);
    ASSERT_TRUE(name.ok()) << name.error().message();
    EXPECT_EQ(*name, address);
  }
  // Without a resolver of its own, the target takes the system's.
  auto target = negotiateTarget("127.0.0.1:8443", nullptr);
  // The resolver here is nullptr, and the address needs no lookup, so the SPN carries the address
  // itself.
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(target->hostHeader, "127.0.0.1:8443");
  EXPECT_EQ(target->spn.text(), "HTTP/127.0.0.1");
  // Hosts files name localhost differently ("localhost", "localhost.localdomain", ...); any
  // canonical name of it is a name of this host's loopback.
  auto name = lookupCanonicalName("localhost");
  ASSERT_TRUE(name.ok()) << name.error().message();
  ASSERT_FALSE(name->empty());
  // Rather than expecting one spelling of localhost, the test checks that the returned name itself
  // resolves only to loopback.
  EXPECT_TRUE(resolvesToLoopbackOnly(*name)) << *name;
}

TEST(NegotiateHeader, ExpiredTgtIsRenewedByALoginWhoseFailureIsReported) {
  int kdcCalls = 0;
  auto client = clientWithTickets(&kdcCalls);
  Credential old = client->tgt("EXAMPLE.TEST")->clone();
  // An endTime equal to now already counts as expired.
  old.endTime = kNow;  // ended just now
  client->storeTgt("EXAMPLE.TEST", std::move(old));
  http::Request req;
  req.url = "https://web.example.test/";
  NegotiateOptions options;
  // An empty resolver answer leaves the host as written.
  options.canonicalName = [](const std::string&) -> Result<std::string> { return std::string(); };
  auto st = setNegotiateHeader(*client, req, "", options);
  ASSERT_FALSE(st.ok());
  // The renewal login fails because the client has no keytab or password, and that failure is
  // wrapped twice on its way out.
  EXPECT_EQ(st.error().message(),
            "could not acquire client credential: could not get valid TGT for client's realm: "
            "client has neither a keytab nor a password set and no session");
  // A failed call leaves the request without an Authorization header.
  EXPECT_FALSE(req.headers.has("Authorization"));
}

// No ticket is cached for other.example.test, so exactly one TGS request goes to the sender, whose
// failure is wrapped as a context error.
TEST(NegotiateHeader, NoServiceTicketIsACouldNotInitializeContext) {
  int kdcCalls = 0;
  auto client = clientWithTickets(&kdcCalls);
  http::Request req;
  req.url = "https://other.example.test/";
  NegotiateOptions options;
  options.canonicalName = [](const std::string&) -> Result<std::string> { return std::string(); };
  auto st = setNegotiateHeader(*client, req, "", options);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "could not initialize context: [Root cause: Networking_Error] Networking_Error: "
            "TGS Exchange Error: failed sending TGS_REQ to KDC: no KDC in this test");
  EXPECT_EQ(kdcCalls, 1);
  // The Host header is set even though the token could not be built.
  EXPECT_EQ(req.host, "other.example.test");
}

// With an explicit SPN the URL host, here an IP address, is never used, and req.host stays empty.
TEST(NegotiateHeader, FixedServicePrincipalLeavesHostAlone) {
  auto client = clientWithTickets();
  http::Request req;
  req.url = "https://10.0.0.5:8443/";
  ASSERT_TRUE(setNegotiateHeader(*client, req, "HTTP/web.example.test").ok());
  EXPECT_TRUE(req.host.empty());
  // "YII" is the base64 of a token beginning 60 82, the application-0 tag with a two-octet length
  // seen in the expected framing above.
  EXPECT_TRUE(req.headers.get("Authorization").starts_with("Negotiate YII"));
}

}  // namespace
}  // namespace vexa::krb5
