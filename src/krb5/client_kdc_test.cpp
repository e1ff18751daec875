// The AS exchange against a real MIT KDC (Debian's krb5-kdc), started for each test by
// tests/support/mit_kdc.py in a temporary directory on 127.0.0.1 and stopped by its process id.
// The realm has two principals with keys of all six types: svc/host (no pre-authentication
// required) and pre/host (+requires_preauth); the keytab holds every key of both, as MIT's
// kadmin.local exported them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "krb5/client.h"
#include "krb5/config.h"
#include "krb5/der.h"
#include "krb5/etypes.h"
#include "krb5/kdc_transport.h"
#include "krb5/keytab.h"
#include "support/dnsmasq.h"
#include "support/ports.h"

#ifndef VEXA_SOURCE_DIR_DEFAULT
#define VEXA_SOURCE_DIR_DEFAULT "."
#endif

namespace vexa::krb5 {
namespace {

const std::string kRealm = "TEST.REALM";

std::string sourceDir() {
  const char* env = std::getenv("VEXA_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : VEXA_SOURCE_DIR_DEFAULT;
}

// The raw text of a member of the fixture's one-line JSON object (numbers and plain strings).
std::string jsonMember(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const auto at = json.find(key);
  if (at == std::string::npos) return {};
  std::size_t start = at + key.size();
  if (start < json.size() && json[start] == '"') {
    const auto end = json.find('"', start + 1);
    return json.substr(start + 1, end - start - 1);
  }
  const auto end = json.find_first_of(",}", start);
  return json.substr(start, end - start);
}

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

class MitKdc {
 public:
  // Starts a KDC with the two principals; on failure returns nullptr and sets why.
  static std::unique_ptr<MitKdc> start(std::string* why) {
    char tmpl[] = "/tmp/krb5-kdc-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *why = "mkdtemp failed";
      return nullptr;
    }
    auto kdc = std::unique_ptr<MitKdc>(new MitKdc(tmpl));
    int status = 0;
    const std::string json =
        run("/usr/bin/python3 " + sourceDir() + "/tests/support/mit_kdc.py start --dir " +
                kdc->dir_ + " --principal svc/host --principal pre/host:preauth 2>&1",
            &status);
    if (status != 0) {
      *why = "the KDC fixture failed: " + json;
      return nullptr;
    }
    kdc->pid_ = std::atoi(jsonMember(json, "pid").c_str());
    kdc->port_ = static_cast<std::uint16_t>(std::atoi(jsonMember(json, "port").c_str()));
    kdc->krb5Conf_ = jsonMember(json, "krb5_conf");
    kdc->keytab_ = jsonMember(json, "keytab");
    if (kdc->pid_ <= 0 || kdc->port_ == 0) {
      *why = "unexpected fixture output: " + json;
      return nullptr;
    }
    return kdc;
  }

  ~MitKdc() {
    stop();
    std::filesystem::remove_all(dir_);
  }

  // Stops the KDC by its process id and waits until it is gone (krb5kdc takes up to two
  // seconds to act on SIGTERM, so SIGKILL follows after a tenth of a second).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && !gone(pid_); ++i) {
      if (i == 20) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = 0;
  }

  // No such process, or a zombie not yet reaped by its new parent (the KDC outlives the
  // fixture's process, so it is not our child).
  static bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (!stat || paren == std::string::npos || paren + 2 >= text.size()) return true;
    return text[paren + 2] == 'Z' || text[paren + 2] == 'X';
  }

  std::uint16_t port() const { return port_; }
  const std::string& krb5Conf() const { return krb5Conf_; }
  const std::string& keytabPath() const { return keytab_; }
  const std::string& dir() const { return dir_; }

