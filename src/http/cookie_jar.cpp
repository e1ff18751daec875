/*
 * Parses Set-Cookie header values into a jar of cookies, then selects and formats the cookies for
 * a request URL. setCookies parses each line with parseSetCookie and applies the size limits. It
 * then works out the path, domain, host-only flag and expiry, and finally deletes, replaces or
 * appends an entry in entries_. cookies drops the expired entries in the request's partition and
 * returns the matches, longest path first and ties by creation order; cookieHeader joins them into
 * one header. Entries are partitioned by jarKey, and both directions read time through now().
 */
#include "http/cookie_jar.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/ascii.h"
#include "base/calendar.h"

namespace vexa::http {

namespace {

using Clock = std::chrono::system_clock;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Lower-cases ASCII text; nullopt when a byte is not ASCII.
std::optional<std::string> lowerAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return toLowerAscii(s);
}

// Space and comma pass this check, which is why appendSendValue quotes values that contain them.
bool isCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// A cookie value, optionally in double quotes (allowed for the cookie's own value only).
std::optional<std::string_view> cookieValue(std::string_view raw, bool allowQuotes, bool& quoted) {
  quoted = false;
  // Quotes are stripped only when both ends are quotes: "\"abc\"" yields abc with quoted set. A
  // lone "\"" is kept whole and then rejected, because '"' is not a value byte.
  if (allowQuotes && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  for (unsigned char c : raw) {
    if (!isCookieValueByte(c)) return std::nullopt;
  }
  return raw;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The bound is written as n > size - at rather than at + n > size, so a large n cannot overflow
  // the sum.
  if (at > s.size() || n > s.size() - at) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT" or "Mon, 02-Jan-2006 15:04:05 GMT". The zone name is taken
// as UTC.
std::optional<std::int64_t> parseExpires(std::string_view s) {
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 5 || s.substr(3, 2) != ", ") return std::nullopt;
  if (std::none_of(std::begin(kDays), std::end(kDays),
                   [&](std::string_view d) { return equalFold(d, s.substr(0, 3)); })) {
    return std::nullopt;
  }
  s.remove_prefix(5);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // Trace of "02-Jan-2006 15:04:05 GMT": day 02, separator '-' at indexes 2 and 6, month at 3..5,
  // year at 7..10. Dropping 11 characters leaves " 15:04:05 GMT". The size check covers every
  // index read before that cut.
  if (!digits(s, 0, 2, day) || s.size() < 12) return std::nullopt;
  const char sep = s[2];
  if ((sep != ' ' && sep != '-') || s[6] != sep) return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (equalFold(kMonths[i], s.substr(3, 3))) month = i + 1;
  }
  if (month == 0 || !digits(s, 7, 4, year)) return std::nullopt;
  s.remove_prefix(11);
  if (s.empty() || s[0] != ' ') return std::nullopt;
  s.remove_prefix(1);
  // The hour may have one digit or two, so both "9:04:05" and "09:04:05" parse.
  std::size_t hl = (s.size() > 1 && s[1] >= '0' && s[1] <= '9') ? 2 : 1;
  if (!digits(s, 0, hl, hour)) return std::nullopt;
  s.remove_prefix(hl);
  if (s.size() < 7 || s[0] != ':' || s[3] != ':' || !digits(s, 1, 2, minute) ||
      !digits(s, 4, 2, second) || s[6] != ' ') {
    return std::nullopt;
  }
  const std::string_view zone = s.substr(7);
  if (zone.size() < 3 || zone.size() > 5 ||
      !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  // February is listed as 29 days and cut to 28 unless leap: 2000 is leap, 1900 is not. The
  // weekday is checked as a name but never against the date.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int maxDay = (month == 2 && !leap) ? 28 : kMonthDays[month - 1];
  if (day < 1 || day > maxDay || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The result is compared with now() in setCookies, so it is in the same seconds-since-epoch
  // terms.
  const std::int64_t secs = daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 +
                            std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return secs;
}

// Adds the Cookie header form of a value to out: quoted when it was quoted or holds a space or
// comma.
void appendSendValue(Secret& out, std::string_view v, bool quoted) {
  const bool quote = quoted || v.find_first_of(" ,") != std::string_view::npos;
  if (quote) out.push_back('"');
  out.append(v);
  if (quote) out.push_back('"');
}

// The request host as cookies see it: no port, no trailing dot, lower case.
std::optional<std::string> canonicalHost(const Url& url) {
  std::string_view h = url.host();
  // Only one trailing dot is removed, so "example.com." and "example.com" share cookies.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return lowerAscii(h);
}

bool hasDotSuffix(std::string_view s, std::string_view suffix) {
  // The suffix must follow a dot and the string must be longer: "a.example.com" matches
  // "example.com", but "badexample.com" and "example.com" itself do not.
  return s.size() > suffix.size() && s[s.size() - suffix.size() - 1] == '.' && s.ends_with(suffix);
}

// The partition a host's cookies are kept in: the address itself, or the host's last two labels.
std::string jarKey(std::string_view host) {
  if (isIpAddress(host)) return std::string(host);
  const auto i = host.rfind('.');
  if (i == std::string_view::npos || i == 0) return std::string(host);
  const auto prev = host.substr(0, i - 1).rfind('.');
  return std::string(prev == std::string_view::npos ? host : host.substr(prev + 1));
}

// RFC 6265 section 5.1.4.
std::string defaultPath(std::string_view path) {
  // "/a/b/c" gives "/a/b", "/a" gives "/", and an empty or relative path gives "/".
  if (path.empty() || path[0] != '/') return "/";
  const auto i = path.rfind('/');
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

bool pathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath) || cookiePath.empty()) return false;
  // Starting with cookiePath without being equal means requestPath is longer, so this index is in
  // range. "/docs" matches "/docs/x" but not "/docsx".
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

std::optional<SetCookie> parseSetCookie(std::string_view line) {
  line = trim(line);
  if (line.empty()) return std::nullopt;
  auto semi = line.find(';');
  std::string_view first = trim(line.substr(0, semi));
  std::string_view attrs =
      semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);

  const auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(first.substr(0, eq));
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  SetCookie c;
  auto value = cookieValue(trim(first.substr(eq + 1)), true, c.quoted);
  if (!value) return std::nullopt;
  c.name = std::string(name);
  c.value = *value;

  // semi first holds the line's first ';' and is then reused as the position in attrs. The loop
  // handles the final part, which has no ';', and then ends. Unknown attributes are ignored, and a
  // later Domain, Path or Expires overwrites an earlier one.
  while (semi != std::string_view::npos) {
    semi = attrs.find(';');
    const std::string_view part = trim(attrs.substr(0, semi));
    if (semi != std::string_view::npos) attrs.remove_prefix(semi + 1);
    if (part.empty()) continue;
    const auto aeq = part.find('=');
    const auto lowerName = lowerAscii(part.substr(0, aeq));
    if (!lowerName) continue;
    bool quotedAttr = false;
    const auto val =
        cookieValue(aeq == std::string_view::npos ? std::string_view() : part.substr(aeq + 1),
                    false, quotedAttr);
    if (!val) continue;
    const std::string& attr = *lowerName;
    if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.httpOnly = true;
    } else if (attr == "domain") {
      c.domain = std::string(*val);
    } else if (attr == "path") {
      c.path = std::string(*val);
    } else if (attr == "max-age") {
      std::string_view v = *val;
      std::int64_t secs = 0;
      // A '+' is stripped because from_chars does not accept one. A negative value parses and
      // later deletes the cookie; an overflow fails in from_chars and the attribute is skipped.
      std::string_view num = v.starts_with('+') ? v.substr(1) : v;
      const auto r = std::from_chars(num.data(), num.data() + num.size(), secs);
      // Digits only, no leading zero except "0" itself.
      if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size() ||
          (secs != 0 && v[0] == '0')) {
        continue;
      }
      c.maxAge = secs;
    } else if (attr == "expires") {
      c.expires = parseExpires(*val);
    }
  }
  return c;
}

