#include "base/cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace vexa {
namespace {

using B = std::vector<std::uint8_t>;
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(InRange, RejectsWrapAround) {
  const struct {
    std::size_t size, offset, length;
    bool want;
  } cases[] = {
      {10, 0, 10, true},     {10, 10, 0, true},      {0, 0, 0, true}, {10, 11, 0, false},
      {10, 1, 10, false},    {10, 5, kMax, false},  // offset + length wraps to 4
      {10, kMax, 2, false},                         // offset + length wraps to 1
      {kMax, kMax, 0, true}, {kMax, 1, kMax, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inRange(c.size, c.offset, c.length), c.want)
        << c.size << " " << c.offset << " " << c.length;
  }
}

TEST(Cursor, ReadsBothByteOrders) {
  const B data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const struct {
    const char* what;
    std::function<std::uint64_t(Cursor&)> read;
    std::uint64_t want;
    std::size_t left;
  } cases[] = {
      {"u8", [](Cursor& c) { return c.u8(); }, 0x01, 8},
      {"u16be", [](Cursor& c) { return c.u16be(); }, 0x0102, 7},
      {"u16le", [](Cursor& c) { return c.u16le(); }, 0x0201, 7},
      {"u32be", [](Cursor& c) { return c.u32be(); }, 0x01020304, 5},
      {"u32le", [](Cursor& c) { return c.u32le(); }, 0x04030201, 5},
      {"u64be", [](Cursor& c) { return c.u64be(); }, 0x0102030405060708, 1},
      {"u64le", [](Cursor& c) { return c.u64le(); }, 0x0807060504030201, 1},
      {"u32 big by argument", [](Cursor& c) { return c.u32(Endian::kBig); }, 0x01020304, 5},
      {"u16 little by argument", [](Cursor& c) { return c.u16(Endian::kLittle); }, 0x0201, 7},
  };
  for (const auto& c : cases) {
    Cursor r(data);
    EXPECT_EQ(c.read(r), c.want) << c.what;
    EXPECT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r.remaining(), c.left) << c.what;
    EXPECT_EQ(r.offset(), data.size() - c.left) << c.what;
  }
}

TEST(Cursor, ReadsAtTheEnd) {
  // Each read takes `size` bytes of a buffer holding `have`: a read that ends exactly at the end
  // succeeds, one byte more fails with nothing consumed.
  const struct {
    std::size_t have, size;
    bool ok;
  } cases[] = {
      {1, 1, true},  {0, 1, false}, {2, 2, true},  {1, 2, false}, {4, 4, true},
      {3, 4, false}, {8, 8, true},  {7, 8, false}, {0, 0, true},
  };
  for (const auto& c : cases) {
    const B data(c.have, 0xFF);
    Cursor r(data);
    std::uint64_t v = 0;
    switch (c.size) {
      case 0:
        v = r.bytes(0).size();
        break;
      case 1:
        v = r.u8();
        break;
      case 2:
        v = r.u16be();
        break;
      case 4:
        v = r.u32le();
        break;
      default:
        v = r.u64be();
        break;
    }
    EXPECT_EQ(r.ok(), c.ok) << c.have << " of " << c.size;
    if (c.ok) {
      EXPECT_TRUE(r.atEnd());
    } else {
      EXPECT_EQ(v, 0u) << "a failed read yields zero";
      EXPECT_EQ(r.shortfall().wanted, c.size);
      EXPECT_EQ(r.shortfall().left, c.have);
      EXPECT_EQ(r.shortfall().offset, 0u);
    }
  }
}

TEST(Cursor, BytesAndSkip) {
  const B data = {1, 2, 3, 4, 5};
  Cursor r(data);
  r.skip(1);
  const auto two = r.bytes(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(two[1], 3);
  EXPECT_EQ(r.rest().size(), 2u);
  EXPECT_EQ(r.rest()[0], 4);
  EXPECT_EQ(r.remaining(), 2u);  // rest() does not consume
  EXPECT_TRUE(r.bytes(3).empty());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.shortfall().offset, 3u);
  EXPECT_EQ(r.shortfall().wanted, 3u);
  EXPECT_EQ(r.shortfall().left, 2u);

  Cursor huge(data);
  huge.skip(1);
  EXPECT_TRUE(huge.bytes(kMax).empty());  // pos + n would wrap
  EXPECT_FALSE(huge.ok());
}

TEST(Cursor, FailureIsSticky) {
  const B data = {0xAA, 0xBB, 0xCC};
  Cursor r(data);
  EXPECT_EQ(r.u32be(), 0u);  // three of four bytes: fails
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(static_cast<bool>(r));
  // The bytes are there, but a failed cursor gives none of them.
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_EQ(r.u16le(), 0u);
  EXPECT_TRUE(r.bytes(1).empty());
  EXPECT_TRUE(r.bytes(0).empty());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.atEnd());
  EXPECT_TRUE(r.rest().empty());
  EXPECT_FALSE(r.ok());
  // The first short read is the one reported.
  EXPECT_EQ(r.shortfall().wanted, 4u);
  EXPECT_EQ(r.shortfall().left, 3u);
  // Parts of a failed cursor are failed too, and report the same shortfall.
  const Cursor s = r.sub(0);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.shortfall().wanted, 4u);
  const Cursor p = r.payload(0, 1);
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(p.shortfall().wanted, 4u);
}

