// Bounded reading of bytes that come from outside: network messages, files, length prefixes.
//
// A Cursor walks one span front to back. Every read first checks that its bytes are there,
// through inRange, and a read that runs short fails the cursor. The failure is sticky: later
// reads yield zero or an empty span and leave the cursor failed, and a failed cursor has no bytes
// left. So a decoder reads a run of fields and looks at ok() once, before it uses what it read.
// The first short read is kept (where it started, what it wanted, what was left) for the decoder
// to word its error.
//
// A part of the buffer is read through a sub-cursor that sees that part only: sub(n) takes the
// next n bytes (a part led by a length), payload(offset, length) the bytes a message names by
// their offset from its start. A sub-cursor fails on its own; the caller checks it when done
// with the part. Offsets a cursor reports count from the start of the outermost buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

// True when [offset, offset + length) lies inside a buffer of `size` bytes. Written so that
// nothing can wrap: the one range test for every length and offset read from outside.
constexpr bool inRange(std::size_t size, std::size_t offset, std::size_t length) {
  return offset <= size && length <= size - offset;
}

enum class Endian { kBig, kLittle };

class Cursor {
 public:
  using Span = std::span<const std::uint8_t>;

  // The first read that ran short.
  struct Shortfall {
    std::size_t offset = 0;  // where it started, from the start of the outermost buffer
    std::size_t wanted = 0;  // how many bytes it asked for
    std::size_t left = 0;    // how many there were
  };

  Cursor() = default;
  explicit Cursor(Span data) : data_(data) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  // Meaningful once the cursor has failed.
  const Shortfall& shortfall() const noexcept { return shortfall_; }

  // Bytes not yet read; none once failed.
  std::size_t remaining() const noexcept { return failed_ ? 0 : data_.size() - pos_; }
  bool atEnd() const noexcept { return remaining() == 0; }
  // The position, counted from the start of the outermost buffer.
  std::size_t offset() const noexcept { return origin_ + pos_; }
  // The bytes not yet read, without consuming them.
  Span rest() const noexcept { return failed_ ? Span{} : data_.subspan(pos_); }

  std::uint8_t u8();
  std::uint16_t u16(Endian order);
  std::uint32_t u32(Endian order);
  std::uint64_t u64(Endian order);
  std::uint16_t u16be() { return u16(Endian::kBig); }
  std::uint16_t u16le() { return u16(Endian::kLittle); }
  std::uint32_t u32be() { return u32(Endian::kBig); }
  std::uint32_t u32le() { return u32(Endian::kLittle); }
  std::uint64_t u64be() { return u64(Endian::kBig); }
  std::uint64_t u64le() { return u64(Endian::kLittle); }

  // The next n bytes.
  Span bytes(std::size_t n);
  void skip(std::size_t n) { (void)bytes(n); }

  // The next n bytes as a cursor of their own; this cursor moves past them. When they are not
  // all there, both fail.
  Cursor sub(std::size_t n);

  // The `length` bytes at `offset` from the start of this cursor's span, wherever the cursor
  // stands, as a cursor of their own. This cursor neither moves nor fails; the returned one is
  // failed when the bytes do not lie inside the span.
  Cursor payload(std::size_t offset, std::size_t length) const;

 private:
  Cursor(Span data, std::size_t origin) : data_(data), origin_(origin) {}
  // A failed cursor that reports `why`.
  static Cursor failedWith(const Shortfall& why);

  // Takes n bytes into `out`, or fails and leaves `out` empty.
  bool take(std::size_t n, Span& out);
  std::uint64_t number(std::size_t n, Endian order);

  Span data_;
  std::size_t pos_ = 0;
  std::size_t origin_ = 0;
  bool failed_ = false;
  Shortfall shortfall_;
};

}  // namespace vexa
