#include "http/cookie_jar.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vexa::http {
namespace {

using namespace std::chrono_literals;

Url url(const std::string& text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u.ok()) << text;
  return *u;
}

const CookieJar::Clock::time_point kT0 =
    CookieJar::Clock::time_point(std::chrono::seconds(1700000000));

// RFC 6265 storage and matching, one case per row: answers stored in order (each at its URL and
// clock offset), then the Cookie header expected for each query URL.
struct Step {
  std::string url;
  std::vector<std::string_view> setCookies;
  std::chrono::seconds at{0};
};
struct Query {
  std::string url;
  std::string want;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Query> queries;
  std::chrono::seconds queryAt{0};
};

const Case kCases[] = {
    {"host-only cookie matches its host only",
     {{"https://www.example.com/", {"a=1"}}},
     {{"https://www.example.com/x", "a=1"},
      {"https://WWW.Example.COM.:8443/", "a=1"},
      {"https://sub.www.example.com/", ""},
      {"https://example.com/", ""}}},
    {"domain cookie matches the domain and its subdomains",
     {{"https://www.example.com/", {"a=1; Domain=example.com", "b=2; Domain=.EXAMPLE.com"}}},
     {{"https://example.com/", "a=1; b=2"},
      {"https://x.y.example.com/", "a=1; b=2"},
      {"https://badexample.com/", ""},
      {"https://other.com/", ""}}},
    {"bad Domain attributes are ignored with their cookie",
     {{"https://www.example.com/",
       {"a=1; Domain=other.com", "b=1; Domain=ww.example.com", "c=1; Domain=www.example.com.",
        "d=1; Domain=..example.com", "e=1; Domain=.", "f=1; Domain=sub.www.example.com"}}},
     {{"https://www.example.com/", ""}, {"https://sub.www.example.com/", ""}}},
    {"an empty Domain attribute makes a host-only cookie",
     {{"https://www.example.com/", {"a=1; Domain="}}},
     {{"https://www.example.com/", "a=1"}, {"https://x.www.example.com/", ""}}},
    {"IP host: Domain only the address itself, host-only",
     {{"https://10.0.0.5:8443/",
       {"a=1; Domain=10.0.0.5", "b=1; Domain=.10.0.0.5", "c=1; Domain=0.0.5", "d=1"}}},
     {{"https://10.0.0.5/", "a=1; d=1"}, {"https://10.0.0.6/", ""}}},
    {"default path is the request path up to its last slash",
     {{"https://h/web/api/get-auth-info", {"t=1", "u=1; Path=relative", "v=1; Path="}}},
     {{"https://h/", ""},
      {"https://h/web/api", "t=1; u=1; v=1"},
      {"https://h/web/api/edit-rule", "t=1; u=1; v=1"},
      {"https://h/web/apix", ""}}},
    {"path matching",
     {{"https://h/", {"a=1; Path=/web", "b=1; Path=/web/", "c=1; Path=/"}}},
     {{"https://h/web", "a=1; c=1"},
      {"https://h/web/x", "b=1; a=1; c=1"},
      {"https://h/webx", "c=1"}}},
    {"Secure cookies go over https only",
     {{"http://h/", {"s=1; Secure", "p=1"}}},
     {{"http://h/", "p=1"}, {"https://h/", "s=1; p=1"}}},
    {"Max-Age=0 and a negative Max-Age delete",
     {{"https://h/", {"a=1", "b=1", "c=1"}}, {"https://h/", {"a=2; Max-Age=0", "b=2; Max-Age=-5"}}},
     {{"https://h/", "c=1"}}},
    {"Expires in the past deletes, in the future keeps",
     {{"https://h/", {"a=1", "b=1"}},
      {"https://h/",
       {"a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "b=2; Expires=Fri, 01-Jan-2100 00:00:00 GMT",
        "c=3; expires=Wed, 31 Dec 2098 23:59:59 UTC"}}},
     {{"https://h/", "b=2; c=3"}}},
    {"an unparsable Expires is ignored (a session cookie)",
     {{"https://h/", {"a=1; Expires=yesterday", "b=1; Expires=Mon, 30 Feb 2026 00:00:00 GMT"}}},
     {{"https://h/", "a=1; b=1"}}},
    {"Max-Age wins over Expires",
     {{"https://h/",
       {"a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=100",
        "b=1; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}}},
     {{"https://h/", "a=1"}}},
    {"expired cookies are dropped on lookup",
     {{"https://h/", {"a=1; Max-Age=10", "b=1; Max-Age=100", "c=1"}}},
     {{"https://h/", "b=1; c=1"}},
     std::chrono::seconds(50)},
    {"invalid Max-Age values are ignored",
     {{"https://h/", {"a=1; Max-Age=010", "b=1; Max-Age=abc", "c=1; Max-Age=1e3"}}},
     {{"https://h/", "a=1; b=1; c=1"}},
     std::chrono::seconds(100000)},
    {"replacement keeps the first creation time",
     {{"https://h/", {"a=1", "b=1"}}, {"https://h/", {"a=2"}, std::chrono::seconds(5)}},
     {{"https://h/", "a=2; b=1"}}},
    {"longer paths first, then creation, then storage order",
     {{"https://h/", {"z=1; Path=/", "y=1; Path=/web/api", "x=1; Path=/"}},
      {"https://h/", {"w=1; Path=/web"}, std::chrono::seconds(1)}},
     {{"https://h/web/api/x", "y=1; w=1; z=1; x=1"}}},
    {"host-only and domain cookie of one name: the later one stays later after a replacement",
     {{"https://www.example.com/", {"VEXA-XSRF-TOKEN=host; Path=/"}},
      {"https://www.example.com/", {"VEXA-XSRF-TOKEN=dom; Domain=example.com; Path=/"}},
      {"https://www.example.com/", {"VEXA-XSRF-TOKEN=host2; Path=/"}}},
     {{"https://www.example.com/", "VEXA-XSRF-TOKEN=host2; VEXA-XSRF-TOKEN=dom"}}},
    {"malformed cookies are ignored",
     {{"https://h/",
       {"", "novalue", "=1", "a b=1", "c=1\x01", "d=\x7f", "e=\xc3\xa4", "f=\"1", "g=1\\", "h=ok",
        "i\t=2", "  j = 3 ; Path=/"}}},
     {{"https://h/", "h=ok; i=2; j=3"}}},
    {"quoted values and values with spaces are sent quoted",
     {{"https://h/", {"a=\"q\"", "b=x y", "c=\"\""}}},
     {{"https://h/", "a=\"q\"; b=\"x y\"; c=\"\""}}},
    {"attributes with bad bytes are skipped, the cookie kept",
     {{"https://h/x/y", {"a=1; Path=/\x01; Secure"}}},
     {{"https://h/y", ""}, {"https://h/x", "a=1"}}},
    {"schemes other than http and https neither store nor get cookies",
     {{"ftp://h/", {"a=1"}}},
     {{"https://h/", ""}, {"ftp://h/", ""}}},
};

TEST(CookieJar, Rfc6265Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CookieJar jar;
    for (const auto& s : c.steps) {
      jar.setNow(kT0 + s.at);
      jar.setCookies(url(s.url), s.setCookies);
    }
    jar.setNow(kT0 + c.queryAt);
    for (const auto& q : c.queries) EXPECT_EQ(jar.cookieHeader(url(q.url)), q.want) << q.url;
  }
}

TEST(CookieJar, ExpiredCookiesLeaveTheJar) {
  CookieJar jar;
  jar.setNow(kT0);
  jar.setCookies(url("https://h/"), {"a=1; Max-Age=1", "b=1"});
  EXPECT_EQ(jar.size(), 2u);
  jar.setNow(kT0 + 2s);
  EXPECT_EQ(jar.cookies(url("https://h/")).size(), 1u);
  EXPECT_EQ(jar.size(), 1u);
}

TEST(CookieJar, ParsesAttributes) {
  auto c = parseSetCookie(
      " sid = \"abc\" ; Domain=.Example.com; Path=/web; Max-Age=+60; "
      "Expires=Wed, 09 Jun 2021 10:18:14 GMT; Secure; HttpOnly; Unknown=1");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "abc");
  EXPECT_TRUE(c->quoted);
  EXPECT_EQ(c->domain, ".Example.com");
  EXPECT_EQ(c->path, "/web");
  EXPECT_EQ(c->maxAge, 60);
  EXPECT_EQ(c->expires, 1623233894);
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->httpOnly);
}

