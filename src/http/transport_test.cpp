// The transport and the client against a real HTTPS server on 127.0.0.1
// (tests/support/https_server.py) with a certificate made for the test.
#include "http/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/client.h"
#include "support/hex.h"
#include "support/https_server.h"
#include "support/ports.h"

namespace vexa::http {
namespace {

using testing::HttpsServer;
using testing::TestCert;
using testing::toHex;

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
  static std::unique_ptr<Transport> transport(TlsConfig tls, TransportLimits limits = {}) {
    return Transport::create(std::move(tls), limits);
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
  p.body = std::string(2 << 20, 'x');  // large enough that some clients ask for 100-continue
  p.headers.add("Vexa-Xsrf-Token", "");
  p.headers.add("Content-Type", "application/json");
  auto r = t->roundTrip(p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string& e = r->body;
  const std::string port = std::to_string(server_->port());
  EXPECT_NE(e.find("[\"Host\", \"127.0.0.1:" + port + "\"]"), std::string::npos)
      << e.substr(0, 600);
  EXPECT_NE(e.find("[\"User-Agent\", \"" + defaultUserAgent() + "\"]"), std::string::npos);
  EXPECT_TRUE(defaultUserAgent().starts_with("Boost.Beast/")) << defaultUserAgent();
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
    EXPECT_EQ(r.error().message(), "Get \"" + server_->url("/ok") +
                                       "\": SSL certificate problem: self-signed certificate");
  }
  {
    // Another certificate in the pool does not help: the pool is the only trust.
    auto other =
        TlsConfig::fromPem(testing::makeSelfSignedCert({"localhost"}, {"127.0.0.1"}).certPem);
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

// The system trust form made with SSL_CERT_FILE and SSL_CERT_DIR set as given; a request to the
// test server through it succeeds only when the certificate is found there.
Status requestWithSystemTrust(const std::string& file, const std::string& dir,
                              const std::string& url) {
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  TlsConfig tls = TlsConfig::system();
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  auto t = Transport::create(std::move(tls));
  Request req;
  req.url = url;
  auto answer = t->roundTrip(req);
  if (!answer) return std::move(answer).error();
  return {};
}

// SSL_CERT_FILE replaces the distribution's bundle in the system trust form.
TEST_F(HttpsTest, SystemTrustFollowsSslCertFile) {
  const std::string file = server_->dir() + "/bundle.pem";
  std::ofstream(file) << cert_->certPem;
  const std::string emptyDir = server_->dir() + "/nodir";
  std::filesystem::create_directory(emptyDir);
  auto r = requestWithSystemTrust(file, emptyDir, server_->url("/ok"));
  EXPECT_TRUE(r.ok()) << r.error().message();
}

// SSL_CERT_DIR replaces the distribution's hashed directory; the bundle file is not needed
// when the directory has the certificate.
TEST_F(HttpsTest, SystemTrustFollowsSslCertDir) {
  const std::string dir = server_->dir() + "/hashed";
  std::filesystem::create_directory(dir);
  BIO* bio = BIO_new_mem_buf(cert_->certPem.data(), static_cast<int>(cert_->certPem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  BIO_free(bio);
  std::ofstream(dir + "/" + name) << cert_->certPem;
  auto r = requestWithSystemTrust(dir + "/no-such-bundle.pem", dir, server_->url("/ok"));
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
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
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
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + silent.url + "\": "))
      << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));

  // Takes the request and never answers.
  start = std::chrono::steady_clock::now();
  r = client.send(get("/hang"));
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + server_->url("/hang") +
                                     "\": transfer stalled: less than 1 byte per second for 2 s");
  EXPECT_LT(took, std::chrono::seconds(6));

