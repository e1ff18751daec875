/*
 * Cursor methods built on one bounded step, take, which every read goes through. A short read
 * fails the cursor and records the first Shortfall. Sub-cursors carry an origin, so the offsets
 * they report stay relative to the outermost buffer.
 */
#include "base/cursor.h"

namespace vexa {

Cursor Cursor::failedWith(const Shortfall& why) {
  Cursor c;
  c.failed_ = true;
  c.shortfall_ = why;
  return c;
}

bool Cursor::take(std::size_t n, Span& out) {
  // out is cleared first, so a failed take always hands back an empty span.
  out = {};
  if (failed_) return false;
  if (!inRange(data_.size(), pos_, n)) {
    failed_ = true;
    // For example, with 3 of 5 bytes read and n = 4, the shortfall is offset 3, wanted 4, left 2.
    shortfall_ = Shortfall{offset(), n, data_.size() - pos_};
    return false;
  }
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

std::uint64_t Cursor::number(std::size_t n, Endian order) {
  Span b;
  if (!take(n, b)) return 0;
  std::uint64_t v = 0;
  // Bytes 01 02 give 0x0102 big-endian and 0x0201 little-endian.
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[order == Endian::kBig ? i : n - 1 - i];
  return v;
}

std::uint8_t Cursor::u8() {
  return static_cast<std::uint8_t>(number(1, Endian::kBig));
}

std::uint16_t Cursor::u16(Endian order) {
  return static_cast<std::uint16_t>(number(2, order));
}

std::uint32_t Cursor::u32(Endian order) {
  return static_cast<std::uint32_t>(number(4, order));
}

std::uint64_t Cursor::u64(Endian order) {
  return number(8, order);
}

Cursor::Span Cursor::bytes(std::size_t n) {
  Span out;
  take(n, out);
  return out;
}

Cursor Cursor::sub(std::size_t n) {
  // The position is taken before take moves past the part.
  const std::size_t at = offset();
  Span part;
  if (!take(n, part)) return failedWith(shortfall_);
  return Cursor(part, at);
}

Cursor Cursor::payload(std::size_t offset, std::size_t length) const {
  if (failed_) return failedWith(shortfall_);
  if (!inRange(data_.size(), offset, length)) {
    // left is what lies past offset, or 0 when offset is itself outside; size 10, offset 9, length
    // 2 gives left 1.
    return failedWith(
        Shortfall{origin_ + offset, length, offset <= data_.size() ? data_.size() - offset : 0});
  }
  return Cursor(data_.subspan(offset, length), origin_ + offset);
}

}  // namespace vexa
