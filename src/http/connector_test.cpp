// The connector: the race of TCP connections over loopback listeners, and the TLS floor against
// `openssl s_server` configured as servers that must be refused.
#include "http/connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "http/transport.h"
#include "support/ports.h"

// Tests the connector against local peers: loopback sockets act as addresses that never answer,
// refuse, or accept, and spawned `openssl s_server` processes act as TLS servers. The race tests
// set up listeners first, pass ordered endpoint lists to Connector::race, and check which port won
// and how long it took. The TLS floor suite creates a temporary directory with two self-signed RSA
// certificates once per suite. Each case then starts a server, tries a request or connection, and
// reads the server's trace file to see what the client sent. Every OpensslServer is stopped when
// it leaves scope, so a case's server is gone before the next starts; environ is declared here for
// posix_spawnp.
extern char** environ;

namespace vexa::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// A loopback listener that answers no SYN: its accept queue (room for one) is full, so the
// kernel drops every further connection attempt, as a black-holed address does.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at zero, so bind takes an ephemeral port; getsockname writes it back into
    // a, and the same a then serves as the fillers' connect target.
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The fillers are non-blocking so the constructor never waits on a connect that the kernel
    // holds back once the queue is full.
    for (int& f : fillers) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), len);
    }
    // Gives the fillers' handshakes time to land in the queue before a test connects to this port.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SilentListener() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  // Copying is deleted because the destructor closes the descriptors, and a copy would close them
  // a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int fd = -1;
  // The connections that occupy the accept queue; they stay -1 until the constructor opens them.
  int fillers[2] = {-1, -1};
  std::uint16_t port = 0;
};

// A listener that accepts (the kernel completes the handshake; nothing is read).
struct ServingListener {
  // The acceptor never calls accept; the kernel's completed handshake is enough for a connect to
  // succeed.
  explicit ServingListener(asio::io_context& io) : acceptor(io, loopback(0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
};

TEST(Connector, AddressesAreInterleavedByFamilyInTheResolversOrder) {
  // The lambda named v4 builds an endpoint for any address literal, IPv6 included, always on port
  // 443.
  const auto v4 = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 443); };
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> in;
    std::vector<tcp::endpoint> out;
  };
  const Case cases[] = {
      {"IPv6 first",
       {v4("::1"), v4("::2"), v4("10.0.0.1"), v4("10.0.0.2")},
       {v4("::1"), v4("10.0.0.1"), v4("::2"), v4("10.0.0.2")}},
      {"IPv4 first",
       {v4("10.0.0.1"), v4("::1"), v4("::2"), v4("::3")},
       {v4("10.0.0.1"), v4("::1"), v4("::2"), v4("::3")}},
      {"one family", {v4("10.0.0.2"), v4("10.0.0.1")}, {v4("10.0.0.2"), v4("10.0.0.1")}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case name, since all cases share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Connector::interleaved(c.in), c.out);
  }
}

