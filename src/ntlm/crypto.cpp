#include "ntlm/crypto.h"

#include <utility>

#include "crypto/digest.h"

namespace vexa::ntlm {

Result<crypto::SecretBytes> md4(ByteSpan data) {
  return crypto::digest(crypto::Digest::kMd4, {data});
}

Result<Hash16> hmacMd5(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  Hash16 out{};
  if (auto st = crypto::hmac(crypto::Digest::kMd5, key, parts, out); !st) {
    return std::move(st).error();
  }
  return out;
}

}  // namespace vexa::ntlm
