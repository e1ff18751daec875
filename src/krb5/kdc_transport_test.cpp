/*
 * Tests the KDC transport: how sendToKdc picks UDP or TCP from the request's length and
 * udp_preference_limit, falls back to the other transport, and words its errors when both fail.
 * They also cover the framing and size checks of exchangeTcp and exchangeUdp, the listing and
 * shuffling of a realm's KDCs by realmKdcs, and how orderSrvRecords orders SRV records. FakeKdc
 * serves both transports on one loopback port from a background thread and counts requests per
 * transport, so tests can tell which transports were tried and in what number. The helpers build
 * configs, framed TCP replies and encoded KRB-ERRORs.
 */
#include "krb5/kdc_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "krb5/messages.h"
#include "krb5/testing/kdc_codecs.h"

namespace vexa::krb5 {
namespace {

using Handler = std::function<std::optional<Bytes>(const Bytes&)>;

// A stand-in KDC on 127.0.0.1: one port number for UDP and TCP, each answered by a handler
// (nullopt: no answer; over TCP the connection is then closed). A handler that is not set
// leaves that transport's port closed. Over TCP the reply is sent as given, so tests frame it.
class FakeKdc {
 public:
  // The TCP socket is bound to port 0, so the kernel picks a port; getsockname reads it back, and
  // the UDP socket is bound to the same number. If that number is taken for UDP, both sockets are
  // closed and a new pair is tried. The loop ends once port_ is non-zero, after at most 50
  // attempts.
  FakeKdc(Handler udp, Handler tcp) : udpHandler_(std::move(udp)), tcpHandler_(std::move(tcp)) {
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      // TCP is bound first so that getsockname writes the chosen port into `a`, and the same `a`
      // is then used to bind UDP.
      if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
          ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port_ = ntohs(a.sin_port);
        tcp_ = t;
        udp_ = u;
      } else {
        ::close(t);
        ::close(u);
      }
    }
    // Closing the socket of a transport without a handler leaves nothing bound there. A client's
    // TCP connect or UDP read is then refused, and the error-text tests expect that refusal.
    if (tcpHandler_) {
      ::listen(tcp_, 8);
    } else {
      ::close(tcp_);
      tcp_ = -1;
    }
    if (!udpHandler_) {
      ::close(udp_);
      udp_ = -1;
    }
    // The thread starts last, so serve() sees the final values of tcp_ and udp_.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is noticed by serve() within one 20 ms poll. The join comes before the close calls so
  // the thread never polls a closed descriptor.
  ~FakeKdc() {
    stop_ = true;
    thread_.join();
    if (tcp_ >= 0) ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
  }
  std::uint16_t port() const { return port_; }
  int udpRequests() const { return udpCount_; }
  int tcpRequests() const { return tcpCount_; }

 private:
  // Handles at most one UDP datagram and one TCP connection per wakeup; poll ignores an entry
  // whose descriptor is -1. Over TCP it reads a 4-byte big-endian length and then the message,
  // replies at most once and closes the connection.
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The 20 ms timeout bounds how long the destructor waits for the loop to see stop_.
      if (::poll(p, 2, 20) <= 0) continue;
      if (udp_ >= 0 && (p[0].revents & POLLIN)) {
        // 65536 bytes holds any UDP datagram; the buffer is cut to the received length before the
        // handler sees it.
        Bytes buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          ++udpCount_;
          buf.resize(static_cast<std::size_t>(n));
          if (auto reply = udpHandler_(buf)) {
            ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
          }
        }
      }
      if (tcp_ >= 0 && (p[1].revents & POLLIN)) {
        const int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        // The count is taken at accept, so a connection that sends nothing still counts as a TCP
        // request.
        ++tcpCount_;
        Bytes in(4);
        if (readAll(c, in.data(), 4)) {
          // For example, the prefix 00 00 00 06 gives n = 6, the length of kRequest.
          const std::uint32_t n = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                  (std::uint32_t{in[2]} << 8) | in[3];
          Bytes msg(n);
          // A length of 1 MiB or more is not read: the connection is closed without a reply.
          if (n < (1u << 20) && readAll(c, msg.data(), n)) {
            if (auto reply = tcpHandler_(msg)) {
              ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
            }
          }
        }
        ::close(c);
      }
    }
  }
  // recv may return fewer bytes than asked, so it is called until n bytes have arrived. Returns
  // false on an error or when the peer closes first (r == 0).
  static bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  Handler udpHandler_, tcpHandler_;
  int tcp_ = -1, udp_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread sets stop_ while serve() reads it.
  std::atomic<bool> stop_{false};
  // Atomic because serve() increments the counts while the test thread reads them.
  std::atomic<int> udpCount_{0}, tcpCount_{0};
  std::thread thread_;
};