 private:
  explicit MitKdc(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  int pid_ = 0;
  std::uint16_t port_ = 0;
  std::string krb5Conf_;
  std::string keytab_;
};

// Debian's dnsmasq on 127.0.0.1 serving SRV records (the realm TEST.REALM's among them).
std::unique_ptr<testing::Dnsmasq> startDnsmasq(const std::vector<std::string>& records,
                                               std::string* why) {
  std::vector<std::string> args;
  for (const auto& r : records) args.push_back("--srv-host=" + r);
  return testing::Dnsmasq::start(
      args,
      [](std::uint16_t port) {
        auto r = lookupSrv("_kerberos._tcp.TEST.REALM", KdcAddress{"127.0.0.1", port});
        return r.ok() && !r->empty();
      },
      why);
}

KdcAddress dnsServer(const testing::Dnsmasq& d) {
  return KdcAddress{"127.0.0.1", d.port()};
}

class KdcAsExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/krb5kdc", X_OK) != 0 || ::access("/usr/sbin/kadmin.local", X_OK) != 0) {
      GTEST_SKIP() << "Debian's krb5-kdc and krb5-admin-server are not installed";
    }
    std::string why;
    kdc_ = MitKdc::start(&why);
    ASSERT_NE(kdc_, nullptr) << why;
    auto kt = loadKeytab(kdc_->keytabPath());
    ASSERT_TRUE(kt.ok()) << kt.error().message();
    keytab_ = std::move(*kt);
    auto cfg = loadConfig(kdc_->krb5Conf());
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    config_ = std::move(*cfg);
  }

  ClientSettings quickSettings() const {
    ClientSettings s;
    s.transport.connectTimeout = std::chrono::milliseconds(1000);
    s.transport.exchangeTimeout = std::chrono::milliseconds(2000);
    return s;
  }

  std::unique_ptr<Client> client(const std::string& user, Keytab keytab, Config config) const {
    return Client::withKeytab(user, kRealm, std::move(keytab), std::move(config), quickSettings());
  }

  // The keytab's entries for one principal, optionally only one type, optionally with the
  // key bytes changed.
  Keytab entriesOf(const std::string& first, std::int32_t etype = 0, bool spoil = false) const {
    std::vector<KeytabEntry> out;
    for (const auto& e : keytab_.entries()) {
      if (e.components.at(0) != first || (etype != 0 && e.keyType != etype)) continue;
      out.push_back(e);
      if (spoil) {
        for (auto& b : out.back().key) b ^= 0xA5;
      }
    }
    return Keytab::fromEntries(std::move(out));
  }

  std::unique_ptr<MitKdc> kdc_;
  Keytab keytab_;
  Config config_;
};

// The keytab that MIT's kadmin.local wrote reads back with the principals, key versions and
// types that MIT's klist shows.
TEST_F(KdcAsExchange, MitKeytabReadsBack) {
  int status = 0;
  const std::string listing = run(
      "KRB5_CONFIG=" + kdc_->krb5Conf() + " /usr/bin/klist -k -e " + kdc_->keytabPath(), &status);
  ASSERT_EQ(status, 0) << listing;
  std::string ours;
  for (const auto& e : keytab_.entries()) {
    ours += cat(e.kvno, " ", e.principalText(), " ", encTypeName(e.keyType), "\n");
  }
  std::string mit;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string kvno, principal, type;
    if (!(f >> kvno >> principal >> type) ||
        kvno.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    type = type.substr(1, type.size() - 2);  // "(DEPRECATED:arcfour-hmac)"
    if (type.rfind("DEPRECATED:", 0) == 0) type = type.substr(11);
    // MIT shows type 16 as des3-cbc-sha1, a name that stands for type 7 in krb5.conf here.
    const std::int32_t number = type == "des3-cbc-sha1" ? 16 : encTypeNumber(type);
    mit += cat(kvno, " ", principal, " ", encTypeName(number), "\n");
  }
  EXPECT_EQ(ours, mit);
  EXPECT_EQ(keytab_.entries().size(), 12u);
}

// A TGT for a two-component principal with each of the six types, with and without required
// pre-authentication, over UDP (the default) and over TCP only.
TEST_F(KdcAsExchange, TgtForEverySupportedType) {
  for (const std::string user : {"svc/host", "pre/host"}) {
    for (std::int32_t etype : {16, 17, 18, 19, 20, 23}) {
      for (std::uint32_t udpLimit : {1465u, 1u}) {
        SCOPED_TRACE(cat(user, " etype ", etype, " udp_preference_limit ", udpLimit));
        Config cfg = config_;
        cfg.libdefaults.defaultTktEnctypes = {etype};
        cfg.libdefaults.udpPreferenceLimit = udpLimit;
        auto c = client(user, keytab_, cfg);
        auto st = c->login();
        ASSERT_TRUE(st.ok()) << st.error().message();
        const Credential* tgt = c->tgt(kRealm);
        ASSERT_NE(tgt, nullptr);
        EXPECT_EQ(tgt->cname.text(), user);
        EXPECT_EQ(tgt->crealm, kRealm);
        EXPECT_EQ(tgt->sname.text(), "krbtgt/TEST.REALM");
        EXPECT_EQ(tgt->srealm, kRealm);
        EXPECT_EQ(tgt->ticket.realm, kRealm);
        EXPECT_EQ(tgt->sessionKey.type, etype);
        EXPECT_EQ(tgt->sessionKey.value.size(), findEncType(etype)->keyBytes);
        EXPECT_NE(tgt->flags & kTktFlagInitial, 0u);
        EXPECT_EQ((tgt->flags & kTktFlagPreAuthent) != 0, user == "pre/host");
        EXPECT_TRUE(tgt->validAt(c->now()));
        // A day, counted from our clock's till to the KDC's start time: when the KDC's clock has
        // passed into the next second the ticket is one second shorter.
        const auto lifetime = tgt->endTime - tgt->startTime;
        EXPECT_TRUE(lifetime == 24 * 3600 || lifetime == 24 * 3600 - 1) << lifetime;
        EXPECT_FALSE(tgt->ticket.encoding.empty());
      }
    }
  }
}

