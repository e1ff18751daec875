/*
 * Tests the krb5.conf reader through its public calls: parseConfig on text, loadConfig on a path,
 * and parseKdcAddress, parseConfigDuration and kdcProxyError on single values, with the parsed
 * Config then queried through findRealm and realmForHost. Most tests parse literal text and
 * compare fields or exact error messages. The include tests first write real files under a fresh
 * temporary directory through TempTree. The marker "@/" in both the input text and the expected
 * messages is rewritten to that directory by rooted, so paths match whatever directory mkdtemp
 * picked. The forRealm argument is exercised to show that a broken realms entry fails only the
 * realm it belongs to.
 */
#include "krb5/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "krb5/etypes.h"

namespace vexa::krb5 {
namespace {

// Empty text reaches no section at all, so every field keeps its default and the enctype lists are
// filled from kDefaultEncTypes.
TEST(Krb5Conf, Defaults) {
  auto cfg = parseConfig("");
  ASSERT_TRUE(cfg.ok());
  const LibDefaults& d = cfg->libdefaults;
  EXPECT_FALSE(d.dnsLookupKdc);
  EXPECT_EQ(d.udpPreferenceLimit, 1465u);
  // The three names of kDefaultEncTypes in their written order; the same list fills both the tkt
  // and the tgs lists when neither relation is given.
  const std::vector<std::int32_t> defaultTypes = {18, 17, 23};
  EXPECT_EQ(d.defaultTktEnctypes, defaultTypes);
  EXPECT_EQ(d.defaultTgsEnctypes, defaultTypes);
  // 24 * 3600 from the LibDefaults initializer.
  EXPECT_EQ(d.ticketLifetime, 86400);
  EXPECT_EQ(d.renewLifetime, 0);
  EXPECT_FALSE(d.forwardable);
  EXPECT_FALSE(d.proxiable);
  EXPECT_FALSE(d.canonicalize);
  EXPECT_TRUE(d.noaddresses);
  // Only the renewable-ok bit, as the LibDefaults initializer sets it.
  EXPECT_EQ(d.kdcDefaultOptions, 0x10u);
  EXPECT_EQ(d.clockskew, 300);
  EXPECT_TRUE(cfg->realms.empty());
}

TEST(Krb5Conf, Relations) {
  // One text covers most rules at once. Both comment markers are used. The include names a path
  // that is skipped when absent. forwardable is given twice. A realm subsection sits inside
  // libdefaults. A skipped section holds nested blocks. EXAMPLE.ORG is written twice. A realm
  // entry holds an ignored block. A domain_realm key is mixed-case, and a value is quoted.
  auto cfg = parseConfig(R"(# comment
; another comment
include /etc/krb5.conf.d/extra
[libdefaults]
  default_realm = EXAMPLE.ORG
  dns_lookup_kdc = yes
  udp_preference_limit = 1
  default_tkt_enctypes = des3-cbc-sha1 aes128-cts-hmac-sha256-128, rc4-hmac des3-cbc-sha1-kd camellia128-cts-cmac
  default_tgs_enctypes = aes256-cts-hmac-sha384-192
  ticket_lifetime = 10h 30m
  renew_lifetime = 7d
  forwardable = true
  proxiable = On
  canonicalize = 1
  noaddresses = false
  kdc_default_options = 0x40000010
  clockskew = 120
  forwardable = false
  EXAMPLE.ORG = {
    ticket_lifetime = 1h
  }

[appdefaults]
  pam = {
    anything = {
      goes = here
    }
  }

[realms]
  EXAMPLE.ORG = {
    kdc = kdc1.example.org
    kdc = kdc2.example.org:750
    kdc = [2001:db8::1]:8888
    admin_server = admin.example.org
    auth_to_local_names = {
      x = y
    }
  }
  lower.org = {
    kdc = 127.0.0.1:88
  }
  EMPTY.ORG = {
  }
  EXAMPLE.ORG = {
    kdc = kdc3.example.org
  }

[domain_realm]
  .Example.ORG = EXAMPLE.ORG
  host.other.org = "OTHER.ORG"
)");
  // Printing the message makes a failing parse show which line was refused.
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const LibDefaults& d = cfg->libdefaults;
  EXPECT_EQ(d.defaultRealm, "EXAMPLE.ORG");
  EXPECT_TRUE(d.dnsLookupKdc);
  // A value far below the 32700 cap is kept as written.
  EXPECT_EQ(d.udpPreferenceLimit, 1u);
  // des3-cbc-sha1 (7) and camellia are dropped; the order of the rest is kept.
  EXPECT_EQ(d.defaultTktEnctypes, (std::vector<std::int32_t>{19, 23, 16}));
  // A list holding a single supported name gives a single entry.
  EXPECT_EQ(d.defaultTgsEnctypes, (std::vector<std::int32_t>{20}));
  EXPECT_EQ(d.ticketLifetime, 10 * 3600 + 30 * 60);  // the realm subsection is not used
  EXPECT_EQ(d.renewLifetime, 7 * 86400);
  EXPECT_TRUE(d.forwardable);  // the first value counts
  EXPECT_TRUE(d.proxiable);
  EXPECT_TRUE(d.canonicalize);
  EXPECT_FALSE(d.noaddresses);
  // Hex is accepted; this value keeps the renewable-ok bit and adds one more.
  EXPECT_EQ(d.kdcDefaultOptions, 0x40000010u);
  EXPECT_EQ(d.clockskew, 120);

  // Three and not four: the second EXAMPLE.ORG block adds to the first entry instead of making a
  // new one.
  ASSERT_EQ(cfg->realms.size(), 3u);
  const RealmConfig* ex = cfg->findRealm("EXAMPLE.ORG");
  ASSERT_NE(ex, nullptr);
  // KDCs come in file order across both EXAMPLE.ORG blocks. The port defaults to 88, the IPv6
  // brackets are dropped, and transport stays kAny, because the braced initializers leave it
  // defaulted.
  EXPECT_EQ(ex->kdcs, (std::vector<KdcAddress>{{"kdc1.example.org", 88},
                                               {"kdc2.example.org", 750},
                                               {"2001:db8::1", 8888},
                                               {"kdc3.example.org", 88}}));
  // text() puts the brackets back, because a bare IPv6 host followed by ":port" would be
  // ambiguous.
  EXPECT_EQ(ex->kdcs[2].text(), "[2001:db8::1]:8888");
  EXPECT_EQ(cfg->findRealm("example.org"), nullptr);  // realms are case-sensitive
  ASSERT_NE(cfg->findRealm("lower.org"), nullptr);
  ASSERT_NE(cfg->findRealm("EMPTY.ORG"), nullptr);
  EXPECT_TRUE(cfg->findRealm("EMPTY.ORG")->kdcs.empty());

  // The key was lower-cased when read, and the host is compared without case, so the mixed-case
  // entry still matches.
  EXPECT_EQ(cfg->realmForHost("www.example.org", "DEF"), "EXAMPLE.ORG");
  // Trace: "a.b.example.org" has no whole-host entry. ".b.example.org" has none either, and
  // ".example.org" then matches.
  EXPECT_EQ(cfg->realmForHost("A.B.EXAMPLE.ORG", "DEF"), "EXAMPLE.ORG");
  EXPECT_EQ(cfg->realmForHost("example.org", "DEF"), "DEF");  // only ".example.org" is listed
  EXPECT_EQ(cfg->realmForHost("host.other.org", "DEF"), "OTHER.ORG");
  // A key without a leading dot matches only that exact host, so its subdomain falls back.
  EXPECT_EQ(cfg->realmForHost("x.host.other.org", "DEF"), "DEF");
}

// The keys are written shortest first, yet lookup tries the whole host and then the longest
// parent. The file order therefore does not decide which entry wins.
TEST(Krb5Conf, DomainRealmLongestFirst) {
  auto cfg = parseConfig("[domain_realm]\n.org = ORG\n.b.org = B\nhost.b.org = HOST\n");
  ASSERT_TRUE(cfg.ok());
  // The whole-host entry is tried before ".b.org" and wins.
  EXPECT_EQ(cfg->realmForHost("host.b.org", "X"), "HOST");
  // Tried in turn: "a.host.b.org" and ".host.b.org" give nothing, then ".b.org" matches before
  // ".org" is reached.
  EXPECT_EQ(cfg->realmForHost("a.host.b.org", "X"), "B");
  EXPECT_EQ(cfg->realmForHost("c.org", "X"), "ORG");
}

// Each message has the same shape: the line number counts blank lines too, then the current
// section or "(before any section)", the reason, and the line with its leading blanks stripped and
// its inner quotes escaped.
TEST(Krb5Conf, LineErrors) {
  const struct {
    const char* text;
    // The expected message, compared in full.
    const char* message;
  } cases[] = {
      {"[libdefaults]\n  clockskew = soon\n",
       "invalid krb5.conf line 2 in section [libdefaults]: invalid duration \"soon\": "
       "\"clockskew = soon\""},
      {"[libdefaults]\n\n  forwardable = maybe\n",
       "invalid krb5.conf line 3 in section [libdefaults]: invalid boolean value \"maybe\": "
       "\"forwardable = maybe\""},
      {"[libdefaults]\n  udp_preference_limit = -1\n",
       "invalid krb5.conf line 2 in section [libdefaults]: invalid number \"-1\": "
       "\"udp_preference_limit = -1\""},
      {"[libdefaults]\n  just words\n",
       "invalid krb5.conf line 2 in section [libdefaults]: expected \"name = value\": "
       "\"just words\""},
      {"[realms]\n R = {\n  kdc = host:99999\n }\n",
       "invalid krb5.conf line 3 in section [realms]: invalid KDC port in \"host:99999\": "
       "\"kdc = host:99999\""},
      {"[realms]\n R = {\n  kdc = host:\n }\n",
       "invalid krb5.conf line 3 in section [realms]: invalid KDC address \"host:\": "
       "\"kdc = host:\""},
      {"[realms]\n }\n",
       "invalid krb5.conf line 2 in section [realms]: \"}\" without an open block: \"}\""},
      {"[realms]\n R = {\n[domain_realm]\n",
       "invalid krb5.conf line 3 in section [realms]: section header inside an open block: "
       "\"[domain_realm]\""},
      {"default_realm = R\n",
       "invalid krb5.conf line 1 (before any section): relation outside any section: "
       "\"default_realm = R\""},
      {"[libdefaults\n",
       "invalid krb5.conf line 1 (before any section): section header "
       "without \"]\": \"[libdefaults\""},
      {"[realms]\n R = {\n",
       "invalid krb5.conf: 1 block(s) not closed at the end of the file "
       "in section [realms]"},
      {"[libdefaults]\n  default_realm = \"R\n",
       "invalid krb5.conf line 2 in section [libdefaults]: unterminated quoted value: "
       "\"default_realm = \\\"R\""},
  };
  // ASSERT_FALSE stops at the first case that parses, so a later case is not checked against a
  // success value.
  for (const auto& c : cases) {
    auto cfg = parseConfig(c.text);
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg.error().message(), c.message);
  }
}

// Three ways a realms entry can carry "v4_": a subsection name, a relation name, and even a kdc
// value. Each refuses the file with a message that has no line prefix.
TEST(Krb5Conf, V4Refused) {
  for (const char* text : {
           "[realms]\n R = {\n  kdc = k\n  v4_instance_convert = {\n   a = b\n  }\n }\n",
           "[realms]\n R = {\n  v4_realm = OLD\n }\n",
           "[libdefaults]\n dns_lookup_kdc = true\n[realms]\n R = {\n  kdc = v4_host\n }\n",
       }) {
    // No forRealm is given, so the v4 error of realm R fails the whole parse.
    auto cfg = parseConfig(text);
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_EQ(cfg.error().message(), "v4 configurations are not supported");
  }
  // Outside a realms entry the text means nothing.
  EXPECT_TRUE(parseConfig("[libdefaults]\n v4_x = 1\n[capaths]\n v4_y = {\n }\n").ok());
}

// Each limit is hit just past its bound, and the message names the line that crossed it.
TEST(Krb5Conf, Caps) {
  std::string deep = "[libdefaults]\n";
  for (int i = 0; i < 9; ++i) deep += "a = {\n";
  auto d = parseConfig(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(),
            "invalid krb5.conf line 10 in section [libdefaults]: blocks nested deeper than 8: "
            "\"a = {\"");

  std::string many = "[realms]\n R = {\n";
  for (int i = 0; i < 65; ++i) many += " kdc = k\n";
  auto m = parseConfig(many + " }\n");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "invalid krb5.conf line 67 in section [realms]: more than 64 KDCs for the realm: "
            "\"kdc = k\"");