// Prefixes the 4-byte big-endian length that TCP replies carry. For example, kReply (3 bytes)
// becomes 00 00 00 03 'r' 'e' 'p'.
Bytes framed(const Bytes& b) {
  const auto n = static_cast<std::uint32_t>(b.size());
  Bytes out(4 + b.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(b.begin(), b.end(), out.begin() + 4);
  return out;
}

// The fixed stime makes two calls with the same code give equal bytes, so tests can compare a
// reply with krbError(code).
Bytes krbError(std::int32_t code) {
  KrbError e;
  e.stime = 1700000000;
  e.errorCode = code;
  e.realm = "R";
  e.sname = PrincipalName{kNtSrvInst, {"krbtgt", "R"}};
  return encodeKrbError(e);
}

// A port with nothing listening on UDP or TCP.
std::uint16_t deadPort() {
  // A FakeKdc without handlers closes both of its sockets. Once it is destroyed, nothing is bound
  // at the returned port.
  FakeKdc closed(nullptr, nullptr);
  return closed.port();
}

// Builds a config with one realm R and one KDC on loopback. kRequest is 6 bytes, so the default
// limit 1465 puts UDP first, 1 gives TCP only, and 4 or 5 puts TCP first.
Config configFor(std::uint16_t port, std::uint32_t udpLimit = 1465) {
  Config c = Config::defaults();
  c.libdefaults.udpPreferenceLimit = udpLimit;
  c.realms.push_back(RealmConfig{"R", {KdcAddress{"127.0.0.1", port}}, {}, {}, {}, {}});
  return c;
}

// Short timeouts keep tests with a silent or dead KDC from waiting long.
TransportSettings quick() {
  TransportSettings s;
  s.connectTimeout = std::chrono::milliseconds(500);
  s.exchangeTimeout = std::chrono::milliseconds(300);
  return s;
}

// 6 bytes long; the limit tests compare udp_preference_limit with this length.
const Bytes kRequest = {'a', 's', '-', 'r', 'e', 'q'};
const Bytes kReply = {'r', 'e', 'p'};

// UDP gets no answer, so the transport gives up on it and sends over TCP. The TCP handler returns
// kReply only if the unframed message equals kRequest, so the test also checks the request's
// framing.
TEST(KdcTransport, UdpFirstThenTcp) {
  FakeKdc kdc([](const Bytes&) { return std::optional<Bytes>(); },  // silent over UDP
              [](const Bytes& m) {
                return std::optional<Bytes>(framed(m == kRequest ? kReply : Bytes{}));
              });
  auto r = sendToKdc(configFor(kdc.port()), "R", kRequest, quick());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, kReply);
  EXPECT_EQ(kdc.udpRequests(), 1);
  EXPECT_EQ(kdc.tcpRequests(), 1);
}

// An answer over UDP ends the exchange, and TCP is never contacted.
TEST(KdcTransport, UdpAnswerEndsTheExchange) {
  FakeKdc kdc([](const Bytes&) { return std::optional<Bytes>(kReply); },
              [](const Bytes&) { return std::optional<Bytes>(framed(Bytes{'x'})); });
  auto r = sendToKdc(configFor(kdc.port()), "R", kRequest, quick());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kReply);
  EXPECT_EQ(kdc.tcpRequests(), 0);
}

