#include "ntlm/bytes.h"

#include "base/text.h"

namespace vexa::ntlm {

Result<std::span<const std::uint8_t>> ByteReader::fixed(std::size_t length) {
  if (!inRange(data_.size(), pos_, length)) {
    return Error(remaining() == 0 ? "EOF" : "unexpected EOF");
  }
  auto out = data_.subspan(pos_, length);
  pos_ += length;
  return out;
}

Result<std::span<const std::uint8_t>> ByteReader::upTo(std::size_t length) {
  if (remaining() == 0) return Error("EOF");
  const std::size_t n = length < remaining() ? length : remaining();
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint16_t> ByteReader::u16() {
  auto b = fixed(2);
  if (!b) return std::move(b).error();
  return static_cast<std::uint16_t>((*b)[0] | ((*b)[1] << 8));
}

Result<std::uint32_t> ByteReader::u32() {
  auto b = fixed(4);
  if (!b) return std::move(b).error();
  return static_cast<std::uint32_t>((*b)[0]) | (static_cast<std::uint32_t>((*b)[1]) << 8) |
         (static_cast<std::uint32_t>((*b)[2]) << 16) | (static_cast<std::uint32_t>((*b)[3]) << 24);
}

std::optional<std::span<const std::uint8_t>> ByteReader::slice(std::size_t offset,
                                                                std::size_t length) const {
  if (!inRange(data_.size(), offset, length)) return std::nullopt;
  return data_.subspan(offset, length);
}

bool ByteWriter::room(std::size_t n) {
  if (overflow_ || !inRange(out_.size(), pos_, n)) {
    overflow_ = true;
    return false;
  }
  return true;
}

void ByteWriter::u8(std::uint8_t v) {
  if (!room(1)) return;
  out_[pos_++] = v;
}

void ByteWriter::u16(std::uint16_t v) {
  if (!room(2)) return;
  out_[pos_++] = static_cast<std::uint8_t>(v);
  out_[pos_++] = static_cast<std::uint8_t>(v >> 8);
}

void ByteWriter::u32(std::uint32_t v) {
  if (!room(4)) return;
  for (int i = 0; i < 4; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
}

void ByteWriter::u64(std::uint64_t v) {
  if (!room(8)) return;
  for (int i = 0; i < 8; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
}

void ByteWriter::bytes(std::span<const std::uint8_t> b) {
  if (!room(b.size())) return;
  for (const auto c : b) out_[pos_++] = c;
}

void ByteWriter::zeros(std::size_t n) {
  if (!room(n)) return;
  pos_ += n;  // the buffer starts zero-filled
}

Result<Bytes> ByteWriter::finish() && {
  if (overflow_ || pos_ != out_.size()) {
    return Error(cat("internal error: NTLM message laid out as ", out_.size(), " bytes, wrote ",
                     overflow_ ? "past its end" : std::to_string(pos_)));
  }
  return std::move(out_);
}

std::optional<std::size_t> utf16Size(std::string_view utf8, std::size_t limit) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t len;
    const char32_t cp = decodeUtf8(utf8, i, len).value_or(0xFFFD);
    const std::size_t units = cp >= 0x10000 ? 4 : 2;
    if (units > limit - total) return std::nullopt;
    total += units;
    i += len;
  }
  return total;
}

}  // namespace vexa::ntlm
