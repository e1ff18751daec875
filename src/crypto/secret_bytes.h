// Bytes that hold a secret: a key, a password-derived value, a decrypted message. The octets
// live in a vexa::Secret (base/secret.h), which wipes them when the value goes, when another
// value is assigned over it and when it is cut shorter. A key is never copied by accident: the
// copy constructor and assignment are deleted, and the two ways to copy, clone() and
// toBytes(), say so at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/secret.h"

namespace vexa::crypto {

using ByteSpan = std::span<const std::uint8_t>;

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // size zero octets.
  explicit SecretBytes(std::size_t size);
  // A copy of bytes.
  explicit SecretBytes(ByteSpan bytes);
  // The parts one after the other.
  static SecretBytes joined(std::initializer_list<ByteSpan> parts);

  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept = default;  // wipes the value it replaces
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() = default;

  // Another secret with the same octets.
  SecretBytes clone() const;
  // The octets as plain bytes, which nothing wipes: for a value that leaves as Bytes (a
  // ciphertext, for one).
  Bytes toBytes() const;

  std::size_t size() const noexcept { return octets_.size(); }
  bool empty() const noexcept { return octets_.empty(); }
  std::uint8_t* data() noexcept { return octets_.bytes().data(); }
  const std::uint8_t* data() const noexcept { return octets_.bytes().data(); }
  std::uint8_t* begin() noexcept { return data(); }
  std::uint8_t* end() noexcept { return data() + size(); }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  // Where to write the secret (random bytes, a digest, a derived key).
  std::span<std::uint8_t> span() noexcept { return octets_.bytes(); }
  ByteSpan span() const noexcept { return octets_.bytes(); }
  // Read through a span wherever bytes are taken: nothing is copied.
  operator ByteSpan() const noexcept { return span(); }  // NOLINT: implicit by design

  // Keeps the first size octets (size at most size()) and wipes the rest.
  void shrink(std::size_t size) noexcept { octets_.truncate(size); }
  // Wipes the octets and leaves the value empty.
  void clear() noexcept { octets_.clear(); }

 private:
  Secret octets_;
};

}  // namespace vexa::crypto