  // Nothing listens.
  Request refused;
  refused.url = "https://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/";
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

// RFC 9112 framing: each answer below is sent byte for byte on a kept-alive connection. An
// answer that is malformed or ambiguous ends the request with its error, the connection is
// closed, and the next request goes out on a new connection; an answer the RFC lets a client
// repair is read its way.
TEST_F(HttpsTest, FramingOfAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    const char* error;  // nullptr: the answer is read
    const char* body;
    bool reused;  // the next request still finds the connection open
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"Content-Length twice, same value", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       nullptr, "hi", true},
      {"Content-Length twice, different values (6.3)",
       ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhey",
       "malformed answer: Content-Length given with different values", nullptr, false},
      {"Content-Length list with different values", ok + "Content-Length: 2, 3\r\n\r\nhey",
       "malformed answer: Content-Length given with different values", nullptr, false},
      {"Content-Length that is not a number", ok + "Content-Length: 2x\r\n\r\nhi",
       "malformed answer: invalid Content-Length", nullptr, false},
      {"Content-Length, then Transfer-Encoding (6.3)",
       ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "malformed answer: both Content-Length and Transfer-Encoding", nullptr, false},
      {"Transfer-Encoding, then Content-Length",
       ok + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "malformed answer: both Content-Length and Transfer-Encoding", nullptr, false},
      {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n3;ext=1\r\n th\r\n0\r\n\r\n",
       nullptr, "hi th", true},
      {"chunked with a trailer",
       ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", nullptr, "hi",
       true},
      {"chunked given twice in one field (6.1)",
       ok + "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "malformed answer: chunked transfer coding applied twice", nullptr, false},
      {"chunked given twice in two fields",
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "malformed answer: chunked transfer coding applied twice", nullptr, false},
      {"a final coding other than chunked", ok + "Transfer-Encoding: chunked, gzip\r\n\r\nhi",
       "malformed answer: unsupported transfer coding \"gzip\"", nullptr, false},
      {"a coding we cannot undo", ok + "Transfer-Encoding: compress\r\n\r\nhi",
       "malformed answer: unsupported transfer coding \"compress\"", nullptr, false},
      {"a chunk size that is not hex",
       ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n",
       "malformed answer: invalid chunk", nullptr, false},
      {"obsolete line folding is joined with a space (5.2)",
       ok + "X-Folded: a\r\n  b\r\nContent-Length: 2\r\n\r\nhi", nullptr, "hi", true},
      {"NUL in a header value", ok + std::string("X-Bad: a\0b\r\nContent-Length: 2\r\n\r\nhi", 35),
       "malformed answer: invalid header value", nullptr, false},
      {"CR alone in a header value", ok + "X-Bad: a\rb\r\nContent-Length: 2\r\n\r\nhi",
       "malformed answer: invalid line ending", nullptr, false},
      {"other control characters in a value are kept (RFC 9110 section 5.5)",
       ok + "X-Ctl: a\x01"
            "b\x7f\r\nContent-Length: 2\r\n\r\nhi",
       nullptr, "hi", true},
      {"LF alone ends a header value", ok + "X-Bad: a\nX-Other: b\r\nContent-Length: 2\r\n\r\nhi",
       "malformed answer: invalid header value", nullptr, false},
      {"a header line without a colon", ok + "NoColonHere\r\nContent-Length: 2\r\n\r\nhi",
       "malformed answer: invalid header line", nullptr, false},
      {"white space before the colon", ok + "Content-Length : 2\r\n\r\nhi",
       "malformed answer: invalid header line", nullptr, false},
      {"a status line that is not HTTP", "HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nhi",
       "malformed answer: invalid status line", nullptr, false},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed answer: invalid status line",
       nullptr, false},
      {"an interim answer, then the final one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
           "Content-Length: 2\r\n\r\nhi",
       nullptr, "hi", true},
      {"a body longer than its Content-Length (6.3)",
       ok + "Content-Length: 2\r\n\r\nhiHTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled",
       nullptr, "hi", false},
      {"Connection: close", ok + "Connection: close\r\nContent-Length: 2\r\n\r\nhi", nullptr, "hi",
       false},
      {"HTTP/1.0 with Transfer-Encoding closes the connection (6.1)",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\n",
       nullptr, "hi", false},
      {"HTTP/1.0 with keep-alive and a length keeps it",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi", nullptr, "hi",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = transport(trustTestCert());
    ASSERT_TRUE(t->roundTrip(get("/ok")).ok());
    auto r = t->roundTrip(get("/raw?hex=" + toHex(c.raw)));
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.body);
    }
    // The next request: on the same connection only when the answer left it clean.
    auto next = t->roundTrip(get("/ok"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->body, "ok");
    EXPECT_EQ(t->connectionsOpened(), c.reused ? 1 : 2);
  }
}

