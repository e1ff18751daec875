/*
 * Tests the rule service client against a scripted connection transport, so no network is touched
 * apart from the openssl tool that makes certificates. Harness builds a client through
 * newVexaClientOver over a forwarder to that transport. Each test pushes canned answers in the
 * order the client will ask for them, drives a public or private step, and then checks the
 * recorded requests and the client's state. VexaClientTestPeer reads and drives the private state.
 * The certificate tests share one temporary directory, made once per suite and removed after it.
 */
#include "client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "http/url.h"
#include "krb5/client.h"
#include "krb5/config.h"
#include "krb5/keytab.h"
#include "support/freed_blocks.h"
#include "support/scripted_round_tripper.h"

namespace vexa {

// The tests' view of a client's private state.
class VexaClientTestPeer {
 public:
  // Each accessor returns a reference into the client, good only while that client lives; tests
  // that reset the client read nothing through these afterwards.
  static const std::string& baseURL(const VexaClient& c) { return c.baseURL; }
  static const std::string& authType(const VexaClient& c) { return c.authType; }
  static const AuthParams& authParams(const VexaClient& c) { return c.authParams; }
  static const Secret& xsrfToken(const VexaClient& c) { return c.xsrfToken; }
  static bool hasSpnegoClient(const VexaClient& c) { return c.spnegoCl != nullptr; }
  static http::CookieJar& jar(VexaClient& c) { return c.jar; }
  static http::Client& httpClient(VexaClient& c) { return c.httpClient; }