// RFC 8305 section 5: an address that never answers holds the race for one attempt delay, a
// refused one not at all; the first connection made wins.
TEST(Connector, RaceReachesTheAddressThatServes) {
  // One io_context serves the acceptor and every connector created below.
  asio::io_context io;
  SilentListener silent;
  SilentListener silent2;
  ServingListener serving(io);
  // The "refused first" case relies on a connect to this port failing at once.
  const auto refused = loopback(testing::unusedLoopbackPort());
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> to;
  };
  const Case cases[] = {
      {"silent first", {loopback(silent.port), loopback(serving.port())}},
      {"two silent first",
       {loopback(silent.port), loopback(silent2.port), loopback(serving.port())}},
      {"refused first", {refused, loopback(serving.port())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Connector per case, so no state from one race can carry into the next.
    Connector connector(io, TlsConfig::insecure(), std::chrono::seconds(20));
    const auto start = std::chrono::steady_clock::now();
    // The label string is what the connector puts in its error messages, as the next test checks.
    auto conn = connector.race(c.to, start + std::chrono::seconds(20), "test.invalid port 443");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    boost::system::error_code ec;
    // The winning socket's remote port must be the serving listener's; the error_code overload
    // keeps a closed socket from throwing here.
    EXPECT_EQ((*conn)->socket.remote_endpoint(ec).port(), serving.port());
    // Far below the 20 s bound that a wait on the silent address alone would use up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(Connector, RaceFailsWithTheLastCauseOrAtTheBound) {
  asio::io_context io;
  SilentListener silent;
  Connector connector(io, TlsConfig::insecure(), std::chrono::milliseconds(600));
  const auto refused = loopback(testing::unusedLoopbackPort());
  // Both attempts are refused long before the deadline, so the error carries the last refusal
  // after the label.
  auto r =
      connector.race({refused, refused}, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                     "test.invalid port 443");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connect to test.invalid port 443: Connection refused");

  // The silent address never answers and the refused one fails, so nothing connects within the 600
  // ms bound; the message names that bound, not the refusal.
  r = connector.race({loopback(silent.port), refused},
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(600),
                     "test.invalid port 443");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connect to test.invalid port 443: no connection within 600 ms");
}

// `openssl s_server` on a free loopback port with the given options; -trace writes the
// handshake messages it receives, the ClientHello among them, to its output file.
class OpensslServer {
 public:
  OpensslServer(const std::filesystem::path& dir, const std::string& cert, const std::string& key,
                const std::vector<std::string>& options)
      : out_(dir / "s_server.out") {
    port_ = testing::unusedLoopbackPort();
    std::vector<std::string> args = {
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
        "-cert",   cert,       "-key",    key,
        "-trace",  "-quiet"};
    // Case options go after the fixed arguments, so a case's -tls1_2 or -cipher shapes what the
    // server accepts.
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null and stdout goes to the output file; dup2 sends stderr to the same
    // file, so output() sees both.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Up when its port takes connections; a probe is only a TCP connect.
    for (int i = 0; i < 200 && !listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // waitpid reaps the process after SIGTERM, so it has exited before the next case starts its own
  // server.
  ~OpensslServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Reads the whole file as it stands when called; the server may still be writing, so the tests
  // sleep before calling this.
  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  bool listening() const {
    std::ifstream f("/proc/net/tcp");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port_);
    std::string line;
    while (std::getline(f, line)) {
      // local address 0100007F:PORT, state 0A (LISTEN)
      if (line.find(std::string("0100007F") + hex) != std::string::npos &&
          line.find(" 0A ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::filesystem::path out_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class TlsFloor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory name carries the process id, so concurrent test runs do not share or delete
    // each other's files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vexa-tls-floor-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    // Cases that must fail only on protocol or cipher use the 2048-bit key; the 1024-bit key is
    // for the weak-key case.
    for (const int bits : {2048, 1024}) {
      const std::string base = (*dir_ / ("rsa" + std::to_string(bits))).string();
      // The IP subjectAltName lets the certificate match a request to 127.0.0.1. -nodes leaves the
      // key unencrypted, so s_server can load it without a passphrase.
      const std::string cmd = "openssl req -x509 -newkey rsa:" + std::to_string(bits) +
                              " -nodes -days 2 -subj " +
                              "/CN=floor -addext subjectAltName=IP:127.0.0.1 -keyout " + base +
                              ".key -out " + base + ".pem 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return (*dir_ / name).string(); }
  // Builds a TlsConfig that trusts exactly that certificate, so a case fails only on the floor,
  // never on trust; a rejected PEM is recorded as a failure.
  static TlsConfig trust(const std::string& pem) {
    std::ifstream f(file(pem));
    std::stringstream s;
    s << f.rdbuf();
    auto t = TlsConfig::fromPem(s.str());
    EXPECT_TRUE(t.ok());
    return *t;
  }
  // Set by SetUpTestSuite and cleared by TearDownTestSuite; file() and trust() are only usable
  // between the two.
  static std::filesystem::path* dir_;
};

std::filesystem::path* TlsFloor::dir_ = nullptr;

// Each server below is refused at the handshake: the request never leaves (the server's output
// holds no byte of it), and the error is the handshake's own line.
TEST_F(TlsFloor, ServersBelowTheFloorFailAtTheHandshake) {
  struct Case {
    const char* name;
    const char* key;  // rsa2048 or rsa1024
    std::vector<std::string> options;
    const char* cause;  // how the error begins after "TLS handshake with ... failed: "
  };
  // A null cause means the message must begin with the handshake prefix built below. @SECLEVEL=0
  // lets the OpenSSL server offer old protocols, ciphers and a 1024-bit key that its default level
  // would refuse.
  const Case cases[] = {
      {"RSA key exchange with CBC and SHA-1",
       "rsa2048",
       {"-tls1_2", "-cipher", "AES128-SHA"},
       nullptr},
      {"RSA key exchange with AES-GCM",
       "rsa2048",
       {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
       nullptr},
      {"ECDHE with CBC", "rsa2048", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, nullptr},
      {"ECDHE with CBC and SHA-1",
       "rsa2048",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"},
       nullptr},
      {"TLS 1.1 only",
       "rsa2048",
       {"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
       nullptr},
      {"TLS 1.0 only",
       "rsa2048",
       {"-tls1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
       nullptr},
      {"a 1024-bit RSA key",
       "rsa1024",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"},
       "SSL certificate problem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.key;
    OpensslServer server(*dir_, file(key + ".pem"), file(key + ".key"), c.options);
    auto t = Transport::create(trust(key + ".pem"));
    Request req;
    // The path "/floor-request" is the marker later searched for in the server's output.
    req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/floor-request";
    auto r = t->roundTrip(req);
    ASSERT_FALSE(r.ok());
    const std::string handshake =
        "TLS handshake with 127.0.0.1 port " + std::to_string(server.port()) + " failed: ";
    EXPECT_TRUE(r.error().message().starts_with(c.cause != nullptr ? c.cause : handshake))
        << r.error().message();
    // Gives the server time to write its trace before the output is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.output().find("floor-request"), std::string::npos) << server.output();
  }
}

// The ClientHello as a server receives it: TLS 1.3's suites, then in TLS 1.2 only ECDHE with
// AES-GCM or ChaCha20-Poly1305.
TEST_F(TlsFloor, ClientHelloOffersOnlyForwardSecretAeadSuites) {
  // With no options, the server accepts what the client offers, so this connection must succeed.
  OpensslServer server(*dir_, file("rsa2048.pem"), file("rsa2048.key"), {});
  asio::io_context io;
  Connector connector(io, trust("rsa2048.pem"), std::chrono::seconds(10));
  auto url = Url::parse("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(url.ok());
  auto conn = connector.connect(*url);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string out = server.output();
  // The ClientHello trace lists the suites between cipher_suites and compression_methods; if the
  // latter is missing, substr takes the rest of the output.
  const auto from = out.find("cipher_suites");
  const auto to = out.find("compression_methods", from);
  ASSERT_NE(from, std::string::npos) << out;
  std::vector<std::string> suites;
  std::istringstream lines(out.substr(from, to - from));
  std::string line;
  // Drops the cipher_suites header line itself; each following line holds a suite name starting
  // with "TLS_".
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    const auto name = line.find("TLS_");
    if (name != std::string::npos) suites.push_back(line.substr(name));
  }
  std::cout << "ClientHello cipher suites:\n";
  for (const auto& s : suites) std::cout << "  " << s << "\n";
  // The comparison includes order. The renegotiation SCSV is a signalling value that appears in
  // the list, not a suite that can be chosen.
  const std::vector<std::string> expected = {
      "TLS_AES_256_GCM_SHA384",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_EMPTY_RENEGOTIATION_INFO_SCSV",
  };
  EXPECT_EQ(suites, expected);
}

}  // namespace
}  // namespace vexa::http
