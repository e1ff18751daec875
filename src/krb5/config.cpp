/*
 * Turns krb5.conf text into a Config. A Parser walks the text line by line and tracks the current
 * section, block depth and realm entry. It follows include and includedir directives by saving its
 * per-file position, reading the named file with a fresh position, and then restoring the saved
 * one. It sends relations into libdefaults, realms or domain_realm. Free functions parse KDC
 * addresses, booleans and durations, and Config's lookups find a realm or map a host to a realm by
 * domain_realm suffix. With forRealm set, an error inside another realm's entry is stored on that
 * realm instead of failing the parse.
 */
#include "krb5/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/file.h"
#include "base/text.h"
#include "krb5/etypes.h"

namespace vexa::krb5 {

namespace {

constexpr std::int64_t kMaxDuration = 0x7fffffff;  // a delta time is a signed 32-bit count
// libdefault clamps any larger udp_preference_limit down to this value.
constexpr std::uint32_t kUdpPreferenceLimitCap = 32700;
// lineError quotes at most this many bytes of the offending line and appends "..." when it cuts
// the line.
constexpr std::size_t kShownLineBytes = 200;

// '\n' is absent because file() splits lines on it before anything is trimmed.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the digits at the front of s; refuses values above limit.
std::optional<std::int64_t> takeNumber(std::string_view& s, std::int64_t limit) {
  // s is consumed only on success. Checking after each digit keeps v at most ten times limit plus
  // nine, so it cannot overflow. For example, "70000" with limit 65535 fails at the fifth digit
  // and leaves s unchanged.
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > limit) return std::nullopt;
  }
  s.remove_prefix(n);
  return v;
}

// "0x" or "0X" followed by at least one digit selects hex, so "0x10" gives 16. A bare "0x" stays
// decimal and fails because from_chars stops after the "0".
Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Rejects empty input, a sign or other non-digit (from_chars refuses these for unsigned),
  // out-of-range values, trailing text, and values above max.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v > max) {
    return Error(cat("invalid number ", quote(text)));
  }
  return v;
}

// A relation value: unquoted text as it stands, or a double-quoted text with the escapes
// \n \t \b \\ and \".
Result<std::string> relationValue(std::string_view v) {
  // Unquoted values come back verbatim; the caller has already trimmed them.
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  std::size_t i = 1;
  for (; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] != '\\') {
      out.push_back(v[i]);
      continue;
    }
    // A backslash as the last byte leaves i at v.size(), so it is reported as unterminated.
    if (++i == v.size()) break;
    switch (v[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      default:
        out.push_back(v[i]);
        break;
    }
  }
  // The loop stops at the first unescaped quote, so i reaches the end only when no closing quote
  // exists.
  if (i >= v.size()) return Error("unterminated quoted value");
  // Blanks may follow the closing quote, but "\"a\" b" is refused.
  if (!trim(v.substr(i + 1)).empty()) return Error("text after the closing quote");
  return out;
}

// The kdc values that name an HTTP proxy rather than a KDC: MS-KKDCP ("https://host/path", read
// by MIT's library) and Kerberos over HTTP ("http/host" or "http://host", Heimdal's).
bool isKdcProxy(std::string_view v) {
  return v.starts_with("https://") || v.starts_with("http://") || v.starts_with("http/");
}