  // Forwarders to private steps, so that the token refresh, the header setting and the SPNEGO
  // switch can each be tested alone, without a full Login.
  static void refreshXsrfToken(VexaClient& c) { c.refreshXsrfToken(); }
  static void authHeaders(const VexaClient& c, http::Request& req) { c.authHeaders(req); }
  static void startSpnego(VexaClient& c, std::unique_ptr<krb5::Client> kerberos) {
    c.startSpnego(std::move(kerberos));
  }
  // The token that an earlier refreshXsrfToken left behind.
  static void leaveToken(VexaClient& c, std::string_view token) { c.xsrfToken = token; }
};

namespace {

using Peer = VexaClientTestPeer;

namespace fs = std::filesystem;

// Headers are added rather than set, so two Set-Cookie pairs stay two headers; the login answers
// rely on this to deliver the session cookie and the token together.
http::Response answer(int status, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// One client over one scripted transport per test or case. A fresh Harness per case keeps jars,
// tokens and queued answers from leaking between cases.
struct Harness {
  // The connection transport: records every request and plays back the pushed answers. The
  // client owns a forwarder to it, so it is declared first and outlives the client.
  testing::ScriptedRoundTripper connection;
  std::unique_ptr<VexaClient> client;

  // params is copied into the call, so a test can still compare against its own copy. When the
  // method is refused, the failure is recorded and client stays null.
  explicit Harness(std::string authType = "local", AuthParams params = {},
                   std::string host = "appliance.example:8443") {
    auto c = newVexaClientOver(host, authType, params, testing::forwardingTo(connection));
    EXPECT_TRUE(c.ok());
    if (c) client = std::move(*c);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  // Answers are played back first in, first out; a request with no answer left gets whatever the
  // scripted transport does when empty.
  void push(http::Response r) { connection.push(std::move(r)); }
  // Every request that reached the connection, in order; in NTLM mode this includes the
  // transport's own anonymous round trip.
  const std::vector<http::Request>& seen() const { return connection.seen; }
};

// The token cookie of baseURL's root path in the jar, read into the token as Login reads it.
void takeToken(VexaClient& client, const std::string& token) {
  // The cookie is set for baseURL plus "/" with Path=/, the one place refreshXsrfToken reads from;
  // the final assert makes a test stop at once if the token did not take.
  auto url = http::Url::parse(Peer::baseURL(client) + "/");
  ASSERT_TRUE(url.ok());
  const std::string cookie = "VEXA-XSRF-TOKEN=" + token + "; Path=/";
  Peer::jar(client).setCookies(*url, {cookie});
  Peer::refreshXsrfToken(client);
  ASSERT_EQ(Peer::xsrfToken(client), token);
}

// The two token values differ, so a test can tell whether a token was read after the probe
// ("probe-token") or after the login ("session-token").
const std::string kProbeCookie = "VEXA-XSRF-TOKEN=probe-token; Path=/";
const std::string kLoginCookies[] = {"VEXA-SESSION-ID=s1; Path=/; Secure; HttpOnly",
                                     "VEXA-XSRF-TOKEN=session-token; Path=/"};

// ---- buildTLSConfig ----------------------------------------------------------------------

class TlsFiles : public ::testing::Test {
 protected:
  // The directory name carries the process id, so parallel runs of the suite do not share files.
  // Two self-signed certificates, "a" and "b", are made with their keys; if openssl is missing or
  // fails, the setup assert stops the suite.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("vexa-client-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    for (const char* name : {"a", "b"}) {
      const std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
          "-subj /CN=" +
          std::string(name) + " -keyout " + (*dir_ / name).string() + ".key -out " +
          (*dir_ / name).string() + ".pem >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  // dir_ is a heap pointer set up and torn down with the suite, so it exists only between these
  // two hooks.
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(*dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Overwrites any earlier file of that name and returns its full path, which is the path the
  // error texts quote.
  static std::string write(const std::string& name, const std::string& text) {
    const auto path = (*dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  static fs::path* dir_;
};
fs::path* TlsFiles::dir_ = nullptr;

// The CA path names no file, yet insecure still succeeds: with insecure set the file is never
// read. An empty path with insecure off gives system trust.
TEST_F(TlsFiles, InsecureWinsAndDefaultIsSystemTrust) {
  auto insecure = buildTLSConfig((*dir_ / "does-not-exist.pem").string(), true);
  ASSERT_TRUE(insecure.ok());
  EXPECT_EQ(insecure->trust(), http::TlsConfig::Trust::kInsecure);
  auto system = buildTLSConfig("", false);
  ASSERT_TRUE(system.ok());
  EXPECT_EQ(system->trust(), http::TlsConfig::Trust::kSystem);
}

// The count is the number of certificates taken into the pool. A key block, text between blocks
// and a damaged certificate block do not stop parsing; they only leave fewer certificates than
// blocks.
TEST_F(TlsFiles, PoolOfTheCertificatesInTheFile) {
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\nMIIBdamaged+base64==\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  } cases[] = {
      {"one.pem", read("a.pem"), 1},
      {"two.pem", read("a.pem") + read("b.pem"), 2},
      {"key-then-cert.pem", read("a.key") + "text between blocks\n" + read("a.pem"), 1},
      {"damaged-then-good.pem", damaged + read("b.pem"), 1},
  };
  for (const auto& c : cases) {
    auto tls = buildTLSConfig(write(c.name, c.text), false);
    ASSERT_TRUE(tls.ok()) << c.name;
    EXPECT_EQ(tls->trust(), http::TlsConfig::Trust::kPool) << c.name;
    EXPECT_EQ(tls->certificateCount(), c.count) << c.name;
  }
}

// substr(28) drops the 28-character "-----BEGIN CERTIFICATE-----" line and its newline from a.pem,
// so the block begins again with an encryption header and a blank line in front of the base64.
// Every file here, from empty to headered, yields the same single parse error.
TEST_F(TlsFiles, FileWithoutCertificate) {
  const std::string headered =
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + read("a.pem").substr(28);
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"empty.pem", ""},
                                                        {"key.pem", read("a.key")},
                                                        {"text.pem", "not pem at all\n"},
                                                        {"headered.pem", headered}}) {
    const std::string path = write(name, text);
    auto tls = buildTLSConfig(path, false);
    ASSERT_FALSE(tls.ok()) << name;
    EXPECT_EQ(tls.error().message(), "не удалось разобрать сертификат из " + path);
  }
}

// A missing file fails at open, and its cause is the open error itself. A directory opens but
// fails at read. Both get the --cacert prefix from Error::wrap.
TEST_F(TlsFiles, UnreadableFile) {
  const std::string missing = (*dir_ / "missing.pem").string();
  auto a = buildTLSConfig(missing, false);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "не удалось прочитать --cacert " + missing + ": open " + missing +
                                     ": no such file or directory");
  ASSERT_NE(a.error().cause(), nullptr);
  EXPECT_EQ(a.error().cause()->message(), "open " + missing + ": no such file or directory");

  const std::string dir = dir_->string();
  auto b = buildTLSConfig(dir, false);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            "не удалось прочитать --cacert " + dir + ": read " + dir + ": is a directory");
}

// ---- NewVexaClient, transports, token and headers ---------------------------------------

TEST(NewVexaClient, RecordAndUnknownMethod) {
  // params is a named const, so NewVexaClient gets a copy and the comparison can be made. A new
  // client has an empty token and no SPNEGO client, and its HTTP client works on the record's own
  // jar.
  const AuthParams params{{"username", "u"}};
  auto c = NewVexaClient("10.0.0.5:8443", "kerberos", params, http::TlsConfig::insecure());
  ASSERT_TRUE(c.ok());
  VexaClient& client = **c;
  EXPECT_EQ(Peer::baseURL(client), "https://10.0.0.5:8443");
  EXPECT_EQ(Peer::authType(client), "kerberos");
  EXPECT_EQ(Peer::authParams(client), params);
  EXPECT_EQ(Peer::xsrfToken(client), "");
  EXPECT_FALSE(Peer::hasSpnegoClient(client));
  EXPECT_EQ(&Peer::httpClient(client).jar(), &Peer::jar(client));

  // The check is exact and case-sensitive: "Local" and "NTLM" are refused just like an empty
  // method or an unknown one.
  for (const char* bad : {"Local", "", "NTLM", "basic"}) {
    auto e = NewVexaClient("h", bad, params, http::TlsConfig::insecure());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), std::string("неизвестный тип аутентификации: ") + bad);
  }
}

