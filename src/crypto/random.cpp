/*
 * Fills a buffer from OpenSSL's generator in the program's context; an empty buffer succeeds
 * without creating the context.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <utility>

#include "crypto/library.h"

namespace vexa::crypto {

Status randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  auto ctx = libraryContext();
  if (!ctx) return std::move(ctx).error();
  if (RAND_bytes_ex(*ctx, out.data(), out.size(), 0) != 1) {
    return opensslFailure("secure random source");
  }
  return {};
}

}  // namespace vexa::crypto
