// The Kerberos configuration file (MIT krb5.conf format): the sections libdefaults, realms and
// domain_realm. Other sections are skipped; lines whose first non-blank character is "#" or
// ";" are comments. Relations of libdefaults not listed in LibDefaults are ignored, as are
// realm-specific subsections of libdefaults and the relations of a realm other than kdc.
//
//   include /etc/krb5.conf.d/site
//   includedir /etc/krb5.conf.d/
//   [libdefaults]
//       udp_preference_limit = 1
//       default_tkt_enctypes = aes256-cts-hmac-sha1-96 rc4-hmac
//   [realms]
//       EXAMPLE.COM = {
//           kdc = kdc1.example.com:88
//           kdc = tcp/kdc2.example.com
//           kdc = https://kdcproxy.example.com/KdcProxy
//       }
//   [domain_realm]
//       .example.com = EXAMPLE.COM
//
// When a single-valued relation is given twice, the first value counts, also across files.
//
// "include FILE" and "includedir DIR" outside any block read more files as MIT's library does:
// each starts afresh before any section, and what it holds is merged with the rest in the order
// read. A directory contributes its regular files whose names are made of letters, digits, "-"
// and "_", or end in ".conf" without starting with ".", in byte order of their names. A file or
// directory that does not exist is skipped (MIT refuses the whole configuration then); one that
// exists but cannot be read makes the file fail.
//
// A kdc value is "host", "host:port", "[v6]" or "[v6]:port", optionally led by "tcp/" or
// "udp/", which fixes that KDC's transport. Entries that need an HTTP proxy are not used:
// "https://..." (MS-KKDCP) and "http/..." or "http://..." (Kerberos over HTTP); they are kept
// in kdcProxies, so that a realm that lists nothing else can name them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vexa::krb5 {

// Limits on what a krb5.conf may hold; a file beyond them is refused.
inline constexpr std::size_t kConfigMaxFileSize = 1u << 20;
inline constexpr std::size_t kConfigMaxLineLength = 65536;
inline constexpr std::size_t kConfigMaxDepth = 8;  // nesting of "name = {" blocks
inline constexpr std::size_t kConfigMaxRealms = 1024;
inline constexpr std::size_t kConfigMaxKdcsPerRealm = 64;
inline constexpr std::size_t kConfigMaxDomainRealms = 4096;
inline constexpr std::size_t kConfigMaxIncludeDepth = 8;    // include within include
inline constexpr std::size_t kConfigMaxIncludedFiles = 64;  // files read besides the first

// The default enctype list: aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 arcfour-hmac-md5.
inline constexpr std::string_view kDefaultEncTypes =
    "aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 arcfour-hmac-md5";

struct LibDefaults {
  std::string defaultRealm;  // read but not used: the realm comes from the principal
  bool dnsLookupKdc = false;
  bool dnsLookupRealm = false;
  std::uint32_t udpPreferenceLimit = 1465;  // capped at 32700
  // The supported types the enctype relations name, in their order (default kDefaultEncTypes).
  std::vector<std::int32_t> defaultTktEnctypes;
  std::vector<std::int32_t> defaultTgsEnctypes;
  std::vector<std::int32_t> permittedEnctypes;
  std::int64_t ticketLifetime = std::int64_t{24} * 3600;  // seconds
  std::int64_t renewLifetime = 0;  // seconds; 0: no renewable ticket asked for
  bool forwardable = false;
  bool proxiable = false;
  bool canonicalize = false;
  bool noaddresses = true;
  std::uint32_t kdcDefaultOptions = 0x00000010;  // KDCOptions bits: renewable-ok
  std::int64_t clockskew = 300;                  // seconds
};

// The transport a KDC entry is bound to: any (udp_preference_limit decides), or the one its
// "udp/" or "tcp/" prefix names.
enum class KdcTransport { kAny, kUdp, kTcp };

// A KDC address as configured: host (without brackets for IPv6), port (88 when none given) and
// transport.
struct KdcAddress {
  std::string host;
  std::uint16_t port = 88;
  KdcTransport transport = KdcTransport::kAny;

  // "host:port", "[v6]:port" for IPv6; led by "tcp/" or "udp/" for a bound transport.
  std::string text() const;
  friend bool operator==(const KdcAddress&, const KdcAddress&) = default;
};

// Parses "host", "host:port", "[v6]" or "[v6]:port", each optionally led by "tcp/" or "udp/".
Result<KdcAddress> parseKdcAddress(std::string_view text);

struct RealmConfig {
  std::string name;  // as written, case-sensitive
  std::vector<KdcAddress> kdcs;
  std::vector<std::string> adminServers;
  std::string defaultDomain;
  // kdc values that need an HTTP proxy ("https://...", "http/..."), as written; not used.
  std::vector<std::string> kdcProxies;
  // When the file was read for another realm: the first line error of this realm's entry,
  // which is this realm's error whenever it is used. Empty when the entry read cleanly.
  std::string error;
};

struct Config {
  LibDefaults libdefaults;
  std::vector<RealmConfig> realms;
  // domain_realm in file order: key lower-cased ("host.example.com" or ".example.com").
  std::vector<std::pair<std::string, std::string>> domainRealm;

  // The realms entry for realm (exact, case-sensitive match), or nullptr.
  const RealmConfig* findRealm(std::string_view realm) const;

  // The realm of a service host: an entry for the whole host first, then for each parent
  // domain written with a leading ".", longest first; `fallback` when none matches. The host
  // is compared without regard to ASCII case.
  std::string realmForHost(std::string_view host, std::string_view fallback) const;

  // A configuration with every default and no realms.
  static Config defaults();
};

// The error of a realm whose KDCs are all behind an HTTP proxy:
//   "realm R lists only KDC proxies, which are not supported: https://proxy.example/KdcProxy"
std::string kdcProxyError(const RealmConfig& realm);

// Parses krb5.conf text, following its include directives. Line errors read
//   invalid krb5.conf line 12 in section [libdefaults]: <what is wrong>: "<the line>"
// ("line 3 of /etc/krb5.conf.d/site" in an included file), and a realms entry holding a line
// with "v4_" gives "v4 configurations are not supported".
//
// Without forRealm every line error fails the file. With it, the errors of a realms entry for
// another realm (a kdc value that does not parse, a v4_ line) fail only that realm: they are
// kept in its RealmConfig::error, and the rest of the file is read.
//
// kSkip leaves include and includedir lines unread (the fuzz target, which must not read
// files).
enum class ConfigIncludes { kFollow, kSkip };
Result<Config> parseConfig(std::string_view text,
                           std::optional<std::string_view> forRealm = std::nullopt,
                           ConfigIncludes includes = ConfigIncludes::kFollow);

// Reads and parses the file at path. An open failure reads
// "configuration file could not be opened: PATH <system error>".
Result<Config> loadConfig(const std::string& path,
                          std::optional<std::string_view> forRealm = std::nullopt);

// krb5.conf values.
Result<bool> parseConfigBool(std::string_view text);
// Durations in seconds: "3600", "24h", "10m", "1d", "1d2h3m4s", "1h 30m", "12:00", "1:30:00",
// "1d12:00:00".
Result<std::int64_t> parseConfigDuration(std::string_view text);

}  // namespace vexa::krb5
