// The transport and the client against a real HTTPS server on 127.0.0.1
// (tests/support/https_server.py) with a certificate made for the test.
#include "http/curl_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../tests/support/https_server.h"
#include "http/client.h"

namespace vexa::http {
namespace {

using testing::HttpsServer;
using testing::TestCert;

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new TestCert(testing::makeSelfSignedCert({"localhost"}, {"127.0.0.1"}));
    server_ = HttpsServer::start(*cert_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete cert_;
    server_ = nullptr;
    cert_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the HTTPS test server did not start"; }

  static TlsConfig trustTestCert() {
    auto t = TlsConfig::fromPem(cert_->certPem);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  static std::unique_ptr<CurlTransport> transport(TlsConfig tls, TransportLimits limits = {}) {
    auto t = CurlTransport::create(std::move(tls), limits);
    EXPECT_TRUE(t.ok());
    return std::move(*t);
  }
  static Request get(const std::string& path) {
    Request r;
    r.url = server_->url(path);
    return r;
  }
  // The header lines the server received, from the /echo answer.
  static std::string echoed(const Response& r) { return r.body; }

  static TestCert* cert_;
  static HttpsServer* server_;
};

TestCert* HttpsTest::cert_ = nullptr;
HttpsServer* HttpsTest::server_ = nullptr;

int closedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST_F(HttpsTest, RequestsShareOneConnection) {
  auto t = transport(trustTestCert());
  CookieJar jar;
  Client client(*t, jar);
  const int before = server_->connections();
  for (int i = 0; i < 5; ++i) {
    auto r = i % 2 ? client.send(get("/ok")) : client.send([&] {
      Request p = get("/echo");
      p.method = "POST";
      p.hasBody = true;
      p.body = "{\"n\":" + std::to_string(i) + "}";
      return p;
    }());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(server_->connections() - before, 1);
  EXPECT_EQ(t->connectionsOpened(), 1);
}

TEST_F(HttpsTest, WireHeaders) {
  auto t = transport(trustTestCert());
  Request p = get("/echo");
  p.method = "POST";
  p.hasBody = true;
  p.body = std::string(2 << 20, 'x');  // large enough for libcurl to think of 100-continue
  p.headers.add("Vexa-Xsrf-Token", "");
  p.headers.add("Content-Type", "application/json");
  auto r = t->roundTrip(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string& e = r->body;
  const std::string port = std::to_string(server_->port());
  EXPECT_NE(e.find("[\"Host\", \"127.0.0.1:" + port + "\"]"), std::string::npos) << e.substr(0, 600);
  EXPECT_NE(e.find("[\"User-Agent\", \"libcurl/"), std::string::npos);
  EXPECT_NE(e.find("[\"Accept-Encoding\", \"gzip\"]"), std::string::npos);
  EXPECT_NE(e.find("[\"Content-Length\", \"2097152\"]"), std::string::npos);
  EXPECT_NE(e.find("[\"Vexa-Xsrf-Token\", \"\"]"), std::string::npos);
  EXPECT_NE(e.find("[\"Content-Type\", \"application/json\"]"), std::string::npos);
  EXPECT_EQ(e.find("\"Accept\""), std::string::npos);
  EXPECT_EQ(e.find("Expect"), std::string::npos);
  EXPECT_EQ(e.find("Transfer-Encoding"), std::string::npos);

  // A GET carries no body headers; a POST without body says Content-Length: 0.
  r = t->roundTrip(get("/echo"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.find("Content-Length"), std::string::npos);
  EXPECT_EQ(r->body.find("Content-Type"), std::string::npos);
  Request empty = get("/echo");
  empty.method = "POST";
  r = t->roundTrip(empty);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->body.find("[\"Content-Length\", \"0\"]"), std::string::npos);

  // The Host header as configured, and the caller's own Accept-Encoding.
  Request custom = get("/echo");
  custom.host = "appliance.example:8443";
  custom.headers.add("Accept-Encoding", "identity");
  custom.headers.add("Accept", "application/json");
  r = t->roundTrip(custom);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->body.find("[\"Host\", \"appliance.example:8443\"]"), std::string::npos);
  EXPECT_NE(r->body.find("[\"Accept-Encoding\", \"identity\"]"), std::string::npos);
  EXPECT_NE(r->body.find("[\"Accept\", \"application/json\"]"), std::string::npos);

  Request injected = get("/echo");
  injected.headers.add("X-Bad", "a\r\nX-Injected: 1");
  r = t->roundTrip(injected);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid header field value for \"X-Bad\"");
}

TEST_F(HttpsTest, GzipAnswerArrivesDecoded) {
  auto t = transport(trustTestCert());
  auto r = t->roundTrip(get("/gzip"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string want;
  for (int i = 0; i < 100; ++i) want += "hello, gzip ";
  EXPECT_EQ(r->body, want);
  EXPECT_FALSE(r->headers.has("Content-Encoding"));
  EXPECT_FALSE(r->headers.has("Content-Length"));
}

TEST_F(HttpsTest, GzipThatDoesNotInflateIsAnError) {
  auto t = transport(trustTestCert());
  CookieJar jar;
  Client client(*t, jar);
  auto r = client.send(get("/badgzip"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + server_->url("/badgzip") + "\": "))
      << r.error().message();
  // The connection stays usable for the next request.
  EXPECT_TRUE(client.send(get("/ok")).ok());
}

TEST_F(HttpsTest, SelfSignedRefusedByDefaultAcceptedThroughPool) {
  CookieJar jar;
  {
    auto t = transport(TlsConfig::system());
    Client client(*t, jar);
    auto r = client.send(get("/ok"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Get \"" + server_->url("/ok") + "\": SSL certificate problem: self-signed certificate");
  }
  {
    // Another certificate in the pool does not help: the pool is the only trust.
    auto other = TlsConfig::fromPem(testing::makeSelfSignedCert({"localhost"}, {"127.0.0.1"}).certPem);
    ASSERT_TRUE(other.ok());
    auto t = transport(*other);
    EXPECT_FALSE(t->roundTrip(get("/ok")).ok());
  }
  {
    auto t = transport(trustTestCert());
    EXPECT_TRUE(t->roundTrip(get("/ok")).ok());
  }
  {
    auto t = transport(TlsConfig::insecure());
    EXPECT_TRUE(t->roundTrip(get("/ok")).ok());
  }
}

// SSL_CERT_FILE replaces the distribution's bundle in the system trust form.
TEST_F(HttpsTest, SystemTrustFollowsSslCertFile) {
  const std::string file = server_->dir() + "/bundle.pem";
  std::ofstream(file) << cert_->certPem;
  const std::string emptyDir = server_->dir() + "/nodir";
  std::filesystem::create_directory(emptyDir);
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
  TlsConfig tls = TlsConfig::system();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  auto t = transport(tls);
  auto r = t->roundTrip(get("/ok"));
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(HttpsTest, ServerNameOnlyForHostNames) {
  auto t = transport(trustTestCert());
  const auto before = server_->serverNames().size();
  ASSERT_TRUE(t->roundTrip(get("/ok")).ok());
  Request byName;
  byName.url = "https://localhost:" + std::to_string(server_->port()) + "/ok";
  auto r = t->roundTrip(byName);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto names = server_->serverNames();
  ASSERT_EQ(names.size(), before + 2);
  EXPECT_EQ(names[before], std::nullopt);
  EXPECT_EQ(names[before + 1], std::optional<std::string>("localhost"));
}

// For an IP host the certificate must name the address; naming the host is not enough.
TEST_F(HttpsTest, AddressMustBeNamedByTheCertificate) {
  const TestCert nameOnly = testing::makeSelfSignedCert({"localhost"}, {});
  auto server = HttpsServer::start(nameOnly, false);
  ASSERT_NE(server, nullptr);
  auto tls = TlsConfig::fromPem(nameOnly.certPem);
  auto t = transport(*tls);
  Request byIp;
  byIp.url = server->url("/ok");
  auto r = t->roundTrip(byIp);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  Request byName;
  byName.url = "https://localhost:" + std::to_string(server->port()) + "/ok";
  EXPECT_TRUE(t->roundTrip(byName).ok());
}

TEST_F(HttpsTest, ProxyEnvironmentIsIgnored) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(v, proxy.c_str(), 1);
  }
  auto t = transport(trustTestCert());
  auto r = t->roundTrip(get("/ok"));
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(v);
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpsTest, DeadPeersEndWithinTheBounds) {
  TransportLimits limits;
  limits.connectTimeout = std::chrono::seconds(1);
  limits.stallTimeout = std::chrono::seconds(2);
  auto t = transport(trustTestCert(), limits);
  CookieJar jar;
  Client client(*t, jar);

  // Accepts the TCP connection and never speaks: the TLS handshake runs into the bound.
  Request silent;
  silent.url = "https://127.0.0.1:" + std::to_string(server_->silentPort()) + "/";
  auto start = std::chrono::steady_clock::now();
  auto r = client.send(silent);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + silent.url + "\": ")) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));