// Three KDCs: one answers error 25 over UDP, one answers 52 and then serves TCP, and one answers
// 52 with its TCP port closed.
TEST(KdcTransport, KrbErrorIsAnAnswerExceptResponseTooBig) {
  // Any KRB-ERROR but 52 over UDP is the answer.
  FakeKdc a([](const Bytes&) { return std::optional<Bytes>(krbError(25)); },
            [](const Bytes&) { return std::optional<Bytes>(framed(kReply)); });
  auto ra = sendToKdc(configFor(a.port()), "R", kRequest, quick());
  ASSERT_TRUE(ra.ok());
  EXPECT_EQ(*ra, krbError(25));
  EXPECT_EQ(a.tcpRequests(), 0);
  // KRB_ERR_RESPONSE_TOO_BIG over UDP sends the request again over TCP.
  FakeKdc b([](const Bytes&) { return std::optional<Bytes>(krbError(52)); },
            [](const Bytes&) { return std::optional<Bytes>(framed(kReply)); });
  auto rb = sendToKdc(configFor(b.port()), "R", kRequest, quick());
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(*rb, kReply);
  EXPECT_EQ(b.tcpRequests(), 1);
  // When TCP fails too, the text shows the KDC's error for UDP.
  FakeKdc c([](const Bytes&) { return std::optional<Bytes>(krbError(52)); }, nullptr);
  auto rc = sendToKdc(configFor(c.port()), "R", kRequest, quick());
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().message(),
            cat("failed to communicate with KDC. Attempts made with UDP (KRB Error: (52) "
                "KRB_ERR_RESPONSE_TOO_BIG Response too big for UDP; retry with TCP) and then TCP "
                "(error sending to a KDC: 127.0.0.1:",
                c.port(), ": connect: connection refused)"));
}

// Every message names the refused address. The first call tries UDP first, because the limit 1465
// is at least the 6-byte request.
TEST(KdcTransport, DeadKdcTexts) {
  const std::uint16_t port = deadPort();
  const std::string where = cat("127.0.0.1:", port);
  auto udpFirst = sendToKdc(configFor(port), "R", kRequest, quick());
  ASSERT_FALSE(udpFirst.ok());
  EXPECT_EQ(udpFirst.error().message(),
            cat("failed to communicate with KDC. Attempts made with UDP (error sending to a KDC: ",
                where, ": read: connection refused) and then TCP (error sending to a KDC: ", where,
                ": connect: connection refused)"));
  // With the limit 1 only TCP is tried, so the text names a single attempt and has a different
  // lead-in.
  auto tcpOnly = sendToKdc(configFor(port, 1), "R", kRequest, quick());
  ASSERT_FALSE(tcpOnly.ok());
  EXPECT_EQ(tcpOnly.error().message(),
            cat("communication error with KDC via TCP: error sending to a KDC: ", where,
                ": connect: connection refused"));
  // A request longer than the limit goes over TCP first.
  auto tcpFirst = sendToKdc(configFor(port, 4), "R", kRequest, quick());
  ASSERT_FALSE(tcpFirst.ok());
  EXPECT_EQ(
      tcpFirst.error().message(),
      cat("failed to communicate with KDC. Attempts made with TCP (error sending to a KDC: ", where,
          ": connect: connection refused) and then UDP (error sending to a KDC: ", where,
          ": read: connection refused)"));
}

