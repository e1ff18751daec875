#include "krb5/etypes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/text.h"

namespace vexa::krb5 {

namespace {

using ByteSpan = std::span<const std::uint8_t>;

ByteSpan bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The text of OpenSSL's last error, for messages that name a failed primitive.
Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(cat(what, " failed"));
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return Error(cat(what, " failed: ", buf.data()));
}

// ---- OpenSSL objects ----

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A library context with the legacy provider (RC4, MD4) next to the default one, kept apart
// from the process's default context so TLS and everything else stay unaffected. Made once,
// released at exit (before OpenSSL's own clean-up, which was registered earlier).
struct LegacyAlgorithms {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* legacyProvider = nullptr;
  OSSL_PROVIDER* defaultProvider = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  EVP_MD* md4 = nullptr;

  LegacyAlgorithms() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx != nullptr) {
      legacyProvider = OSSL_PROVIDER_load(ctx, "legacy");
      defaultProvider = OSSL_PROVIDER_load(ctx, "default");
    }
    if (legacyProvider != nullptr && defaultProvider != nullptr) {
      rc4 = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
      md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
    }
    ERR_clear_error();
  }
  ~LegacyAlgorithms() {
    EVP_CIPHER_free(rc4);
    EVP_MD_free(md4);
    if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
    OSSL_LIB_CTX_free(ctx);
  }
  LegacyAlgorithms(const LegacyAlgorithms&) = delete;
  LegacyAlgorithms& operator=(const LegacyAlgorithms&) = delete;
};

const LegacyAlgorithms& legacy() {
  static const LegacyAlgorithms algs;
  return algs;
}

// The ciphers of the default context, fetched once per name.
class CipherCache {
 public:
  ~CipherCache() {
    for (auto& entry : cache_) EVP_CIPHER_free(entry.second);
  }
  const EVP_CIPHER* get(const char* name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [n, c] : cache_) {
      if (n == name) return c;
    }
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c != nullptr) cache_.emplace_back(name, c);
    return c;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, EVP_CIPHER*>> cache_;
};

const EVP_CIPHER* fetchedCipher(const char* name) {
  static CipherCache cache;
  return cache.get(name);
}

// One-shot symmetric operation with a zero IV and no padding. cts: CBC with ciphertext
// stealing in the CS3 variant (the Kerberos one: the last two blocks swapped).
Result<Bytes> cipherZeroIv(const EVP_CIPHER* cipher, ByteSpan key, ByteSpan in, bool encrypt, bool cts) {
  if (cipher == nullptr) return opensslError("fetching a cipher");
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return Error(cat("key of ", key.size(), " bytes does not fit the cipher"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return opensslError("EVP_CIPHER_CTX_new");
  const std::array<std::uint8_t, 16> iv{};
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  char cs3[] = "CS3";
  if (cts) params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, cs3, 0);
  const int ivLen = EVP_CIPHER_get_iv_length(cipher);
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), ivLen > 0 ? iv.data() : nullptr, encrypt ? 1 : 0,
                         params) != 1) {
    return opensslError("cipher initialisation");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(in.size() + 32);
  int n = 0;
  int fin = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    return opensslError("cipher");
  }
  out.resize(static_cast<std::size_t>(n + fin));
  if (out.size() != in.size()) return Error("cipher output of unexpected length");
  return out;
}

Result<Bytes> hmac(const EVP_MD* md, ByteSpan key, std::initializer_list<ByteSpan> parts) {
  // HMAC over the concatenation of parts.
  Bytes joined;
  for (ByteSpan p : parts) joined.insert(joined.end(), p.begin(), p.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), joined.data(), joined.size(), out.data(), &len) == nullptr) {
    return opensslError("HMAC");
  }
  return Bytes(out.begin(), out.begin() + len);
}

