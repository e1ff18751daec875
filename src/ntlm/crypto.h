// The cryptographic primitives NTLM needs, all from OpenSSL: MD4 (legacy provider), MD5,
// HMAC-MD5 and the secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/result.h"

namespace vexa::ntlm {

using Hash16 = std::array<std::uint8_t, 16>;
using ByteSpan = std::span<const std::uint8_t>;

Result<Hash16> md4(ByteSpan data);
Result<Hash16> md5(ByteSpan data);
// HMAC-MD5 over the concatenation of the given parts.
Result<Hash16> hmacMd5(ByteSpan key, std::initializer_list<ByteSpan> parts);

// Fills out from the operating system's secure random source.
Status randomBytes(std::span<std::uint8_t> out);

}  // namespace vexa::ntlm
