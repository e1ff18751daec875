// The OpenSSL library context of this program's own cryptography (NTLM and Kerberos), kept apart
// from the process's default context so TLS and everything else stay as OpenSSL is configured.
// It has the default provider, and the legacy one (MD4, RC4) from the first fetch of one of its
// algorithms; in the portable build that legacy provider is the program's own
// (builtin_provider.h). The context is made on first use and released at exit, together with
// every algorithm fetched from it; the release runs before OpenSSL's own clean-up, which was
// registered earlier.
//
// Algorithms are named by the enums below and fetched once each; the pointers stay valid until
// exit. Errors read "crypto: ...".
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vexa::crypto {

enum class Digest : std::uint8_t { kMd4, kMd5, kSha1, kSha256, kSha384 };
enum class Cipher : std::uint8_t {
  kAes128Cbc,
  kAes256Cbc,
  kAes128CbcCts,
  kAes256CbcCts,
  kDes3Cbc,
  kRc4,
};
enum class Kdf : std::uint8_t { kPbkdf2, kKbkdf, kKrb5kdf };

// OpenSSL's name of an algorithm ("SHA256", "AES-128-CBC-CTS", "KRB5KDF").
const char* name(Digest digest);
const char* name(Cipher cipher);
const char* name(Kdf kdf);
// The length of a digest.
std::size_t digestBytes(Digest digest);

Result<OSSL_LIB_CTX*> libraryContext();
Result<const EVP_MD*> fetch(Digest digest);
Result<const EVP_CIPHER*> fetch(Cipher cipher);
Result<EVP_KDF*> fetch(Kdf kdf);
Result<EVP_MAC*> fetchHmac();

// The text of OpenSSL's earliest queued error, or "unknown error" when none is queued. Empties
// the queue.
std::string opensslErrorText();
// "crypto: <what> failed: " followed by opensslErrorText().
Error opensslFailure(std::string_view what);

}  // namespace vexa::crypto