std::int64_t CookieJar::now() const {
  // A fixed time, when one is set, replaces the system clock, so expiry can be tested at a chosen
  // instant.
  const auto t = fixedNow_ ? *fixedNow_ : Clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void CookieJar::setCookies(const Url& url, const std::vector<std::string_view>& setCookieValues) {
  if (setCookieValues.empty()) return;
  if (url.scheme() != "http" && url.scheme() != "https") return;
  const auto host = canonicalHost(url);
  if (!host) return;
  const std::string key = jarKey(*host);
  const std::string defPath = defaultPath(url.path());
  const bool hostIsIp = isIpAddress(*host);
  const auto t = now();

  std::size_t looked = 0;
  for (const auto& line : setCookieValues) {
    // Every line counts toward maxPerAnswer, including ones skipped below.
    if (looked++ >= limits_.maxPerAnswer) break;
    // A cheap length bound before parsing: the name and value budget plus four attributes' worth.
    if (line.size() > limits_.maxNameValueBytes + 4 * limits_.maxAttributeBytes) continue;
    auto c = parseSetCookie(line);
    if (!c) continue;
    if (c->name.size() + c->value.size() > limits_.maxNameValueBytes) continue;
    // An overlong Domain or Path is dropped, not the cookie, so the cookie falls back to host-only
    // or to the default path.
    if (c->domain.size() > limits_.maxAttributeBytes) c->domain.clear();
    if (c->path.size() > limits_.maxAttributeBytes) c->path.clear();

    Entry e;
    e.key = key;
    e.name = c->name;
    e.path = (c->path.empty() || c->path[0] != '/') ? defPath : c->path;
    // Domain and host-only flag (RFC 6265 section 5.3 steps 4-6, without a public-suffix list).
    if (c->domain.empty()) {
      e.domain = *host;
      e.hostOnly = true;
    } else if (hostIsIp) {
      // For an IP host, a Domain attribute must equal the host exactly, or the cookie is
      // discarded.
      if (c->domain != *host) continue;
      e.domain = *host;
      e.hostOnly = true;
    } else {
      std::string_view d = c->domain;
      // One leading dot is removed, so ".example.com" gives "example.com"; "..example.com" is
      // rejected.
      if (d[0] == '.') d.remove_prefix(1);
      if (d.empty() || d[0] == '.') continue;
      auto ld = lowerAscii(d);
      if (!ld || ld->back() == '.') continue;
      // The domain must be the host itself or a parent of it.
      if (*ld != *host && !hasDotSuffix(*host, *ld)) continue;
      e.domain = std::move(*ld);
      e.hostOnly = false;
    }
    // Max-Age takes precedence over Expires; either one in the past deletes the cookie.
    bool remove = false;
    if (c->maxAge) {
      if (*c->maxAge <= 0) {
        remove = true;
      } else {
        // The cap, about 34,800 years, keeps t plus a huge Max-Age from overflowing int64.
        constexpr std::int64_t kMaxSecs = std::int64_t{1} << 40;  // beyond any real date
        e.expires = t + std::min(*c->maxAge, kMaxSecs);
      }
    } else if (c->expires) {
      if (*c->expires <= t) {
        remove = true;
      } else {
        e.expires = *c->expires;
      }
    }
    // A cookie's identity is partition, domain, path and name; the host-only flag and Secure are
    // not part of it.
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& o) {
      return o.key == e.key && o.domain == e.domain && o.path == e.path && o.name == e.name;
    });
    if (remove) {
      if (same != entries_.end()) entries_.erase(same);
      continue;
    }
    e.value = std::move(c->value);
    e.quoted = c->quoted;
    e.secure = c->secure;
    if (same != entries_.end()) {
      e.seq = same->seq;  // a replacement keeps the first cookie's creation
      *same = std::move(e);
      continue;
    }
    // At capacity, expired entries in every partition are purged first. If the jar is still full,
    // the new cookie is dropped, and existing entries are never evicted for it.
    if (entries_.size() >= limits_.maxCookies) {
      std::erase_if(entries_, [&](const Entry& o) { return o.expires && *o.expires <= t; });
      if (entries_.size() >= limits_.maxCookies) continue;
    }
    e.seq = nextSeq_++;
    entries_.push_back(std::move(e));
  }
}

