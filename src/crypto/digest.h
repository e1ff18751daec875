// Digests, HMAC and PBKDF2 from the library context. Each takes its input as parts that are
// fed in turn, as if joined, without a joined copy. The results that come back as values are
// SecretBytes: their callers hash passwords and derive keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/result.h"
#include "crypto/library.h"
#include "crypto/secret_bytes.h"

namespace vexa::crypto {

// The digest of the parts, written to out, which must be digestBytes(digest) long.
Status digest(Digest digest, std::initializer_list<ByteSpan> parts, std::span<std::uint8_t> out);
Result<SecretBytes> digest(Digest digest, std::initializer_list<ByteSpan> parts);

// HMAC (RFC 2104) under key over the parts, written to out, which must be digestBytes(digest)
// long. The key may be empty.
Status hmac(Digest digest, ByteSpan key, std::initializer_list<ByteSpan> parts,
            std::span<std::uint8_t> out);
Result<SecretBytes> hmac(Digest digest, ByteSpan key, std::initializer_list<ByteSpan> parts);

// PBKDF2 (RFC 8018) with HMAC of the digest, filling out. iterations must be at least 1.
Status pbkdf2(Digest digest, ByteSpan password, ByteSpan salt, std::uint32_t iterations,
              std::span<std::uint8_t> out);

}  // namespace vexa::crypto