TEST_F(KdcAsExchange, DefaultTypesFromTheFixtureConfiguration) {
  auto c = client("pre/host", keytab_, config_);
  ASSERT_TRUE(c->login().ok());
  EXPECT_EQ(c->tgt(kRealm)->sessionKey.type, 18);  // first of the default list
}

TEST_F(KdcAsExchange, WrongKeyEndsInTheKdcError) {
  auto pre = client("pre/host", entriesOf("pre", 0, true), config_);
  auto st = pre->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from "
            "KDC: KRB Error: (24) KDC_ERR_PREAUTH_FAILED Pre-authentication information was "
            "invalid - PREAUTH_FAILED");

  // Without required pre-authentication the KDC answers, and its reply does not decrypt.
  auto svc = client("svc/host", entriesOf("svc", 0, true), config_);
  st = svc->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind(
                "[Root cause: Decrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: "
                "AS_REP is not valid or client password/keytab incorrect < Decrypting_Error: "
                "error decrypting AS_REP encrypted part: ",
                0),
            0u)
      << st.error().message();
}

TEST_F(KdcAsExchange, KeytabWithoutTheNeededKey) {
  const std::string prefix =
      "[Root cause: Encrypting_Error] KRBMessage_Handling_Error: AS Exchange Error: failed "
      "setting AS_REQ PAData for pre-authentication required < Encrypting_Error: error getting "
      "key from credentials: ";
  // Every entry is for another principal.
  auto other = client("pre/host", entriesOf("svc"), config_);
  auto st = other->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            prefix +
                "matching key not found in keytab. Looking for \"pre/host\" realm: "
                "TEST.REALM kvno: 0 etype: 18");
  // The right principal, but not the type the KDC names.
  Config only18 = config_;
  only18.libdefaults.defaultTktEnctypes = {18};
  auto wrongType = client("pre/host", entriesOf("pre", 17), only18);
  st = wrongType->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            prefix +
                "matching key not found in keytab. Looking for \"pre/host\" realm: "
                "TEST.REALM kvno: 0 etype: 18");
}

TEST_F(KdcAsExchange, UnknownClient) {
  auto c = client("nobody/host", keytab_, config_);
  auto st = c->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: KDC_Error] KDC_Error: AS Exchange Error: kerberos error response from "
            "KDC: KRB Error: (6) KDC_ERR_C_PRINCIPAL_UNKNOWN Client not found in Kerberos "
            "database - CLIENT_NOT_FOUND");
}

// The message shows both clocks: the KDC's (the ticket's start, within the seconds the exchange
// took) and ours, 1000 s ahead.
TEST_F(KdcAsExchange, ClockSkew) {
  using std::chrono::system_clock;
  const auto seconds = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const system_clock::time_point ours = system_clock::now() + std::chrono::seconds(1000);
  ClientSettings s = quickSettings();
  s.clock = [ours] { return ours; };
  Config cfg = config_;
  auto c = Client::withKeytab("svc/host", kRealm, keytab_, cfg, s);
  const std::int64_t before = seconds(system_clock::now());
  auto st = c->login();
  const std::int64_t after = seconds(system_clock::now()) + 1;
  ASSERT_FALSE(st.ok());
  const std::string prefix =
      "[Root cause: KRBMessage_Handling_Error] KRBMessage_Handling_Error: AS Exchange Error: "
      "AS_REP is not valid or client password/keytab incorrect < KRBMessage_Handling_Error: "
      "clock skew with KDC too large. Greater than 300 seconds. KDC time: ";
  const std::string suffix = "; local time: " + der::generalizedTimeText(seconds(ours));
  const std::string& got = st.error().message();
  ASSERT_EQ(got.size(), prefix.size() + 15 + suffix.size()) << got;
  EXPECT_TRUE(got.starts_with(prefix) && got.ends_with(suffix)) << got;
  const std::string kdcTime = got.substr(prefix.size(), 15);
  const auto kdcSeconds = der::decodeGeneralizedTime(
      std::span(reinterpret_cast<const std::uint8_t*>(kdcTime.data()), kdcTime.size()));
  ASSERT_TRUE(kdcSeconds.ok()) << got;
  EXPECT_GE(*kdcSeconds, before) << got;
  EXPECT_LE(*kdcSeconds, after) << got;
  cfg.libdefaults.clockskew = 2000;
  EXPECT_TRUE(Client::withKeytab("svc/host", kRealm, keytab_, cfg, s)->login().ok());
}