Result<Bytes> digest(const EVP_MD* md, std::initializer_list<ByteSpan> parts) {
  if (md == nullptr) return Error("digest not available");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return opensslError("digest");
  for (ByteSpan p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return opensslError("digest");
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) return opensslError("digest");
  return Bytes(out.begin(), out.begin() + len);
}

Result<Bytes> deriveKdf(const char* kdfName, OSSL_PARAM* params, std::size_t outBytes) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdfName, nullptr);
  if (kdf == nullptr) return opensslError(cat("fetching ", kdfName));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return opensslError(kdfName);
  Bytes out(outBytes);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return opensslError(kdfName);
  return out;
}

// RFC 3961 5.1 DK(Key, Constant) = random-to-key(DR(Key, Constant)), computed by OpenSSL's
// KRB5KDF (which applies the des3 parity fix itself).
Result<Bytes> krb5kdf(const char* cipherName, ByteSpan key, ByteSpan constant, std::size_t outBytes) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, const_cast<char*>(cipherName), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_CONSTANT, const_cast<std::uint8_t*>(constant.data()),
                                        constant.size()),
      OSSL_PARAM_construct_end()};
  return deriveKdf(OSSL_KDF_NAME_KRB5KDF, params, outBytes);
}

// RFC 8009 5 KDF-HMAC-SHA2(key, label, k) = k-truncate(HMAC(key, 00000001 | label | 00 | k)),
// which is SP 800-108 counter mode: OpenSSL's KBKDF with HMAC and an empty context.
Result<Bytes> kdfHmacSha2(const char* digestName, ByteSpan key, ByteSpan label, std::size_t outBytes) {
  char mac[] = "HMAC";
  char mode[] = "counter";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(label.data()), label.size()),
      OSSL_PARAM_construct_end()};
  return deriveKdf(OSSL_KDF_NAME_KBKDF, params, outBytes);
}

// Key usage constant: the usage as four octets big-endian followed by one octet (RFC 3961 5.3).
std::array<std::uint8_t, 5> usageConstant(std::int32_t usage, std::uint8_t which) {
  const auto u = static_cast<std::uint32_t>(usage);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u), which};
}
constexpr std::uint8_t kKc = 0x99;
constexpr std::uint8_t kKe = 0xAA;
constexpr std::uint8_t kKi = 0x55;

constexpr std::string_view kKerberos = "kerberos";

// ---- des3 key handling (RFC 3961 6.3.1) ----

std::uint8_t withOddParity(std::uint8_t b) {
  b &= 0xFE;
  unsigned ones = 0;
  for (std::uint8_t v = b; v != 0; v >>= 1) ones += v & 1u;
  return static_cast<std::uint8_t>(b | ((ones % 2 == 0) ? 1 : 0));
}

// The weak and semi-weak DES keys (FIPS 74), with odd parity.
constexpr std::array<std::array<std::uint8_t, 8>, 16> kWeakDesKeys{{
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
}};

// DES3 random-to-key: each 7 octets become 8; the eighth collects the low bits of the seven
// (the low bit of octet j at bit j+1), and every octet gets odd parity. A weak DES key has its
// last octet changed by 0xF0.
Bytes des3RandomToKey(ByteSpan r) {
  Bytes key(24);
  for (std::size_t k = 0; k < 3; ++k) {
    std::uint8_t last = 0;
    for (std::size_t j = 0; j < 7; ++j) {
      const std::uint8_t b = r[7 * k + j];
      key[8 * k + j] = withOddParity(b);
      last = static_cast<std::uint8_t>(last | ((b & 1u) << (j + 1)));
    }
    key[8 * k + 7] = withOddParity(last);
    for (const auto& weak : kWeakDesKeys) {
      if (std::equal(weak.begin(), weak.end(), key.begin() + static_cast<std::ptrdiff_t>(8 * k))) {
        key[8 * k + 7] ^= 0xF0;
        break;
      }
    }
  }
  return key;
}

// ---- the table ----

enum class Family { kDes3, kAesSha1, kAesSha2, kRc4 };

