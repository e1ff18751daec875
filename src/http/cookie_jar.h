// An in-memory cookie store with the storage and matching rules of RFC 6265 and no
// public-suffix list. A cookie's value may be a session's credential, so it is held as a Secret
// from the Set-Cookie header it came in to the Cookie header it goes out in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "http/url.h"

namespace vexa::http {

// One Set-Cookie header value, parsed. Attribute values stay as written (Domain keeps a leading
// dot); maxAge is unset when absent or invalid, and <= 0 means "delete now".
struct SetCookie {
  std::string name;
  Secret value;
  bool quoted = false;  // the value was written in double quotes
  std::string domain;
  std::string path;
  std::optional<std::int64_t> maxAge;
  std::optional<std::int64_t> expires;  // seconds since 1970 (UTC)
  bool secure = false;
  bool httpOnly = false;
};

// Parses one Set-Cookie value. nullopt when the cookie must be ignored: no "=", a name that is
// not an HTTP token, a value with bytes outside 0x20-0x7E or with '"', ';' or '\\'.
// Unknown or malformed attributes are skipped.
std::optional<SetCookie> parseSetCookie(std::string_view line);

struct CookieJarLimits {
  std::size_t maxPerAnswer = 256;        // Set-Cookie values looked at per answer; the rest ignored
  std::size_t maxNameValueBytes = 4096;  // a larger cookie is ignored
  std::size_t maxAttributeBytes = 1024;  // a larger Domain or Path attribute is ignored
  std::size_t maxCookies = 3000;         // a new cookie beyond this is ignored (replacements pass)
};

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;
  struct Cookie {
    std::string name;
    Secret value;
    bool quoted = false;
  };

  explicit CookieJar(CookieJarLimits limits = {}) : limits_(limits) {}

  // Stores the cookies of one answer to a request for url (http or https only).
  // The values are read in place (Headers::views).
  void setCookies(const Url& url, const std::vector<std::string_view>& setCookieValues);
  // The cookies to send with a request for url, in the order of RFC 6265 section 5.4: longer
  // paths first, then earlier creation first (a replaced cookie keeps its first creation).
  // Expired cookies are dropped from the jar on the way.
  std::vector<Cookie> cookies(const Url& url);
  // The Cookie header value for url ("a=1; b=2"), empty when there is none.
  Secret cookieHeader(const Url& url);

  std::size_t size() const { return entries_.size(); }

  // The clock; tests set a fixed one.
  void setNow(std::optional<Clock::time_point> now) { fixedNow_ = now; }

 private:
  struct Entry {
    std::string key;  // partition: the IP, or the host's last two labels
    std::string name;
    Secret value;
    std::string domain, path;
    bool quoted = false, hostOnly = false, secure = false;
    std::optional<std::int64_t> expires;  // seconds since 1970; none: a session cookie
    std::uint64_t seq = 0;                // order of first storage (and creation)
  };
  std::int64_t now() const;

  CookieJarLimits limits_;
  std::vector<Entry> entries_;
  std::uint64_t nextSeq_ = 0;
  std::optional<Clock::time_point> fixedNow_;
};

}  // namespace vexa::http
