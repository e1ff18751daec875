#include "ntlm/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vexa::ntlm {
namespace {

TEST(EofError, SaysWhetherAnythingWasLeft) {
  const struct {
    std::size_t have, skip;
    int width;
    const char* want;
  } cases[] = {
      {0, 0, 2, "EOF"},
      {5, 4, 2, "unexpected EOF"},  // one byte left of two
      {5, 2, 4, "unexpected EOF"},
      {4, 4, 4, "EOF"},
      {47, 0, 48, "unexpected EOF"},
      {1, 0, 48, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    const Bytes data(c.have, 0x01);
    Cursor r(data);
    r.skip(c.skip);
    switch (c.width) {
      case 2:
        (void)r.u16le();
        break;
      case 4:
        (void)r.u32le();
        break;
      default:
        (void)r.sub(static_cast<std::size_t>(c.width));
        break;
    }
    ASSERT_FALSE(r.ok()) << c.have << " " << c.skip << " " << c.width;
    EXPECT_EQ(eofError(r).message(), c.want) << c.have << " " << c.skip << " " << c.width;
  }
}

TEST(ByteWriter, WritesLittleEndianAndChecksItsSize) {
  ByteWriter w(15);
  w.u8(0xAA);
  w.u16(0x0102);
  w.u32(0x03040506);
  w.u64(0x0708090A0B0C0D0EULL);
  auto out = std::move(w).finish();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, (Bytes{0xAA, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                         0x09, 0x08, 0x07}));

  ByteWriter over(3);
  over.u32(1);  // refused: no room
  over.u8(2);   // refused too, once the writer has failed
  EXPECT_FALSE(std::move(over).finish());

  ByteWriter under(4);
  under.u16(1);
  EXPECT_FALSE(std::move(under).finish());
}

TEST(Utf16Size, CountsCodeUnitsAndStopsAtTheLimit) {
  EXPECT_EQ(utf16Size("", 0), 0u);
  EXPECT_EQ(utf16Size("User", 100), 8u);
  EXPECT_EQ(utf16Size("Пользователь", 100), 24u);
  EXPECT_EQ(utf16Size("\xF0\x9F\x98\x80", 100), 4u);  // a surrogate pair
  EXPECT_EQ(utf16Size("\xFF", 100), 2u);              // invalid byte: U+FFFD
  EXPECT_FALSE(utf16Size("abc", 5));
  EXPECT_EQ(utf16Size(std::string(32767, 'x'), 0xFFFF), 65534u);
  EXPECT_FALSE(utf16Size(std::string(32768, 'x'), 0xFFFF));
}

}  // namespace
}  // namespace vexa::ntlm