TEST_F(KdcAsExchange, DeadKdc) {
  kdc_->stop();
  const std::string where = cat("127.0.0.1:", kdc_->port());
  auto c = client("pre/host", keytab_, config_);
  auto st = c->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            cat("[Root cause: Networking_Error] Networking_Error: AS Exchange Error: failed "
                "sending AS_REQ to KDC: failed to communicate with KDC. Attempts made with UDP "
                "(error sending to a KDC: ",
                where,
                ": read: connection refused) and then TCP "
                "(error sending to a KDC: ",
                where, ": connect: connection refused)"));
  Config tcp = config_;
  tcp.libdefaults.udpPreferenceLimit = 1;
  st = client("pre/host", keytab_, tcp)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            cat("[Root cause: Networking_Error] Networking_Error: AS Exchange Error: failed "
                "sending AS_REQ to KDC: communication error with KDC via TCP: error sending to a "
                "KDC: ",
                where, ": connect: connection refused"));
}

// With dns_lookup_kdc and no configured KDC, the KDCs come from SRV records (here served by
// dnsmasq): the record of lower priority (a dead port) is tried first, then the live KDC.
TEST_F(KdcAsExchange, KdcsFromSrvRecords) {
  if (!testing::Dnsmasq::installed()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::uint16_t dead = testing::unusedLoopbackPort();
  std::string why;
  auto dns = startDnsmasq({cat("_kerberos._udp.TEST.REALM,127.0.0.1,", dead, ",1,10"),
                           cat("_kerberos._udp.TEST.REALM,127.0.0.1,", kdc_->port(), ",2,10"),
                           cat("_kerberos._tcp.TEST.REALM,localhost,", kdc_->port(), ",0,0")},
                          &why);
  ASSERT_NE(dns, nullptr) << why;

  auto records = lookupSrv("_kerberos._udp.TEST.REALM", dnsServer(*dns));
  ASSERT_TRUE(records.ok()) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  std::mt19937_64 rng(1);
  const auto ordered = orderSrvRecords(*records, rng);
  EXPECT_EQ(ordered[0].port, dead);
  EXPECT_EQ(ordered[0].priority, 1);
  EXPECT_EQ(ordered[0].weight, 10);
  EXPECT_EQ(ordered[0].target, "127.0.0.1");
  EXPECT_EQ(ordered[1].port, kdc_->port());

  Config cfg = Config::defaults();  // no realms entry at all
  cfg.libdefaults.dnsLookupKdc = true;
  ClientSettings s = quickSettings();
  s.transport.dnsServer = dnsServer(*dns);
  // A realm without records (this DNS server refuses names it does not serve).
  auto none = realmKdcs(cfg, "NOWHERE.REALM", KdcProtocol::kUdp, s.transport);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no KDCs defined in configuration for realm NOWHERE.REALM");
  EXPECT_FALSE(lookupSrv("_kerberos._udp.NOWHERE.REALM", dnsServer(*dns)).ok());
  for (std::uint32_t udpLimit : {1465u, 1u}) {
    cfg.libdefaults.udpPreferenceLimit = udpLimit;
    auto c = Client::withKeytab("pre/host", kRealm, keytab_, cfg, s);
    auto st = c->login();
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_NE(c->tgt(kRealm), nullptr);
  }

  // Without dns_lookup_kdc the same configuration has no KDC for the realm.
  cfg.libdefaults.dnsLookupKdc = false;
  cfg.libdefaults.udpPreferenceLimit = 1;
  auto st = Client::withKeytab("pre/host", kRealm, keytab_, cfg, s)->login();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "[Root cause: Networking_Error] Networking_Error: AS Exchange Error: failed sending "
            "AS_REQ to KDC: communication error with KDC via TCP: no KDCs defined in "
            "configuration for realm TEST.REALM");
}

}  // namespace
}  // namespace vexa::krb5