// The names an included directory contributes, as MIT's library picks them: letters, digits,
// "-" and "_" only, or a name ending in ".conf"; never a dot file (editors' and version
// control's temporary files).
bool isIncludedName(std::string_view name) {
  // For example, "krb5.conf" and "my_realm-1" pass, while ".x.conf" and "a.b" fail ("." is allowed
  // only through the ".conf" ending).
  if (name.empty() || name.front() == '.') return false;
  if (name.ends_with(".conf")) return true;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Used once per parseConfig call. cfg_ collects results; the fields below describe where reading
// stands in the current file. realm_ points into cfg_.realms and is reset to null whenever depth_
// returns to 0. Includes happen only at depth 0, so no saved pointer is still in use when a later
// realm is appended.
class Parser {
 public:
  Parser(std::optional<std::string_view> forRealm, ConfigIncludes includes)
      : forRealm_(forRealm), includes_(includes) {}

  Result<Config> run(std::string_view text) {
    // Starts from the defaults, so enctype lists that the file never sets keep their default
    // values.
    cfg_ = Config::defaults();
    if (auto st = file(text); !st) return std::move(st).error();
    return std::move(cfg_);
  }

 private:
  // kOther stands for every unrecognised section name; its contents are only scanned for braces.
  enum class Section { kNone, kLibdefaults, kRealms, kDomainRealm, kOther };

  // Where the parser stands in one file.
  struct Position {
    Section section = Section::kNone;
    std::string sectionName;
    std::size_t depth = 0;
    std::size_t lineNo = 0;
    RealmConfig* realm = nullptr;
    std::string path;  // empty for the first file
  };

  // The lines of one file, from before any section.
  Status file(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      ++lineNo_;
      const std::string_view raw = text.substr(pos, end - pos);
      pos = end + 1;
      if (raw.size() > kConfigMaxLineLength) {
        return Error(cat("invalid krb5.conf ", linePlace(), sectionText(), ": longer than ",
                         kConfigMaxLineLength, " bytes"));
      }
      if (auto st = line(raw); !st) return st;
    }
    // Unbalanced braces are tolerated only when the file ends inside a skipped section. The check
    // uses this file's own depth, since each include starts again at 0.
    if (depth_ != 0 && section_ != Section::kOther) {
      return Error(cat("invalid krb5.conf: ", depth_, " block(s) not closed at the end of the file",
                       path_.empty() ? "" : " ", path_, sectionText()));
    }
    return {};
  }

  // An error of the realms entry being read: with forRealm, kept as the error of another realm
  // and the reading goes on; otherwise the file's error.
  Status realmError(Error e) {
    // Only the first error of a realm is kept; the offending line is then dropped and reading
    // continues.
    if (!forRealm_ || realm_ == nullptr || realm_->name == *forRealm_) return e;
    if (realm_->error.empty()) realm_->error = e.message();
    return {};
  }

  // "include PATH", "includedir PATH" and "module ..." outside any block. MIT's library takes
  // them at the start of a line only; here leading blanks are allowed too.
  static std::optional<std::pair<std::string_view, std::string_view>> directive(
      std::string_view l) {
    for (std::string_view d : {"includedir", "include", "module"}) {
      // The directive word must be followed by a blank. For example, "include\t/etc/x" matches,
      // but "includes = x" does not.
      if (l.size() > d.size() && l.substr(0, d.size()) == d && isBlank(l[d.size()])) {
        const std::string_view arg = trim(l.substr(d.size()));
        if (arg.starts_with("=")) return std::nullopt;  // a relation named like a directive
        return std::pair{d, arg};
      }
    }
    return std::nullopt;
  }

  Status include(std::string_view kind, std::string_view arg, std::string_view l) {
    // Module lines are always accepted and dropped. kSkip drops include and includedir the same
    // way.
    if (kind == "module" || includes_ == ConfigIncludes::kSkip) return {};  // modules: not loaded
    if (arg.empty()) return lineError(cat(kind, " without a path"), l);
    if (kind == "include") return includeFile(std::string(arg), l);
    return includeDir(std::string(arg), l);
  }

  // True only when stat fails with ENOENT. Any other failure, such as a permission error, falls
  // through to the read, which then reports it.
  static bool missing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  }

  // The depth limit is checked first. A missing file is skipped without counting toward the file
  // limit. cfg_ and seen_ are shared with the including file, so libdefaults keep their first
  // value across all files.
  Status includeFile(const std::string& path, std::string_view l) {
    if (includeDepth_ >= kConfigMaxIncludeDepth) {
      return lineError(cat("includes nested deeper than ", kConfigMaxIncludeDepth), l);
    }
    if (missing(path)) return {};
    if (filesIncluded_ >= kConfigMaxIncludedFiles) {
      return lineError(cat("more than ", kConfigMaxIncludedFiles, " included files"), l);
    }
    ++filesIncluded_;
    auto text = readWholeFile(path, kConfigMaxFileSize);
    if (!text) {
      return lineError(cat("included file could not be read: ", text.error().message()), l);
    }
    Position outer = save();
    Position inner;
    inner.path = path;
    restore(std::move(inner));
    ++includeDepth_;
    Status st = file(*text);
    --includeDepth_;
    // The position is restored even on failure. Any error message was already built with the
    // included file's line and path.
    restore(std::move(outer));
    return st;
  }

  // Names are filtered, then sorted bytewise so that files are read in a fixed order. Each file
  // goes through includeFile, so the depth and file-count limits apply, and the first failing file
  // stops the rest.
  Status includeDir(const std::string& dir, std::string_view l) {
    if (missing(dir)) return {};
    auto unreadable = [&](const std::error_code& ec) {
      return lineError(
          cat("included directory could not be read: ", dir, ": ", errnoText(ec.value())), l);
    };
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return unreadable(ec);
    std::vector<std::string> names;
    // When increment fails it sets ec and ends the iteration; that error is reported after the
    // loop.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code typeError;
      // A regular file, also through a symbolic link (crypto-policies links its snippet).
      if (isIncludedName(name) && std::filesystem::is_regular_file(it->path(), typeError)) {
        names.push_back(std::move(name));
      }
    }
    if (ec) return unreadable(ec);
    std::sort(names.begin(), names.end());
    const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    for (const std::string& name : names) {
      if (auto st = includeFile(prefix + name, l); !st) return st;
    }
    return {};
  }

  // The strings are moved out, leaving sectionName_ and path_ empty until restore() refills them.
  Position save() {
    return Position{section_, std::move(sectionName_), depth_, lineNo_, realm_, std::move(path_)};
  }

  void restore(Position p) {
    section_ = p.section;
    sectionName_ = std::move(p.sectionName);
    depth_ = p.depth;
    lineNo_ = p.lineNo;
    realm_ = p.realm;
    path_ = std::move(p.path);
  }

  std::string linePlace() const {
    if (path_.empty()) return cat("line ", lineNo_);
    return cat("line ", lineNo_, " of ", path_);
  }

  std::string sectionText() const {
    if (section_ == Section::kNone) return " (before any section)";
    return cat(" in section [", sectionName_, "]");
  }

  Error lineError(std::string_view what, std::string_view lineText) const {
    // For example, a 300-byte line is shown as its first 200 bytes followed by "...".
    std::string shown(lineText.substr(0, kShownLineBytes));
    if (lineText.size() > kShownLineBytes) shown += "...";
    return Error(
        cat("invalid krb5.conf ", linePlace(), sectionText(), ": ", what, ": ", quote(shown)));
  }

  // The tests run in a fixed order: comments, section headers, directives at depth 0, pre-section
  // lines of included files, skipped sections, then closing braces and relations. Because headers
  // are checked before the skipped-section brace tracking, a header still starts a new section
  // inside an unclosed skipped block.
  Status line(std::string_view raw) {
    const std::string_view l = trim(raw);
    // Comment marks count only at the start of the trimmed line; a "#" later in the line is part
    // of the value.
    if (l.empty() || l.front() == '#' || l.front() == ';') return {};
    if (l.front() == '[') return sectionHeader(l);
    if (depth_ == 0) {
      if (auto d = directive(l)) return include(d->first, d->second, l);
    }
    // An included file's lines before its first section header are skipped, as MIT's library
    // skips them; in the first file they are an error.
    if (section_ == Section::kNone && !path_.empty()) return {};
    if (section_ == Section::kOther) {
      // Skipped sections: only the block structure is followed, to find the next header.
      if (l.front() == '}') {
        if (depth_ > 0) --depth_;
      } else if (l.back() == '{') {
        ++depth_;
      }
      return {};
    }
    // This matches any line containing "v4_" inside a realm entry. If realmError stores the error,
    // the line is still processed as usual.
    if (section_ == Section::kRealms && depth_ >= 1 && l.find("v4_") != std::string_view::npos) {
      if (auto st = realmError(Error("v4 configurations are not supported")); !st) return st;
    }
    if (l.front() == '}') {
      const std::string_view rest = trim(l.substr(1));
      // A "*" final mark may follow the closing brace.
      if (!rest.empty() && rest != "*") return lineError("text after \"}\"", l);
      if (depth_ == 0) return lineError("\"}\" without an open block", l);
      --depth_;
      if (depth_ == 0) realm_ = nullptr;
      return {};
    }
    // The line splits at the first "=", so "a = b=c" gives the tag "a" and the value "b=c".
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) return lineError("expected \"name = value\"", l);
    const std::string_view tag = trim(l.substr(0, eq));
    std::string_view value = trim(l.substr(eq + 1));
    if (tag.empty()) return lineError("empty name before \"=\"", l);
    // Only a bare "{" opens a block; a quoted "{" is an ordinary value.
    if (value == "{") return openBlock(tag, l);
    // The final mark needs a blank before it. For example, "yes *" becomes "yes", while "a*" stays
    // as it is.
    if (value.size() >= 2 && value.back() == '*' && isBlank(value[value.size() - 2])) {
      value = trim(value.substr(0, value.size() - 1));  // the "final" mark
    }
    auto v = relationValue(value);
    if (!v) {
      if (section_ == Section::kRealms && depth_ >= 1) {
        return realmError(lineError(v.error().message(), l));
      }
      return lineError(v.error().message(), l);
    }
    return relation(tag, *v, l);
  }

  // A header is allowed inside an open block only in a skipped section; it then resets depth to 0.
  // The name runs from "[" to the first "]", and a trailing "*" is accepted.
  Status sectionHeader(std::string_view l) {
    if (depth_ != 0 && section_ != Section::kOther) {
      return lineError("section header inside an open block", l);
    }
    const std::size_t close = l.find(']');
    if (close == std::string_view::npos) return lineError("section header without \"]\"", l);
    const std::string_view rest = trim(l.substr(close + 1));
    if (!rest.empty() && rest != "*") return lineError("text after the section header", l);
    const std::string_view name = trim(l.substr(1, close - 1));
    if (name.empty()) return lineError("empty section name", l);
    sectionName_ = std::string(name);
    depth_ = 0;
    realm_ = nullptr;
    if (name == "libdefaults") {
      section_ = Section::kLibdefaults;
    } else if (name == "realms") {
      section_ = Section::kRealms;
    } else if (name == "domain_realm") {
      section_ = Section::kDomainRealm;
    } else {
      section_ = Section::kOther;
    }
    return {};
  }

  // depth_ counts nested blocks in every section, against one shared limit. Only the first level
  // of [realms] selects a realm entry.
  Status openBlock(std::string_view tag, std::string_view l) {
    if (section_ == Section::kNone) return lineError("block outside any section", l);
    if (depth_ >= kConfigMaxDepth) {
      return lineError(cat("blocks nested deeper than ", kConfigMaxDepth), l);
    }
    ++depth_;
    if (section_ == Section::kRealms && depth_ == 1) {
      realm_ = nullptr;
      for (auto& r : cfg_.realms) {
        if (r.name == tag) realm_ = &r;  // a realm given twice: its relations are merged
      }
      if (realm_ == nullptr) {
        if (cfg_.realms.size() >= kConfigMaxRealms) {
          return lineError(cat("more than ", kConfigMaxRealms, " realms"), l);
        }
        // realm_ is taken after emplace_back, so it points at the newly placed element.
        cfg_.realms.emplace_back().name = std::string(tag);
        realm_ = &cfg_.realms.back();
      }
    }
    return {};
  }

  // Only first-level realm relations are read, so relations in nested blocks under a realm are
  // ignored. domain_realm entries are lowercased by key and appended in order, duplicates
  // included.
  Status relation(std::string_view tag, const std::string& value, std::string_view l) {
    switch (section_) {
      case Section::kNone:
        return lineError("relation outside any section", l);
      case Section::kLibdefaults:
        if (depth_ == 0) return libdefault(tag, value, l);
        return {};  // realm-specific libdefaults are not used
      case Section::kRealms:
        if (depth_ == 1 && realm_ != nullptr) {
          if (auto st = realmRelation(tag, value, l); !st) return realmError(std::move(st).error());
        }
        return {};
      case Section::kDomainRealm:
        if (depth_ == 0) {
          if (cfg_.domainRealm.size() >= kConfigMaxDomainRealms) {
            return lineError(cat("more than ", kConfigMaxDomainRealms, " entries"), l);
          }
          // Duplicate keys are kept; realmForHost returns the earliest one.
          cfg_.domainRealm.emplace_back(toLowerAscii(tag), value);
        }
        return {};
      case Section::kOther:
        return {};
    }
    return {};
  }

  // KDC proxy values and admin_server values beyond the cap are silently dropped. A plain KDC
  // beyond the cap is an error. default_domain keeps its first value, and other tags are ignored.
  Status realmRelation(std::string_view tag, const std::string& value, std::string_view l) {
    if (tag == "kdc") {
      if (isKdcProxy(value)) {
        if (realm_->kdcProxies.size() < kConfigMaxKdcsPerRealm) realm_->kdcProxies.push_back(value);
        return {};
      }
      auto addr = parseKdcAddress(value);
      if (!addr) return lineError(addr.error().message(), l);
      if (realm_->kdcs.size() >= kConfigMaxKdcsPerRealm) {
        return lineError(cat("more than ", kConfigMaxKdcsPerRealm, " KDCs for the realm"), l);
      }
      realm_->kdcs.push_back(std::move(*addr));
    } else if (tag == "admin_server") {
      if (realm_->adminServers.size() < kConfigMaxKdcsPerRealm) {
        realm_->adminServers.push_back(value);
      }
    } else if (tag == "default_domain") {
      if (realm_->defaultDomain.empty()) realm_->defaultDomain = value;
    }
    return {};
  }

  Status libdefault(std::string_view tag, const std::string& value, std::string_view l) {
    // A tag is marked as seen before its value is checked, so an invalid first value fails the
    // parse and no later value can replace it.
    if (!seen_.insert(std::string(tag)).second) return {};  // the first value counts
    LibDefaults& d = cfg_.libdefaults;
    auto boolean = [&](bool& out) -> Status {
      auto b = parseConfigBool(value);
      if (!b) return lineError(b.error().message(), l);
      out = *b;
      return {};
    };
    auto duration = [&](std::int64_t& out) -> Status {
      auto s = parseConfigDuration(value);
      if (!s) return lineError(s.error().message(), l);
      out = *s;
      return {};
    };
    if (tag == "default_realm") {
      d.defaultRealm = value;
    } else if (tag == "dns_lookup_kdc") {
      return boolean(d.dnsLookupKdc);
    } else if (tag == "dns_lookup_realm") {
      return boolean(d.dnsLookupRealm);
    } else if (tag == "forwardable") {
      return boolean(d.forwardable);
    } else if (tag == "proxiable") {
      return boolean(d.proxiable);
    } else if (tag == "canonicalize") {
      return boolean(d.canonicalize);
    } else if (tag == "noaddresses") {
      return boolean(d.noaddresses);
    } else if (tag == "ticket_lifetime") {
      return duration(d.ticketLifetime);
    } else if (tag == "renew_lifetime") {
      return duration(d.renewLifetime);
    } else if (tag == "clockskew") {
      return duration(d.clockskew);
    } else if (tag == "udp_preference_limit") {
      // Any value up to 0xffffffff is accepted and then clamped; for example, 100000 becomes
      // 32700.
      auto n = parseUnsigned(value, 0xffffffffu);
      if (!n) return lineError(n.error().message(), l);
      d.udpPreferenceLimit =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kUdpPreferenceLimitCap));
    } else if (tag == "kdc_default_options") {
      auto n = parseUnsigned(value, 0xffffffffu);
      if (!n) return lineError(n.error().message(), l);
      d.kdcDefaultOptions = static_cast<std::uint32_t>(*n);
    } else if (tag == "default_tkt_enctypes") {
      // parseEncTypeList has no error path here; whatever list it returns is stored.
      d.defaultTktEnctypes = parseEncTypeList(value);
    } else if (tag == "default_tgs_enctypes") {
      d.defaultTgsEnctypes = parseEncTypeList(value);
    } else if (tag == "permitted_enctypes") {
      d.permittedEnctypes = parseEncTypeList(value);
    }
    return {};
  }

  std::optional<std::string_view> forRealm_;
  ConfigIncludes includes_;
  Config cfg_;
  Section section_ = Section::kNone;
  std::string sectionName_;
  std::size_t depth_ = 0;
  std::size_t lineNo_ = 0;
  RealmConfig* realm_ = nullptr;
  std::string path_;  // the included file being read; empty for the first file
  // filesIncluded_ counts every file read during the whole parse, across all include levels.
  std::size_t includeDepth_ = 0;
  std::size_t filesIncluded_ = 0;
  std::set<std::string> seen_;  // libdefaults relations given so far, in every file
};

}  // namespace