// In NTLM mode a request with Basic credentials reaches the connection without them first
// (the NTLM transport's anonymous round trip); local and kerberos send it as it is.
TEST(NewVexaClient, TransportByMethod) {
  // One 200 answer per method. No challenge comes, so the NTLM transport never retries, and
  // exactly one request reaches the connection. Only in NTLM mode does that request lack the
  // Authorization header.
  for (const char* method : {"local", "kerberos", "ntlm"}) {
    Harness h(method);
    h.push(answer(200));
    http::Request req;
    req.url = "https://appliance.example:8443/web/api/get-session-info";
    req.headers.set("Authorization", "Basic dTpw");
    ASSERT_TRUE(Peer::httpClient(*h.client).send(req).ok());
    ASSERT_EQ(h.seen().size(), 1u);
    EXPECT_EQ(h.seen()[0].headers.has("Authorization"), std::string(method) != "ntlm") << method;
  }
}

// Traced cases: a cookie with no Path, set from /web/api/get-auth-info, gets the default path
// /web/api and so is not sent to "/", which leaves the token empty. Path=/web is longer than "/",
// so it does not match either. The name is compared exactly, and a foreign Domain is refused.
TEST(RefreshXsrfToken, ReadsTheRootPathCookieOfTheBaseUrl) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::vector<std::string_view>>> answers;  // path, Set-Cookie
    const char* token;
  } cases[] = {
      {"path /", {{"/web/api/get-auth-info", {"VEXA-XSRF-TOKEN=t1; Path=/"}}}, "t1"},
      {"secure", {{"/", {"VEXA-XSRF-TOKEN=t1; Path=/; Secure; HttpOnly"}}}, "t1"},
      {"default path /web/api", {{"/web/api/get-auth-info", {"VEXA-XSRF-TOKEN=t1"}}}, ""},
      {"longer path", {{"/", {"VEXA-XSRF-TOKEN=t1; Path=/web"}}}, ""},
      {"lower-case name", {{"/", {"vexa-xsrf-token=t1; Path=/"}}}, ""},
      {"other host", {{"/", {"VEXA-XSRF-TOKEN=t1; Path=/; Domain=other.example"}}}, ""},
      {"replaced",
       {{"/", {"VEXA-XSRF-TOKEN=t1; Path=/"}}, {"/", {"VEXA-XSRF-TOKEN=t2; Path=/"}}},
       "t2"},
      // Host-only first, then a parent-domain cookie: the later one wins, also after the
      // host-only one is replaced (it keeps its first creation time).
      {"host-only then domain",
       {{"/", {"VEXA-XSRF-TOKEN=host; Path=/"}},
        {"/", {"VEXA-XSRF-TOKEN=dom; Path=/; Domain=example"}},
        {"/", {"VEXA-XSRF-TOKEN=host2; Path=/"}}},
       "dom"},
  };
  // Each answer sets cookies as if it came from that path on the appliance host; refreshXsrfToken
  // then reads only what the jar would send to baseURL.
  for (const auto& c : cases) {
    Harness h;
    for (const auto& [path, cookies] : c.answers) {
      auto url = http::Url::parse(std::string("https://appliance.example:8443") + path);
      ASSERT_TRUE(url.ok());
      Peer::jar(*h.client).setCookies(*url, cookies);
    }
    Peer::refreshXsrfToken(*h.client);
    EXPECT_EQ(Peer::xsrfToken(*h.client), c.token) << c.name;
  }
}

