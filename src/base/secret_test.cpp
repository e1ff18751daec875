#include "base/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "support/freed_blocks.h"

namespace vexa {
namespace {

static_assert(std::is_nothrow_move_constructible_v<Secret>);
static_assert(std::is_nothrow_move_assignable_v<Secret>);
// Text goes into a Secret without ceremony; nothing turns a Secret into a std::string unseen.
static_assert(std::is_convertible_v<std::string, Secret>);
static_assert(std::is_convertible_v<const char*, Secret>);
static_assert(!std::is_convertible_v<Secret, std::string>);

// Runs body and returns how many of the buffers it freed still held secret bytes (and how many
// it freed in all).
template <class Body>
std::pair<std::size_t, std::size_t> freedDirty(Body body) {
  const auto seen = testing::watchFreed({}, body);
  return {seen.dirty, seen.freed};
}

TEST(Secret, ReadsLikeText) {
  Secret s("pass");
  s += ":";
  s.append("word").push_back('!');
  EXPECT_EQ(s, "pass:word!");
  EXPECT_EQ(s.view().size(), 10u);
  EXPECT_EQ(Secret(), "");
  EXPECT_TRUE(Secret().empty());
  const std::string_view view = s;
  EXPECT_EQ(view.data(), s.data());  // read in place
  EXPECT_EQ(s.bytes().size(), 10u);
  EXPECT_EQ(s.unsafeString(), "pass:word!");

  Secret copy = s;
  EXPECT_NE(copy.data(), s.data());
  copy[0] = 'P';
  EXPECT_EQ(s, "pass:word!");
  EXPECT_TRUE(copy == Secret("Pass:word!"));
}

// Every buffer that held secret bytes is zero when it is freed: on growth, on reassignment (copy
// and move), on clear and on destruction.
TEST(Secret, EveryFreedBufferIsWiped) {
  const struct {
    const char* what;
    void (*body)();
  } cases[] = {
      {"growth by append",
       [] {
         Secret s("x");
         for (int i = 0; i < 200; ++i) s.append("secret");
         s.clear();
       }},
      {"growth by push_back",
       [] {
         Secret s;
         for (int i = 0; i < 100; ++i) s.push_back('s');
       }},
      {"growth by reserve and resize",
       [] {
         Secret s("secret");
         s.reserve(100);
         s.resize(1000, 'x');
       }},
      {"copy assignment",
       [] {
         Secret a("secret one"), b("secret two");
         a = b;
       }},
      {"move assignment",
       [] {
         Secret a("secret one"), b("secret two");
         a = std::move(b);
       }},
      {"text assignment",
       [] {
         Secret a("secret one");
         a = "another";
       }},
      {"destruction of a copy",
       [] {
         const Secret a("secret");
         const Secret b(a);  // NOLINT(performance-unnecessary-copy-initialization)
       }},
  };
  for (const auto& c : cases) {
    const auto [dirty, freed] = freedDirty(c.body);
    EXPECT_EQ(dirty, 0u) << c.what;
    EXPECT_GT(freed, 0u) << c.what;
  }
}

// Appending a view of the value itself adds the bytes the view showed before the call, whether
// or not the buffer has to grow for them (as std::string::append does).
TEST(Secret, AppendsAViewOfItself) {
  const struct {
    const char* what;
    std::size_t room;  // reserved before the append
    std::size_t from, count;
    const char* want;
  } cases[] = {
      {"whole value, growing", 0, 0, 6, "secretsecret"},
      {"whole value, in place", 64, 0, 6, "secretsecret"},
      {"its tail, growing", 0, 3, 3, "secretret"},
      {"its head, in place", 64, 0, 2, "secretse"},
  };
  for (const auto& c : cases) {
    Secret s("secret");
    s.reserve(c.room);
    s.append(s.view().substr(c.from, c.count));
    EXPECT_EQ(s, c.want) << c.what;
  }
  Secret doubled("ab");
  for (int i = 0; i < 4; ++i) doubled += doubled;
  EXPECT_EQ(doubled, "abababababababababababababababab");
}

TEST(Secret, CuttingShorterWipesTheTail) {
  Secret s("secret-tail");
  const char* buffer = s.data();
  s.truncate(6);
  EXPECT_EQ(s, "secret");
  ASSERT_EQ(s.data(), buffer);  // the same allocation, so its tail can still be read
  for (std::size_t i = 6; i < 11; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  s.resize(3);
  EXPECT_EQ(s, "sec");
  EXPECT_EQ(buffer[3], '\0');
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
}

TEST(Secret, MoveTakesTheBuffer) {
  Secret a("secret");
  const char* buffer = a.data();
  Secret b = std::move(a);
  EXPECT_EQ(b.data(), buffer);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(a.data(), nullptr);
}

}  // namespace
}  // namespace vexa