// An answer flooding the jar is cut at the jar's bounds: the number of Set-Cookie values looked
// at, the size of one cookie, and the number of cookies held.
TEST(CookieJar, BoundsAgainstFloods) {
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("c" + std::to_string(i) + "=v");
  CookieJar jar;
  jar.setCookies(url("https://h/"),
                 std::vector<std::string_view>(thousand.begin(), thousand.end()));
  EXPECT_EQ(jar.size(), CookieJarLimits{}.maxPerAnswer);

  CookieJar big;
  const std::string tooBig = "big=" + std::string(100 * 1024, 'x');
  const std::string edge = "edge=" + std::string(4096 - 4, 'y');
  big.setCookies(url("https://h/"), {tooBig, edge, "small=1"});
  EXPECT_EQ(big.cookies(url("https://h/")).size(), 2u);
  EXPECT_EQ(big.cookies(url("https://h/"))[1].name, "small");

  CookieJarLimits small;
  small.maxCookies = 3;
  CookieJar capped(small);
  capped.setNow(kT0);
  capped.setCookies(url("https://h/"), {"a=1", "b=1; Max-Age=1", "c=1", "d=1"});
  EXPECT_EQ(capped.cookieHeader(url("https://h/")), "a=1; b=1; c=1");
  capped.setCookies(url("https://h/"), {"a=2"});  // a replacement still passes
  capped.setNow(kT0 + 5s);
  capped.setCookies(url("https://h/"), {"e=1"});  // room made by the expired cookie
  EXPECT_EQ(capped.cookieHeader(url("https://h/")), "a=2; c=1; e=1");
}

}  // namespace
}  // namespace vexa::http
