#include "ntlm/crypto.h"

#include <gtest/gtest.h>

#include <string_view>

#include "ntlm/test_vectors.h"

namespace vexa::ntlm {
namespace {

using testdata::hex;

ByteSpan text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Bytes bytesOf(const Hash16& h) { return Bytes(h.begin(), h.end()); }

TEST(Crypto, Md4MatchesRfc1320) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
  };
  for (const auto& c : cases) {
    const auto h = md4(text(c.in));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(bytesOf(*h), hex(c.want)) << c.in;
  }
}

TEST(Crypto, Md5MatchesRfc1321) {
  const auto h = md5(text("abc"));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(bytesOf(*h), hex("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(Crypto, HmacMd5MatchesRfc2104AndJoinsItsParts) {
  const Bytes key(16, 0x0b);
  const auto whole = hmacMd5(key, {text("Hi There")});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(bytesOf(*whole), hex("9294727a3638bb1c13f48ef8158bfc9d"));
  const auto split = hmacMd5(key, {text("Hi "), text(""), text("There")});
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, *whole);

  const auto jefe = hmacMd5(text("Jefe"), {text("what do ya want for nothing?")});
  ASSERT_TRUE(jefe);
  EXPECT_EQ(bytesOf(*jefe), hex("750c783e6ab0b503eaa86e310a5db738"));
}

TEST(Crypto, RandomBytesFillTheBuffer) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vexa::ntlm