// Max-Age=0 removes the cookie, and with no match the earlier "t1" stays. With an unparsable host,
// baseURL fails to parse and the refresh returns before it reads the jar, so the "t3" cookie is
// never seen.
TEST(RefreshXsrfToken, KeepsTheTokenWhenTheCookieIsGoneOrTheUrlDoesNotParse) {
  Harness h;
  auto url = http::Url::parse("https://appliance.example:8443/");
  ASSERT_TRUE(url.ok());
  Peer::jar(*h.client).setCookies(*url, {"VEXA-XSRF-TOKEN=t1; Path=/"});
  Peer::refreshXsrfToken(*h.client);
  Peer::jar(*h.client).setCookies(*url, {"VEXA-XSRF-TOKEN=gone; Path=/; Max-Age=0"});
  Peer::refreshXsrfToken(*h.client);
  EXPECT_EQ(Peer::xsrfToken(*h.client), "t1");

  Harness bad("local", {}, "bad\x01host");
  Peer::leaveToken(*bad.client, "t1");
  Peer::jar(*bad.client).setCookies(*url, {"VEXA-XSRF-TOKEN=t3; Path=/"});
  Peer::refreshXsrfToken(*bad.client);
  EXPECT_EQ(Peer::xsrfToken(*bad.client), "t1");
}

// Both headers start with stale values and authHeaders runs twice, yet each ends with one value.
// An empty token is still sent as an empty header.
TEST(AuthHeaders, ReplacesAndNeverDuplicates) {
  Harness h;
  http::Request req;
  req.headers.add("Content-Type", "text/plain");
  req.headers.add("Vexa-Xsrf-Token", "stale");
  Peer::authHeaders(*h.client, req);
  Peer::authHeaders(*h.client, req);
  EXPECT_EQ(req.headers.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.headers.values("Vexa-Xsrf-Token"), std::vector<std::string>{""});
  takeToken(*h.client, "tok");
  Peer::authHeaders(*h.client, req);
  EXPECT_EQ(req.headers.values("Vexa-Xsrf-Token"), std::vector<std::string>{"tok"});
}

// A Kerberos client with neither keys nor KDCs: every token asked of it fails, off the network.
std::unique_ptr<krb5::Client> kerberosWithoutKdc() {
  // The KDC sender is replaced by one that always fails, and the keytab is empty, so any
  // credential request fails at once, with no lookup and no network.
  krb5::ClientSettings settings;
  settings.sender = [](std::string_view, std::span<const std::uint8_t>) -> Result<Bytes> {
    return Error("no KDC here");
  };
  return krb5::Client::withKeytab("alice", "EXAMPLE", krb5::Keytab{}, krb5::Config::defaults(),
                                  settings);
}

