// Bounded little-endian byte reader and writer for NTLM messages. A read never steps past its
// buffer: it fails instead, and a failed reader is not used again. A writer is created with the
// exact size of the message it builds and refuses to grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace vexa::ntlm {

// offset <= size && length <= size - offset, the one range test every payload goes through.
constexpr bool inRange(std::size_t size, std::size_t offset, std::size_t length) {
  return offset <= size && length <= size - offset;
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }

  // A fixed-size item: the error is "EOF" when nothing is left and "unexpected EOF" when only
  // part of the item is.
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::span<const std::uint8_t>> fixed(std::size_t length);

  // Up to length bytes, fewer when fewer are left; "EOF" only when nothing is left at all.
  Result<std::span<const std::uint8_t>> upTo(std::size_t length);

  // The bytes at offset/length of the whole buffer (not from the cursor), or nothing when they
  // do not lie inside it.
  std::optional<std::span<const std::uint8_t>> slice(std::size_t offset,
                                                     std::size_t length) const;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::size_t size) : out_(size) {}

  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void bytes(std::span<const std::uint8_t> b);
  void zeros(std::size_t n);

  std::size_t position() const { return pos_; }
  // The message, once exactly its size was written without a write past its end.
  Result<Bytes> finish() &&;

 private:
  bool room(std::size_t n);

  Bytes out_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

// Size in bytes of the UTF-16LE form of UTF-8 text (invalid bytes count as U+FFFD), or nothing
// once it exceeds limit. Computed without building the text.
std::optional<std::size_t> utf16Size(std::string_view utf8, std::size_t limit);

}  // namespace vexa::ntlm
