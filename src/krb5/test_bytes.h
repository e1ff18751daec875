// Byte helpers shared by the Kerberos layer's tests: hex text to bytes and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "krb5/der.h"

namespace vexa::krb5::testing {

// "00 1a ff" or "001aff" to bytes; blanks between bytes are skipped.
inline Bytes hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
    i += 2;
  }
  return out;
}

inline std::string toHex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 15]);
  }
  return s;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vexa::krb5::testing