struct Row {
  EncType info;
  Family family;
  const char* cipher;     // OpenSSL name of the message cipher
  const char* kdfCipher;  // KRB5KDF cipher (RFC 3961 types)
  const char* digest;     // HMAC digest
  std::size_t kiBytes;    // RFC 8009: length of Ki and Kc
};

constexpr std::array<Row, 6> kRows{{
    {{kEtypeDes3CbcSha1Kd, "des3-cbc-sha1-kd", 24, 8, 8, kCksumHmacSha1Des3Kd, 20, 20, 0}, Family::kDes3,
     "DES-EDE3-CBC", "DES-EDE3-CBC", "SHA1", 0},
    {{kEtypeAes128CtsHmacSha196, "aes128-cts-hmac-sha1-96", 16, 16, 16, kCksumHmacSha196Aes128, 12, 12, 4096},
     Family::kAesSha1, "AES-128-CBC-CTS", "AES-128-CBC", "SHA1", 0},
    {{kEtypeAes256CtsHmacSha196, "aes256-cts-hmac-sha1-96", 32, 16, 16, kCksumHmacSha196Aes256, 12, 12, 4096},
     Family::kAesSha1, "AES-256-CBC-CTS", "AES-256-CBC", "SHA1", 0},
    {{kEtypeAes128CtsHmacSha256128, "aes128-cts-hmac-sha256-128", 16, 16, 16, kCksumHmacSha256128Aes128, 16, 16,
      32768},
     Family::kAesSha2, "AES-128-CBC-CTS", nullptr, "SHA256", 16},
    {{kEtypeAes256CtsHmacSha384192, "aes256-cts-hmac-sha384-192", 32, 16, 16, kCksumHmacSha384192Aes256, 24, 24,
      32768},
     Family::kAesSha2, "AES-256-CBC-CTS", nullptr, "SHA384", 24},
    {{kEtypeRc4Hmac, "arcfour-hmac", 16, 8, 1, kCksumHmacMd5, 16, 16, 0}, Family::kRc4, nullptr, nullptr, "MD5",
     0},
}};

const Row* findRow(std::int32_t n) {
  for (const Row& r : kRows) {
    if (r.info.number == n) return &r;
  }
  return nullptr;
}

// The names of krb5.conf (with their aliases) and the number each stands for.
struct Name {
  std::string_view name;
  std::int32_t number;
};
constexpr std::array<Name, 28> kNames{{
    {"des-cbc-crc", 1},
    {"des-cbc-md4", 2},
    {"des-cbc-md5", 3},
    {"des", 3},
    {"des-cbc-raw", 4},
    {"des3-cbc-md5", 5},
    {"des3-cbc-raw", 6},
    {"des3-cbc-sha1", kEtypeDes3CbcSha1},
    {"des-hmac-sha1", 8},
    {"des3-cbc-sha1-kd", kEtypeDes3CbcSha1Kd},
    {"des3-hmac-sha1", kEtypeDes3CbcSha1Kd},
    {"aes128-cts-hmac-sha1-96", kEtypeAes128CtsHmacSha196},
    {"aes128-cts", kEtypeAes128CtsHmacSha196},
    {"aes128-sha1", kEtypeAes128CtsHmacSha196},
    {"aes256-cts-hmac-sha1-96", kEtypeAes256CtsHmacSha196},
    {"aes256-cts", kEtypeAes256CtsHmacSha196},
    {"aes256-sha1", kEtypeAes256CtsHmacSha196},
    {"aes128-cts-hmac-sha256-128", kEtypeAes128CtsHmacSha256128},
    {"aes128-sha2", kEtypeAes128CtsHmacSha256128},
    {"aes256-cts-hmac-sha384-192", kEtypeAes256CtsHmacSha384192},
    {"aes256-sha2", kEtypeAes256CtsHmacSha384192},
    {"arcfour-hmac", kEtypeRc4Hmac},
    {"rc4-hmac", kEtypeRc4Hmac},
    {"arcfour-hmac-md5", kEtypeRc4Hmac},
    {"arcfour-hmac-exp", 24},
    {"rc4-hmac-exp", 24},
    {"camellia128-cts-cmac", 25},
    {"camellia256-cts-cmac", 26},
}};

