// What the NTLM messages need beyond the byte cursor of the base layer: the words of its errors,
// and a writer that is created with the exact size of the message it builds and refuses to grow.
// The writer builds into plain bytes, or into SecretBytes for a message that carries a password
// equivalent (the AUTHENTICATE_MESSAGE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/cursor.h"
#include "base/encoding.h"
#include "base/result.h"
#include "crypto/secret_bytes.h"

namespace vexa::ntlm {

// The error of a cursor that ran short: "EOF" when nothing was left for the read, "unexpected
// EOF" when only part of it was.
Error eofError(const Cursor& failed);

// Buffer: Bytes or crypto::SecretBytes, made zero-filled with the given size.
template <class Buffer>
class BasicByteWriter {
 public:
  explicit BasicByteWriter(std::size_t size) : out_(size) {}

  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void bytes(std::span<const std::uint8_t> b);
  void zeros(std::size_t n);

  std::size_t position() const { return pos_; }
  // The message, once exactly its size was written without a write past its end.
  Result<Buffer> finish() &&;

 private:
  bool room(std::size_t n);

  Buffer out_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

extern template class BasicByteWriter<Bytes>;
extern template class BasicByteWriter<crypto::SecretBytes>;
using ByteWriter = BasicByteWriter<Bytes>;
using SecretByteWriter = BasicByteWriter<crypto::SecretBytes>;

// Size in bytes of the UTF-16LE form of UTF-8 text (invalid bytes count as U+FFFD), or nothing
// once it exceeds limit. Computed without building the text.
std::optional<std::size_t> utf16Size(std::string_view utf8, std::size_t limit);

}  // namespace vexa::ntlm
