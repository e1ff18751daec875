#include "krb5/config.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/file.h"
#include "base/text.h"
#include "krb5/etypes.h"

namespace vexa::krb5 {

namespace {

constexpr std::int64_t kMaxDuration = 0x7fffffff;  // a delta time is a signed 32-bit count
constexpr std::uint32_t kUdpPreferenceLimitCap = 32700;
constexpr std::size_t kShownLineBytes = 200;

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

Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v > max) {
    return Error(cat("invalid number ", quote(text)));
  }
  return v;
}

// A relation value: unquoted text as it stands, or a double-quoted text with the escapes
// \n \t \b \\ and \".
Result<std::string> relationValue(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  std::size_t i = 1;
  for (; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] != '\\') {
      out.push_back(v[i]);
      continue;
    }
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
  if (i >= v.size()) return Error("unterminated quoted value");
  if (!trim(v.substr(i + 1)).empty()) return Error("text after the closing quote");
  return out;
}

class Parser {
 public:
  Result<Config> run(std::string_view text) {
    cfg_ = Config::defaults();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      ++lineNo_;
      const std::string_view raw = text.substr(pos, end - pos);
      pos = end + 1;
      if (raw.size() > kConfigMaxLineLength) {
        return Error(cat("invalid krb5.conf line ", lineNo_, sectionText(), ": longer than ",
                         kConfigMaxLineLength, " bytes"));
      }
      if (auto st = line(raw); !st) return std::move(st).error();
    }
    if (depth_ != 0 && section_ != Section::kOther) {
      return Error(cat("invalid krb5.conf: ", depth_, " block(s) not closed at the end of the file",
                       sectionText()));
    }
    return std::move(cfg_);
  }

 private:
  enum class Section { kNone, kLibdefaults, kRealms, kDomainRealm, kOther };

  std::string sectionText() const {
    if (section_ == Section::kNone) return " (before any section)";
    return cat(" in section [", sectionName_, "]");
  }

  Error lineError(std::string_view what, std::string_view lineText) const {
    std::string shown(lineText.substr(0, kShownLineBytes));
    if (lineText.size() > kShownLineBytes) shown += "...";
    return Error(
        cat("invalid krb5.conf line ", lineNo_, sectionText(), ": ", what, ": ", quote(shown)));
  }

  Status line(std::string_view raw) {
    const std::string_view l = trim(raw);
    if (l.empty() || l.front() == '#' || l.front() == ';') return {};
    if (l.front() == '[') return sectionHeader(l);
    if (depth_ == 0 && isDirective(l)) return {};  // include, includedir, module: not followed
    if (section_ == Section::kOther) {
      // Skipped sections: only the block structure is followed, to find the next header.
      if (l.front() == '}') {
        if (depth_ > 0) --depth_;
      } else if (l.back() == '{') {
        ++depth_;
      }
      return {};
    }
    if (section_ == Section::kRealms && depth_ >= 1 && l.find("v4_") != std::string_view::npos) {
      return Error("v4 configurations are not supported");
    }
    if (l.front() == '}') {
      const std::string_view rest = trim(l.substr(1));
      if (!rest.empty() && rest != "*") return lineError("text after \"}\"", l);
      if (depth_ == 0) return lineError("\"}\" without an open block", l);
      --depth_;
      if (depth_ == 0) realm_ = nullptr;
      return {};
    }
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) return lineError("expected \"name = value\"", l);
    const std::string_view tag = trim(l.substr(0, eq));
    std::string_view value = trim(l.substr(eq + 1));
    if (tag.empty()) return lineError("empty name before \"=\"", l);
    if (value == "{") return openBlock(tag, l);
    if (value.size() >= 2 && value.back() == '*' && isBlank(value[value.size() - 2])) {
      value = trim(value.substr(0, value.size() - 1));  // the "final" mark
    }
    auto v = relationValue(value);
    if (!v) return lineError(v.error().message(), l);
    return relation(tag, *v, l);
  }

  static bool isDirective(std::string_view l) {
    for (std::string_view d : {"include", "includedir", "module"}) {
      if (l.size() > d.size() && l.substr(0, d.size()) == d && isBlank(l[d.size()])) return true;
    }
    return false;
  }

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
        cfg_.realms.push_back(RealmConfig{std::string(tag), {}, {}, {}});
        realm_ = &cfg_.realms.back();
      }
    }
    return {};
  }

  Status relation(std::string_view tag, const std::string& value, std::string_view l) {
    switch (section_) {
      case Section::kNone:
        return lineError("relation outside any section", l);
      case Section::kLibdefaults:
        if (depth_ == 0) return libdefault(tag, value, l);
        return {};  // realm-specific libdefaults are not used
      case Section::kRealms:
        if (depth_ == 1 && realm_ != nullptr) return realmRelation(tag, value, l);
        return {};
      case Section::kDomainRealm:
        if (depth_ == 0) {
          if (cfg_.domainRealm.size() >= kConfigMaxDomainRealms) {
            return lineError(cat("more than ", kConfigMaxDomainRealms, " entries"), l);
          }
          cfg_.domainRealm.emplace_back(toLowerAscii(tag), value);
        }
        return {};
      case Section::kOther:
        return {};
    }
    return {};
  }

  Status realmRelation(std::string_view tag, const std::string& value, std::string_view l) {
    if (tag == "kdc") {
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
      auto n = parseUnsigned(value, 0xffffffffu);
      if (!n) return lineError(n.error().message(), l);
      d.udpPreferenceLimit =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kUdpPreferenceLimitCap));
    } else if (tag == "kdc_default_options") {
      auto n = parseUnsigned(value, 0xffffffffu);
      if (!n) return lineError(n.error().message(), l);
      d.kdcDefaultOptions = static_cast<std::uint32_t>(*n);
    } else if (tag == "default_tkt_enctypes") {
      d.defaultTktEnctypes = parseEncTypeList(value);
    } else if (tag == "default_tgs_enctypes") {
      d.defaultTgsEnctypes = parseEncTypeList(value);
    } else if (tag == "permitted_enctypes") {
      d.permittedEnctypes = parseEncTypeList(value);
    }
    return {};
  }

  Config cfg_;
  Section section_ = Section::kNone;
  std::string sectionName_;
  std::size_t depth_ = 0;
  std::size_t lineNo_ = 0;
  RealmConfig* realm_ = nullptr;
  std::set<std::string> seen_;
};

}  // namespace

