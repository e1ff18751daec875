/*
 * Checks the Resolver interface against the system resolver and, when VEXA_TEST_CARES is defined,
 * a c-ares resolver; resolvers() lets the shared tests run the same checks over each. Tests that
 * need DNS start a dnsmasq server with fixed records and are skipped when it is not installed. The
 * c-ares tests build their resolvers from hosts and resolv.conf files written to a temporary
 * directory, so the machine's own setup does not affect them.
 */
#include "http/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "support/dnsmasq.h"
#include "support/ports.h"
#ifdef VEXA_TEST_CARES
#include "http/resolver_cares.h"
#endif

namespace vexa::http {
namespace {

std::string addressText(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return cat(buf, ":", ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return cat("[", buf, "]:", ntohs(in6->sin6_port));
}

std::vector<std::string> addressTexts(const HostAnswer& a) {
  std::vector<std::string> out;
  for (const auto& s : a.addresses) out.push_back(addressText(s));
  return out;
}

// The deadline is left unset, so the system resolver answers on the calling thread; the protocol
// is left at its default.
HostQuery query(std::string host, std::uint16_t port, int socktype = SOCK_STREAM) {
  HostQuery q;
  q.host = std::move(host);
  q.port = port;
  q.socktype = socktype;
  return q;
}

struct Named {
  const char* name;
  Resolver* resolver;
};

// The resolvers built here: the system's, and c-ares when it is installed.
std::vector<Named> resolvers() {
  std::vector<Named> out{{"system", &systemResolver()}};
#ifdef VEXA_TEST_CARES
  // Static, so one c-ares resolver with default options (the system's files) is built on first use
  // and reused by every test.
  static auto cares = makeCaresResolver({});
  out.push_back({"c-ares", cares.get()});
#endif
  return out;
}

// Both resolvers word a failed look-up with getaddrinfo's texts.
TEST(Resolver, ErrorTexts) {
  EXPECT_EQ(lookupErrorText(EAI_NONAME, 0), "Name or service not known");
  EXPECT_EQ(lookupErrorText(EAI_AGAIN, 0), "Temporary failure in name resolution");
  EXPECT_EQ(lookupErrorText(EAI_NODATA, 0), "No address associated with hostname");
  // For EAI_SYSTEM the text comes from the errno, in lower case, not from getaddrinfo's own texts.
  EXPECT_EQ(lookupErrorText(EAI_SYSTEM, ECONNREFUSED), "connection refused");
}

// Answers that do not depend on how this machine is set up.
TEST(Resolver, NumericAddressesAndLocalhost) {
  for (const auto& [name, r] : resolvers()) {
    SCOPED_TRACE(name);
    const HostAnswer v4 = r->lookupHost(query("127.0.0.1", 88, SOCK_DGRAM));
    ASSERT_EQ(v4.eai, 0);
    EXPECT_EQ(addressTexts(v4), std::vector<std::string>{"127.0.0.1:88"});
    // The query's socket type reaches each address it returns.
    EXPECT_EQ(v4.addresses.at(0).socktype, SOCK_DGRAM);
    for (const std::string address : {"127.0.0.1", "::1"}) {
      auto canonical = r->canonicalName(address);
      ASSERT_TRUE(canonical.ok()) << canonical.error().message();
      // A numeric address is its own canonical name.
      EXPECT_EQ(*canonical, address);
    }
    const HostAnswer local = r->lookupHost(query("localhost", 443));
    ASSERT_EQ(local.eai, 0);
    // Only success is required, because the number and family of localhost's addresses differ
    // between machines.
    ASSERT_FALSE(local.addresses.empty());
  }
}

// SRV records from a DNS server of the test, the same through both resolvers.
TEST(Resolver, SrvRecords) {
  if (!testing::Dnsmasq::installed()) GTEST_SKIP() << "dnsmasq is not installed";
  std::string why;
  // Two _udp targets: kdc1 (port 750, priority 1, weight 10) and kdc2, written with a trailing dot
  // (port 88, priority 0). _tcp has no target, so it is served as ".", and --local makes dnsmasq
  // answer for vexa.test itself. The lambda is a readiness probe that is given the port and passes
  // once SRV records come back.
  auto dns = testing::Dnsmasq::start(
      {"--srv-host=_kerberos._udp.VEXA.TEST,kdc1.vexa.test,750,1,10",
       "--srv-host=_kerberos._udp.VEXA.TEST,kdc2.vexa.test.,88,0,0",
       "--srv-host=_kerberos._tcp.VEXA.TEST", "--local=/vexa.test/"},
      [](std::uint16_t port) {
        auto r = systemResolver().lookupSrv("_kerberos._udp.VEXA.TEST",
                                            DnsServer{"127.0.0.1", port}, 10);
        return r.ok() && !r->empty();
      },
      &why);
  ASSERT_NE(dns, nullptr) << why;
  const DnsServer server{"127.0.0.1", dns->port()};
  for (const auto& [name, r] : resolvers()) {
    SCOPED_TRACE(name);
    auto records = r->lookupSrv("_kerberos._udp.VEXA.TEST", server, 10);
    ASSERT_TRUE(records.ok()) << records.error().message();
    ASSERT_EQ(records->size(), 2u);
    // Sorted here because lookupSrv keeps the answer's order.
    std::sort(records->begin(), records->end(),
              [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
    // The trailing dot given to dnsmasq does not appear in the target.
    EXPECT_EQ((*records)[0].target, "kdc2.vexa.test");
    EXPECT_EQ((*records)[0].port, 88);
    EXPECT_EQ((*records)[1].target, "kdc1.vexa.test");
    EXPECT_EQ((*records)[1].port, 750);
    EXPECT_EQ((*records)[1].priority, 1);
    EXPECT_EQ((*records)[1].weight, 10);
    // At most `limit` records.
    auto one = r->lookupSrv("_kerberos._udp.VEXA.TEST", server, 1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u);
    // A target of "." means the service is not offered; a name that does not exist has none.
    for (const char* empty : {"_kerberos._tcp.VEXA.TEST", "_kerberos._udp.NOWHERE.VEXA.TEST"}) {
      auto none = r->lookupSrv(empty, server, 10);
      ASSERT_TRUE(none.ok()) << empty << ": " << none.error().message();
      EXPECT_TRUE(none->empty()) << empty;
    }
    // A server that refuses the name (dnsmasq has no upstream for it) is an error.
    auto refused = r->lookupSrv("_kerberos._udp.ELSEWHERE", server, 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message().starts_with("lookup _kerberos._udp.ELSEWHERE: "))
        << refused.error().message();
    // An IPv6 server must be refused by each resolver.
    EXPECT_FALSE(r->lookupSrv("x", DnsServer{"::1", 53}, 10).ok());
  }
}

#ifdef VEXA_TEST_CARES

// mkdtemp creates a directory with a unique name; the destructor removes it with everything in it,
// and copying is deleted so that removal happens once.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "resolver-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// c-ares reads the hosts file itself: addresses, the line's first name as the canonical name,
// and getaddrinfo's code for a name the file lacks.
TEST(CaresResolver, HostsFile) {
  TempDir dir;
  CaresOptions options;
  // A comment line, an IPv4 line with two names, and an IPv6 line separated by a tab.
  options.hostsFile = dir.write("hosts",
                                "# comment\n10.1.2.3 Appliance.Vexa.Test appliance\n"
                                "fd00::7\tsix.vexa.test\n");
  options.resolvConf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  // "f" consults the hosts file only, so the nameserver in resolv.conf is never asked.
  options.lookups = "f";
  auto r = makeCaresResolver(options);
  const HostAnswer a = r->lookupHost(query("appliance", 8443));
  ASSERT_EQ(a.eai, 0);
  EXPECT_EQ(addressTexts(a), std::vector<std::string>{"10.1.2.3:8443"});
  EXPECT_EQ(a.addresses.at(0).socktype, SOCK_STREAM);
  EXPECT_EQ(addressTexts(r->lookupHost(query("six.vexa.test", 88, SOCK_DGRAM))),
            std::vector<std::string>{"[fd00::7]:88"});
  auto canonical = r->canonicalName("appliance");
  ASSERT_TRUE(canonical.ok()) << canonical.error().message();
  // The alias was looked up, but the canonical name is the line's first name, with its case kept.
  EXPECT_EQ(*canonical, "Appliance.Vexa.Test");

  // With only the hosts file consulted, a name it lacks gives EAI_NONAME.
  EXPECT_EQ(r->lookupHost(query("nosuch.vexa.test", 443)).eai, EAI_NONAME);
  auto missing = r->canonicalName("nosuch.vexa.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "lookup nosuch.vexa.test: Name or service not known");
}

// c-ares asks the DNS: CNAME chains give the canonical name, and each kind of failure comes
// back as the code getaddrinfo gives for it.
TEST(CaresResolver, DnsAnswersAndFailures) {
  if (!testing::Dnsmasq::installed()) GTEST_SKIP() << "dnsmasq is not installed";
  std::string why;
  // An A record for web and a CNAME alias pointing to it. The probe builds a new DNS-only c-ares
  // resolver on each try and passes once web resolves.
  auto dns = testing::Dnsmasq::start(
      {"--host-record=web.vexa.test,10.9.8.7", "--cname=alias.vexa.test,web.vexa.test",
       "--local=/vexa.test/"},
      [](std::uint16_t port) {
        CaresOptions o;
        o.lookups = "b";
        o.servers = cat("127.0.0.1:", port);
        return makeCaresResolver(o)->lookupHost(query("web.vexa.test", 1)).eai == 0;
      },
      &why);
  ASSERT_NE(dns, nullptr) << why;
  TempDir dir;
  CaresOptions options;
  // A resolv.conf of the test's own keeps the machine's from being read, and servers overrides its
  // nameserver.
  options.resolvConf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  options.lookups = "b";
  options.servers = cat("127.0.0.1:", dns->port());
  auto r = makeCaresResolver(options);

  EXPECT_EQ(addressTexts(r->lookupHost(query("alias.vexa.test", 443))),
            std::vector<std::string>{"10.9.8.7:443"});
  auto canonical = r->canonicalName("alias.vexa.test");
  ASSERT_TRUE(canonical.ok()) << canonical.error().message();
  // The canonical name is the end of the CNAME chain, not the alias.
  EXPECT_EQ(*canonical, "web.vexa.test");

  // NXDOMAIN from an authoritative server.
  EXPECT_EQ(r->lookupHost(query("nosuch.vexa.test", 443)).eai, EAI_NONAME);
  // A server that refuses the name: try again later, as getaddrinfo says.
  EXPECT_EQ(r->lookupHost(query("web.elsewhere", 443)).eai, EAI_AGAIN);
  auto refused = r->canonicalName("web.elsewhere");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "lookup web.elsewhere: Temporary failure in name resolution");

  // No server listening: the same.
  CaresOptions dead = options;
  // A loopback UDP port with no listener, which gives the same EAI_AGAIN as a refusal.
  dead.servers = cat("127.0.0.1:", testing::unusedLoopbackPort(SOCK_DGRAM));
  EXPECT_EQ(makeCaresResolver(dead)->lookupHost(query("web.vexa.test", 443)).eai, EAI_AGAIN);
}

// A server that never answers: the query's deadline ends the look-up, whatever resolv.conf's
// timeouts would allow.
TEST(CaresResolver, DeadlineEndsTheLookup) {
  // A UDP socket on loopback that takes queries and never answers. Port 0 from the zeroed address
  // lets the kernel pick a port, which getsockname then reads back.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  Fd silent(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TempDir dir;
  CaresOptions options;
  options.resolvConf =
      dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  options.lookups = "b";
  options.servers = cat("127.0.0.1:", ntohs(addr.sin_port));
  auto r = makeCaresResolver(options);
  HostQuery q = query("web.vexa.test", 443);
  q.deadline = ResolverClock::now() + std::chrono::milliseconds(300);
  const HostAnswer a = r->lookupHost(q);
  EXPECT_TRUE(a.timedOut);
  // A timed-out answer carries no addresses.
  EXPECT_TRUE(a.addresses.empty());
}

#endif  // VEXA_TEST_CARES

}  // namespace
}  // namespace vexa::http