// A "Negotiate" challenge is the answer for the plain client; the SPNEGO client answers it with
// a token, so once it is set the rule service calls see its error instead. Both send through the
// same connection: the SPNEGO client wraps httpClient. (An IP address: no name lookup.)
TEST(DoRequest, PlainClientUntilTheSpnegoClientIsSet) {
  // The first call goes through the plain client and returns the 401 as a status error. Once the
  // SPNEGO client is set, it tries to answer the same challenge and fails to get a credential,
  // with the URL prefixed, after only one request. The third call gets a 200 without a challenge,
  // and it succeeds through the SPNEGO client.
  Harness h("kerberos", {}, "127.0.0.1:8443");
  const http::Response challenge = answer(401, "", {{"WWW-Authenticate", "Negotiate"}});
  h.push(challenge);
  auto plain = h.client->GetRuleInfo(1);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "get-rule-info: неожиданный статус 401");
  EXPECT_EQ(h.seen().size(), 1u);

  Peer::startSpnego(*h.client, kerberosWithoutKdc());
  EXPECT_TRUE(Peer::hasSpnegoClient(*h.client));
  h.push(challenge);
  auto spnego = h.client->GetRuleInfo(1);
  ASSERT_FALSE(spnego.ok());
  const std::string prefix =
      "Get \"https://127.0.0.1:8443/web/api/get-rule-info?rule_id=1\": could not acquire client "
      "credential: ";
  EXPECT_EQ(spnego.error().message().rfind(prefix, 0), 0u) << spnego.error().message();
  EXPECT_EQ(h.seen().size(), 2u);

  h.push(answer(200, "{\"data\":{}}"));
  ASSERT_TRUE(h.client->GetRuleInfo(1).ok());
  EXPECT_EQ(h.seen().size(), 3u);
}

// ---- Login ---------------------------------------------------------------------------------

TEST(Login, LocalSequenceBodiesAndTokens) {
  Harness h("local", {{"username", "ад\"мин"}, {"password", "p<&>"}});
  h.push(answer(200, "", {{"Set-Cookie", kProbeCookie}}));
  h.push(answer(200, "{}", {{"Set-Cookie", kLoginCookies[0]}, {"Set-Cookie", kLoginCookies[1]}}));
  ASSERT_TRUE(h.client->Login().ok());
  ASSERT_EQ(h.seen().size(), 2u);

  const auto& probe = h.seen()[0];
  EXPECT_EQ(probe.method, "GET");
  EXPECT_EQ(probe.url,
            "https://appliance.example:8443/web/api/get-auth-info?session_autorenew=false");
  EXPECT_FALSE(probe.headers.has("Vexa-Xsrf-Token"));
  EXPECT_FALSE(probe.headers.has("Content-Type"));
  EXPECT_FALSE(probe.hasBody);

  const auto& login = h.seen()[1];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.url, "https://appliance.example:8443/web/api/user-login");
  EXPECT_TRUE(login.hasBody);
  EXPECT_EQ(login.body,
            "{\"password\":\"p\\u003c\\u0026\\u003e\",\"session_autorenew\":false,"
            "\"username\":\"ад\\\"мин\"}");
  EXPECT_EQ(login.headers.get("Vexa-Xsrf-Token"), "probe-token");
  EXPECT_EQ(login.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(Peer::xsrfToken(*h.client), "session-token");
}

// The login body is written straight into a Secret: byte for byte what the JSON writer makes of
// the login object, whatever the user name and password hold.
TEST(Login, LocalBodyIsTheWritersBytes) {
  // Cases include every control-character escape, bytes that are not UTF-8, an embedded NUL (the
  // length-10 constructor keeps it), the two Unicode line separators, an empty user name and a
  // 5000-byte password. Each body is compared with what json::write makes of the same object.
  const std::pair<std::string, std::string> cases[] = {
      {"admin", "secret"},
      {"a\"b\\c", "<&>\b\f\n\r\t\x01\x1f\x7f"},
      {"\xff\xfe bad", std::string("nul\0inside", 10)},
      {"\xe2\x80\xa8\xe2\x80\xa9", "пароль ёж"},
      {"", std::string(5000, 'p')},
  };
  for (const auto& [user, password] : cases) {
    Harness h("local", {{"username", user}, {"password", password}});
    h.push(answer(200));
    h.push(answer(200));
    ASSERT_TRUE(h.client->Login().ok());
    const json::Object login{{"password", json::Value(password)},
                             {"session_autorenew", json::Value(false)},
                             {"username", json::Value(user)}};
    EXPECT_TRUE(h.seen()[1].body == json::write(login)) << user;
  }
}

