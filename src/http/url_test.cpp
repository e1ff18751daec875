#include "http/url.h"

#include <gtest/gtest.h>

namespace vexa::http {
namespace {

TEST(Url, ParsesParts) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* hostPort;
    const char* path;
    const char* query;
    bool ip;
  };
  const Case cases[] = {
      {"https://appliance.example.com/web/api/x?id=5", "appliance.example.com", "",
       "appliance.example.com", "/web/api/x", "id=5", false},
      {"https://10.0.0.5:8443", "10.0.0.5", "8443", "10.0.0.5:8443", "/", "", true},
      {"https://Host.Example:443/a", "Host.Example", "443", "Host.Example:443", "/a", "", false},
      {"https://[::1]:8443/x", "::1", "8443", "[::1]:8443", "/x", "", true},
      {"HTTP://h/a/../b", "h", "", "h", "/a/../b", "", false},
      {"https://h/a b/\xc3\xa9", "h", "", "h", "/a%20b/%C3%A9", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->hostPort(), c.hostPort);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->query(), c.query);
    EXPECT_EQ(u->hostIsIp(), c.ip);
  }
  EXPECT_EQ(Url::parse("https://10.0.0.5:8443")->text(), "https://10.0.0.5:8443/");
  EXPECT_EQ(Url::parse("HTTPS://h/x#frag")->text(), "https://h/x");
  EXPECT_EQ(Url::parse("https://u:p@h/x?q")->withoutUserInfo(), "https://h/x?q");
}

TEST(Url, ParseErrorsQuoteTheText) {
  EXPECT_EQ(Url::parse("https://h:99999/").error().message(),
            "parse \"https://h:99999/\": port number was not a decimal number between 0 and 65535");
  EXPECT_EQ(Url::parse("https://h/a\x01").error().message(),
            "parse \"https://h/a\\x01\": invalid control character in URL");
  EXPECT_FALSE(Url::parse("/relative").ok());
  EXPECT_FALSE(Url::parse("").ok());
  EXPECT_FALSE(Url::parse("https://[::1/").ok());
}

// RFC 3986 section 5.4: the reference resolution examples.
TEST(Url, ResolvesReferencesAsRfc3986) {
  const auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x/../y", "https://other:8443/y"},
      {"HTTPS://Other/Z", "https://Other/Z"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = base->resolve(ref);
    ASSERT_TRUE(r.ok()) << ref << ": " << r.error().message();
    EXPECT_EQ(r->text(), want) << ref;
  }
}

TEST(Url, ResolveErrorsQuoteTheReference) {
  const auto base = Url::parse("https://h/a");
  EXPECT_EQ(base->resolve("http://[::1").error().message(),
            "parse \"http://[::1\": bad IPv6 address");
  EXPECT_EQ(base->resolve("/x\r\nSet-Cookie: a=1").error().message(),
            "parse \"/x\\r\\nSet-Cookie: a=1\": invalid control character in URL");
}

TEST(Url, RecognisesAddresses) {
  EXPECT_TRUE(isIpAddress("127.0.0.1"));
  EXPECT_TRUE(isIpAddress("::1"));
  EXPECT_FALSE(isIpAddress("localhost"));
  EXPECT_FALSE(isIpAddress("1.2.3"));
  EXPECT_FALSE(isIpAddress(""));
}

}  // namespace
}  // namespace vexa::http
