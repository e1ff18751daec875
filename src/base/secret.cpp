#include "base/secret.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace vexa {

namespace {

void wipeBytes(char* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace

Secret::Secret(std::string_view text, Tag) {
  if (text.empty()) return;
  data_ = std::make_unique_for_overwrite<char[]>(text.size());
  capacity_ = text.size();
  std::memcpy(data_.get(), text.data(), text.size());
  size_ = text.size();
}

Secret::Secret(std::size_t size)
    : data_(size == 0 ? nullptr : std::make_unique<char[]>(size)), size_(size), capacity_(size) {}

Secret::Secret(const Secret& other) : Secret(other.view(), Tag{}) {}

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) *this = Secret(other);
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Secret::~Secret() {
  clear();
}

std::span<const std::uint8_t> Secret::bytes() const noexcept {
  return {reinterpret_cast<const std::uint8_t*>(data_.get()), size_};
}

std::span<std::uint8_t> Secret::bytes() noexcept {
  return {reinterpret_cast<std::uint8_t*>(data_.get()), size_};
}

void Secret::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<char[]>(n);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  wipeBytes(data_.get(), capacity_);
  data_ = std::move(bigger);
  capacity_ = n;
}

void Secret::grow(std::size_t n) {
  if (n > capacity_) reserve(std::max(n, capacity_ * 2));
}

void Secret::resize(std::size_t n, char c) {
  if (n <= size_) {
    truncate(n);
    return;
  }
  grow(n);
  std::memset(data_.get() + size_, c, n - size_);
  size_ = n;
}

void Secret::truncate(std::size_t n) noexcept {
  if (n >= size_) return;
  wipeBytes(data_.get() + n, size_ - n);
  size_ = n;
}

Secret& Secret::append(std::string_view text) {
  if (text.empty()) return *this;
  // The text may be a view of this value: when growing moves the bytes (and wipes and frees
  // the old buffer), it is read again at the same place in the new one.
  const char* const buffer = data_.get();
  const bool own = buffer != nullptr && std::less_equal<>()(buffer, text.data()) &&
                   std::less<>()(text.data(), buffer + size_);
  const std::size_t at = own ? static_cast<std::size_t>(text.data() - buffer) : 0;
  grow(size_ + text.size());
  const char* const source = own ? data_.get() + at : text.data();
  std::memmove(data_.get() + size_, source, text.size());
  size_ += text.size();
  return *this;
}

void Secret::push_back(char c) {
  grow(size_ + 1);
  data_[size_++] = c;
}

void Secret::clear() noexcept {
  wipeBytes(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace vexa