Result<const Row*> rowForKey(const EncryptionKey& key) {
  const Row* row = findRow(key.type);
  if (row == nullptr) return Error(cat("encryption type ", key.type, " is not supported"));
  if (key.value.size() != row->info.keyBytes) {
    return Error(cat("key of encryption type ", key.type, " has ", key.value.size(), " bytes, ",
                     row->info.keyBytes, " expected"));
  }
  return row;
}

const EVP_MD* mdOf(const Row& row) {
  if (std::string_view(row.digest) == "SHA1") return EVP_sha1();
  if (std::string_view(row.digest) == "SHA256") return EVP_sha256();
  if (std::string_view(row.digest) == "SHA384") return EVP_sha384();
  return EVP_md5();
}

// The derived key of a usage: DK for the RFC 3961 types, KDF-HMAC-SHA2 for RFC 8009.
Result<Bytes> usageKey(const Row& row, ByteSpan base, std::int32_t usage, std::uint8_t which) {
  const auto c = usageConstant(usage, which);
  if (row.family == Family::kAesSha2) {
    const std::size_t len = which == kKe ? row.info.keyBytes : row.kiBytes;
    return kdfHmacSha2(row.digest, base, c, len);
  }
  return krb5kdf(row.kdfCipher, base, c, row.info.keyBytes);
}

// RFC 4757 3: the Microsoft message types that stand for RFC 4120 key usages. Usage 9 (a
// TGS-REP encrypted with an authenticator subkey) stays 9, as MIT's KDC has it; this client
// sends no subkey, so it never meets that usage.
std::uint32_t rc4Usage(std::int32_t usage) {
  switch (usage) {
    case 3: return 8;  // AS-REP encrypted part
    case 23: return 13;
    default: return static_cast<std::uint32_t>(usage);
  }
}

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Error tooShort(std::size_t have, std::size_t need) {
  return Error(cat("ciphertext of ", have, " bytes is shorter than its confounder and checksum (", need, " bytes)"));
}

Error integrityFailed() { return Error("integrity check failed: the checksum does not match the decrypted data"); }

// ---- per family ----

Result<Bytes> encryptRfc3961(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan plaintext, ByteSpan conf) {
  auto ke = usageKey(row, key, usage, kKe);
  if (!ke) return ke.error();
  auto ki = usageKey(row, key, usage, kKi);
  if (!ki) return ki.error();
  Bytes msg(conf.begin(), conf.end());
  msg.insert(msg.end(), plaintext.begin(), plaintext.end());
  if (row.family == Family::kDes3) msg.resize((msg.size() + 7) / 8 * 8, 0);  // zero padding to the block
  auto c = cipherZeroIv(fetchedCipher(row.cipher), *ke, msg, true, row.family != Family::kDes3);
  if (!c) return c.error();
  Bytes mac;
  if (row.family == Family::kAesSha2) {
    // RFC 8009 5: H = HMAC(Ki, IV | C) with the zero IV.
    const std::array<std::uint8_t, 16> iv{};
    auto h = hmac(mdOf(row), *ki, {iv, *c});
    if (!h) return h.error();
    mac = std::move(*h);
  } else {
    auto h = hmac(mdOf(row), *ki, {msg});
    if (!h) return h.error();
    mac = std::move(*h);
  }
  OPENSSL_cleanse(msg.data(), msg.size());
  Bytes out = std::move(*c);
  out.insert(out.end(), mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(row.info.integrityBytes));
  return out;
}

