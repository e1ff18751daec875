// The cryptographic primitives NTLM needs, from the crypto layer: MD4 for the NT hash, HMAC-MD5
// and the secure random source. Errors read "crypto: ...".
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "base/result.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"

namespace vexa::ntlm {

using Hash16 = std::array<std::uint8_t, 16>;
using ByteSpan = crypto::ByteSpan;

// MD4 of data. Its one use is the NT hash (MD4 of the password in UTF-16LE), a password
// equivalent, so the value is wiped when it goes.
Result<crypto::SecretBytes> md4(ByteSpan data);
// HMAC-MD5 over the concatenation of the given parts.
Result<Hash16> hmacMd5(ByteSpan key, std::initializer_list<ByteSpan> parts);

// Fills out from the secure random source; a failure is an error.
using crypto::randomBytes;

}  // namespace vexa::ntlm
