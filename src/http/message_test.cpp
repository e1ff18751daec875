/*
 * Tests for Headers: names that match without regard to case yet keep their added spelling and
 * order, views that point at the stored Secrets, set putting one value in the first one's place,
 * and copies, moves and self-assignment keeping every value. A last test checks that equalFold
 * folds only ASCII letters.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Read in place: the views show the held values themselves.
  EXPECT_EQ(h.view("SET-cookie").data(), h.entries()[0].second.data());
  EXPECT_EQ(h.views("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(h.views("set-cookie")[1].data(), h.entries()[2].second.data());
  EXPECT_EQ(h.view("Missing"), "");
  EXPECT_TRUE(h.views("Missing").empty());

  // set keeps the first entry's spelling "Set-Cookie" and its position and drops the later
  // "set-cookie" entry, so two entries remain.
  h.set("SET-COOKIE", "c=3");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (std::pair<std::string, Secret>{"Set-Cookie", "c=3"}));
  EXPECT_EQ(h.entries()[1].first, "X-One");

  // An absent name is appended, and an empty value still counts as present for has.
  h.set("Content-Type", "");
  EXPECT_TRUE(h.has("content-type"));
  EXPECT_EQ(h.get("content-type"), "");
  h.del("x-one");
  EXPECT_FALSE(h.has("X-One"));
  // Only Set-Cookie and the appended Content-Type are left.
  EXPECT_EQ(h.entries().size(), 2u);
}

// The headers wipe their values when they go or are assigned over: every copy still has its
// own values, and assignment to itself loses nothing.
TEST(Headers, CopiesAndAssignmentsKeepTheirValues) {
  using Entries = std::vector<std::pair<std::string, Secret>>;
  const Entries want{{"Authorization", "Basic " + std::string(40, 'A')}, {"Cookie", "s=1"}};
  Headers h;
  for (const auto& [name, value] : want) h.add(name, value);

  Headers copy(h);
  EXPECT_EQ(copy.entries(), want);
  Headers assigned;
  assigned.add("X-Old", "old");
  assigned = h;
  EXPECT_EQ(assigned.entries(), want);
  const Headers& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.entries(), want);

  Headers moved(std::move(copy));
  EXPECT_EQ(moved.entries(), want);
  Headers moveAssigned;
  moveAssigned.add("X-Old", "old");
  moveAssigned = std::move(moved);
  EXPECT_EQ(moveAssigned.entries(), want);
  // Copying and moving from h's copies leave h itself unchanged.
  EXPECT_EQ(h.entries(), want);

  // Replacing and removing values leave the others as they were.
  moveAssigned.set("authorization", "Negotiate x");
  moveAssigned.add("Authorization", "Basic y");
  moveAssigned.add("X-Last", "z");
  // Authorization now sits at index 0 and index 2; set writes index 0 and removes index 2, so
  // X-Last stays after Cookie.
  moveAssigned.set("Authorization", "NTLM z");
  EXPECT_EQ(moveAssigned.entries(),
            (Entries{{"Authorization", "NTLM z"}, {"Cookie", "s=1"}, {"X-Last", "z"}}));
  moveAssigned.del("AUTHORIZATION");
  EXPECT_EQ(moveAssigned.entries(), (Entries{{"Cookie", "s=1"}, {"X-Last", "z"}}));
}

TEST(Headers, EqualFoldIsAsciiOnly) {
  EXPECT_TRUE(equalFold("Www-Authenticate", "WWW-AUTHENTICATE"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  // Bytes at or above 0x80 are compared as they are, so two sequences that differ in one such byte
  // do not match.
  EXPECT_FALSE(equalFold("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace vexa::http