std::string KdcAddress::text() const {
  // The prefix is written only for an explicit transport. A host containing ':' is bracketed; for
  // example, host "::1" over TCP with port 88 gives "tcp/[::1]:88".
  const std::string_view prefix = transport == KdcTransport::kTcp   ? "tcp/"
                                  : transport == KdcTransport::kUdp ? "udp/"
                                                                    : "";
  if (host.find(':') != std::string::npos) return cat(prefix, "[", host, "]:", port);
  return cat(prefix, host, ":", port);
}

// Accepts "host", "host:port", "[host]" or "[host]:port", optionally after a lowercase "tcp/" or
// "udp/". For example, "kdc.example.org:750" gives port 750, while "fe80::1" (more than one colon)
// is a bare host without a port. Without a port, a.port keeps its default.
Result<KdcAddress> parseKdcAddress(std::string_view value) {
  KdcAddress a;
  std::string_view text = value;
  // Heimdal's transport prefixes, which bind this KDC to one transport.
  if (text.starts_with("tcp/")) {
    a.transport = KdcTransport::kTcp;
    text.remove_prefix(4);
  } else if (text.starts_with("udp/")) {
    a.transport = KdcTransport::kUdp;
    text.remove_prefix(4);
  }
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error(cat("invalid KDC address ", quote(value)));
    a.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error(cat("invalid KDC address ", quote(value)));
      portText = rest.substr(1);
      if (portText.empty()) return Error(cat("invalid KDC address ", quote(value)));
    }
  } else {
    const std::size_t colon = text.rfind(':');
    // Exactly one colon means host and port.
    if (colon != std::string_view::npos && text.find(':') == colon) {
      a.host = std::string(text.substr(0, colon));
      portText = text.substr(colon + 1);
      if (portText.empty()) return Error(cat("invalid KDC address ", quote(value)));
    } else {
      a.host = std::string(text);  // a bare host, or an IPv6 address without brackets
    }
  }
  if (a.host.empty()) return Error(cat("invalid KDC address ", quote(value)));
  for (char c : a.host) {
    // Bytes up to space (blanks and control characters) and "/" are refused; bytes of 0x80 and
    // above pass because of the unsigned cast.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/') {
      return Error(cat("invalid KDC address ", quote(value)));
    }
  }
  if (!portText.empty()) {
    // isDigits first rejects forms like "+88", and takeNumber then caps the value at 65535. Port 0
    // is refused.
    if (!isDigits(portText)) return Error(cat("invalid KDC port in ", quote(value)));
    std::string_view p = portText;
    const auto port = takeNumber(p, 65535);
    if (!port || *port == 0) return Error(cat("invalid KDC port in ", quote(value)));
    a.port = static_cast<std::uint16_t>(*port);
  }
  return a;
}