// Limits 1 and 5 are below the 6-byte request, so TCP answers. With 6, UDP answers, and
// udpRequests() == 1 shows that only the last call used UDP.
TEST(KdcTransport, TcpOnlyAndTcpFirst) {
  FakeKdc kdc([](const Bytes&) { return std::optional<Bytes>(Bytes{'u'}); },
              [](const Bytes&) { return std::optional<Bytes>(framed(Bytes{'t'})); });
  auto only = sendToKdc(configFor(kdc.port(), 1), "R", kRequest, quick());
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(*only, Bytes{'t'});
  auto first = sendToKdc(configFor(kdc.port(), 5), "R", kRequest, quick());  // 6 bytes > 5
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Bytes{'t'});
  auto udp = sendToKdc(configFor(kdc.port(), 6), "R", kRequest, quick());  // 6 bytes <= 6
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(*udp, Bytes{'u'});
  EXPECT_EQ(kdc.udpRequests(), 1);
}

// A "tcp/" or "udp/" prefix binds a KDC to that transport, whatever udp_preference_limit says.
TEST(KdcTransport, KdcsBoundToATransport) {
  // Each case lists KDC entries separated by spaces, a limit, the requests the live KDC must get
  // over each transport, and the byte it must answer.
  const struct {
    const char* name;
    const char* kdcs;  // "%p" stands for the live KDC's port, "%d" for a dead one
    std::uint32_t limit;
    int udp, tcp;  // requests the live KDC gets
    char answer;
  } cases[] = {
      {"tcp/ with a short request", "tcp/127.0.0.1:%p", 1465, 0, 1, 't'},
      {"udp/ with the limit 1", "udp/127.0.0.1:%p", 1, 1, 0, 'u'},
      {"udp/ with a long request", "udp/127.0.0.1:%p", 4, 1, 0, 'u'},
      {"udp/ after the TCP ones with the limit 1", "127.0.0.1:%d udp/127.0.0.1:%p", 1, 1, 0, 'u'},
      {"tcp/ after the UDP ones", "udp/127.0.0.1:%d tcp/127.0.0.1:%p", 1465, 0, 1, 't'},
      {"an unbound KDC keeps both", "127.0.0.1:%p tcp/127.0.0.1:%d", 1465, 1, 0, 'u'},
  };
  const std::uint16_t dead = deadPort();
  for (const auto& c : cases) {
    // A new FakeKdc per case starts both counts at zero.
    FakeKdc kdc([](const Bytes&) { return std::optional<Bytes>(Bytes{'u'}); },
                [](const Bytes&) { return std::optional<Bytes>(framed(Bytes{'t'})); });
    std::string text =
        cat("[libdefaults]\n udp_preference_limit = ", c.limit, "\n[realms]\n R = {\n");
    std::string_view list = c.kdcs;
    while (!list.empty()) {
      const std::size_t space = list.find(' ');
      std::string one(list.substr(0, space));
      const std::size_t at = one.find('%');
      // Replaces two characters, the '%' and the letter after it.
      one.replace(at, 2, std::to_string(one[at + 1] == 'p' ? kdc.port() : dead));
      text += cat("  kdc = ", one, "\n");
      // find returned npos for the last entry, which ends the loop.
      list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
    auto cfg = parseConfig(text + " }\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto r = sendToKdc(*cfg, "R", kRequest, quick());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, Bytes{static_cast<std::uint8_t>(c.answer)}) << c.name;
    EXPECT_EQ(kdc.udpRequests(), c.udp) << c.name;
    EXPECT_EQ(kdc.tcpRequests(), c.tcp) << c.name;
  }

  // Bound to one transport only, a dead KDC is reported for that one alone.
  const std::string where = cat("127.0.0.1:", dead);
  // The address in the text keeps its "tcp/" prefix.
  auto cfg = parseConfig(cat("[realms]\n R = {\n  kdc = tcp/", where, "\n }\n"));
  ASSERT_TRUE(cfg.ok());
  auto tcp = sendToKdc(*cfg, "R", kRequest, quick());
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().message(),
            cat("communication error with KDC via TCP: error sending to a KDC: tcp/", where,
                ": connect: connection refused"));
  cfg = parseConfig(cat("[libdefaults]\n udp_preference_limit = 1\n[realms]\n R = {\n  kdc = udp/",
                        where, "\n }\n"));
  ASSERT_TRUE(cfg.ok());
  auto udp = sendToKdc(*cfg, "R", kRequest, quick());
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().message(),
            cat("communication error with KDC via UDP: error sending to a KDC: udp/", where,
                ": read: connection refused"));
}

