#include "http/message.h"

#include <gtest/gtest.h>

namespace vexa::http {
namespace {

TEST(Headers, NamesIgnoreCaseAndKeepSpellingAndOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("X-One", "1");
  h.add("set-cookie", "b=2");
  EXPECT_TRUE(h.has("SET-COOKIE"));
  EXPECT_EQ(h.get("Set-cookie"), "a=1");
  EXPECT_EQ(h.values("set-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.get("Missing"), "");

  h.set("SET-COOKIE", "c=3");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (std::pair<std::string, std::string>{"Set-Cookie", "c=3"}));
  EXPECT_EQ(h.entries()[1].first, "X-One");

  h.set("Content-Type", "");
  EXPECT_TRUE(h.has("content-type"));
  EXPECT_EQ(h.get("content-type"), "");
  h.del("x-one");
  EXPECT_FALSE(h.has("X-One"));
  EXPECT_EQ(h.entries().size(), 2u);
}

TEST(Headers, EqualFoldIsAsciiOnly) {
  EXPECT_TRUE(equalFold("Www-Authenticate", "WWW-AUTHENTICATE"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  EXPECT_FALSE(equalFold("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace vexa::http