// Bytes that arrive with an answer but lie beyond it wait in some layer below the answer
// reader: the SSL object, its read buffer, the TLS stream's input buffer, the socket. Wherever
// they wait, the connection is closed after the answer (RFC 9112 section 6.3), and so it is
// after a close_notify alert (RFC 8446 section 6.1: nothing is sent after it): the next request,
// a POST that is never sent twice, goes out on a new connection and gets its own answer.
TEST_F(HttpsTest, BytesAfterAnAnswerInAnyLayerCloseTheConnection) {
  struct Case {
    const char* name;
    std::string query;
  };
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
  const std::string split = "&split=" + std::to_string(answer.size());
  const Case cases[] = {
      {"a second answer in a second TLS record of the same segment",
       "hex=" + toHex(answer + second) + split},
      {"a second record larger than a TLS read",
       "hex=" + toHex(answer + std::string(20000, 'x')) + split},
      {"close_notify in the same segment, TCP left open", "close=notify-open&hex=" + toHex(answer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) {
      auto t = transport(trustTestCert());
      auto r = t->roundTrip(get("/raw?" + c.query));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "hi");
      Request post = get("/echo");
      post.method = "POST";
      post.hasBody = true;
      post.body = "{\"n\":1}";
      auto next = t->roundTrip(post);
      ASSERT_TRUE(next.ok()) << next.error().message();
      EXPECT_NE(next->body.find("\"method\": \"POST\""), std::string::npos) << next->body;
      EXPECT_EQ(t->connectionsOpened(), 2);
    }
  }
}

