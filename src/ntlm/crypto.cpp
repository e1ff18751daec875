#include "ntlm/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "base/text.h"

namespace vexa::ntlm {

namespace {

std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A library context of our own with the legacy provider (for MD4) beside the default one, so
// the process-wide default context used for TLS stays as OpenSSL configured it.
struct Algorithms {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_MAC* hmac = nullptr;
  std::string error;

  Algorithms() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) {
      error = cat("crypto: cannot create a library context: ", opensslError());
      return;
    }
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
      error = cat("crypto: cannot load the default provider: ", opensslError());
      return;
    }
    if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      error = cat("crypto: cannot load the legacy provider (MD4): ", opensslError());
      return;
    }
    md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
    if (md4 == nullptr) {
      error = cat("crypto: MD4 unavailable: ", opensslError());
      return;
    }
    md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
    if (md5 == nullptr) {
      error = cat("crypto: MD5 unavailable: ", opensslError());
      return;
    }
    hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    if (hmac == nullptr) error = cat("crypto: HMAC unavailable: ", opensslError());
  }
  // Kept for the life of the process.
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

Result<Hash16> digest(const EVP_MD* md, const char* name, ByteSpan data) {
  Hash16 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != out.size()) {
    return Error(cat("crypto: ", name, " failed: ", opensslError()));
  }
  return out;
}

}  // namespace

Result<Hash16> md4(ByteSpan data) {
  const auto& a = algorithms();
  if (a.md4 == nullptr) return Error(a.error);
  return digest(a.md4, "MD4", data);
}

Result<Hash16> md5(ByteSpan data) {
  const auto& a = algorithms();
  if (a.md5 == nullptr) return Error(a.error);
  return digest(a.md5, "MD5", data);
}

Result<Hash16> hmacMd5(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  const auto& a = algorithms();
  if (a.hmac == nullptr) return Error(a.error);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> mac(EVP_MAC_CTX_new(a.hmac),
                                                                 &EVP_MAC_CTX_free);
  if (!mac) return Error(cat("crypto: HMAC-MD5 failed: ", opensslError()));
  char digestName[] = "MD5";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t kNoKey = 0;
  if (EVP_MAC_init(mac.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    return Error(cat("crypto: HMAC-MD5 failed: ", opensslError()));
  }
  for (const auto part : parts) {
    if (EVP_MAC_update(mac.get(), part.data(), part.size()) != 1) {
      return Error(cat("crypto: HMAC-MD5 failed: ", opensslError()));
    }
  }
  Hash16 out{};
  std::size_t len = 0;
  if (EVP_MAC_final(mac.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return Error(cat("crypto: HMAC-MD5 failed: ", opensslError()));
  }
  return out;
}

Status randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error(cat("crypto: secure random source failed: ", opensslError()));
  }
  return {};
}

}  // namespace vexa::ntlm