// Not const, because it erases the expired entries of the request's partition.
std::vector<CookieJar::Cookie> CookieJar::cookies(const Url& url) {
  std::vector<Cookie> out;
  if (url.scheme() != "http" && url.scheme() != "https") return out;
  const auto host = canonicalHost(url);
  if (!host) return out;
  const std::string key = jarKey(*host);
  const bool https = url.scheme() == "https";
  const std::string& path = url.path();
  const auto t = now();

  std::erase_if(entries_,
                [&](const Entry& e) { return e.key == key && e.expires && *e.expires <= t; });
  std::vector<const Entry*> selected;
  for (const auto& e : entries_) {
    if (e.key != key) continue;
    // A host-only cookie needs the exact host; a domain cookie also matches any subdomain.
    const bool domainOk = e.domain == *host || (!e.hostOnly && hasDotSuffix(*host, e.domain));
    if (!domainOk || !pathMatch(path, e.path) || (e.secure && !https)) continue;
    selected.push_back(&e);
  }
  // Longer paths come first, and equal lengths go by creation, so "/a/b" precedes "/a" and two "/"
  // cookies keep the order they were first set.
  std::sort(selected.begin(), selected.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->seq < b->seq;
  });
  out.reserve(selected.size());
  // Nothing modifies entries_ between collecting the pointers and copying from them, so they still
  // point at live entries.
  for (const Entry* e : selected) out.push_back(Cookie{e->name, e->value, e->quoted});
  return out;
}

// Produces, for example, a=1; b="x y", and an empty result when no cookie matches.
Secret CookieJar::cookieHeader(const Url& url) {
  Secret out;
  for (const auto& c : cookies(url)) {
    if (!out.empty()) out += "; ";
    out += c.name;
    out += '=';
    appendSendValue(out, c.value, c.quoted);
  }
  return out;
}

}  // namespace vexa::http