Result<Bytes> decryptRfc3961(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan ct) {
  const std::size_t h = row.info.integrityBytes;
  const std::size_t need = row.info.confounderBytes + h;
  if (ct.size() < need) return tooShort(ct.size(), need);
  const ByteSpan c = ct.first(ct.size() - h);
  const ByteSpan tag = ct.subspan(ct.size() - h);
  if (row.family == Family::kDes3 && c.size() % 8 != 0) {
    return Error(cat("des3 ciphertext of ", c.size(), " bytes is not a whole number of blocks"));
  }
  auto ke = usageKey(row, key, usage, kKe);
  if (!ke) return ke.error();
  auto ki = usageKey(row, key, usage, kKi);
  if (!ki) return ki.error();
  auto p = cipherZeroIv(fetchedCipher(row.cipher), *ke, c, false, row.family != Family::kDes3);
  if (!p) return p.error();
  Result<Bytes> mac = Error("");
  if (row.family == Family::kAesSha2) {
    const std::array<std::uint8_t, 16> iv{};
    mac = hmac(mdOf(row), *ki, {iv, c});
  } else {
    mac = hmac(mdOf(row), *ki, {*p});
  }
  if (!mac) return mac.error();
  if (CRYPTO_memcmp(mac->data(), tag.data(), h) != 0) {
    OPENSSL_cleanse(p->data(), p->size());
    return integrityFailed();
  }
  Bytes out(p->begin() + static_cast<std::ptrdiff_t>(row.info.confounderBytes), p->end());
  OPENSSL_cleanse(p->data(), p->size());
  return out;
}

// RFC 4757 3: K1 = HMAC-MD5(K, T); checksum = HMAC-MD5(K1, confounder | data);
// K3 = HMAC-MD5(K1, checksum); output checksum | RC4(K3, confounder | data).
Result<Bytes> encryptRc4(ByteSpan key, std::int32_t usage, ByteSpan plaintext, ByteSpan conf) {
  const LegacyAlgorithms& l = legacy();
  if (l.rc4 == nullptr) return Error("rc4-hmac needs RC4 from OpenSSL's legacy provider, which could not be loaded");
  const auto t = le32(rc4Usage(usage));
  auto k1 = hmac(EVP_md5(), key, {t});
  if (!k1) return k1.error();
  Bytes msg(conf.begin(), conf.end());
  msg.insert(msg.end(), plaintext.begin(), plaintext.end());
  auto cksum = hmac(EVP_md5(), *k1, {msg});
  if (!cksum) return cksum.error();
  auto k3 = hmac(EVP_md5(), *k1, {*cksum});
  if (!k3) return k3.error();
  auto c = cipherZeroIv(l.rc4, *k3, msg, true, false);
  OPENSSL_cleanse(msg.data(), msg.size());
  if (!c) return c.error();
  Bytes out = std::move(*cksum);
  out.insert(out.end(), c->begin(), c->end());
  return out;
}

Result<Bytes> decryptRc4(ByteSpan key, std::int32_t usage, ByteSpan ct) {
  const LegacyAlgorithms& l = legacy();
  if (l.rc4 == nullptr) return Error("rc4-hmac needs RC4 from OpenSSL's legacy provider, which could not be loaded");
  if (ct.size() < 16 + 8) return tooShort(ct.size(), 16 + 8);
  const ByteSpan tag = ct.first(16);
  const auto t = le32(rc4Usage(usage));
  auto k1 = hmac(EVP_md5(), key, {t});
  if (!k1) return k1.error();
  auto k3 = hmac(EVP_md5(), *k1, {tag});
  if (!k3) return k3.error();
  auto p = cipherZeroIv(l.rc4, *k3, ct.subspan(16), false, false);
  if (!p) return p.error();
  auto mac = hmac(EVP_md5(), *k1, {*p});
  if (!mac) return mac.error();
  if (CRYPTO_memcmp(mac->data(), tag.data(), 16) != 0) {
    OPENSSL_cleanse(p->data(), p->size());
    return integrityFailed();
  }
  Bytes out(p->begin() + 8, p->end());
  OPENSSL_cleanse(p->data(), p->size());
  return out;
}

