// Helpers of the Kerberos layer's tests: hex text to bytes and back (tests/support/hex.h), text
// as bytes, and expected messages that name a random nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "krb5/der.h"
#include "support/hex.h"

namespace vexa::krb5::testing {

using vexa::testing::hex;
using vexa::testing::toHex;

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A request's nonce is random: in an expected message, "{sent}" stands for it and "{sent^1}"
// for the nonce of a reply that flipped its lowest bit.
inline std::string withNonce(std::string text, std::uint32_t sent) {
  const std::pair<std::string_view, std::uint32_t> tokens[] = {{"{sent}", sent},
                                                               {"{sent^1}", sent ^ 1}};
  for (const auto& [token, value] : tokens) {
    if (const auto at = text.find(token); at != std::string::npos) {
      text.replace(at, token.size(), std::to_string(value));
    }
  }
  return text;
}

}  // namespace vexa::krb5::testing
