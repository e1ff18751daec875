/*
 * Builds SecretBytes by size, by copying a span, or by joining parts into one allocation sized
 * beforehand; clone and toBytes copy the contents.
 */
#include "crypto/secret_bytes.h"

#include <cstring>

namespace vexa::crypto {

SecretBytes::SecretBytes(std::size_t size) : octets_(size) {}

SecretBytes::SecretBytes(ByteSpan bytes)
    : octets_(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

SecretBytes SecretBytes::joined(std::initializer_list<ByteSpan> parts) {
  std::size_t total = 0;
  for (const ByteSpan p : parts) total += p.size();
  SecretBytes out(total);
  std::size_t at = 0;
  for (const ByteSpan p : parts) {
    // Skipped so memcpy is never handed an empty span's possibly null pointer.
    if (p.empty()) continue;
    std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

SecretBytes SecretBytes::clone() const {
  return SecretBytes(span());
}

Bytes SecretBytes::toBytes() const {
  return Bytes(begin(), end());
}

}  // namespace vexa::crypto