Result<Bytes> checksumOf(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan data) {
  if (row.family == Family::kRc4) {
    // RFC 4757 4: Ksign = HMAC-MD5(K, "signaturekey" 00); tmp = MD5(T | data);
    // checksum = HMAC-MD5(Ksign, tmp).
    static constexpr std::string_view kSignature("signaturekey\0", 13);
    auto ksign = hmac(EVP_md5(), key, {bytesOf(kSignature)});
    if (!ksign) return ksign.error();
    const auto t = le32(rc4Usage(usage));
    auto tmp = digest(EVP_md5(), {t, data});
    if (!tmp) return tmp.error();
    return hmac(EVP_md5(), *ksign, {*tmp});
  }
  auto kc = usageKey(row, key, usage, kKc);
  if (!kc) return kc.error();
  auto mac = hmac(mdOf(row), *kc, {data});
  if (!mac) return mac.error();
  mac->resize(row.info.checksumBytes);
  return mac;
}

Result<std::uint32_t> iterations(const Row& row, ByteSpan params) {
  if (params.empty()) return row.info.defaultIterations;
  if (params.size() != 4) return Error(cat("string-to-key parameters of ", params.size(), " bytes, 4 expected"));
  const std::uint32_t n = (std::uint32_t{params[0]} << 24) | (std::uint32_t{params[1]} << 16) |
                          (std::uint32_t{params[2]} << 8) | params[3];
  // Bounds the work an outside peer can ask for.
  if (n == 0 || n > 0xFFFFFF) return Error(cat("string-to-key iteration count ", n, " is out of range"));
  return n;
}

}  // namespace

// ---- public ----

const EncType* findEncType(std::int32_t number) {
  const Row* r = findRow(number);
  return r != nullptr ? &r->info : nullptr;
}

bool isSupportedEncType(std::int32_t number) { return findRow(number) != nullptr; }

std::span<const EncType> supportedEncTypes() {
  static const std::array<EncType, kRows.size()> all = [] {
    std::array<EncType, kRows.size()> a{};
    for (std::size_t i = 0; i < kRows.size(); ++i) a[i] = kRows[i].info;
    return a;
  }();
  return all;
}

std::int32_t encTypeNumber(std::string_view name) {
  for (const Name& n : kNames) {
    if (equalFold(n.name, name)) return n.number;
  }
  return 0;
}