// A realm whose only KDCs are proxies, or whose entry failed to read, fails with that, and
// nothing is sent.
TEST(KdcTransport, RealmsThatCannotBeReached) {
  auto cfg = parseConfig(
      "[libdefaults]\n dns_lookup_kdc = true\n"
      "[realms]\n P = {\n  kdc = https://proxy.example/KdcProxy\n  kdc = http/kdc.example\n }\n"
      " BAD = {\n  kdc = kdc.example:x\n }\n",
      "R");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const std::string proxies =
      "realm P lists only KDC proxies, which are not supported: https://proxy.example/KdcProxy, "
      "http/kdc.example";
  const std::string bad =
      "invalid krb5.conf line 9 in section [realms]: invalid KDC port in \"kdc.example:x\": "
      "\"kdc = kdc.example:x\"";
  // sendToKdc and realmKdcs must fail with the same text for each realm.
  for (const auto& [realm, text] : {std::pair{"P", proxies}, std::pair{"BAD", bad}}) {
    auto sent = sendToKdc(*cfg, realm, kRequest, quick());
    ASSERT_FALSE(sent.ok()) << realm;
    EXPECT_EQ(sent.error().message(), text);
    auto kdcs = realmKdcs(*cfg, realm, KdcProtocol::kUdp);
    ASSERT_FALSE(kdcs.ok()) << realm;
    EXPECT_EQ(kdcs.error().message(), text);
  }
}

// One dead KDC and one live one. Four calls cover the order being random, and each call must reach
// the live KDC.
TEST(KdcTransport, NextKdcAfterAFailure) {
  FakeKdc good([](const Bytes&) { return std::optional<Bytes>(kReply); }, nullptr);
  Config c = configFor(deadPort(), 1465);
  c.realms[0].kdcs.push_back(KdcAddress{"127.0.0.1", good.port()});
  for (int i = 0; i < 4; ++i) {  // whichever order the KDCs come in
    auto r = sendToKdc(c, "R", kRequest, quick());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, kReply);
  }
}

// 0x00200000 is 2097152, above the 1048576-byte cap. In the last case FakeKdc closes the
// connection after sending 2 of the 4 prefix bytes.
TEST(KdcTransport, BadTcpReplies) {
  const struct {
    Bytes reply;
    const char* why;
  } cases[] = {
      {Bytes{0x80, 0, 0, 1, 'x'}, "reply uses the reserved high bit of the length"},
      {Bytes{0x00, 0x20, 0, 0}, "reply length 2097152 is larger than 1048576 bytes"},
      {Bytes{0, 0, 0, 0}, "empty reply"},
      {Bytes{0, 0, 0, 9, 'x'}, "connection closed after 1 of 9 bytes"},
      {Bytes{0, 0}, "connection closed after 2 of 4 bytes"},
  };
  for (const auto& c : cases) {
    // The handler captures `c` by reference. kdc is destroyed at the end of each pass, before `c`
    // moves on.
    FakeKdc kdc(nullptr, [&](const Bytes&) { return std::optional<Bytes>(c.reply); });
    auto r = exchangeTcp(KdcAddress{"127.0.0.1", kdc.port()}, kRequest, quick());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.why);
  }
}

// A UDP reply of exactly 4096 bytes is accepted and 5000 is rejected. No reply at all gives "read
// timed out".
TEST(KdcTransport, UdpLimits) {
  FakeKdc big([](const Bytes&) { return std::optional<Bytes>(Bytes(5000, 'x')); }, nullptr);
  auto r = exchangeUdp(KdcAddress{"127.0.0.1", big.port()}, kRequest, quick());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reply of 5000 bytes is larger than 4096 bytes");
  FakeKdc exact([](const Bytes&) { return std::optional<Bytes>(Bytes(4096, 'x')); }, nullptr);
  auto ok = exchangeUdp(KdcAddress{"127.0.0.1", exact.port()}, kRequest, quick());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 4096u);
  FakeKdc silent([](const Bytes&) { return std::optional<Bytes>(); }, nullptr);
  auto t = exchangeUdp(KdcAddress{"127.0.0.1", silent.port()}, kRequest, quick());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "read timed out");
}

