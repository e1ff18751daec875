// Bytes that hold a secret: a key, a password-derived value, a decrypted message. The buffer is
// wiped (OPENSSL_cleanse) when the value goes, when another value is assigned over it and when
// it is cut shorter. A secret is never copied by accident: the copy constructor and assignment
// are deleted, and the two ways to copy, clone() and toBytes(), say so at the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "base/encoding.h"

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

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;  // wipes the value it replaces
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // Another secret with the same octets.
  SecretBytes clone() const;
  // The octets as plain bytes, which nothing wipes: for a value that leaves as Bytes (the key of
  // an EncryptionKey, for one).
  Bytes toBytes() const;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::uint8_t* begin() noexcept { return data_.get(); }
  std::uint8_t* end() noexcept { return data_.get() + size_; }
  const std::uint8_t* begin() const noexcept { return data_.get(); }
  const std::uint8_t* end() const noexcept { return data_.get() + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // Where to write the secret (random bytes, a digest, a derived key).
  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  ByteSpan span() const noexcept { return {data_.get(), size_}; }
  // Read through a span wherever bytes are taken: nothing is copied.
  operator ByteSpan() const noexcept { return span(); }  // NOLINT: implicit by design

  // Keeps the first size octets (size at most size()) and wipes the rest.
  void shrink(std::size_t size) noexcept;
  // Wipes the octets and leaves the value empty.
  void clear() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the length of data_, wiped whole
};

// Overwrites text that held a secret (a password, a credential header) up to its capacity, the
// characters past its end included, and leaves it empty. The allocation stays with text.
void wipe(std::string& text) noexcept;

}  // namespace vexa::crypto
