// The secure random source: OpenSSL's generator in the library context, seeded by the operating
// system. A failure is an error for the caller to pass on; nothing here falls back to a weaker
// source.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace vexa::crypto {

// Fills out. The error reads "crypto: secure random source failed: ...".
Status randomBytes(std::span<std::uint8_t> out);

}  // namespace vexa::crypto