std::string KdcAddress::text() const {
  if (host.find(':') != std::string::npos) return cat("[", host, "]:", port);
  return cat(host, ":", port);
}

Result<KdcAddress> parseKdcAddress(std::string_view text) {
  KdcAddress a;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error(cat("invalid KDC address ", quote(text)));
    a.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error(cat("invalid KDC address ", quote(text)));
      portText = rest.substr(1);
      if (portText.empty()) return Error(cat("invalid KDC address ", quote(text)));
    }
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') == colon) {
      a.host = std::string(text.substr(0, colon));
      portText = text.substr(colon + 1);
      if (portText.empty()) return Error(cat("invalid KDC address ", quote(text)));
    } else {
      a.host = std::string(text);  // a bare host, or an IPv6 address without brackets
    }
  }
  if (a.host.empty()) return Error(cat("invalid KDC address ", quote(text)));
  for (char c : a.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/') {
      return Error(cat("invalid KDC address ", quote(text)));
    }
  }
  if (!portText.empty()) {
    if (!isDigits(portText)) return Error(cat("invalid KDC port in ", quote(text)));
    std::string_view p = portText;
    const auto port = takeNumber(p, 65535);
    if (!port || *port == 0) return Error(cat("invalid KDC port in ", quote(text)));
    a.port = static_cast<std::uint16_t>(*port);
  }
  return a;
}

const RealmConfig* Config::findRealm(std::string_view realm) const {
  for (const auto& r : realms) {
    if (r.name == realm) return &r;
  }
  return nullptr;
}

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
  c.libdefaults.defaultTktEnctypes = parseEncTypeList(kDefaultEncTypes);
  c.libdefaults.defaultTgsEnctypes = c.libdefaults.defaultTktEnctypes;
  c.libdefaults.permittedEnctypes = c.libdefaults.defaultTktEnctypes;
  return c;
}

Result<bool> parseConfigBool(std::string_view text) {
  const std::string v = toLowerAscii(text);
  for (std::string_view t : {"y", "yes", "true", "t", "1", "on"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"n", "no", "false", "nil", "0", "off"}) {
    if (v == f) return false;
  }
  return Error(cat("invalid boolean value ", quote(text)));
}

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
    if (amount > (kMaxDuration - total) / unit) return false;
    total += amount * unit;
    return true;
  };
  if (s.find(':') != std::string_view::npos) {
    // [Nd] h:mm[:ss]
    const std::size_t d = s.find('d');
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
      if (!n || count == 3) return bad;
      parts[count++] = *n;
      if (s.empty()) break;
      if (s.front() != ':') return bad;
      s.remove_prefix(1);
    }
    if (count < 2 || parts[1] > 59 || parts[2] > 59) return bad;
    if (!add(parts[0], 3600) || !add(parts[1], 60) || !add(parts[2], 1)) return bad;
    return total;
  }
  // One or more "N unit" pairs, units d, h, m, s, each at most once and in that order.
  int lastUnit = -1;
  while (!s.empty()) {
    const auto n = takeNumber(s, kMaxDuration);
    if (!n) return bad;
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

Result<Config> parseConfig(std::string_view text) {
  return Parser().run(text);
}

Result<Config> loadConfig(const std::string& path) {
  auto text = readWholeFile(path, kConfigMaxFileSize);
  if (!text) {
    const bool opening = text.error().message().rfind("open ", 0) == 0;
    return Error::wrap(
        cat("configuration file could not be ", opening ? "opened: " : "read: ", path, " "),
        std::move(text).error());
  }
  return parseConfig(*text);
}

}  // namespace vexa::krb5
