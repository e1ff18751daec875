#include "crypto/random.h"

#include <gtest/gtest.h>

#include <array>

#include "crypto/failing_random.h"

namespace vexa::crypto {
namespace {

TEST(Random, FillsTheBuffer) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

// A failing generator is an error, never a weaker source; an empty buffer needs no draw.
TEST(Random, FailureIsAnError) {
  std::array<std::uint8_t, 8> out{};
  {
    testing::FailingRandom failing;
    const auto st = randomBytes(out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("crypto: secure random source failed: ", 0), 0u)
        << st.error().message();
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{}));
    EXPECT_TRUE(randomBytes(std::span<std::uint8_t>{}));
  }
  EXPECT_TRUE(randomBytes(out));
}

}  // namespace
}  // namespace vexa::crypto