std::vector<std::int32_t> parseEncTypeList(std::string_view text) {
  std::vector<std::int32_t> out;
  std::size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    if (j > i) {
      const std::int32_t n = encTypeNumber(text.substr(i, j - i));
      if (isSupportedEncType(n) && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    i = j;
  }
  return out;
}

std::string_view encTypeName(std::int32_t number) {
  if (const Row* r = findRow(number)) return r->info.name;
  for (const Name& n : kNames) {
    if (n.number == number) return n.name;
  }
  return {};
}

Result<Bytes> encryptWithConfounder(const EncryptionKey& key, std::int32_t usage, ByteSpan plaintext,
                                    ByteSpan confounder) {
  auto row = rowForKey(key);
  if (!row) return row.error();
  if (confounder.size() != (*row)->info.confounderBytes) {
    return Error(cat("confounder of ", confounder.size(), " bytes, ", (*row)->info.confounderBytes, " expected"));
  }
  if ((*row)->family == Family::kRc4) return encryptRc4(key.value, usage, plaintext, confounder);
  return encryptRfc3961(**row, key.value, usage, plaintext, confounder);
}

Result<Bytes> encrypt(const EncryptionKey& key, std::int32_t usage, ByteSpan plaintext) {
  auto row = rowForKey(key);
  if (!row) return row.error();
  std::array<std::uint8_t, 16> conf{};
  const std::size_t n = (*row)->info.confounderBytes;
  if (RAND_bytes(conf.data(), static_cast<int>(n)) != 1) return opensslError("RAND_bytes");
  return encryptWithConfounder(key, usage, plaintext, std::span<const std::uint8_t>(conf).first(n));
}

Result<Bytes> decrypt(const EncryptionKey& key, std::int32_t usage, ByteSpan ciphertext) {
  auto row = rowForKey(key);
  if (!row) return row.error();
  if ((*row)->family == Family::kRc4) return decryptRc4(key.value, usage, ciphertext);
  return decryptRfc3961(**row, key.value, usage, ciphertext);
}

Result<Bytes> makeChecksum(const EncryptionKey& key, std::int32_t usage, ByteSpan data) {
  auto row = rowForKey(key);
  if (!row) return row.error();
  return checksumOf(**row, key.value, usage, data);
}

Status verifyChecksum(const EncryptionKey& key, std::int32_t usage, std::int32_t checksumType, ByteSpan data,
                      ByteSpan checksum) {
  auto row = rowForKey(key);
  if (!row) return row.error();
  if (checksumType != (*row)->info.checksumType) {
    return Error(cat("checksum type ", checksumType, " does not go with encryption type ", key.type));
  }
  auto mine = checksumOf(**row, key.value, usage, data);
  if (!mine) return mine.error();
  if (checksum.size() != mine->size() || CRYPTO_memcmp(mine->data(), checksum.data(), mine->size()) != 0) {
    return Error("checksum does not match");
  }
  return {};
}

Result<EncryptionKey> stringToKey(std::int32_t etype, std::string_view password, std::string_view salt,
                                  ByteSpan params) {
  const Row* row = findRow(etype);
  if (row == nullptr) return Error(cat("encryption type ", etype, " is not supported"));
  EncryptionKey key{etype, {}};
  switch (row->family) {
    case Family::kRc4: {
      // RFC 4757 2: K = MD4(UNICODE(password)).
      if (legacy().md4 == nullptr) return Error("rc4-hmac needs MD4 from OpenSSL's legacy provider, which could not be loaded");
      Bytes u = utf16le(password);
      auto k = digest(legacy().md4, {u});
      OPENSSL_cleanse(u.data(), u.size());
      if (!k) return k.error();
      key.value = std::move(*k);
      return key;
    }
    case Family::kDes3: {
      // RFC 3961 6.3.1: DK(random-to-key(168-fold(password | salt)), "kerberos").
      if (!params.empty()) return Error("des3 string-to-key takes no parameters");
      Bytes s(password.begin(), password.end());
      s.insert(s.end(), salt.begin(), salt.end());
      Bytes folded = nfold(s, 21);
      Bytes tmp = des3RandomToKey(folded);
      OPENSSL_cleanse(s.data(), s.size());
      OPENSSL_cleanse(folded.data(), folded.size());
      auto k = krb5kdf(row->kdfCipher, tmp, bytesOf(kKerberos), 24);
      OPENSSL_cleanse(tmp.data(), tmp.size());
      if (!k) return k.error();
      key.value = std::move(*k);
      return key;
    }
    case Family::kAesSha1:
    case Family::kAesSha2: {
      auto iter = iterations(*row, params);
      if (!iter) return iter.error();
      Bytes saltp;
      if (row->family == Family::kAesSha2) {
        // RFC 8009 4: saltp = enctype-name | 0x00 | salt.
        saltp.assign(row->info.name.begin(), row->info.name.end());
        saltp.push_back(0);
      }
      saltp.insert(saltp.end(), salt.begin(), salt.end());
      Bytes tkey(row->info.keyBytes);
      if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), saltp.data(),
                            static_cast<int>(saltp.size()), static_cast<int>(*iter), mdOf(*row),
                            static_cast<int>(tkey.size()), tkey.data()) != 1) {
        return opensslError("PBKDF2");
      }
      auto k = row->family == Family::kAesSha2 ? kdfHmacSha2(row->digest, tkey, bytesOf(kKerberos), row->info.keyBytes)
                                               : krb5kdf(row->kdfCipher, tkey, bytesOf(kKerberos), row->info.keyBytes);
      OPENSSL_cleanse(tkey.data(), tkey.size());
      if (!k) return k.error();
      key.value = std::move(*k);
      return key;
    }
  }
  return Error("unreachable");
}

