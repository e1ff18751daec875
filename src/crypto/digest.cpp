/*
 * Computes digests, HMACs and PBKDF2 keys with algorithms fetched from the shared library context.
 * Each call checks the output length against the digest table and fetches the cached algorithm. It
 * then makes a fresh OpenSSL context owned by a unique_ptr, feeds every part in order and
 * finalizes straight into the caller's span. The value-returning overloads size a SecretBytes and
 * delegate. A failed OpenSSL step becomes an error naming the algorithm, and the context is freed
 * on every return path.
 */
#include "crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "base/text.h"

namespace vexa::crypto {

namespace {

// Deleters that let unique_ptr release each OpenSSL context on every early return.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Any length other than the table's is refused; MD5 (16 bytes) with a 20-byte span gives "crypto:
// MD5 output of 16 bytes does not fit 20 bytes".
Status checkOutput(Digest d, std::size_t have) {
  if (have == digestBytes(d)) return {};
  return Error(cat("crypto: ", name(d), " output of ", digestBytes(d), " bytes does not fit ", have,
                   " bytes"));
}

// OpenSSL wants a non-null pointer even for an empty key or password.
const std::uint8_t* nonNull(ByteSpan b) {
  // Static, so the returned address outlives the call.
  static const std::uint8_t kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

}  // namespace

Status digest(Digest d, std::initializer_list<ByteSpan> parts, std::span<std::uint8_t> out) {
  if (auto st = checkOutput(d, out.size()); !st) return st;
  auto md = fetch(d);
  if (!md) return std::move(md).error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), *md, nullptr) != 1) return opensslFailure(name(d));
  for (const ByteSpan p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return opensslFailure(name(d));
  }
  unsigned int len = 0;
  // The fetched algorithm's real size is compared with out before finalizing, so a table entry
  // that disagreed with OpenSSL fails here instead of EVP_DigestFinal_ex writing past out.
  if (EVP_MD_CTX_get_size(ctx.get()) != static_cast<int>(out.size()) ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return opensslFailure(name(d));
  }
  return {};
}

Result<SecretBytes> digest(Digest d, std::initializer_list<ByteSpan> parts) {
  SecretBytes out(digestBytes(d));
  if (auto st = digest(d, parts, out.span()); !st) return std::move(st).error();
  return out;
}

Status hmac(Digest d, ByteSpan key, std::initializer_list<ByteSpan> parts,
            std::span<std::uint8_t> out) {
  if (auto st = checkOutput(d, out.size()); !st) return st;
  auto mac = fetchHmac();
  if (!mac) return std::move(mac).error();
  const std::string what = cat("HMAC-", name(d));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(*mac));
  if (!ctx) return opensslFailure(what);
  // name(d) points at a static table string that OpenSSL only reads; length 0 makes OpenSSL
  // measure the string itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name(d)), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), nonNull(key), key.size(), params) != 1) return opensslFailure(what);
  for (const ByteSpan p : parts) {
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return opensslFailure(what);
  }
  std::size_t len = 0;
  // out.size() is passed as the limit, so a longer HMAC fails instead of overflowing, and len must
  // also match exactly.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return opensslFailure(what);
  }
  return {};
}

Result<SecretBytes> hmac(Digest d, ByteSpan key, std::initializer_list<ByteSpan> parts) {
  SecretBytes out(digestBytes(d));
  if (auto st = hmac(d, key, parts, out.span()); !st) return std::move(st).error();
  return out;
}

Status pbkdf2(Digest d, ByteSpan password, ByteSpan salt, std::uint32_t iterations,
              std::span<std::uint8_t> out) {
  auto kdf = fetch(Kdf::kPbkdf2);
  if (!kdf) return std::move(kdf).error();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(*kdf));
  if (!ctx) return opensslFailure("PBKDF2");
  // Copied into a 64-bit local because the iteration parameter is built as uint64 from an address
  // that must live until the derive call.
  std::uint64_t iter = iterations;
  int noLowerBounds = 1;  // RFC 8018 has none; the SP 800-132 minimums are not ours to impose
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD, const_cast<std::uint8_t*>(nonNull(password)), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(nonNull(salt)), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(name(d)), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noLowerBounds),
      OSSL_PARAM_construct_end()};
  // The derived length comes from out alone, so any size can be asked for; it is not tied to the
  // digest's length.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return opensslFailure("PBKDF2");
  }
  return {};
}

}  // namespace vexa::crypto
