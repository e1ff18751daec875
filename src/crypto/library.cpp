/*
 * Keeps one lazily built OpenSSL library context and caches each algorithm fetched from it.
 * Constant tables, checked at compile time to be indexed by their enums, give each algorithm's
 * OpenSSL name, digest length and whether the legacy provider supplies it. The Library singleton
 * records any set-up failure as text instead of throwing, and every later request returns that
 * error. Fetches go through one mutex-guarded cache that tries to load the legacy provider at most
 * once.
 */
#include "crypto/library.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <array>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "crypto/builtin_provider.h"

namespace vexa::crypto {

namespace {

// A binary with libcrypto linked in statically must not load OpenSSL's legacy module (it links
// the system's shared libcrypto): the program's own provider of MD4 and RC4 takes its place.
#ifdef VEXA_PORTABLE
constexpr bool kBuiltinLegacy = true;
#else
constexpr bool kBuiltinLegacy = false;
#endif

// legacy: the algorithm comes from the legacy provider.
struct DigestRow {
  Digest id;
  const char* name;
  std::size_t bytes;
  bool legacy;
};
// Indexed by Digest; bytes is what digestBytes reports and what the digest functions demand of
// their output spans.
constexpr std::array<DigestRow, 5> kDigests{{
    {Digest::kMd4, "MD4", 16, true},
    {Digest::kMd5, "MD5", 16, false},
    {Digest::kSha1, "SHA1", 20, false},
    {Digest::kSha256, "SHA256", 32, false},
    {Digest::kSha384, "SHA384", 48, false},
}};

struct CipherRow {
  Cipher id;
  const char* name;
  bool legacy;
};
constexpr std::array<CipherRow, 6> kCiphers{{
    {Cipher::kAes128Cbc, "AES-128-CBC", false},
    {Cipher::kAes256Cbc, "AES-256-CBC", false},
    {Cipher::kAes128CbcCts, "AES-128-CBC-CTS", false},
    {Cipher::kAes256CbcCts, "AES-256-CBC-CTS", false},
    {Cipher::kDes3Cbc, "DES-EDE3-CBC", false},
    {Cipher::kRc4, "RC4", true},
}};

struct KdfRow {
  Kdf id;
  const char* name;
  bool legacy;
};
constexpr std::array<KdfRow, 3> kKdfs{{
    {Kdf::kPbkdf2, "PBKDF2", false},
    {Kdf::kKbkdf, "KBKDF", false},
    {Kdf::kKrb5kdf, "KRB5KDF", false},
}};

// Each table is indexed by its enum.
template <class Table>
constexpr bool inEnumOrder(const Table& table) {
  // A row out of place fails the static_assert below, so rowOf's direct index finds the row of the
  // enum asked for.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].id) != i) return false;
  }
  return true;
}
static_assert(inEnumOrder(kDigests) && inEnumOrder(kCiphers) && inEnumOrder(kKdfs));

template <class Table, class Id>
const auto& rowOf(const Table& table, Id id) {
  // No search: the position is the enum's value, e.g. Digest::kSha1 is 2 and finds the SHA1 row.
  return table[static_cast<std::size_t>(id)];
}

class Library {
 public:
  // Each failure stops set-up and leaves its reason in error_, which is written nowhere else;
  // context() and every uncached fetch then return it.
  Library() {
    ctx_ = OSSL_LIB_CTX_new();
    if (ctx_ == nullptr) {
      error_ = cat("crypto: cannot create a library context: ", opensslErrorText());
      return;
    }
    if constexpr (kBuiltinLegacy) {
      // A provider registered in the context under a name is what loading that name finds;
      // no module is looked for.
      if (OSSL_PROVIDER_add_builtin(ctx_, "legacy", &vexaBuiltinProviderInit) != 1) {
        error_ = cat("crypto: cannot register the built-in legacy provider: ", opensslErrorText());
        return;
      }
    }
    defaultProvider_ = OSSL_PROVIDER_load(ctx_, "default");
    if (defaultProvider_ == nullptr) {
      error_ = cat("crypto: cannot load the default provider: ", opensslErrorText());
    }
  }

  // Fetched algorithms are freed before the providers that supply them are unloaded, and the
  // context goes last.
  ~Library() {
    for (EVP_MD* md : digests_) EVP_MD_free(md);
    for (EVP_CIPHER* c : ciphers_) EVP_CIPHER_free(c);
    for (EVP_KDF* k : kdfs_) EVP_KDF_free(k);
    EVP_MAC_free(hmac_);
    if (legacyProvider_ != nullptr) OSSL_PROVIDER_unload(legacyProvider_);
    if (defaultProvider_ != nullptr) OSSL_PROVIDER_unload(defaultProvider_);
    OSSL_LIB_CTX_free(ctx_);
  }

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  Result<OSSL_LIB_CTX*> context() const {
    if (!error_.empty()) return Error(error_);
    return ctx_;
  }

