#include "crypto/secret_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace vexa::crypto {
namespace {

// Copies only through clone() and toBytes().
static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(std::is_nothrow_move_assignable_v<SecretBytes>);

TEST(SecretBytes, HoldsItsOwnCopy) {
  Bytes source{1, 2, 3};
  const SecretBytes s(source);
  source[0] = 9;
  EXPECT_EQ(s.toBytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(SecretBytes(std::size_t{4}).toBytes(), Bytes(4, 0));
  EXPECT_TRUE(SecretBytes().empty());
  EXPECT_TRUE(SecretBytes(Bytes{}).empty());

  // Read through a span without a copy.
  const ByteSpan view = s;
  EXPECT_EQ(view.data(), s.data());
  EXPECT_EQ(view.size(), 3u);
}

TEST(SecretBytes, JoinsParts) {
  const Bytes a{1, 2}, b{3};
  EXPECT_EQ(SecretBytes::joined({a, {}, b, a}).toBytes(), (Bytes{1, 2, 3, 1, 2}));
  EXPECT_TRUE(SecretBytes::joined({}).empty());
}

TEST(SecretBytes, MovesAndClones) {
  SecretBytes a(Bytes{1, 2, 3});
  const std::uint8_t* buffer = a.data();
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.data(), buffer);  // the buffer moves, no copy is left behind
  EXPECT_TRUE(a.empty());       // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(a.data(), nullptr);

  SecretBytes c = b.clone();
  EXPECT_NE(c.data(), b.data());
  c[0] = 7;
  EXPECT_EQ(b.toBytes(), (Bytes{1, 2, 3}));

  c = std::move(b);
  EXPECT_EQ(c.toBytes(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretBytes, ShrinkWipesTheCutOffPart) {
  SecretBytes s(Bytes{1, 2, 3, 4, 5});
  const std::uint8_t* buffer = s.data();
  s.shrink(2);
  EXPECT_EQ(s.toBytes(), (Bytes{1, 2}));
  ASSERT_EQ(s.data(), buffer);  // the same allocation, so its tail can still be read
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(buffer[i], 0) << i;

  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
}

}  // namespace
}  // namespace vexa::crypto