// With no realm entry, sendToKdc still tries both transports and reports the same reason for each.
TEST(KdcTransport, RealmWithoutKdcs) {
  Config c = Config::defaults();
  auto r = realmKdcs(c, "NOWHERE.ORG", KdcProtocol::kUdp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no KDCs defined in configuration for realm NOWHERE.ORG");
  auto s = sendToKdc(c, "NOWHERE.ORG", kRequest, quick());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "failed to communicate with KDC. Attempts made with UDP (no KDCs defined in "
            "configuration for realm NOWHERE.ORG) and then TCP (no KDCs defined in configuration "
            "for realm NOWHERE.ORG)");
}

// Nothing is contacted: realmKdcs only lists the KDCs. Every list must hold ports 1 to 5 once
// each. Across 50 calls at least two orders must appear.
TEST(KdcTransport, ConfiguredKdcsInRandomOrder) {
  Config c = Config::defaults();
  RealmConfig r{"R", {}, {}, {}, {}, {}};
  for (std::uint16_t p = 1; p <= 5; ++p) r.kdcs.push_back(KdcAddress{"k", p});
  c.realms.push_back(r);
  std::set<std::vector<std::uint16_t>> orders;
  for (int i = 0; i < 50; ++i) {
    auto list = realmKdcs(c, "R", KdcProtocol::kTcp);
    ASSERT_TRUE(list.ok());
    std::vector<std::uint16_t> ports;
    for (const auto& k : *list) ports.push_back(k.port);
    std::vector<std::uint16_t> sorted = ports;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
    orders.insert(ports);
  }
  EXPECT_GT(orders.size(), 1u);
}

// The fixed seed makes the runs repeat. Priority 5 always comes first and 20 last, and weight
// decides the order among the three records of priority 10.
TEST(SrvOrder, PriorityFirstThenWeight) {
  std::mt19937_64 rng(42);
  const std::vector<SrvRecord> records = {{20, 0, 1, "late"},
                                          {10, 90, 2, "heavy"},
                                          {10, 10, 3, "light"},
                                          {10, 0, 4, "zero"},
                                          {5, 0, 5, "first"}};
  std::map<std::string, int> firstOfTen;
  const int runs = 4000;
  for (int i = 0; i < runs; ++i) {
    auto out = orderSrvRecords(records, rng);
    ASSERT_EQ(out.size(), records.size());
    EXPECT_EQ(out.front().target, "first");
    EXPECT_EQ(out.back().target, "late");
    // out[1] is the first record of the priority-10 group.
    ++firstOfTen[out[1].target];
  }
  // RFC 2782: the chance to come first is weight / total, and 0-weight records have a small
  // chance (they sit first in the running sum and win on the pick 0).
  EXPECT_NEAR(firstOfTen["heavy"] / double(runs), 0.9, 0.03);
  EXPECT_NEAR(firstOfTen["light"] / double(runs), 0.1, 0.03);
  // runs / 50 = 80, so "zero" may come first in fewer than 80 of the 4000 runs.
  EXPECT_LT(firstOfTen["zero"], runs / 50);
}

// No record with weight 0 is dropped, and priority 0 still sorts before priority 1.
TEST(SrvOrder, AllZeroWeightsKeepEveryRecord) {
  std::mt19937_64 rng(7);
  auto out = orderSrvRecords({{1, 0, 1, "a"}, {1, 0, 2, "b"}, {0, 0, 3, "c"}}, rng);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].target, "c");
  EXPECT_EQ(out[1].target == "a" || out[1].target == "b", true);
}

}  // namespace
}  // namespace vexa::krb5