const RealmConfig* Config::findRealm(std::string_view realm) const {
  // The match is exact and case-sensitive; merged duplicates leave at most one entry per name.
  for (const auto& r : realms) {
    if (r.name == realm) return &r;
  }
  return nullptr;
}

// Tries the lowercased host itself, then each suffix starting at a dot, longest first. For
// example, "a.b.example.com" tries ".b.example.com", then ".example.com", then ".com". A key
// without a leading dot therefore matches only the host exactly.
std::string Config::realmForHost(std::string_view host, std::string_view fallback) const {
  const std::string h = toLowerAscii(host);
  auto lookup = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : domainRealm) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  if (const std::string* r = lookup(h)) return *r;
  for (std::size_t dot = h.find('.'); dot != std::string::npos; dot = h.find('.', dot + 1)) {
    if (const std::string* r = lookup(std::string_view(h).substr(dot))) return *r;
  }
  return std::string(fallback);
}

Config Config::defaults() {
  Config c;
  // All three lists start from the same parsed default list.
  c.libdefaults.defaultTktEnctypes = parseEncTypeList(kDefaultEncTypes);
  c.libdefaults.defaultTgsEnctypes = c.libdefaults.defaultTktEnctypes;
  c.libdefaults.permittedEnctypes = c.libdefaults.defaultTktEnctypes;
  return c;
}