// Absent keys read as empty strings through param, so the body still has both members. No token
// cookie was ever set, so the header is empty.
TEST(Login, LocalWithoutKeysSendsEmptyStrings) {
  Harness h("local");
  h.push(answer(200));
  h.push(answer(200));
  ASSERT_TRUE(h.client->Login().ok());
  EXPECT_EQ(h.seen()[1].body, "{\"password\":\"\",\"session_autorenew\":false,\"username\":\"\"}");
  // No token cookie at all: the header goes with an empty value.
  EXPECT_EQ(h.seen()[1].headers.values("Vexa-Xsrf-Token"), std::vector<std::string>{""});
}

// Every answer carries the probe cookie. When the probe itself fails, no refresh has run and the
// token stays "". When the method's request fails, the first refresh has already read
// "probe-token" and the second never runs.
TEST(Login, StatusFailures) {
  struct Case {
    const char* method;
    std::vector<int> statuses;
    const char* error;
    std::size_t requests;
  } cases[] = {
      {"local", {503}, "get-auth-info: неожиданный статус 503", 1},
      {"ntlm", {401}, "get-auth-info: неожиданный статус 401", 1},
      {"local", {200, 201}, "user-login: неожиданный статус 201", 2},
      {"local", {200, 302}, "user-login: неожиданный статус 302", 2},  // no Location: an answer
      {"ntlm", {200, 403}, "get-session-info (ntlm): неожиданный статус 403", 2},
  };
  for (const auto& c : cases) {
    Harness h(c.method);
    // The same answer template is used for the probe and the method's request; only the status
    // differs from case to case.
    for (int s : c.statuses) h.push(answer(s, "{}", {{"Set-Cookie", kProbeCookie}}));
    auto st = h.client->Login();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(h.seen().size(), c.requests);
    EXPECT_EQ(Peer::xsrfToken(*h.client), c.requests == 1 ? "" : "probe-token");
  }
}

// With the connection failing, the error is the HTTP client's text for the probe URL, passed
// through unchanged with no service prefix.
TEST(Login, SendErrorIsTheHttpClientsError) {
  Harness h;
  h.connection.fail("Connection refused");
  auto st = h.client->Login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "Get \"https://appliance.example:8443/web/api/get-auth-info?session_autorenew=false\": "
            "Connection refused");
}