  // 70000 bytes is past kConfigMaxLineLength. This message, unlike the other line errors, does not
  // quote the line.
  auto longLine = parseConfig("[libdefaults]\n" + std::string(70000, 'x') + "\n");
  ASSERT_FALSE(longLine.ok());
  EXPECT_EQ(longLine.error().message(),
            "invalid krb5.conf line 2 in section [libdefaults]: longer than 65536 bytes");
}

// Trace for "1d2h3m4s": 86400 + 7200 + 180 + 4 = 93784. With colons the fields read hours:minutes
// or hours:minutes:seconds, optionally led by days, so "1d12:00:00" is 86400 + 43200.
TEST(Krb5Conf, Durations) {
  const struct {
    const char* text;
    std::int64_t seconds;
  } ok[] = {{"3600", 3600},    {"24h", 86400},         {"10m", 600},     {"1d", 86400},
            {"90s", 90},       {"1d2h3m4s", 93784},    {"1h 30m", 5400}, {"12:00", 43200},
            {"1:30:15", 5415}, {"1d12:00:00", 129600}, {"0", 0}};
  for (const auto& c : ok) {
    auto v = parseConfigDuration(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(*v, c.seconds) << c.text;
  }
  // These are refused: empty text, a unit without a number, an unknown unit, a sign, units out of
  // order or repeated, four colon fields, a 60 after a colon, a bare number of this size, trailing
  // words and a fraction. Each gives the same message form.
  for (const char* bad : {"", "h", "10x", "-5", "1m1h", "1h1h", "1:2:3:4", "1:60", "99999999999",
                          "24h junk", "1.5h"}) {
    auto v = parseConfigDuration(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().message(), std::string("invalid duration \"") + bad + "\"");
  }
}

// Aggregate initializers leave the transport at kAny unless a third value is given.
TEST(Krb5Conf, KdcAddresses) {
  const struct {
    const char* text;
    KdcAddress want;
  } ok[] = {{"kdc", {"kdc", 88}},
            {"kdc.example.org:750", {"kdc.example.org", 750}},
            {"127.0.0.1:8888", {"127.0.0.1", 8888}},
            {"[::1]", {"::1", 88}},
            {"[::1]:89", {"::1", 89}},
            {"::1", {"::1", 88}},
            {"tcp/dc1.ad.example:88", {"dc1.ad.example", 88, KdcTransport::kTcp}},
            {"udp/kdc", {"kdc", 88, KdcTransport::kUdp}},
            {"tcp/[::1]:89", {"::1", 89, KdcTransport::kTcp}}};
  // An unbracketed address with several colons, such as "::1", is taken whole as the host with
  // port 88.
  for (const auto& c : ok) {
    auto a = parseKdcAddress(c.text);
    ASSERT_TRUE(a.ok()) << c.text;
    EXPECT_EQ(*a, c.want) << c.text;
  }
  // These are refused: empty text, an empty host, port 0, a non-numeric port, an unclosed bracket,
  // text after the bracket, a blank, a port past 65535, a prefix with no host, an unknown prefix,
  // two prefixes and an upper-case prefix.
  for (const char* bad : {"", ":88", "kdc:0", "kdc:x", "[::1", "[::1]x", "a b", "kdc:65536", "tcp/",
                          "sctp/kdc", "tcp/udp/kdc", "TCP/kdc"}) {
    EXPECT_FALSE(parseKdcAddress(bad).ok()) << bad;
  }
  // text() keeps the transport prefix and always writes a port, 88 when none was given.
  EXPECT_EQ(parseKdcAddress("tcp/kdc:9")->text(), "tcp/kdc:9");
  EXPECT_EQ(parseKdcAddress("udp/[::1]")->text(), "udp/[::1]:88");
  // The error quotes the whole input, including the prefix.
  EXPECT_EQ(parseKdcAddress("tcp/kdc:x").error().message(), "invalid KDC port in \"tcp/kdc:x\"");
}

// kdc values naming an HTTP proxy are kept apart; a realm listing nothing else names them.
TEST(Krb5Conf, KdcProxiesAreSkipped) {
  // Realm R mixes all three proxy forms with one plain entry; only "tcp/dc1:88" becomes a KDC.
  // Realm P lists a proxy alone.
  auto cfg = parseConfig(
      "[realms]\n R = {\n  kdc = https://kdcproxy.example/KdcProxy\n  kdc = tcp/dc1:88\n"
      "  kdc = http/kdc.example\n  kdc = http://kdc.example:8080/\n }\n"
      " P = {\n  kdc = https://proxy.example\n }\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const RealmConfig* r = cfg->findRealm("R");
  EXPECT_EQ(r->kdcs, (std::vector<KdcAddress>{{"dc1", 88, KdcTransport::kTcp}}));
  // Proxies are kept exactly as written and in their written order.
  EXPECT_EQ(r->kdcProxies,
            (std::vector<std::string>{"https://kdcproxy.example/KdcProxy", "http/kdc.example",
                                      "http://kdc.example:8080/"}));
  // The message lists the proxy of the realm that has nothing else.
  EXPECT_EQ(kdcProxyError(*cfg->findRealm("P")),
            "realm P lists only KDC proxies, which are not supported: https://proxy.example");
}

// The machine's file serves every realm it lists: an entry that cannot be read fails the file
// only when it is the principal's realm; another realm keeps the error for when it is used.
TEST(Krb5Conf, ErrorsOfAnotherRealmStayWithIt) {
  const struct {
    const char* entry;  // lines of realm X's entry
    const char* message;
  } cases[] = {
      {"  kdc = kdc:kerberos\n",
       "invalid krb5.conf line 6 in section [realms]: invalid KDC port in \"kdc:kerberos\": "
       "\"kdc = kdc:kerberos\""},
      {"  kdc = sctp/kdc\n",
       "invalid krb5.conf line 6 in section [realms]: invalid KDC address \"sctp/kdc\": \"kdc = "
       "sctp/kdc\""},
      {"  kdc = \"kdc\n",
       "invalid krb5.conf line 6 in section [realms]: unterminated quoted "
       "value: \"kdc = \\\"kdc\""},
      {"  v4_instance_convert = {\n   mit = mit.edu\n  }\n", "v4 configurations are not supported"},
  };
  // After the bad line, X goes on with "kdc = x2" and its closing brace, and a libdefaults section
  // follows, so a parse that keeps going has more to read.
  for (const auto& c : cases) {
    const std::string text = cat("[realms]\n MINE = {\n  kdc = k\n }\n X = {\n", c.entry,
                                 "  kdc = x2\n }\n[libdefaults]\n forwardable = true\n");
    // With no forRealm, the error in X fails the file.
    auto strict = parseConfig(text);
    ASSERT_FALSE(strict.ok()) << c.entry;
    EXPECT_EQ(strict.error().message(), c.message);
    // When X is the realm asked for, its own error still fails the parse, with the same message.
    auto own = parseConfig(text, "X");
    ASSERT_FALSE(own.ok()) << c.entry;
    EXPECT_EQ(own.error().message(), c.message);
    // Asking for MINE turns X's error into a stored value, and the rest of the text is still read.
    auto other = parseConfig(text, "MINE");
    ASSERT_TRUE(other.ok()) << c.entry << other.error().message();
    EXPECT_TRUE(other->libdefaults.forwardable);  // read past the bad entry
    EXPECT_EQ(other->findRealm("MINE")->error, "");
    EXPECT_EQ(other->findRealm("X")->error, c.message);
  }
}

// Owns a unique directory under /tmp for one test and removes it with everything in it on
// destruction.
class TempTree {
 public:
  TempTree() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/krb5-conf-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~TempTree() { std::filesystem::remove_all(root_); }
  // Writes a file under the tree, making its directories.
  std::string write(const std::string& rel, const std::string& text) const {
    // rel may name subdirectories; they are made first so the open can succeed.
    const std::string path = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed when the statement ends, so the text is on disk before write
    // returns.
    std::ofstream(path) << text;
    return path;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// "text" with every "@/" replaced by the tree's root and a slash.
std::string rooted(const TempTree& t, std::string text) {
  // Only the "@" is replaced, so "@/one" becomes root + "/one". The search resumes right after the
  // inserted root, at the slash that follows it.
  for (std::size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at)) {
    text.replace(at, 1, t.root());
    at += t.root().size();
  }
  return text;
}

// Directory d holds one file of each kind the directory rule handles. "20-second" uses letters,
// digits and "-", "10-first.conf" ends in ".conf", and "30-link" is a symlink to a regular file.
// All three are read, in byte order. ".hidden.conf", "editor~", "old.rpmsave" and the subdirectory
// "sub" are passed over.
TEST(Krb5Conf, IncludeAndIncludedir) {
  TempTree t;
  t.write("d/20-second", "[libdefaults]\n ticket_lifetime = 2h\n clockskew = 20\n");
  t.write("d/10-first.conf",
          "[libdefaults]\n ticket_lifetime = 1h\n[realms]\n R = {\n  kdc = a\n }\n");
  t.write("d/.hidden.conf", "[libdefaults]\n clockskew = 1\n");
  t.write("d/editor~", "[libdefaults]\n clockskew = 2\n");
  t.write("d/old.rpmsave", "[libdefaults]\n clockskew = 3\n");
  t.write("d/sub/inner", "[libdefaults]\n clockskew = 4\n");
  // The link is made before its target exists; that is enough, since nothing is read until
  // parseConfig runs.
  std::filesystem::create_symlink(t.root() + "/policy", t.root() + "/d/30-link");
  t.write("policy", "[libdefaults]\n forwardable = true\n");
  t.write("one", "# written by hand\nstray = 1\n[domain_realm]\n .r.example = R\n");
  // Read order: "one", the two missing paths (skipped), this file's clockskew 60, then d in byte
  // order, then this file's tail. The tail is still in [libdefaults], because an included file
  // does not change the section of the file that includes it.
  auto cfg = parseConfig(rooted(t,
                                "include @/one\n"
                                "include @/missing-file\n"
                                "includedir @/missing-dir/\n"
                                "[libdefaults]\n"
                                " clockskew = 60\n"
                                "includedir @/d/\n"
                                " ticket_lifetime = 3h\n"  // still in this file's [libdefaults]
                                "[realms]\n R = {\n  kdc = b\n }\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->libdefaults.clockskew, 60);         // the first value read counts
  // Of the three ticket_lifetime values, the one from "10-first.conf" is read first.
  EXPECT_EQ(cfg->libdefaults.ticketLifetime, 3600);  // 10-first before 20-second and this file
  EXPECT_TRUE(cfg->libdefaults.forwardable);         // through the link
  // The domain_realm entry comes from "one", read before any section of this file.
  EXPECT_EQ(cfg->realmForHost("h.r.example", "X"), "R");
  // R's entry from "10-first.conf" and the one in this file merge into one entry, in read order.
  EXPECT_EQ(cfg->findRealm("R")->kdcs, (std::vector<KdcAddress>{{"a", 88}, {"b", 88}}));

  const struct {
    std::string text;
    std::string message;
  } bad[] = {
      {"include @/d\n",
       "invalid krb5.conf line 1 (before any section): included file could not be "
       "read: read @/d: is a directory: \"include @/d\""},
      {"includedir @/policy\n",
       "invalid krb5.conf line 1 (before any section): included directory "
       "could not be read: @/policy: not a directory: \"includedir "
       "@/policy\""},
      {"[realms]\ninclude @/bad\n",
       "invalid krb5.conf line 3 of @/bad in section [realms]: "
       "invalid KDC port in \"k:x\": \"kdc = k:x\""},
      {"include @/loop\n",
       "invalid krb5.conf line 1 of @/loop (before any section): includes "
       "nested deeper than 8: \"include @/loop\""},
      {"include\t\n",
       "invalid krb5.conf line 1 (before any section): expected \"name = value\": "
       "\"include\""},
  };
  // The files are written after the cases are built; they exist before any case is parsed.
  t.write("bad", "[realms]\n R = {\n  kdc = k:x\n }\n");
  // "loop" includes itself, so each read nests one level deeper until kConfigMaxIncludeDepth is
  // passed. The message names the innermost copy.
  t.write("loop", rooted(t, "include @/loop\n"));
  for (const auto& c : bad) {
    auto r = parseConfig(rooted(t, c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    // The expected messages hold "@/" too, so they are rewritten the same way as the inputs.
    EXPECT_EQ(r.error().message(), rooted(t, c.message));
  }
}

// Whole files of the kinds found on real hosts, each written after what its system installs,
// with the include directories moved under a temporary tree ("@/"). Each loads for its
// principal's realm and gives the realm's KDCs and the options that MIT's library would use.
TEST(Krb5Conf, FilesAsHostsHaveThem) {
  // Builds one tree shared by all cases. krb5.conf.d holds the crypto-policies symlink and a file
  // whose includedir leads on to the sssd snippet directory. That directory holds a [plugins]
  // snippet, which is skipped, and a domain_realm snippet for the AD domain.
  TempTree t;
  // Fedora and RHEL: crypto-policies links its snippet into /etc/krb5.conf.d, and sssd-client
  // adds the directory that sssd writes its snippets to.
  t.write("etc/crypto-policies/back-ends/krb5.config",
          "[libdefaults]\npermitted_enctypes = aes256-cts-hmac-sha1-96 aes256-cts-hmac-sha384-192 "
          "camellia256-cts-cmac aes128-cts-hmac-sha1-96 aes128-cts-hmac-sha256-128 "
          "camellia128-cts-cmac\n");
  std::filesystem::create_directories(t.root() + "/etc/krb5.conf.d");
  std::filesystem::create_symlink(t.root() + "/etc/crypto-policies/back-ends/krb5.config",
                                  t.root() + "/etc/krb5.conf.d/crypto-policies");
  t.write(
      "etc/krb5.conf.d/enable_sssd_conf_dir",
      rooted(t, "# Enable SSSD's snippets.\nincludedir @/var/lib/sss/pubconf/krb5.include.d/\n"));
  t.write("var/lib/sss/pubconf/krb5.include.d/localauth_plugin",
          "[plugins]\n localauth = {\n  module = sssd:/usr/lib64/sssd/modules/"
          "sssd_krb5_localauth_plugin.so\n }\n");
  t.write("var/lib/sss/pubconf/krb5.include.d/domain_realm_ad_example_com",
          "[domain_realm]\n.ad.example.com = AD.EXAMPLE.COM\nad.example.com = AD.EXAMPLE.COM\n");
  // The head that the Fedora-style cases share. It starts with the includedir, has a [logging]
  // section that is skipped, and has libdefaults relations that are ignored, including an empty
  // quoted value. It ends inside [libdefaults], so each case's text continues that section.
  const std::string fedoraHead =
      "# To opt out of the system crypto-policies configuration of krb5, remove the\n"
      "# symlink at /etc/krb5.conf.d/crypto-policies which will not be recreated.\n"
      "includedir @/etc/krb5.conf.d/\n"
      "\n"
      "[logging]\n"
      "    default = FILE:/var/log/krb5libs.log\n"
      "    kdc = FILE:/var/log/krb5kdc.log\n"
      "    admin_server = FILE:/var/log/kadmind.log\n"
      "\n"
      "[libdefaults]\n"
      "    dns_lookup_realm = false\n"
      "    ticket_lifetime = 24h\n"
      "    renew_lifetime = 7d\n"
      "    forwardable = true\n"
      "    rdns = false\n"
      "    pkinit_anchors = FILE:/etc/pki/tls/certs/ca-bundle.crt\n"
      "    spake_preauth_groups = edwards25519\n"
      "    dns_canonicalize_hostname = fallback\n"
      "    qualify_shortname = \"\"\n";
  // The six names of the crypto-policies snippet with the two camellia types dropped, leaving four
  // in their written order.
  const std::vector<std::int32_t> cryptoPolicy = {18, 20, 17, 19};
  // None of the files sets default_tkt_enctypes, so every case must end with this list.
  const std::vector<std::int32_t> defaultTypes = {18, 17, 23};

  const struct {
    const char* name;
    std::string text;
    const char* realm;  // the principal's
    std::vector<KdcAddress> kdcs;
    std::vector<std::string> proxies;
    bool dnsLookupKdc;
    std::uint32_t udpPreferenceLimit;
    std::int64_t ticketLifetime;
    std::int64_t renewLifetime;
    bool forwardable;
    std::vector<std::int32_t> permitted;
    // Each host is looked up with the fallback "NONE", so a wrong match and a missing match give
    // different results.
    std::vector<std::pair<const char*, const char*>> hostRealms;  // realmForHost(h, "NONE")
  } cases[] = {
      {"Debian krb5-config",
       "[libdefaults]\n"
       "\tdefault_realm = ATHENA.MIT.EDU\n"
       "\n"
       "# The following krb5.conf variables are only for MIT Kerberos.\n"
       "\tkdc_timesync = 1\n"
       "\tccache_type = 4\n"
       "\tforwardable = true\n"
       "\tproxiable = true\n"
       "        rdns = false\n"
       "\n"
       "\n"
       "# The following libdefaults parameters are only for Heimdal Kerberos.\n"
       "\tfcc-mit-ticketflags = true\n"
       "\n"
       "[realms]\n"
       "\tATHENA.MIT.EDU = {\n"
       "\t\tkdc = kerberos.mit.edu\n"
       "\t\tkdc = kerberos-1.mit.edu\n"
       "\t\tkdc = kerberos-2.mit.edu:88\n"
       "\t\tadmin_server = kerberos.mit.edu\n"
       "\t\tdefault_domain = mit.edu\n"
       "\t}\n"
       "\tZONE.MIT.EDU = {\n"
       "\t\tkdc = casio.mit.edu\n"
       "\t\tkdc = seiko.mit.edu\n"
       "\t\tadmin_server = casio.mit.edu\n"
       "\t}\n"
       "\tCSAIL.MIT.EDU = {\n"
       "\t\tadmin_server = kerberos.csail.mit.edu\n"
       "\t\tdefault_domain = csail.mit.edu\n"
       "\t}\n"
       "\tIHTFP.ORG = {\n"
       "\t\tkdc = kerberos.ihtfp.org\n"
       "\t\tadmin_server = kerberos.ihtfp.org\n"
       "\t}\n"
       "\t1TS.ORG = {\n"
       "\t\tkdc = kerberos.1ts.org\n"
       "\t\tadmin_server = kerberos.1ts.org\n"
       "\t}\n"
       "\tANDREW.CMU.EDU = {\n"
       "\t\tadmin_server = kerberos.andrew.cmu.edu\n"
       "\t\tdefault_domain = andrew.cmu.edu\n"
       "\t}\n"
       "        CS.CMU.EDU = {\n"
       "                kdc = kerberos-1.srv.cs.cmu.edu\n"
       "                kdc = kerberos-2.srv.cs.cmu.edu\n"
       "                kdc = kerberos-3.srv.cs.cmu.edu\n"
       "                admin_server = kerberos.cs.cmu.edu\n"
       "        }\n"
       "\tDEMENTIA.ORG = {\n"
       "\t\tkdc = kerberos.dementix.org\n"
       "\t\tkdc = kerberos2.dementix.org\n"
       "\t\tadmin_server = kerberos.dementix.org\n"
       "\t}\n"
       "\tstanford.edu = {\n"
       "\t\tkdc = krb5auth1.stanford.edu\n"
       "\t\tkdc = krb5auth2.stanford.edu\n"
       "\t\tkdc = krb5auth3.stanford.edu\n"
       "\t\tmaster_kdc = krb5auth1.stanford.edu\n"
       "\t\tadmin_server = krb5-admin.stanford.edu\n"
       "\t\tdefault_domain = stanford.edu\n"
       "\t}\n"
       "        UTORONTO.CA = {\n"
       "                kdc = kerberos1.utoronto.ca\n"
       "                kdc = kerberos2.utoronto.ca\n"
       "                kdc = kerberos3.utoronto.ca\n"
       "                admin_server = kerberos1.utoronto.ca\n"
       "                default_domain = utoronto.ca\n"
       "\t}\n"
       "\n"
       "[domain_realm]\n"
       "\t.mit.edu = ATHENA.MIT.EDU\n"
       "\tmit.edu = ATHENA.MIT.EDU\n"
       "\t.media.mit.edu = MEDIA-LAB.MIT.EDU\n"
       "\tmedia.mit.edu = MEDIA-LAB.MIT.EDU\n"
       "\t.csail.mit.edu = CSAIL.MIT.EDU\n"
       "\tcsail.mit.edu = CSAIL.MIT.EDU\n"
       "\t.whoi.edu = ATHENA.MIT.EDU\n"
       "\twhoi.edu = ATHENA.MIT.EDU\n"
       "\t.stanford.edu = stanford.edu\n"
       "\t.slac.stanford.edu = SLAC.STANFORD.EDU\n"
       "        .toronto.edu = UTORONTO.CA\n"
       "        .utoronto.ca = UTORONTO.CA\n",
       "ATHENA.MIT.EDU",
       {{"kerberos.mit.edu", 88}, {"kerberos-1.mit.edu", 88}, {"kerberos-2.mit.edu", 88}},
       {},
       false,
       1465,
       86400,
       0,
       true,
       defaultTypes,
       {{"www.mit.edu", "ATHENA.MIT.EDU"},
        {"x.media.mit.edu", "MEDIA-LAB.MIT.EDU"},
        {"www.slac.stanford.edu", "SLAC.STANFORD.EDU"},
        {"www.stanford.edu", "stanford.edu"}}},
      {"Fedora default with the admin's realm",
       fedoraHead + "    default_realm = EXAMPLE.COM\n"
                    "    default_ccache_name = KEYRING:persistent:%{uid}\n"
                    "\n"
                    "[realms]\n"
                    " EXAMPLE.COM = {\n"
                    "     kdc = kerberos.example.com\n"
                    "     admin_server = kerberos.example.com\n"
                    " }\n"
                    "\n"
                    "[domain_realm]\n"
                    " .example.com = EXAMPLE.COM\n"
                    " example.com = EXAMPLE.COM\n",
       "EXAMPLE.COM",
       {{"kerberos.example.com", 88}},
       {},
       false,
       1465,
       86400,
       7 * 86400,
       true,
       cryptoPolicy,
       {{"www.example.com", "EXAMPLE.COM"}, {"dc1.ad.example.com", "AD.EXAMPLE.COM"}}},
      // realmd writes an empty entry for the joined domain: sssd's locator plugin supplies the
      // KDCs to MIT's library, which otherwise asks DNS (its dns_lookup_kdc defaults to true;
      // the tool's to false).
      {"realmd and sssd joined to AD",
       fedoraHead + "    default_ccache_name = KEYRING:persistent:%{uid}\n"
                    "    default_realm = AD.EXAMPLE.COM\n"
                    "    udp_preference_limit = 0\n"
                    "\n"
                    "[realms]\n"
                    " AD.EXAMPLE.COM = {\n"
                    " }\n"
                    "\n"
                    "[domain_realm]\n"
                    " ad.example.com = AD.EXAMPLE.COM\n"
                    " .ad.example.com = AD.EXAMPLE.COM\n",
       "AD.EXAMPLE.COM",
       {},
       {},
       false,
       0,
       86400,
       7 * 86400,
       true,
       cryptoPolicy,
       {{"web.ad.example.com", "AD.EXAMPLE.COM"}}},
      {"FreeIPA client",
       "#File modified by ipa-client-install\n"
       "\n"
       "includedir @/etc/krb5.conf.d/\n"
       "includedir @/var/lib/sss/pubconf/krb5.include.d/\n"
       "\n"
       "[libdefaults]\n"
       "  default_realm = IPA.EXAMPLE.TEST\n"
       "  dns_lookup_realm = false\n"
       "  rdns = false\n"
       "  dns_canonicalize_hostname = false\n"
       "  dns_lookup_kdc = true\n"
       "  ticket_lifetime = 24h\n"
       "  forwardable = true\n"
       "  udp_preference_limit = 0\n"
       "  default_ccache_name = KEYRING:persistent:%{uid}\n"
       "\n"
       "\n"
       "[realms]\n"
       "  IPA.EXAMPLE.TEST = {\n"
       "    kdc = ipa1.ipa.example.test:88\n"
       "    master_kdc = ipa1.ipa.example.test:88\n"
       "    kpasswd_server = ipa1.ipa.example.test:464\n"
       "    admin_server = ipa1.ipa.example.test:749\n"
       "    default_domain = ipa.example.test\n"
       "    pkinit_anchors = FILE:/var/lib/ipa-client/pki/kdc-ca-bundle.pem\n"
       "    pkinit_pool = FILE:/var/lib/ipa-client/pki/ca-bundle.pem\n"
       "\n"
       "  }\n"
       "\n"
       "\n"
       "[domain_realm]\n"
       "  .ipa.example.test = IPA.EXAMPLE.TEST\n"
       "  ipa.example.test = IPA.EXAMPLE.TEST\n"
       "  client.ipa.example.test = IPA.EXAMPLE.TEST\n",
       "IPA.EXAMPLE.TEST",
       {{"ipa1.ipa.example.test", 88}},
       {},
       true,
       0,
       86400,
       0,
       true,
       cryptoPolicy,
       {{"web.ipa.example.test", "IPA.EXAMPLE.TEST"}, {"web.ad.example.com", "AD.EXAMPLE.COM"}}},
      // One AD realm reached over TCP only (a firewall passes 88/tcp alone), in the transport
      // syntax that hosts with Heimdal share; a partner realm behind a KDC proxy, and an old
      // entry that neither library could use.
      {"TCP forced for one AD realm",
       "[libdefaults]\n"
       "\tdefault_realm = CORP.EXAMPLE.COM\n"
       "\tdns_lookup_kdc = false\n"
       "\tforwardable = yes\n"
       "\n"
       "[realms]\n"
       "\tCORP.EXAMPLE.COM = {\n"
       "\t\tkdc = tcp/dc1.corp.example.com\n"
       "\t\tkdc = tcp/dc2.corp.example.com:88\n"
       "\t\tadmin_server = dc1.corp.example.com\n"
       "\t}\n"
       "\tLAB.EXAMPLE.COM = {\n"
       "\t\tkdc = udp/kdc.lab.example.com\n"
       "\t\tkdc = kdc2.lab.example.com\n"
       "\t}\n"
       "\tPARTNER.EXAMPLE = {\n"
       "\t\tkdc = https://kdcproxy.partner.example/KdcProxy\n"
       "\t}\n"
       "\tOLD.EXAMPLE = {\n"
       "\t\tkdc = kerberos.old.example:kerberos\n"
       "\t}\n"
       "\n"
       "[domain_realm]\n"
       "\t.corp.example.com = CORP.EXAMPLE.COM\n"
       "\t.partner.example = PARTNER.EXAMPLE\n",
       "CORP.EXAMPLE.COM",
       {{"dc1.corp.example.com", 88, KdcTransport::kTcp},
        {"dc2.corp.example.com", 88, KdcTransport::kTcp}},
       {},
       false,
       1465,
       86400,
       0,
       true,
       defaultTypes,
       {{"web.corp.example.com", "CORP.EXAMPLE.COM"}, {"www.partner.example", "PARTNER.EXAMPLE"}}},
  };
  // Each case parses with its principal's realm as forRealm. Texts without "@/" pass through
  // rooted unchanged. In the FreeIPA case the sssd directory is reached both directly and through
  // krb5.conf.d, so its domain_realm snippet is read twice. In the Fedora cases the AD mapping
  // comes only from that snippet.
  for (const auto& c : cases) {
    auto cfg = parseConfig(rooted(t, c.text), c.realm);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    // The realm must exist even when its entry is empty, as in the realmd case.
    const RealmConfig* r = cfg->findRealm(c.realm);
    ASSERT_NE(r, nullptr) << c.name;
    // An empty error means that even with forRealm set, this realm's own entry parsed cleanly.
    EXPECT_EQ(r->error, "") << c.name;
    EXPECT_EQ(r->kdcs, c.kdcs) << c.name;
    EXPECT_EQ(r->kdcProxies, c.proxies) << c.name;
    const LibDefaults& d = cfg->libdefaults;
    EXPECT_EQ(d.defaultRealm, c.realm) << c.name;
    EXPECT_EQ(d.dnsLookupKdc, c.dnsLookupKdc) << c.name;
    EXPECT_EQ(d.udpPreferenceLimit, c.udpPreferenceLimit) << c.name;
    EXPECT_EQ(d.ticketLifetime, c.ticketLifetime) << c.name;
    EXPECT_EQ(d.renewLifetime, c.renewLifetime) << c.name;
    EXPECT_EQ(d.forwardable, c.forwardable) << c.name;
    // Checked against the same default list for every case, whatever the file's
    // permitted_enctypes.
    EXPECT_EQ(d.defaultTktEnctypes, defaultTypes) << c.name;
    EXPECT_EQ(d.permittedEnctypes, c.permitted) << c.name;
    for (const auto& [host, realm] : c.hostRealms) {
      EXPECT_EQ(cfg->realmForHost(host, "NONE"), realm) << c.name << ": " << host;
    }
  }

  // The last file's other realms: bound transports, the proxy, the entry kept with its error.
  auto forced = parseConfig(cases[4].text, "CORP.EXAMPLE.COM");
  // This text has no "@/", so it is parsed without rooted.
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->findRealm("LAB.EXAMPLE.COM")->kdcs,
            (std::vector<KdcAddress>{{"kdc.lab.example.com", 88, KdcTransport::kUdp},
                                     {"kdc2.lab.example.com", 88}}));
  EXPECT_EQ(forced->findRealm("PARTNER.EXAMPLE")->kdcProxies,
            std::vector<std::string>{"https://kdcproxy.partner.example/KdcProxy"});
  EXPECT_EQ(forced->findRealm("OLD.EXAMPLE")->error,
            "invalid krb5.conf line 20 in section [realms]: invalid KDC port in "
            "\"kerberos.old.example:kerberos\": \"kdc = kerberos.old.example:kerberos\"");
}

// Uses its own mkdtemp directory instead of TempTree and removes it at the end.
TEST(Krb5Conf, LoadErrors) {
  char tmpl[] = "/tmp/krb5-conf-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string missing = dir + "/missing.conf";
  auto m = loadConfig(missing);
  ASSERT_FALSE(m.ok());
  // The path appears twice: once from loadConfig's prefix and once inside the system error text.
  EXPECT_EQ(m.error().message(), "configuration file could not be opened: " + missing + " open " +
                                     missing + ": no such file or directory");
  const std::string good = dir + "/krb5.conf";
  std::ofstream(good) << "[realms]\n R = {\n  kdc = k:1\n }\n";
  auto g = loadConfig(good);
  ASSERT_TRUE(g.ok());
  // at(0) throws on an empty list, which fails the test instead of reading past the end.
  EXPECT_EQ(g->findRealm("R")->kdcs.at(0).port, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexa::krb5
