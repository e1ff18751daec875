/*
 * Table-driven gtest checks of Url::parse, Url::resolve and isIpAddress: each table row goes
 * through parse or resolve, and the results are compared against the accessors, text() or the
 * error message. The error tests build the expected message as "parse " + quote(input) + ": " +
 * cause, so they rely on quote() from base/text.h producing the same text that parseError in
 * url.cpp produces. Each test parses its own base URL, and no state is shared between tests.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/text.h"

namespace vexa::http {
namespace {

TEST(Url, ParsesParts) {
  // One row per input URL. An empty port or query means none was written, and ip is the expected
  // hostIsIp().
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* hostPort;
    const char* path;
    const char* query;
    bool ip;
  };
  // "[::1]:8443" keeps its brackets in hostPort but not in host. "10.0.0.5.example.com" has to
  // stay a name and must not be read as an IPv4 address. "1.2.3" and "1.2.3.4.5" are not dotted
  // quads, so inet_pton refuses them and ip is false.
  const Case cases[] = {
      {"https://appliance.example.com/web/api/x?id=5", "appliance.example.com", "",
       "appliance.example.com", "/web/api/x", "id=5", false},
      {"https://10.0.0.5:8443", "10.0.0.5", "8443", "10.0.0.5:8443", "/", "", true},
      {"https://Host.Example:443/a", "Host.Example", "443", "Host.Example:443", "/a", "", false},
      {"https://[::1]:8443/x", "::1", "8443", "[::1]:8443", "/x", "", true},
      {"HTTP://h/a/../b", "h", "", "h", "/a/../b", "", false},
      {"https://h/a b/\xc3\xa9", "h", "", "h", "/a%20b/%C3%A9", "", false},
      // Every byte a path or query may not hold is encoded; valid escapes stay as written.
      {"https://h/a[1]\"<>\\^`{|}?x={y}|[z]\"<>\\^`", "h", "", "h",
       "/a%5B1%5D%22%3C%3E%5C%5E%60%7B%7C%7D", "x=%7By%7D%7C%5Bz%5D%22%3C%3E%5C%5E%60", false},
      {"https://h/%41%2f/a:b@c!$&'()*+,;=-._~?%7e/?:@", "h", "", "h",
       "/%41%2f/a:b@c!$&'()*+,;=-._~", "%7e/?:@", false},
      {"https://u:p%40@[::FFFF:1.2.3.4]:0080?q", "::FFFF:1.2.3.4", "0080", "[::FFFF:1.2.3.4]:0080",
       "/", "q", true},
      // An empty port counts as none; a host that is not a dotted quad is a name.
      {"https://h:/x", "h", "", "h", "/x", "", false},
      {"https://1.2.3:8443/", "1.2.3", "8443", "1.2.3:8443", "/", "", false},
      {"https://10.0.0.5.example.com:8443/x", "10.0.0.5.example.com", "8443",
       "10.0.0.5.example.com:8443", "/x", "", false},
      {"https://1.2.3.4.5?q", "1.2.3.4.5", "", "1.2.3.4.5", "/", "q", false},
  };
  for (const auto& c : cases) {
    // The assertions below are shared by every row, so the trace names the row that fails.
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    // ASSERT stops this row before u is dereferenced when parsing failed.
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->hostPort(), c.hostPort);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->query(), c.query);
    EXPECT_EQ(u->hostIsIp(), c.ip);
  }
  // The tail is empty here, so parse puts "/" in front and text() gains a trailing slash.
  EXPECT_EQ(Url::parse("https://10.0.0.5:8443")->text(), "https://10.0.0.5:8443/");
  EXPECT_EQ(Url::parse("HTTPS://h/x#frag")->text(), "https://h/x");
  // withoutUserInfo rebuilds the URL from scheme, hostPort, path and query, which drops "u:p@".
  EXPECT_EQ(Url::parse("https://u:p@h/x?q")->withoutUserInfo(), "https://h/x?q");
}

// text() is what goes on the wire and into Referer headers: parsing it again changes nothing.
TEST(Url, TextParsesToItself) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://u:p@Host:443", "https://u:p@Host:443/"},
      {"https://@h?#f", "https://@h/?"},
      {"https://[::1]:/a/./b/../c", "https://[::1]/a/./b/../c"},
      {"https://h//x?a?b", "https://h//x?a?b"},
      {"https://h/\xff \"%25?\x7e^", "https://h/%FF%20%22%25?~%5E"},
      {"x-y+z.1://h/", "x-y+z.1://h/"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto u = Url::parse(text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->text(), want);
    auto again = Url::parse(u->text());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->text(), want);
  }
}

TEST(Url, ParseErrorsQuoteTheText) {
  // This must match kBadPort in url.cpp character for character.
  const char* const kBadPort = "port number was not a decimal number between 0 and 65535";
  // "[::1]x" leaves text after ']' that does not start with ':', so it is reported as a port
  // error. "h%41" passes the escape check, but '%' is not allowed in a host. "mailto:a@b" has a
  // scheme but no "//", hence the missing host.
  const std::pair<const char*, std::string> cases[] = {
      {"https://h:65536/", kBadPort},
      {"https://h:-1/", kBadPort},
      {"https://h:8443:1/", kBadPort},
      {"https://[::1]x/", kBadPort},
      {"https://h/#\x7f", "invalid control character in URL"},
      {"/relative", "missing scheme"},
      {"not a url", "missing scheme"},
      {"", "empty URL"},
      {"1http://h/", "invalid scheme \"1http\""},
      {"https://[::1/", "bad IPv6 address"},
      {"https://[v1.x]/", "bad IPv6 address"},
      {"https://[fe80::1%25eth0]/", "bad IPv6 address"},
      {"https:///x", "missing host"},
      {"https://u@:8443/", "missing host"},
      {"https:/x", "missing host"},
      {"mailto:a@b", "missing host"},
      {"https://h/web/api/%zz", "invalid URL escape \"%zz\""},
      {"https://h/?a=%4", "invalid URL escape \"%4\""},
      {"https://h/a%", "invalid URL escape \"%\""},
      {"https://h%zz/", "invalid URL escape \"%zz\""},
      {"https://exa mple/", "invalid character \" \" in host name"},
      {"https://a,b/", "invalid character \",\" in host name"},
      {"https://h%41/", "invalid character \"%\" in host name"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "invalid character \"\xc3\xbc\" in host name"},
      {"https://u:p@ss@h/", "invalid character \"@\" in user information"},
      {"https://u p@h/", "invalid character \" \" in user information"},
  };
  for (const auto& [text, cause] : cases) {
    auto u = Url::parse(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().message(), "parse " + quote(text) + ": " + cause);
  }
  // isPort stops as soon as its running value passes 65535, here at 99999.
  EXPECT_EQ(Url::parse("https://h:99999/").error().message(),
            "parse \"https://h:99999/\": port number was not a decimal number between 0 and 65535");
  // quote() escapes the control byte in the message, so it is shown as \x01.
  EXPECT_EQ(Url::parse("https://h/a\x01").error().message(),
            "parse \"https://h/a\\x01\": invalid control character in URL");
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
      // A first segment with a colon but no valid scheme is a path.
      {"1a:b", "http://a/b/c/1a:b"},
      {"a b/<c>?d e", "http://a/b/c/a%20b/%3Cc%3E?d%20e"},
      {"//g/x%2F../y#%zz", "http://g/x%2F../y"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = base->resolve(ref);
    ASSERT_TRUE(r.ok()) << ref << ": " << r.error().message();
    EXPECT_EQ(r->text(), want) << ref;
  }
}

TEST(Url, ResolveErrorsQuoteTheReference) {
  const auto base = Url::parse("https://h/a");
  // The message quotes the reference as written: resolve strips the parser's prefix, which quotes
  // the built target, and puts the reference in its place.
  EXPECT_EQ(base->resolve("http://[::1").error().message(),
            "parse \"http://[::1\": bad IPv6 address");
  // hasControl refuses the CR LF before any splitting is done.
  EXPECT_EQ(base->resolve("/x\r\nSet-Cookie: a=1").error().message(),
            "parse \"/x\\r\\nSet-Cookie: a=1\": invalid control character in URL");
  // The escape check runs on the raw reference, before dot segments are removed. "http:g" has a
  // scheme but no authority, so the target "http:g" fails in parse for its missing host.
  const std::pair<const char*, const char*> cases[] = {
      {"/web/api/%zz", "invalid URL escape \"%zz\""},
      // An escape is checked even where resolution would drop its segment.
      {"/x%zz/../y", "invalid URL escape \"%zz\""},
      {"//g:99999", "port number was not a decimal number between 0 and 65535"},
      {"//h x/", "invalid character \" \" in host name"},
      // RFC 3986 section 5.4.2: a scheme without an authority keeps the path as a path.
      {"http:g", "missing host"},
      {"https:/x", "missing host"},
  };
  for (const auto& [ref, cause] : cases) {
    auto r = base->resolve(ref);
    ASSERT_FALSE(r.ok()) << ref;
    EXPECT_EQ(r.error().message(), "parse " + quote(ref) + ": " + cause);
  }
}

TEST(Url, RecognisesAddresses) {
  EXPECT_TRUE(isIpAddress("127.0.0.1"));
  EXPECT_TRUE(isIpAddress("::1"));
  EXPECT_FALSE(isIpAddress("localhost"));
  // inet_pton with AF_INET accepts only the full dotted-quad form.
  EXPECT_FALSE(isIpAddress("1.2.3"));
  // An empty host returns false before inet_pton is called.
  EXPECT_FALSE(isIpAddress(""));
}

}  // namespace
}  // namespace vexa::http
