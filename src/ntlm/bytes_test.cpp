#include "ntlm/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vexa::ntlm {
namespace {

TEST(InRange, RejectsWrapAround) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(inRange(10, 0, 10));
  EXPECT_TRUE(inRange(10, 10, 0));
  EXPECT_FALSE(inRange(10, 11, 0));
  EXPECT_FALSE(inRange(10, 1, 10));
  EXPECT_FALSE(inRange(10, 5, kMax));  // offset + length wraps to 4
  EXPECT_FALSE(inRange(10, kMax, 2));
}

TEST(ByteReader, FixedItemsSayHowMuchWasMissing) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader r(data);
  auto a = r.u32();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 0x04030201u);
  auto b = r.u16();  // one byte left of two
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "unexpected EOF");

  ByteReader empty(std::span<const std::uint8_t>{});
  auto c = empty.u16();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "EOF");
}

TEST(ByteReader, UpToTakesWhatIsLeft) {
  const Bytes data = {1, 2, 3};
  ByteReader r(data);
  auto a = r.upTo(5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 3u);
  auto b = r.upTo(0);  // nothing left, even for an empty item
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "EOF");
}

TEST(ByteReader, SliceStaysInsideTheBuffer) {
  const Bytes data(48, 0);
  const ByteReader r(data);
  EXPECT_TRUE(r.slice(0, 48));
  EXPECT_TRUE(r.slice(48, 0));
  EXPECT_FALSE(r.slice(49, 0));
  EXPECT_FALSE(r.slice(47, 2));
  EXPECT_FALSE(r.slice(0xFFFFFFF0u, 0x20));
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
