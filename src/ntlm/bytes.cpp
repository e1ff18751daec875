#include "ntlm/bytes.h"

#include "base/text.h"

namespace vexa::ntlm {

Error eofError(const Cursor& failed) {
  return Error(failed.shortfall().left == 0 ? "EOF" : "unexpected EOF");
}

template <class Buffer>
bool BasicByteWriter<Buffer>::room(std::size_t n) {
  if (overflow_ || !inRange(out_.size(), pos_, n)) {
    overflow_ = true;
    return false;
  }
  return true;
}

template <class Buffer>
void BasicByteWriter<Buffer>::u8(std::uint8_t v) {
  if (!room(1)) return;
  out_[pos_++] = v;
}

template <class Buffer>
void BasicByteWriter<Buffer>::u16(std::uint16_t v) {
  if (!room(2)) return;
  out_[pos_++] = static_cast<std::uint8_t>(v);
  out_[pos_++] = static_cast<std::uint8_t>(v >> 8);
}

template <class Buffer>
void BasicByteWriter<Buffer>::u32(std::uint32_t v) {
  if (!room(4)) return;
  for (int i = 0; i < 4; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class Buffer>
void BasicByteWriter<Buffer>::u64(std::uint64_t v) {
  if (!room(8)) return;
  for (int i = 0; i < 8; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class Buffer>
void BasicByteWriter<Buffer>::bytes(std::span<const std::uint8_t> b) {
  if (!room(b.size())) return;
  for (const auto c : b) out_[pos_++] = c;
}

template <class Buffer>
void BasicByteWriter<Buffer>::zeros(std::size_t n) {
  if (!room(n)) return;
  pos_ += n;  // the buffer starts zero-filled
}

template <class Buffer>
Result<Buffer> BasicByteWriter<Buffer>::finish() && {
  if (overflow_ || pos_ != out_.size()) {
    return Error(cat("internal error: NTLM message laid out as ", out_.size(), " bytes, wrote ",
                     overflow_ ? "past its end" : std::to_string(pos_)));
  }
  return std::move(out_);
}

template class BasicByteWriter<Bytes>;
template class BasicByteWriter<crypto::SecretBytes>;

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