TEST_F(HttpsTest, FoldedHeaderReadsAsOneValue) {
  auto t = transport(trustTestCert());
  auto r = t->roundTrip(get("/raw?hex=" + toHex("HTTP/1.1 200 OK\r\nX-Folded: a\r\n \t b\r\n"
                                                "X-Ctl: a\x01"
                                                "b\r\n c\r\nContent-Length: 0\r\n\r\n")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->headers.get("X-Folded"), "a b");
  EXPECT_EQ(r->headers.get("X-Ctl"),
            "a\x01"
            "b c");
}

// RFC 9110 section 6.5.1: trailer fields reach neither the answer's headers, nor the cookie
// jar, nor the redirect policy.
TEST_F(HttpsTest, TrailerFieldsReachNeitherJarNorRedirects) {
  auto t = transport(trustTestCert());
  CookieJar jar;
  Client client(*t, jar);
  const std::string raw =
      "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\nSet-Cookie: VEXA-XSRF-TOKEN=evil; Path=/\r\nLocation: /echo\r\n\r\n";
  auto r = client.send(get("/raw?hex=" + toHex(raw)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);  // no Location in the header section: the answer itself
  EXPECT_EQ(r->body, "hi");
  EXPECT_FALSE(r->headers.has("Location"));
  EXPECT_EQ(r->headers.values("Set-Cookie"), std::vector<std::string>{"a=1; Path=/"});
  EXPECT_EQ(jar.cookieHeader(*Url::parse(server_->url("/"))), "a=1");
}

// RFC 9112 section 9.8: over TLS, an answer framed by Content-Length or chunked coding is whole
// once all of it arrived, whatever the close; one that runs to the close is whole only when the
// peer's close_notify ends it. A TCP close alone ends it as a truncation.
TEST_F(HttpsTest, AnswerCutShortIsAnError) {
  auto t = transport(trustTestCert());
  struct Case {
    const char* name;
    std::string raw;
    const char* close;  // "1": TCP close; "notify": close_notify, then the TCP close
    const char* error;  // nullptr: the answer is read, with the body below
    const char* body = nullptr;
  };
  const std::string toEnd = "HTTP/1.1 200 OK\r\n\r\nto the end";
  const char* cut = "connection closed before the answer was complete";
  const Case cases[] = {
      {"Content-Length cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "1", cut},
      {"Content-Length cut, close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
       "notify", cut},
      {"chunked cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", "1", cut},
      {"header cut", "HTTP/1.1 200 OK\r\nContent-Le", "1", cut},
      {"nothing", "", "1", "connection closed before an answer arrived"},
      {"nothing, close_notify", "", "notify", "connection closed before an answer arrived"},
      {"to the close, close_notify", toEnd, "notify", nullptr, "to the end"},
      {"to the close, TCP close only", toEnd, "1",
       "answer truncated: the TLS connection closed without close_notify"},
      {"Content-Length whole, TCP close only", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhalf",
       "1", nullptr, "half"},
      {"chunked whole, TCP close only",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n0\r\n\r\n", "1", nullptr,
       "half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t->roundTrip(get("/raw?close=" + std::string(c.close) + "&hex=" + toHex(c.raw)));
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, c.body);
    }
  }
  // Over plain HTTP the TCP close is the only end there is.
  Request plain;
  plain.url = "http://127.0.0.1:" + std::to_string(server_->plainPort()) +
              "/raw?close=1&hex=" + toHex(toEnd);
  auto r = t->roundTrip(plain);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "to the end");
}

// The peer takes a request on a kept connection and closes it without answering. RFC 9110
// section 9.2.2: the request goes out again on a new connection only when that cannot make the
// server act twice: GET and HEAD; a POST is never sent again. Nor is a request sent again that
// went out on a fresh connection, even one opened in place of a kept one that had closed.
TEST_F(HttpsTest, UnansweredRequestIsSentAgainOnlyWhenSafe) {
  struct Case {
    const char* name;
    const char* method;
    bool staleFirst;  // the kept connection was closed by the server before the request
    int sent;         // times the server received the request
  };
  const Case cases[] = {
      {"GET", "GET", false, 2},
      {"HEAD", "HEAD", false, 2},
      {"POST", "POST", false, 1},
      {"PUT", "PUT", false, 1},
      {"GET on a fresh connection that replaced a closed one", "GET", true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = transport(trustTestCert());
    if (c.staleFirst) {
      ASSERT_TRUE(t->roundTrip(get("/raw?close=1&hex=" +
                                   toHex("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")))
                      .ok());
      // Until the server's close has reached this side.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      ASSERT_TRUE(t->roundTrip(get("/ok")).ok());
    }
    const std::string path = "/raw?close=1&unanswered=" + std::to_string(++n);
    Request req = get(path);
    req.method = c.method;
    if (req.method == "POST" || req.method == "PUT") {
      req.hasBody = true;
      req.body = "{\"once\":true}";
    }
    auto r = t->roundTrip(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "connection closed before an answer arrived");
    int received = 0;
    for (const auto& line : server_->logLines()) {
      received += line.find("\"path\": \"" + path + "\"") != std::string::npos;
    }
    EXPECT_EQ(received, c.sent);
    EXPECT_EQ(t->connectionsOpened(), c.sent + (c.staleFirst ? 1 : 0));
  }
}

TEST_F(HttpsTest, InterimAnswersAreBounded) {
  auto t = transport(trustTestCert());
  auto r = t->roundTrip(get("/interim?n=3"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final");
  EXPECT_FALSE(r->headers.has("Link"));  // the interim answers' headers are not the answer's
  r = t->roundTrip(get("/interim?n=20000"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "more than 10 interim (1xx) answers");
}

TEST_F(HttpsTest, GzipBombStopsAtTheBodyLimit) {
  TransportLimits limits;
  limits.maxBodyBytes = 1 << 20;
  auto t = transport(trustTestCert(), limits);
  auto r = t->roundTrip(get("/gzipbomb?size=1048576"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, std::string(1 << 20, '\0'));
  r = t->roundTrip(get("/gzipbomb?size=200000000"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "answer body exceeds 1048576 bytes");
}

// Bytes that keep coming, but fewer than one a second: the request ends all the same.
TEST_F(HttpsTest, TrickleEndsTheRequest) {
  TransportLimits limits;
  limits.stallTimeout = std::chrono::seconds(4);
  auto t = transport(trustTestCert(), limits);
  const auto start = std::chrono::steady_clock::now();
  auto r = t->roundTrip(get("/trickle?every=1.5"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "transfer stalled: less than 1 byte per second for 4 s");
  EXPECT_LT(took, std::chrono::seconds(12));
}

// A redirect to plain http is refused: nothing reaches the plain port, and the POST body goes
// nowhere in clear text. Plain http asked for directly still goes on a connection of its own.
TEST_F(HttpsTest, RedirectToPlainHttpIsRefused) {
  auto t = transport(trustTestCert());
  CookieJar jar;
  Client client(*t, jar);
  const std::string target = "http://127.0.0.1:" + std::to_string(server_->plainPort()) + "/echo";
  Request login = get("/redirect?code=307&to=" + target);
  login.method = "POST";
  login.hasBody = true;
  login.body = "{\"password\":\"secret\"}";
  auto r = client.send(login);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Post \"" + login.url + "\": redirect from https to http refused");
  EXPECT_EQ(t->connectionsOpened(), 1);
  Request plain;
  plain.url = target;
  ASSERT_TRUE(client.send(plain).ok());
  EXPECT_EQ(t->connectionsOpened(), 2);
}

// The server closes a kept connection while it is idle: the next request opens a new one.
TEST_F(HttpsTest, ConnectionClosedWhileIdleIsOpenedAgain) {
  auto t = transport(trustTestCert());
  auto r = t->roundTrip(
      get("/raw?close=1&hex=" + toHex("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (int i = 0; i < 2; ++i) {
    auto next = t->roundTrip(get("/ok"));
    ASSERT_TRUE(next.ok()) << next.error().message();
  }
  EXPECT_EQ(t->connectionsOpened(), 2);
}

}  // namespace
}  // namespace vexa::http