  // Takes the request and never answers.
  start = std::chrono::steady_clock::now();
  r = client.send(get("/hang"));
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Operation too slow"), std::string::npos) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(6));

  // Nothing listens.
  Request refused;
  refused.url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/";
  r = client.send(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();
}

TEST_F(HttpsTest, AnswersBeyondTheCapsAreErrors) {
  TransportLimits limits;
  limits.maxBodyBytes = 1000;
  auto t = transport(trustTestCert(), limits);
  auto r = t->roundTrip(get("/big?size=1000"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body.size(), 1000u);
  r = t->roundTrip(get("/big?size=5000"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "answer body exceeds 1000 bytes");

  auto t2 = transport(trustTestCert());
  r = t2->roundTrip(get("/headers?n=5000"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "answer headers exceed 4096 lines or 262144 bytes");
}

TEST_F(HttpsTest, HostileCookiesAndRedirects) {
  auto t = transport(trustTestCert());
  CookieJar jar;
  Client client(*t, jar);
  const Url base = *Url::parse(server_->url("/"));

  auto r = client.send(get("/setcookie?n=1000"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(jar.size(), CookieJarLimits{}.maxPerAnswer);

  CookieJar jar2;
  Client client2(*t, jar2);
  ASSERT_TRUE(client2.send(get("/bigcookie?size=100000")).ok());
  ASSERT_TRUE(client2.send(get("/ctlcookie")).ok());
  EXPECT_EQ(jar2.cookieHeader(base), "small=1; good=1");

  const int before = static_cast<int>(server_->logLines().size());
  r = client.send(get("/loop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"/loop\": stopped after 10 redirects");
  int loops = 0;
  const auto lines = server_->logLines();
  for (std::size_t i = static_cast<std::size_t>(before); i < lines.size(); ++i) {
    loops += lines[i].find("\"path\": \"/loop\"") != std::string::npos;
  }
  EXPECT_EQ(loops, 10);

  r = client.send(get("/redirect?to=http%3A%2F%2F%5B%3A%3A1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"" + server_->url("/redirect?to=http%3A%2F%2F%5B%3A%3A1") +
                "\": failed to parse Location header \"http://[::1\": parse \"http://[::1\": bad "
                "IPv6 address");

  // A 307 resends the POST body to the target; a 302 turns it into a GET.
  Request p = get("/redirect?code=307&to=/echo");
  p.method = "POST";
  p.hasBody = true;
  p.body = "{\"k\":1}";
  r = client.send(p);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->body.find("\"method\": \"POST\""), std::string::npos);
  EXPECT_NE(r->body.find("\"body\": \"{\\\"k\\\":1}\""), std::string::npos) << r->body;
  p.url = server_->url("/redirect?code=302&to=/echo");
  r = client.send(p);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->body.find("\"method\": \"GET\""), std::string::npos);
  EXPECT_NE(r->body.find("\"body\": \"\""), std::string::npos);
}

}  // namespace
}  // namespace vexa::http