  Result<const EVP_MD*> digest(Digest d) {
    const DigestRow& row = rowOf(kDigests, d);
    // The cache holds non-const EVP_MD pointers; callers receive them as const.
    auto md = cached(digests_[static_cast<std::size_t>(d)], row.name, row.legacy, &EVP_MD_fetch);
    if (!md) return std::move(md).error();
    return *md;
  }
  Result<const EVP_CIPHER*> cipher(Cipher c) {
    const CipherRow& row = rowOf(kCiphers, c);
    auto cipher =
        cached(ciphers_[static_cast<std::size_t>(c)], row.name, row.legacy, &EVP_CIPHER_fetch);
    if (!cipher) return std::move(cipher).error();
    return *cipher;
  }
  Result<EVP_KDF*> kdf(Kdf k) {
    const KdfRow& row = rowOf(kKdfs, k);
    return cached(kdfs_[static_cast<std::size_t>(k)], row.name, row.legacy, &EVP_KDF_fetch);
  }
  Result<EVP_MAC*> hmac() { return cached(hmac_, "HMAC", false, &EVP_MAC_fetch); }

 private:
  template <class T>
  Result<T*> cached(T*& slot, const char* algorithm, bool legacy,
                    T* (*fetchFrom)(OSSL_LIB_CTX*, const char*, const char*)) {
    std::lock_guard<std::mutex> lock(mu_);
    // A slot is filled only by a successful fetch, so a cached algorithm is returned before error_
    // is consulted.
    if (slot != nullptr) return slot;
    if (!error_.empty()) return Error(error_);
    // The legacy provider is loaded for the first algorithm of its own that is asked for.
    if (legacy && !legacyTried_) {
      // Set before the load so a failed load is not repeated; its reason is kept for every later
      // legacy failure.
      legacyTried_ = true;
      legacyProvider_ = OSSL_PROVIDER_load(ctx_, "legacy");
      if (legacyProvider_ == nullptr) legacyError_ = opensslErrorText();
    }
    // A failed fetch stores null, so the next request for this algorithm tries again.
    slot = fetchFrom(ctx_, algorithm, nullptr);
    if (slot != nullptr) return slot;
    std::string why = opensslErrorText();
    // For example, MD4 after a failed legacy load gives "crypto: MD4 unavailable: <fetch error>
    // (the legacy provider could not be loaded: <load error>)".
    if (legacy && !legacyError_.empty()) {
      why = cat(why, " (the legacy provider could not be loaded: ", legacyError_, ")");
    }
    return Error(cat("crypto: ", algorithm, " unavailable: ", why));
  }

  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* defaultProvider_ = nullptr;
  OSSL_PROVIDER* legacyProvider_ = nullptr;
  std::string error_;  // why there is no usable context
  std::mutex mu_;
  bool legacyTried_ = false;
  std::string legacyError_;  // why the legacy provider is missing
  std::array<EVP_MD*, kDigests.size()> digests_{};
  std::array<EVP_CIPHER*, kCiphers.size()> ciphers_{};
  std::array<EVP_KDF*, kKdfs.size()> kdfs_{};
  EVP_MAC* hmac_ = nullptr;
};

Library& library() {
  // Built on the first call, with the language making that initialization thread-safe, and
  // destroyed at exit.
  static Library lib;
  return lib;
}

}  // namespace

const char* name(Digest digest) {
  return rowOf(kDigests, digest).name;
}
const char* name(Cipher cipher) {
  return rowOf(kCiphers, cipher).name;
}
const char* name(Kdf kdf) {
  return rowOf(kKdfs, kdf).name;
}
std::size_t digestBytes(Digest digest) {
  return rowOf(kDigests, digest).bytes;
}

Result<OSSL_LIB_CTX*> libraryContext() {
  return library().context();
}
Result<const EVP_MD*> fetch(Digest digest) {
  return library().digest(digest);
}
Result<const EVP_CIPHER*> fetch(Cipher cipher) {
  return library().cipher(cipher);
}
Result<EVP_KDF*> fetch(Kdf kdf) {
  return library().kdf(kdf);
}
Result<EVP_MAC*> fetchHmac() {
  return library().hmac();
}

std::string opensslErrorText() {
  const unsigned long code = ERR_get_error();
  // ERR_get_error took the earliest error; the rest are dropped so a later failure does not report
  // a stale one.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  // ERR_error_string_n truncates to fit and terminates the text, so 256 bytes bound it.
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

Error opensslFailure(std::string_view what) {
  return Error(cat("crypto: ", what, " failed: ", opensslErrorText()));
}

}  // namespace vexa::crypto