Result<bool> parseConfigBool(std::string_view text) {
  // Matching is case-insensitive, so "YES" gives true; any word outside both sets is an error.
  const std::string v = toLowerAscii(text);
  for (std::string_view t : {"y", "yes", "true", "t", "1", "on"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"n", "no", "false", "nil", "0", "off"}) {
    if (v == f) return false;
  }
  return Error(cat("invalid boolean value ", quote(text)));
}

// Accepts plain seconds ("36000"), "[Nd] h:mm[:ss]", or unit pairs. For example, "1d 2:30" gives
// 86400+7200+1800 = 95400, and "10h 30m" gives 37800. Every number and the total stay at or below
// kMaxDuration.
Result<std::int64_t> parseConfigDuration(std::string_view text) {
  const Error bad(cat("invalid duration ", quote(text)));
  std::string_view s = trim(text);
  if (s.empty()) return bad;
  if (isDigits(s)) {
    const auto v = takeNumber(s, kMaxDuration);
    if (!v) return bad;
    return *v;
  }
  std::int64_t total = 0;
  auto add = [&](std::int64_t amount, std::int64_t unit) {
    // Dividing before multiplying keeps amount*unit from ever pushing total past kMaxDuration.
    if (amount > (kMaxDuration - total) / unit) return false;
    total += amount * unit;
    return true;
  };
  if (s.find(':') != std::string_view::npos) {
    // [Nd] h:mm[:ss]
    const std::size_t d = s.find('d');
    // The first "d" anywhere in the text ends the day count; only blanks may surround its number.
    if (d != std::string_view::npos) {
      std::string_view days = trim(s.substr(0, d));
      const auto n = takeNumber(days, kMaxDuration);
      if (!n || !days.empty() || !add(*n, 86400)) return bad;
      s = trim(s.substr(d + 1));
    }
    std::int64_t parts[3] = {0, 0, 0};
    int count = 0;
    while (true) {
      const auto n = takeNumber(s, kMaxDuration);
      // count == 3 here means a fourth field was given, as in "1:2:3:4". A trailing ":" fails
      // because takeNumber finds no digits.
      if (!n || count == 3) return bad;
      parts[count++] = *n;
      if (s.empty()) break;
      if (s.front() != ':') return bad;
      s.remove_prefix(1);
    }
    // Hours are not capped; minutes and seconds must be 0 to 59, so "1:60" is refused.
    if (count < 2 || parts[1] > 59 || parts[2] > 59) return bad;
    if (!add(parts[0], 3600) || !add(parts[1], 60) || !add(parts[2], 1)) return bad;
    return total;
  }
  // One or more "N unit" pairs, units d, h, m, s, each at most once and in that order.
  int lastUnit = -1;
  while (!s.empty()) {
    const auto n = takeNumber(s, kMaxDuration);
    if (!n) return bad;
    // Blanks may separate a number from its unit, as in "10 h". "30m 1h" fails because units must
    // come in order.
    s = trim(s);
    if (s.empty()) return bad;
    static constexpr std::string_view kUnits = "dhms";
    static constexpr std::int64_t kSeconds[] = {86400, 3600, 60, 1};
    const std::size_t u = kUnits.find(s.front());
    if (u == std::string_view::npos || static_cast<int>(u) <= lastUnit) return bad;
    lastUnit = static_cast<int>(u);
    if (!add(*n, kSeconds[u])) return bad;
    s = trim(s.substr(1));
  }
  return total;
}

// Lists the realm's proxy values, each passed through printable, separated by ", ".
std::string kdcProxyError(const RealmConfig& realm) {
  std::string proxies;
  for (const std::string& p : realm.kdcProxies) {
    if (!proxies.empty()) proxies += ", ";
    proxies += printable(p);
  }
  return cat("realm ", printable(realm.name),
             " lists only KDC proxies, which are not supported: ", proxies);
}

Result<Config> parseConfig(std::string_view text, std::optional<std::string_view> forRealm,
                           ConfigIncludes includes) {
  // A fresh Parser per call, so no state carries over between parses.
  return Parser(forRealm, includes).run(text);
}

Result<Config> loadConfig(const std::string& path, std::optional<std::string_view> forRealm) {
  auto text = readWholeFile(path, kConfigMaxFileSize);
  if (!text) {
    // Tells opening from reading failures by whether readWholeFile's message starts with "open ".
    const bool opening = text.error().message().rfind("open ", 0) == 0;
    return Error::wrap(
        cat("configuration file could not be ", opening ? "opened: " : "read: ", path, " "),
        std::move(text).error());
  }
  return parseConfig(*text, forRealm);
}

}  // namespace vexa::krb5
