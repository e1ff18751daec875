/*
 * Checks digest, hmac and pbkdf2 against published vectors, compared as hex through toHex. Digest
 * and HMAC inputs are also split into parts with an empty one among them, which must give the same
 * result. One test covers the output-length check and its error text.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/hex.h"

namespace vexa::crypto {
namespace {

using testing::toHex;

// Views the characters of s as bytes without copying, so the view is valid only while s's storage
// lives: string literals or the test's own string here.
ByteSpan text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Digest, PublishedVectors) {
  struct Case {
    Digest digest;
    std::string_view in, want;
  };
  // The MD4 rows exercise the legacy provider's algorithm, and the empty input checks the digest
  // of nothing.
  static constexpr Case kCases[] = {
      // RFC 1320.
      {Digest::kMd4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {Digest::kMd4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {Digest::kMd4, "message digest", "d9130a8164549fe818874806e1c7014b"},
      // RFC 1321.
      {Digest::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      // FIPS 180 examples.
      {Digest::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Digest::kSha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(name(c.digest));
    const auto whole = digest(c.digest, {text(c.in)});
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(toHex(*whole), c.want) << c.in;
    EXPECT_EQ(whole->size(), digestBytes(c.digest));
    // Parts, empty ones among them, are hashed as if joined.
    const std::size_t half = c.in.size() / 2;
    const auto split = digest(c.digest, {text(c.in.substr(0, half)), {}, text(c.in.substr(half))});
    ASSERT_TRUE(split);
    EXPECT_EQ(toHex(*split), c.want);
  }
}

TEST(Hmac, PublishedVectors) {
  // Sixteen bytes of 0x0b built at run time, which is why this table is not constexpr like the
  // others.
  const std::string key0b(16, '\x0b');
  struct Case {
    Digest digest;
    std::string_view key, data, want;
  };
  const Case cases[] = {
      // RFC 2104.
      {Digest::kMd5, key0b, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      // RFC 2202 and RFC 4231, test case 2 ("Jefe").
      {Digest::kMd5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {Digest::kSha1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Digest::kSha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Digest::kSha384, "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ec"
       "fab21649"},
      // An empty key and an empty message.
      {Digest::kMd5, "", "", "74e6f7298a9c2d168935f58c001bad88"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.digest));
    const auto whole = hmac(c.digest, text(c.key), {text(c.data)});
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(toHex(*whole), c.want) << c.data;
    // For "Hi There" (8 bytes) third is 2, so the parts are "Hi", an empty part and " There".
    const std::size_t third = c.data.size() / 3;
    const auto split = hmac(c.digest, text(c.key),
                            {text(c.data.substr(0, third)), {}, text(c.data.substr(third))});
    ASSERT_TRUE(split);
    EXPECT_EQ(toHex(*split), c.want);
  }
}

TEST(Digest, OutputMustHaveTheDigestLength) {
  // Twenty bytes: too long for MD5, too short for SHA256, exactly SHA1's length.
  std::array<std::uint8_t, 20> out{};
  const auto d = digest(Digest::kMd5, {text("abc")}, out);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "crypto: MD5 output of 16 bytes does not fit 20 bytes");
  // The same length check guards hmac: SHA256 (32 bytes) is refused for the 20-byte out, while
  // SHA1 fits and succeeds.
  EXPECT_FALSE(hmac(Digest::kSha256, text("k"), {text("abc")}, out));
  EXPECT_TRUE(hmac(Digest::kSha1, text("k"), {text("abc")}, out));
}

TEST(Pbkdf2, PublishedVectors) {
  struct Case {
    Digest digest;
    std::string_view password, salt;
    std::uint32_t iterations;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      // RFC 6070.
      {Digest::kSha1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {Digest::kSha1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {Digest::kSha1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      // RFC 7914 section 11.
      {Digest::kSha256, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d"
       "77ef317c71b845b1e30bd509112041d3a19783"},
      // Short salts and empty inputs are taken as they are, with no minimum imposed.
      {Digest::kSha1, "", "", 1, "1e437a1c79d75be61e91141dae20affc4892cc99"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(name(c.digest));
    // Two hex characters per byte; the SHA256 case's 128 characters ask for 64 bytes, twice that
    // digest's size, so more than one block is derived.
    SecretBytes out(c.want.size() / 2);
    const auto st = pbkdf2(c.digest, text(c.password), text(c.salt), c.iterations, out.span());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(toHex(out), c.want) << c.password << " " << c.iterations;
  }
}

}  // namespace
}  // namespace vexa::crypto
