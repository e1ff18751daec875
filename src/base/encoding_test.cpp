#include "base/encoding.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(base64Encode(plain), enc);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), plain);
  }
}

TEST(Base64, RejectsMalformed) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm 9v"}) {
    auto r = base64Decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("illegal base64 data at input byte ", 0), 0u);
  }
}

TEST(Utf16, RoundTripAndSurrogates) {
  const std::string s = "Ivan Иван 😀";
  const Bytes u = utf16le(s);
  EXPECT_EQ(u.size(), 2u * (10 + 2));
  EXPECT_EQ(fromUtf16le(u.data(), u.size()), s);
  const Bytes lone = {0x00, 0xD8, 0x41, 0x00};
  EXPECT_EQ(fromUtf16le(lone.data(), lone.size()),
            "\xef\xbf\xbd"
            "A");
}

// The forms that write into a Secret (for passwords and credentials) give the same bytes.
TEST(Encodings, SecretFormsGiveTheSameBytes) {
  for (const std::string s : {"", "a", "Ivan Иван 😀", "\xff\xfe\x80 bad", "user:pa:ss"}) {
    EXPECT_TRUE(utf16leSecret(s) == utf16le(s)) << s;
    Secret encoded("Basic ");
    base64EncodeInto(encoded, s);
    EXPECT_EQ(encoded, "Basic " + base64Encode(s)) << s;
    const auto decoded = base64DecodeSecret(base64Encode(s));
    ASSERT_TRUE(decoded.ok()) << s;
    EXPECT_EQ(*decoded, s);
  }
  EXPECT_EQ(base64DecodeSecret("Zm9v!").error().message(), base64Decode("Zm9v!").error().message());
}

TEST(UnicodeUpper, SimpleMappingOfEveryScript) {
  EXPECT_EQ(unicodeUpper("user"), "USER");
  EXPECT_EQ(unicodeUpper("иван.петров"), "ИВАН.ПЕТРОВ");
  EXPECT_EQ(unicodeUpper("straße"), "STRAßE");  // simple mapping: no ß -> SS
  EXPECT_EQ(unicodeUpper("ﬀ"), "ﬀ");            // nor ﬀ -> FF
  EXPECT_EQ(unicodeUpper("ǆ ǅ ς"), "Ǆ Ǆ Σ");    // upper, not title case; final sigma too
  EXPECT_EQ(unicodeUpper("a\xffz"), "A\xffZ");
}

}  // namespace
}  // namespace vexa
