// Secret: the one owner of secret bytes in memory (passwords, keys, credential headers, a login
// body). A string-like value whose buffer is wiped (explicit_bzero, which the compiler may not
// drop) whenever bytes could be left behind:
//   - when the value goes (destruction, clear(), a move out of it);
//   - when another value is assigned over it;
//   - when it grows beyond its buffer: the bytes move to a larger buffer and the old one is wiped
//     before it is freed, so no stale copy is left in released memory;
//   - when it is cut shorter (the bytes past the new end).
// A copy is a Secret of its own, wiped in its turn. Reading it never copies: it is seen as a
// std::string_view, or as octets (bytes()). Turning it into a std::string, which nothing
// wipes, is spelled out at the call (unsafeString()).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa {

class Secret {
 public:
  using value_type = char;

  Secret() noexcept = default;
  // A copy of text. Implicit: taking text into a Secret is always safe; the other way is not.
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view> Secret(
      const Text& text)  // NOLINT(google-explicit-constructor)
      : Secret(std::string_view(text), Tag{}) {}
  // size zero bytes.
  explicit Secret(std::size_t size);

  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  char* begin() noexcept { return data_.get(); }
  char* end() noexcept { return data_.get() + size_; }
  const char* begin() const noexcept { return data_.get(); }
  const char* end() const noexcept { return data_.get() + size_; }
  char& operator[](std::size_t i) noexcept { return data_[i]; }
  char operator[](std::size_t i) const noexcept { return data_[i]; }

  std::string_view view() const noexcept { return {data_.get(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: read in place
  // The same bytes as octets, for the crypto code.
  std::span<const std::uint8_t> bytes() const noexcept;
  std::span<std::uint8_t> bytes() noexcept;
  // A std::string with the same bytes, which nothing wipes: only where a value must leave as
  // plain text (an answer to a caller that owns it).
  std::string unsafeString() const { return std::string(view()); }

  // Room for n bytes in all; a larger buffer takes the bytes and the old one is wiped.
  void reserve(std::size_t n);
  // Grows with copies of c, or cuts the value shorter and wipes the bytes past its end.
  void resize(std::size_t n, char c = '\0');
  // Adds text at the end. The text may be a view of this value, as with std::string::append:
  // the bytes it showed before the call are added, even when the buffer grows.
  Secret& append(std::string_view text);
  void push_back(char c);
  Secret& operator+=(std::string_view text) { return append(text); }
  Secret& operator+=(char c) {
    push_back(c);
    return *this;
  }
  // n copies of c in place of the value.
  void assign(std::size_t n, char c) {
    clear();
    resize(n, c);
  }
  // Keeps the first n bytes (n at most size()) and wipes the rest; the buffer stays.
  void truncate(std::size_t n) noexcept;
  // Wipes the bytes and frees the buffer.
  void clear() noexcept;

  friend bool operator==(const Secret& a, std::string_view b) noexcept { return a.view() == b; }
  // Secret against Secret: a template, so that text (a std::string, a literal) is compared
  // through the overload above and never made into a Secret for it.
  template <class Other>
  requires std::same_as<Other, Secret>
  friend bool operator==(const Secret& a, const Other& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Secret& a, std::span<const std::uint8_t> b) noexcept {
    return std::ranges::equal(a.bytes(), b);
  }

 private:
  struct Tag {};
  Secret(std::string_view text, Tag);
  // Room for at least n bytes, growing geometrically.
  void grow(std::size_t n);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the length of data_, wiped whole
};

}  // namespace vexa