// The URL is built and parsed before sending, so the parse error comes back and the connection
// records nothing.
TEST(Login, HostThatDoesNotParseFailsBeforeSending) {
  Harness h("local", {}, "bad\x01host");
  auto st = h.client->Login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("parse \"https://bad\\x01host/web/api/get-auth-info", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(h.seen().empty());
}

// The NTLM login: Basic credentials from the user name and password (split again at the first
// colon by the NTLM transport), offered by an appliance that asks only for Basic.
TEST(Login, NtlmBasicCredentials) {
  // There are three requests: the probe, the NTLM transport's anonymous GET (carrying the token
  // and content type but no Authorization), and the retry after the Basic challenge. The retry's
  // Basic value is base64 of user name, colon and password, as RFC 7617 joins them.
  Harness h("ntlm", {{"username", "dom\\us:er"}, {"password", "pa:ss"}});
  h.push(answer(200, "", {{"Set-Cookie", kProbeCookie}}));
  h.push(answer(401, "", {{"WWW-Authenticate", "Basic realm=\"x\""}}));
  h.push(answer(200, "", {{"Set-Cookie", kLoginCookies[0]}, {"Set-Cookie", kLoginCookies[1]}}));
  ASSERT_TRUE(h.client->Login().ok());
  ASSERT_EQ(h.seen().size(), 3u);
  const auto& anonymous = h.seen()[1];
  EXPECT_EQ(anonymous.method, "GET");
  EXPECT_EQ(anonymous.url, "https://appliance.example:8443/web/api/get-session-info");
  EXPECT_FALSE(anonymous.headers.has("Authorization"));
  EXPECT_EQ(anonymous.headers.get("Vexa-Xsrf-Token"), "probe-token");
  EXPECT_EQ(anonymous.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(h.seen()[2].headers.values("Authorization"),
            std::vector<std::string>{"Basic " + base64Encode("dom\\us:er:pa:ss")});
  EXPECT_EQ(Peer::xsrfToken(*h.client), "session-token");
}

// The session cookie and the anti-forgery token pass through the jar, the Cookie and token
// headers of every request and the client's record, by either login that keeps them. No heap
// block freed on the way, up to the end of the client, still holds one of them.
TEST(Login, SessionSecretsLeaveNoCopyInFreedMemory) {
  // watchFreed runs the lambda and counts the heap blocks freed during it that still hold each
  // watched string. The reset inside the lambda puts the client's destruction under watch too. In
  // the NTLM case, the 401 before the 200 is the Basic challenge that makes the transport send
  // credentials.
  static constexpr char kSession[] = "session-7f3a9c1e5b2d4a60e8";
  static constexpr char kToken[] = "token-0c9e4b7a2f6d8e13a5";
  const std::string cookies[] = {cat("VEXA-SESSION-ID=", kSession, "; Path=/; Secure; HttpOnly"),
                                 cat("VEXA-XSRF-TOKEN=", kToken, "; Path=/")};
  const struct {
    const char* method;
    AuthParams params;
    std::vector<int> loginStatuses;  // the answers after the probe
  } cases[] = {
      {"local", {{"username", "u"}, {"password", "p"}}, {200}},
      {"ntlm", {{"username", "u"}, {"password", "p"}}, {401, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Harness h(c.method, c.params);
    h.push(answer(200, "", {{"Set-Cookie", cookies[0]}, {"Set-Cookie", cookies[1]}}));
    for (const int status : c.loginStatuses) {
      h.push(answer(status, "{}",
                    {{"WWW-Authenticate", "Basic realm=\"x\""},
                     {"Set-Cookie", cookies[0]},
                     {"Set-Cookie", cookies[1]}}));
    }
    h.push(answer(200, "null"));
    const auto freed = testing::watchFreed({kSession, kToken}, [&] {
      ASSERT_TRUE(h.client->Login().ok());
      ASSERT_TRUE(h.client->GetRuleInfo(1).ok());
      h.client.reset();
    });
    // One probe, the login answers, and one GetRuleInfo. The last request must really carry both
    // values, so the zero counts below are not zero just because the values never passed through.
    ASSERT_EQ(h.seen().size(), c.loginStatuses.size() + 2);
    const auto& last = h.seen().back().headers;
    ASSERT_EQ(last.get("Vexa-Xsrf-Token"), kToken);
    ASSERT_NE(last.get("Cookie").find(kSession), std::string::npos);
    EXPECT_EQ(freed.holding[0], 0u) << "session cookie";
    EXPECT_EQ(freed.holding[1], 0u) << "anti-forgery token";
  }
}

// ---- Rule service calls --------------------------------------------------------------------

TEST(GetRuleInfo, RequestAndAnswers) {
  // Text after the first JSON value is ignored, and a negative id goes into the query as written.
  // Then come a null answer, which is none, and statuses other than 200, including 201 and 204,
  // which fail. Non-JSON and empty bodies return the reader's own errors.
  Harness h;
  takeToken(*h.client, "tok");
  h.push(answer(200, "{\"data\":{\"id\":-3}} trailing <html>"));
  auto r = h.client->GetRuleInfo(-3);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->count("data"));
  const auto& req = h.seen()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://appliance.example:8443/web/api/get-rule-info?rule_id=-3");
  EXPECT_FALSE(req.hasBody);
  EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.get("Vexa-Xsrf-Token"), "tok");

  h.push(answer(200, "null"));
  auto null = h.client->GetRuleInfo(1);
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());

  for (int status : {201, 204, 404, 500}) {
    h.push(answer(status, "{\"data\":{}}"));
    auto e = h.client->GetRuleInfo(1);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "get-rule-info: неожиданный статус " + std::to_string(status));
  }
  h.push(answer(200, "<html>"));
  EXPECT_EQ(h.client->GetRuleInfo(1).error().message(),
            "invalid character '<' looking for beginning of value");
  h.push(answer(200, ""));
  EXPECT_EQ(h.client->GetRuleInfo(1).error().message(), "EOF");
}