Result<EncryptionKey> randomKey(std::int32_t etype) {
  const Row* row = findRow(etype);
  if (row == nullptr) return Error(cat("encryption type ", etype, " is not supported"));
  const std::size_t seed = row->family == Family::kDes3 ? 21 : row->info.keyBytes;
  Bytes r(seed);
  if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) return opensslError("RAND_bytes");
  if (row->family == Family::kDes3) {
    Bytes k = des3RandomToKey(r);
    OPENSSL_cleanse(r.data(), r.size());
    return EncryptionKey{etype, std::move(k)};
  }
  return EncryptionKey{etype, std::move(r)};
}

Bytes nfold(ByteSpan input, std::size_t outBytes) {
  // RFC 3961 5.1: lcm(|in|, n) bytes of copies of the input, each rotated 13 bits to the right
  // more than the one before, added n bytes at a time in one's-complement arithmetic.
  Bytes out(outBytes, 0);
  if (input.empty() || outBytes == 0) return out;
  const std::size_t inBytes = input.size();
  const std::size_t inBits = inBytes * 8;
  std::size_t a = inBytes, b = outBytes;
  while (b != 0) {
    const std::size_t t = a % b;
    a = b;
    b = t;
  }
  const std::size_t lcm = inBytes / a * outBytes;
  auto bitAt = [&](std::size_t copy, std::size_t pos) {
    // Bit pos (0 = most significant) of the copy rotated right by 13 * copy bits.
    const std::size_t rot = (13 * copy) % inBits;
    const std::size_t src = (pos + inBits - rot) % inBits;
    return (input[src / 8] >> (7 - src % 8)) & 1u;
  };
  std::vector<std::uint32_t> sums(outBytes, 0);
  for (std::size_t byte = 0; byte < lcm; ++byte) {
    const std::size_t copy = byte / inBytes;
    std::uint32_t v = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) v = (v << 1) | bitAt(copy, (byte % inBytes) * 8 + bit);
    sums[byte % outBytes] += v;
  }
  // Carry from the least significant byte up, wrapping the carry out of the top back in.
  std::uint32_t carry = 0;
  do {
    for (std::size_t i = outBytes; i-- > 0;) {
      sums[i] += carry;
      carry = sums[i] >> 8;
      sums[i] &= 0xFF;
    }
  } while (carry != 0);
  for (std::size_t i = 0; i < outBytes; ++i) out[i] = static_cast<std::uint8_t>(sums[i]);
  return out;
}

Result<Bytes> deriveKey(const EncryptionKey& key, ByteSpan constant, std::size_t outBytes) {
  auto row = rowForKey(key);
  if (!row) return row.error();
  const Row& r = **row;
  if (r.family == Family::kRc4) return Error("rc4-hmac has no key derivation");
  if (r.family == Family::kAesSha2) return kdfHmacSha2(r.digest, key.value, constant, outBytes == 0 ? r.info.keyBytes : outBytes);
  if (outBytes != 0 && outBytes != r.info.keyBytes) return Error("derived key length must be the key size");
  return krb5kdf(r.kdfCipher, key.value, constant, r.info.keyBytes);
}

Result<Bytes> aesCts(ByteSpan key, ByteSpan data, bool encrypt) {
  if (key.size() != 16 && key.size() != 32) return Error(cat("AES key of ", key.size(), " bytes"));
  if (data.size() < 16) return Error(cat("AES-CTS input of ", data.size(), " bytes is shorter than a block"));
  return cipherZeroIv(fetchedCipher(key.size() == 16 ? "AES-128-CBC-CTS" : "AES-256-CBC-CTS"), key, data, encrypt, true);
}

}  // namespace vexa::krb5
