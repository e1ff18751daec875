#include "crypto/secret_bytes.h"

#include <openssl/crypto.h>

#include <cassert>
#include <cstring>
#include <utility>

namespace vexa::crypto {

SecretBytes::SecretBytes(std::size_t size)
    : data_(size == 0 ? nullptr : std::make_unique<std::uint8_t[]>(size)),
      size_(size),
      capacity_(size) {}

SecretBytes::SecretBytes(ByteSpan bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes SecretBytes::joined(std::initializer_list<ByteSpan> parts) {
  std::size_t total = 0;
  for (const ByteSpan p : parts) total += p.size();
  SecretBytes out(total);
  std::size_t at = 0;
  for (const ByteSpan p : parts) {
    if (p.empty()) continue;
    std::memcpy(out.data_.get() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  clear();
}

SecretBytes SecretBytes::clone() const {
  return SecretBytes(span());
}

Bytes SecretBytes::toBytes() const {
  return Bytes(begin(), end());
}

void SecretBytes::shrink(std::size_t size) noexcept {
  assert(size <= size_);
  if (size >= size_) return;
  OPENSSL_cleanse(data_.get() + size, size_ - size);
  size_ = size;
}

void SecretBytes::clear() noexcept {
  if (data_) OPENSSL_cleanse(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity reaches the whole buffer (a short string's own too) without a new
  // allocation.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace vexa::crypto