TEST(Cursor, SubCursorSeesOnlyItsPart) {
  const B data = {0x00, 0x03, 0x0A, 0x0B, 0x0C, 0xEE, 0xFF};
  Cursor r(data);
  Cursor part = r.sub(r.u16be());  // a part led by its length
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.offset(), 5u);  // the parent moved past the part
  EXPECT_EQ(r.u8(), 0xEE);
  EXPECT_EQ(part.offset(), 2u);  // offsets count from the outermost buffer
  EXPECT_EQ(part.remaining(), 3u);
  EXPECT_EQ(part.u16be(), 0x0A0B);
  EXPECT_EQ(part.u16be(), 0u);  // one byte of the part left; the parent's bytes stay unseen
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.shortfall().offset, 4u);
  EXPECT_EQ(part.shortfall().left, 1u);
  EXPECT_TRUE(r.ok()) << "a part fails on its own";
  EXPECT_EQ(r.u8(), 0xFF);

  // Sub-parts nest, each bounded by its own part.
  Cursor outer(data);
  outer.skip(1);
  Cursor a = outer.sub(4);
  a.skip(1);
  Cursor b = a.sub(2);
  EXPECT_EQ(b.offset(), 2u);
  EXPECT_EQ(b.u16be(), 0x0A0B);
  EXPECT_TRUE(b.atEnd());
  EXPECT_FALSE(a.sub(2).ok());
  EXPECT_EQ(a.shortfall().offset, 4u);
  EXPECT_EQ(a.shortfall().wanted, 2u);
  EXPECT_EQ(a.shortfall().left, 1u);
}

TEST(Cursor, SubCursorLongerThanWhatIsLeft) {
  const struct {
    std::size_t skip, length;
    bool ok;
  } cases[] = {
      {0, 7, true},  {0, 8, false},    {7, 0, true},
      {6, 2, false}, {3, kMax, false}, {3, kMax - 2, false},
  };
  const B data(7, 0x11);
  for (const auto& c : cases) {
    Cursor r(data);
    r.skip(c.skip);
    const Cursor part = r.sub(c.length);
    EXPECT_EQ(part.ok(), c.ok) << c.skip << "+" << c.length;
    EXPECT_EQ(r.ok(), c.ok) << c.skip << "+" << c.length;
    if (c.ok) {
      EXPECT_EQ(part.remaining(), c.length);
      EXPECT_EQ(r.offset(), c.skip + c.length);
    } else {
      EXPECT_EQ(part.remaining(), 0u);
      EXPECT_EQ(r.shortfall().offset, c.skip);
      EXPECT_EQ(r.shortfall().wanted, c.length);
      EXPECT_EQ(r.shortfall().left, data.size() - c.skip);
      EXPECT_EQ(part.shortfall().wanted, c.length);
    }
  }
}

TEST(Cursor, PayloadNamedByOffsetAndLength) {
  const B data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const struct {
    std::size_t offset, length;
    bool ok;
    std::size_t left;  // reported when refused
  } cases[] = {
      {0, 10, true, 0},
      {10, 0, true, 0},
      {4, 3, true, 0},
      {11, 0, false, 0},
      {9, 2, false, 1},
      {5, kMax, false, 5},            // offset + length wraps
      {0xFFFFFFF0u, 0x20, false, 0},  // 32-bit offset + length past 2^32
      {kMax, 2, false, 0},
  };
  for (const auto& c : cases) {
    Cursor r(data);
    r.skip(2);  // the cursor's own position does not matter
    const Cursor p = r.payload(c.offset, c.length);
    EXPECT_EQ(p.ok(), c.ok) << c.offset << "+" << c.length;
    EXPECT_TRUE(r.ok()) << "naming a bad payload does not fail the message";
    EXPECT_EQ(r.offset(), 2u);
    if (c.ok) {
      EXPECT_EQ(p.remaining(), c.length);
      EXPECT_EQ(p.offset(), c.offset);
      if (c.length > 0) {
        EXPECT_EQ(p.rest()[0], data[c.offset]);
      }
    } else {
      EXPECT_EQ(p.shortfall().wanted, c.length);
      EXPECT_EQ(p.shortfall().left, c.left);
    }
  }
  // A payload of a part counts its offset from the part's start, and stays inside the part.
  Cursor r(data);
  r.skip(4);
  const Cursor part = r.sub(4);  // bytes 4..7
  Cursor p = part.payload(1, 2);
  EXPECT_EQ(p.offset(), 5u);
  EXPECT_EQ(p.u16be(), 0x0506);
  EXPECT_FALSE(part.payload(3, 2).ok());
}

}  // namespace
}  // namespace vexa