// Only the first element of a non-empty data array is returned. An empty array, a data object, a
// missing data member or a null answer all give "не вернул результат" with the value quoted. A
// first element that is not an object gives the format error. The status is checked before the
// body is read.
TEST(NormalizeURL, AnswerShapes) {
  struct Case {
    std::string body;
    int status;
    std::string result;  // the returned object written as JSON, or the error text
  } cases[] = {
      {R"({"data":[{"host":"a","port":443},{"host":"b"}]})", 200, R"({"host":"a","port":443})"},
      {R"({"data":[]})", 200, "normalize-url не вернул результат для \"ex\\\"ample\""},
      {R"({"data":{"host":"a"}})", 200, "normalize-url не вернул результат для \"ex\\\"ample\""},
      {R"({"ok":true})", 200, "normalize-url не вернул результат для \"ex\\\"ample\""},
      {"null", 200, "normalize-url не вернул результат для \"ex\\\"ample\""},
      {R"({"data":["a",{}]})", 200, "normalize-url: неожиданный формат элемента data[0]"},
      {R"({"data":[null]})", 200, "normalize-url: неожиданный формат элемента data[0]"},
      {R"({"data":[{}]})", 201, "normalize-url: неожиданный статус 201"},
      {R"({"data":[{}])", 200, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.push(answer(c.status, c.body));
    auto r = h.client->NormalizeURL("ex\"ample");
    // A success is written back to JSON so that objects and error texts can be compared against a
    // single string per case.
    EXPECT_EQ(r.ok() ? json::write(*r) : r.error().message(), c.result) << c.body;
    ASSERT_EQ(h.seen().size(), 1u);
    EXPECT_EQ(h.seen()[0].method, "POST");
    EXPECT_EQ(h.seen()[0].url, "https://appliance.example:8443/web/api/normalize-url");
    EXPECT_EQ(h.seen()[0].body, "{\"url\":[\"ex\\\"ample\"]}");
  }
}

// Only the top-level "node_type" is removed. The nested one and "Node_type", which differs in
// case, stay. Both the request body and the rewritten answer list members in name order, as the
// writer does.
TEST(EditRule, DropsTopLevelNodeTypeOnly) {
  Harness h;
  h.push(answer(200, R"({"b":1,"a":2})"));
  auto rule = json::readObject(
      R"({"node_type":"rule","id":7,"rule_general":{"node_type":"keep","x":[1,2.5]},"Node_type":1})");
  ASSERT_TRUE(rule.ok());
  const json::Object before = **rule;
  // **rule is an lvalue, so EditRule gets a copy; erasing and clearing that copy leaves the test's
  // object equal to before.
  auto r = h.client->EditRule(**rule);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(json::write(**r), R"({"a":2,"b":1})");
  EXPECT_EQ(h.seen()[0].url, "https://appliance.example:8443/web/api/edit-rule");
  EXPECT_EQ(h.seen()[0].body,
            R"({"Node_type":1,"id":7,"rule_general":{"node_type":"keep","x":[1,2.5]}})");
  EXPECT_EQ(**rule, before);  // the object passed in is not changed
}

// A failing status appends the body through printableLines, and an empty 204 body leaves the text
// ending in ": ". A 200 with "null" is success with none. "[1]" is valid JSON but not an object,
// so the reader fails.
TEST(EditRule, StatusAndAnswerFailures) {
  const json::Object rule{{"id", json::Value(1)}};
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success with no object
  } cases[] = {
      {500, "oops", "edit-rule: неожиданный статус 500: oops"},
      {400, "line 1\nline 2", "edit-rule: неожиданный статус 400: line 1\nline 2"},
      {204, "", "edit-rule: неожиданный статус 204: "},
      // Text that would drive the terminal comes out escaped; tabs and other scripts stay.
      {502, "\x1b]0;owned\a\x1b[2J\tошибка\r\n\xc2\x9b\xff",
       "edit-rule: неожиданный статус 502: \\x1b]0;owned\\a\\x1b[2J\tошибка\\r\n\\u009b\\xff"},
      {200, "null", ""},
      {200, "[1]", "?"},
  };
  // A fresh Harness per case, and rule is passed by copy, so every case sends the same one-member
  // body.
  for (const auto& c : cases) {
    Harness h;
    h.push(answer(c.status, c.body));
    auto r = h.client->EditRule(rule);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->has_value());
    } else if (c.error == "?") {
      EXPECT_FALSE(r.ok());  // the reader's own wording for a value of the wrong kind
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vexa
