#include "krb5/etypes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "crypto/library.h"
#include "crypto/random.h"

namespace vexa::krb5 {

namespace {

using crypto::ByteSpan;
using crypto::Cipher;
using crypto::Digest;
using crypto::SecretBytes;

ByteSpan bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- OpenSSL operations ----

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// One-shot symmetric operation with a zero IV and no padding. A CBC cipher with ciphertext
// stealing runs in the CS3 variant (the Kerberos one: the last two blocks swapped).
Result<SecretBytes> cipherZeroIv(Cipher which, ByteSpan key, ByteSpan in, bool encrypt) {
  auto cipher = crypto::fetch(which);
  if (!cipher) return std::move(cipher).error();
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(*cipher))) {
    return Error(cat("key of ", key.size(), " bytes does not fit the cipher"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return crypto::opensslFailure("EVP_CIPHER_CTX_new");
  const std::array<std::uint8_t, EVP_MAX_IV_LENGTH> iv{};
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  char cs3[] = "CS3";
  if ((EVP_CIPHER_get_flags(*cipher) & EVP_CIPH_FLAG_CTS) != 0) {
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, cs3, 0);
  }
  const int ivLen = EVP_CIPHER_get_iv_length(*cipher);
  if (EVP_CipherInit_ex2(ctx.get(), *cipher, key.data(), ivLen > 0 ? iv.data() : nullptr,
                         encrypt ? 1 : 0, params) != 1) {
    return crypto::opensslFailure("cipher initialisation");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  SecretBytes out(in.size() + 32);
  int n = 0;
  int fin = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    return crypto::opensslFailure("cipher");
  }
  if (static_cast<std::size_t>(n) + static_cast<std::size_t>(fin) != in.size()) {
    return Error("cipher output of unexpected length");
  }
  out.shrink(in.size());
  return out;
}

Result<SecretBytes> deriveWith(crypto::Kdf which, OSSL_PARAM* params, std::size_t outBytes) {
  auto kdf = crypto::fetch(which);
  if (!kdf) return std::move(kdf).error();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(*kdf));
  if (!ctx) return crypto::opensslFailure(crypto::name(which));
  SecretBytes out(outBytes);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return crypto::opensslFailure(crypto::name(which));
  }
  return out;
}

// RFC 3961 5.1 DK(Key, Constant) = random-to-key(DR(Key, Constant)), computed by OpenSSL's
// KRB5KDF (which applies the des3 parity fix itself).
Result<SecretBytes> krb5kdf(Cipher cipher, ByteSpan key, ByteSpan constant, std::size_t outBytes) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER,
                                       const_cast<char*>(crypto::name(cipher)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_CONSTANT, const_cast<std::uint8_t*>(constant.data()), constant.size()),
      OSSL_PARAM_construct_end()};
  return deriveWith(crypto::Kdf::kKrb5kdf, params, outBytes);
}

// RFC 8009 5 KDF-HMAC-SHA2(key, label, k) = k-truncate(HMAC(key, 00000001 | label | 00 | k)),
// which is SP 800-108 counter mode: OpenSSL's KBKDF with HMAC and an empty context.
Result<SecretBytes> kdfHmacSha2(Digest digest, ByteSpan key, ByteSpan label, std::size_t outBytes) {
  char mac[] = "HMAC";
  char mode[] = "counter";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(crypto::name(digest)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(label.data()), label.size()),
      OSSL_PARAM_construct_end()};
  return deriveWith(crypto::Kdf::kKbkdf, params, outBytes);
}

// RFC 3961 5.1 n-fold into out (see nfold below for the method). The column sums are the
// folded secret too, so they are wiped.
void nfoldInto(ByteSpan input, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const std::size_t outBytes = out.size();
  if (input.empty() || outBytes == 0) return;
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
    for (std::size_t bit = 0; bit < 8; ++bit) {
      v = (v << 1) | bitAt(copy, (byte % inBytes) * 8 + bit);
    }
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
  OPENSSL_cleanse(sums.data(), sums.size() * sizeof(std::uint32_t));
}

// ---- Kerberos constants and texts ----

// Key usage constant: the usage as four octets big-endian followed by one octet (RFC 3961 5.3).
std::array<std::uint8_t, 5> usageConstant(std::int32_t usage, std::uint8_t which) {
  const auto u = static_cast<std::uint32_t>(usage);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u), which};
}
constexpr std::uint8_t kKc = 0x99;
constexpr std::uint8_t kKe = 0xAA;
constexpr std::uint8_t kKi = 0x55;

constexpr std::string_view kKerberos = "kerberos";

// RFC 4757 3: the Microsoft message types that stand for RFC 4120 key usages. Usage 9 (a
// TGS-REP encrypted with an authenticator subkey) stays 9, as MIT's KDC has it; this client
// sends no subkey, so it never meets that usage.
std::uint32_t rc4Usage(std::int32_t usage) {
  switch (usage) {
    case 3:
      return 8;  // AS-REP encrypted part
    case 23:
      return 13;
    default:
      return static_cast<std::uint32_t>(usage);
  }
}

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Error tooShort(std::size_t have, std::size_t need) {
  return Error(cat("ciphertext of ", have, " bytes is shorter than its confounder and checksum (",
                   need, " bytes)"));
}

Error integrityFailed() {
  return Error("integrity check failed: the checksum does not match the decrypted data");
}

constexpr std::string_view kNoRc4 =
    "rc4-hmac needs RC4 from OpenSSL's legacy provider, which could not be loaded";
constexpr std::string_view kNoMd4 =
    "rc4-hmac needs MD4 from OpenSSL's legacy provider, which could not be loaded";

// ---- the row and its functions ----

struct Row;

// String-to-key: the key of a password and a salt. params: ETYPE-INFO2's s2kparams.
using StringToKeyFn = Result<SecretBytes> (*)(const Row& row, std::string_view password,
                                              std::string_view salt, ByteSpan params);
// Random-to-key: a key from seedBytes random octets.
using RandomToKeyFn = SecretBytes (*)(ByteSpan seed);
// Key derivation from a base key and a constant; outBytes 0 means the key size.
using DeriveFn = Result<SecretBytes> (*)(const Row& row, ByteSpan key, ByteSpan constant,
                                         std::size_t outBytes);
// Encryption with a given confounder, and decryption with the integrity check. The key has the
// row's size; the confounder has confounderBytes.
using EncryptFn = Result<Bytes> (*)(const Row& row, ByteSpan key, std::int32_t usage,
                                    ByteSpan plaintext, ByteSpan confounder);
using DecryptFn = Result<Bytes> (*)(const Row& row, ByteSpan key, std::int32_t usage,
                                    ByteSpan ciphertext);
// The keyed checksum of the row's checksum type.
using ChecksumFn = Result<Bytes> (*)(const Row& row, ByteSpan key, std::int32_t usage,
                                     ByteSpan data);

// One supported type: what callers see of it, the primitives it is built on, and its functions.
struct Row {
  EncType info;
  Cipher cipher;            // the message cipher, used with a zero IV
  Digest digest;            // of the HMACs, of PBKDF2 and of KDF-HMAC-SHA2
  std::size_t seedBytes;    // random-to-key input
  std::size_t macKeyBytes;  // length of Ki and Kc
  StringToKeyFn stringToKey;
  RandomToKeyFn randomToKey;
  DeriveFn derive;
  EncryptFn encrypt;
  DecryptFn decrypt;
  ChecksumFn checksum;
};

// -- random-to-key --

SecretBytes keyAsIs(ByteSpan seed) {
  return SecretBytes(seed);
}

std::uint8_t withOddParity(std::uint8_t b) {
  b &= 0xFE;
  unsigned ones = 0;
  for (std::uint8_t v = b; v != 0; v >>= 1) ones += v & 1u;
  return static_cast<std::uint8_t>(b | ((ones % 2 == 0) ? 1 : 0));
}

// The weak and semi-weak DES keys (FIPS 74), with odd parity.
constexpr std::array<std::array<std::uint8_t, 8>, 16> kWeakDesKeys{{
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
}};

// RFC 3961 6.3.1 DES3 random-to-key: each 7 octets become 8; the eighth collects the low bits of
// the seven (the low bit of octet j at bit j+1), and every octet gets odd parity. A weak DES key
// has its last octet changed by 0xF0.
SecretBytes des3RandomToKey(ByteSpan r) {
  SecretBytes key(24);
  for (std::size_t k = 0; k < 3; ++k) {
    std::uint8_t last = 0;
    for (std::size_t j = 0; j < 7; ++j) {
      const std::uint8_t b = r[7 * k + j];
      key[8 * k + j] = withOddParity(b);
      last = static_cast<std::uint8_t>(last | ((b & 1u) << (j + 1)));
    }
    key[8 * k + 7] = withOddParity(last);
    for (const auto& weak : kWeakDesKeys) {
      if (std::equal(weak.begin(), weak.end(), key.begin() + 8 * k)) {
        key[8 * k + 7] ^= 0xF0;
        break;
      }
    }
  }
  return key;
}

// -- key derivation --

// RFC 3961 5.1 DK with KRB5KDF over the given cipher; the derived key has the key size.
template <Cipher kdfCipher>
Result<SecretBytes> deriveDk(const Row& row, ByteSpan key, ByteSpan constant,
                             std::size_t outBytes) {
  if (outBytes != 0 && outBytes != row.info.keyBytes) {
    return Error("derived key length must be the key size");
  }
  return krb5kdf(kdfCipher, key, constant, row.info.keyBytes);
}

// RFC 8009 5 KDF-HMAC-SHA2 with the row's digest.
Result<SecretBytes> deriveKdfHmacSha2(const Row& row, ByteSpan key, ByteSpan constant,
                                      std::size_t outBytes) {
  return kdfHmacSha2(row.digest, key, constant, outBytes == 0 ? row.info.keyBytes : outBytes);
}

Result<SecretBytes> noDerivation(const Row&, ByteSpan, ByteSpan, std::size_t) {
  return Error("rc4-hmac has no key derivation");
}

// The key of a usage (RFC 3961 5.3, RFC 8009 5): the row's derivation of the base key with the
// usage's constant. Ke has the key size, Ki and Kc the row's MAC key size.
Result<SecretBytes> usageKey(const Row& row, ByteSpan base, std::int32_t usage,
                             std::uint8_t which) {
  const auto c = usageConstant(usage, which);
  return row.derive(row, base, c, which == kKe ? row.info.keyBytes : row.macKeyBytes);
}

// -- string-to-key --

Result<std::uint32_t> iterations(const Row& row, ByteSpan params) {
  if (params.empty()) return row.info.defaultIterations;
  if (params.size() != 4) {
    return Error(cat("string-to-key parameters of ", params.size(), " bytes, 4 expected"));
  }
  const std::uint32_t n = (std::uint32_t{params[0]} << 24) | (std::uint32_t{params[1]} << 16) |
                          (std::uint32_t{params[2]} << 8) | params[3];
  // Bounds the work an outside peer can ask for.
  if (n == 0 || n > 0xFFFFFF) {
    return Error(cat("string-to-key iteration count ", n, " is out of range"));
  }
  return n;
}

// RFC 3961 6.3.1: DK(random-to-key(168-fold(password | salt)), "kerberos").
Result<SecretBytes> stringToKeyDes3(const Row& row, std::string_view password,
                                    std::string_view salt, ByteSpan params) {
  if (!params.empty()) return Error("des3 string-to-key takes no parameters");
  SecretBytes folded(row.seedBytes);
  nfoldInto(SecretBytes::joined({bytesOf(password), bytesOf(salt)}), folded.span());
  const SecretBytes tmp = row.randomToKey(folded);
  return row.derive(row, tmp, bytesOf(kKerberos), row.info.keyBytes);
}

// PBKDF2 of the password over the given salt, then DK or KDF-HMAC-SHA2 with "kerberos".
Result<SecretBytes> pbkdf2ThenDerive(const Row& row, std::string_view password, ByteSpan salt,
                                     ByteSpan params) {
  auto iter = iterations(row, params);
  if (!iter) return std::move(iter).error();
  SecretBytes tkey(row.info.keyBytes);
  if (auto st = crypto::pbkdf2(row.digest, bytesOf(password), salt, *iter, tkey.span()); !st) {
    return std::move(st).error();
  }
  return row.derive(row, tkey, bytesOf(kKerberos), row.info.keyBytes);
}

// RFC 3962 4: the salt as it is.
Result<SecretBytes> stringToKeyRfc3962(const Row& row, std::string_view password,
                                       std::string_view salt, ByteSpan params) {
  return pbkdf2ThenDerive(row, password, bytesOf(salt), params);
}

// RFC 8009 4: saltp = enctype-name | 0x00 | salt.
Result<SecretBytes> stringToKeyRfc8009(const Row& row, std::string_view password,
                                       std::string_view salt, ByteSpan params) {
  Bytes saltp(row.info.name.begin(), row.info.name.end());
  saltp.push_back(0);
  saltp.insert(saltp.end(), salt.begin(), salt.end());
  return pbkdf2ThenDerive(row, password, saltp, params);
}

// RFC 4757 2: K = MD4(UNICODE(password)); the salt and the parameters are not used.
Result<SecretBytes> stringToKeyRc4(const Row&, std::string_view password, std::string_view,
                                   ByteSpan) {
  if (!crypto::fetch(Digest::kMd4)) return Error(std::string(kNoMd4));
  return crypto::digest(Digest::kMd4, {utf16leSecret(password).bytes()});
}

// -- encryption: RFC 3961 5.3 and RFC 8009 5 --

// What the integrity tag of a message covers.
enum class TagOver {
  kPlaintext,        // RFC 3961: HMAC(Ki, confounder | plaintext)
  kIvAndCiphertext,  // RFC 8009: HMAC(Ki, IV | C), the IV being zero
};

constexpr std::array<std::uint8_t, 16> kZeroIv{};

// C = E(Ke, msg), H = the tag under Ki truncated to the integrity length; output C | H. msg is
// the confounder followed by the plaintext (and, for des3, its padding).
Result<Bytes> seal(const Row& row, ByteSpan key, std::int32_t usage, const SecretBytes& msg,
                   TagOver over) {
  auto ke = usageKey(row, key, usage, kKe);
  if (!ke) return std::move(ke).error();
  auto ki = usageKey(row, key, usage, kKi);
  if (!ki) return std::move(ki).error();
  auto c = cipherZeroIv(row.cipher, *ke, msg, true);
  if (!c) return std::move(c).error();
  auto mac = over == TagOver::kPlaintext ? crypto::hmac(row.digest, *ki, {msg})
                                         : crypto::hmac(row.digest, *ki, {kZeroIv, *c});
  if (!mac) return std::move(mac).error();
  Bytes out = c->toBytes();
  out.insert(out.end(), mac->begin(), mac->begin() + row.info.integrityBytes);
  return out;
}

// The inverse of seal: checks the tag (constant-time) and returns the message without its
// confounder.
Result<Bytes> unseal(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan ct, TagOver over) {
  const std::size_t h = row.info.integrityBytes;
  const std::size_t need = row.info.confounderBytes + h;
  if (ct.size() < need) return tooShort(ct.size(), need);
  const ByteSpan c = ct.first(ct.size() - h);
  const ByteSpan tag = ct.subspan(ct.size() - h);
  auto ke = usageKey(row, key, usage, kKe);
  if (!ke) return std::move(ke).error();
  auto ki = usageKey(row, key, usage, kKi);
  if (!ki) return std::move(ki).error();
  auto p = cipherZeroIv(row.cipher, *ke, c, false);
  if (!p) return std::move(p).error();
  auto mac = over == TagOver::kPlaintext ? crypto::hmac(row.digest, *ki, {*p})
                                         : crypto::hmac(row.digest, *ki, {kZeroIv, c});
  if (!mac) return std::move(mac).error();
  if (CRYPTO_memcmp(mac->data(), tag.data(), h) != 0) return integrityFailed();
  return Bytes(p->begin() + row.info.confounderBytes, p->end());
}

// RFC 3961 6.3: the message zero-padded to whole cipher blocks.
Result<Bytes> encryptDes3(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan plaintext,
                          ByteSpan conf) {
  const std::size_t block = row.info.blockBytes;
  const std::size_t length = conf.size() + plaintext.size();
  const Bytes padding((length + block - 1) / block * block - length, 0);
  return seal(row, key, usage, SecretBytes::joined({conf, plaintext, padding}),
              TagOver::kPlaintext);
}

Result<Bytes> decryptDes3(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan ct) {
  const std::size_t body = ct.size() - std::min(ct.size(), row.info.integrityBytes);
  if (ct.size() >= row.info.confounderBytes + row.info.integrityBytes &&
      body % row.info.blockBytes != 0) {
    return Error(cat("des3 ciphertext of ", body, " bytes is not a whole number of blocks"));
  }
  return unseal(row, key, usage, ct, TagOver::kPlaintext);
}

// RFC 3962: ciphertext stealing, so no padding.
Result<Bytes> encryptRfc3962(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan plaintext,
                             ByteSpan conf) {
  return seal(row, key, usage, SecretBytes::joined({conf, plaintext}), TagOver::kPlaintext);
}

Result<Bytes> decryptRfc3962(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan ct) {
  return unseal(row, key, usage, ct, TagOver::kPlaintext);
}

Result<Bytes> encryptRfc8009(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan plaintext,
                             ByteSpan conf) {
  return seal(row, key, usage, SecretBytes::joined({conf, plaintext}), TagOver::kIvAndCiphertext);
}

Result<Bytes> decryptRfc8009(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan ct) {
  return unseal(row, key, usage, ct, TagOver::kIvAndCiphertext);
}

// RFC 4757 3: K1 = HMAC-MD5(K, T); checksum = HMAC-MD5(K1, confounder | data);
// K3 = HMAC-MD5(K1, checksum); output checksum | RC4(K3, confounder | data).
Result<Bytes> encryptRc4(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan plaintext,
                         ByteSpan conf) {
  if (!crypto::fetch(row.cipher)) return Error(std::string(kNoRc4));
  const auto t = le32(rc4Usage(usage));
  auto k1 = crypto::hmac(row.digest, key, {t});
  if (!k1) return std::move(k1).error();
  const SecretBytes msg = SecretBytes::joined({conf, plaintext});
  auto cksum = crypto::hmac(row.digest, *k1, {msg});
  if (!cksum) return std::move(cksum).error();
  auto k3 = crypto::hmac(row.digest, *k1, {*cksum});
  if (!k3) return std::move(k3).error();
  auto c = cipherZeroIv(row.cipher, *k3, msg, true);
  if (!c) return std::move(c).error();
  Bytes out = cksum->toBytes();
  out.insert(out.end(), c->begin(), c->end());
  return out;
}

Result<Bytes> decryptRc4(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan ct) {
  if (!crypto::fetch(row.cipher)) return Error(std::string(kNoRc4));
  const std::size_t h = row.info.integrityBytes;
  if (ct.size() < h + row.info.confounderBytes) {
    return tooShort(ct.size(), h + row.info.confounderBytes);
  }
  const ByteSpan tag = ct.first(h);
  const auto t = le32(rc4Usage(usage));
  auto k1 = crypto::hmac(row.digest, key, {t});
  if (!k1) return std::move(k1).error();
  auto k3 = crypto::hmac(row.digest, *k1, {tag});
  if (!k3) return std::move(k3).error();
  auto p = cipherZeroIv(row.cipher, *k3, ct.subspan(h), false);
  if (!p) return std::move(p).error();
  auto mac = crypto::hmac(row.digest, *k1, {*p});
  if (!mac) return std::move(mac).error();
  if (CRYPTO_memcmp(mac->data(), tag.data(), h) != 0) return integrityFailed();
  return Bytes(p->begin() + row.info.confounderBytes, p->end());
}

// -- checksums --

// RFC 3961 5.4 and RFC 8009 5: HMAC(Kc, data) truncated to the checksum length.
Result<Bytes> checksumKc(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan data) {
  auto kc = usageKey(row, key, usage, kKc);
  if (!kc) return std::move(kc).error();
  auto mac = crypto::hmac(row.digest, *kc, {data});
  if (!mac) return std::move(mac).error();
  return Bytes(mac->begin(), mac->begin() + row.info.checksumBytes);
}

// RFC 4757 4: Ksign = HMAC-MD5(K, "signaturekey" 00); tmp = MD5(T | data);
// checksum = HMAC-MD5(Ksign, tmp).
Result<Bytes> checksumRc4(const Row& row, ByteSpan key, std::int32_t usage, ByteSpan data) {
  static constexpr std::string_view kSignature("signaturekey\0", 13);
  auto ksign = crypto::hmac(row.digest, key, {bytesOf(kSignature)});
  if (!ksign) return std::move(ksign).error();
  const auto t = le32(rc4Usage(usage));
  auto tmp = crypto::digest(row.digest, {t, data});
  if (!tmp) return std::move(tmp).error();
  auto sum = crypto::hmac(row.digest, *ksign, {*tmp});
  if (!sum) return std::move(sum).error();
  return sum->toBytes();
}

// ---- the table ----

// Each row: what callers see (number, name, aliases, key, confounder and block sizes, checksum
// type, checksum and integrity tag sizes, default iterations), then the message cipher, the
// digest, the random-to-key seed and MAC key sizes, and the functions.
constexpr std::array<Row, 6> kRows{{
    {{kEtypeDes3CbcSha1Kd,
      "des3-cbc-sha1-kd",
      {"des3-hmac-sha1"},
      24,
      8,
      8,
      kCksumHmacSha1Des3Kd,
      20,
      20,
      0},
     Cipher::kDes3Cbc,
     Digest::kSha1,
     21,
     24,
     stringToKeyDes3,
     des3RandomToKey,
     deriveDk<Cipher::kDes3Cbc>,
     encryptDes3,
     decryptDes3,
     checksumKc},
    {{kEtypeAes128CtsHmacSha196,
      "aes128-cts-hmac-sha1-96",
      {"aes128-cts", "aes128-sha1"},
      16,
      16,
      16,
      kCksumHmacSha196Aes128,
      12,
      12,
      4096},
     Cipher::kAes128CbcCts,
     Digest::kSha1,
     16,
     16,
     stringToKeyRfc3962,
     keyAsIs,
     deriveDk<Cipher::kAes128Cbc>,
     encryptRfc3962,
     decryptRfc3962,
     checksumKc},
    {{kEtypeAes256CtsHmacSha196,
      "aes256-cts-hmac-sha1-96",
      {"aes256-cts", "aes256-sha1"},
      32,
      16,
      16,
      kCksumHmacSha196Aes256,
      12,
      12,
      4096},
     Cipher::kAes256CbcCts,
     Digest::kSha1,
     32,
     32,
     stringToKeyRfc3962,
     keyAsIs,
     deriveDk<Cipher::kAes256Cbc>,
     encryptRfc3962,
     decryptRfc3962,
     checksumKc},
    {{kEtypeAes128CtsHmacSha256128,
      "aes128-cts-hmac-sha256-128",
      {"aes128-sha2"},
      16,
      16,
      16,
      kCksumHmacSha256128Aes128,
      16,
      16,
      32768},
     Cipher::kAes128CbcCts,
     Digest::kSha256,
     16,
     16,
     stringToKeyRfc8009,
     keyAsIs,
     deriveKdfHmacSha2,
     encryptRfc8009,
     decryptRfc8009,
     checksumKc},
    {{kEtypeAes256CtsHmacSha384192,
      "aes256-cts-hmac-sha384-192",
      {"aes256-sha2"},
      32,
      16,
      16,
      kCksumHmacSha384192Aes256,
      24,
      24,
      32768},
     Cipher::kAes256CbcCts,
     Digest::kSha384,
     32,
     24,
     stringToKeyRfc8009,
     keyAsIs,
     deriveKdfHmacSha2,
     encryptRfc8009,
     decryptRfc8009,
     checksumKc},
    {{kEtypeRc4Hmac,
      "arcfour-hmac",
      {"rc4-hmac", "arcfour-hmac-md5"},
      16,
      8,
      1,
      kCksumHmacMd5,
      16,
      16,
      0},
     Cipher::kRc4,
     Digest::kMd5,
     16,
     16,
     stringToKeyRc4,
     keyAsIs,
     noDerivation,
     encryptRc4,
     decryptRc4,
     checksumRc4},
}};

// What callers see of the rows, in the same order.
constexpr std::array<EncType, kRows.size()> kEncTypes = [] {
  std::array<EncType, kRows.size()> a{};
  for (std::size_t i = 0; i < kRows.size(); ++i) a[i] = kRows[i].info;
  return a;
}();

const Row* findRow(std::int32_t n) {
  for (const Row& r : kRows) {
    if (r.info.number == n) return &r;
  }
  return nullptr;
}

// krb5.conf names of types that are not supported, and the number each stands for.
struct Name {
  std::string_view name;
  std::int32_t number;
};
constexpr std::array<Name, 13> kUnsupportedNames{{
    {"des-cbc-crc", 1},
    {"des-cbc-md4", 2},
    {"des-cbc-md5", 3},
    {"des", 3},
    {"des-cbc-raw", 4},
    {"des3-cbc-md5", 5},
    {"des3-cbc-raw", 6},
    {"des3-cbc-sha1", kEtypeDes3CbcSha1},
    {"des-hmac-sha1", 8},
    {"arcfour-hmac-exp", 24},
    {"rc4-hmac-exp", 24},
    {"camellia128-cts-cmac", 25},
    {"camellia256-cts-cmac", 26},
}};

Result<const Row*> rowForKey(KeyView key) {
  const Row* row = findRow(key.type);
  if (row == nullptr) return Error(cat("encryption type ", key.type, " is not supported"));
  if (key.value.size() != row->info.keyBytes) {
    return Error(cat("key of encryption type ", key.type, " has ", key.value.size(), " bytes, ",
                     row->info.keyBytes, " expected"));
  }
  return row;
}

}  // namespace

// ---- public ----

const EncType* findEncType(std::int32_t number) {
  for (const EncType& t : kEncTypes) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

bool isSupportedEncType(std::int32_t number) {
  return findRow(number) != nullptr;
}

std::span<const EncType> supportedEncTypes() {
  return kEncTypes;
}

std::int32_t encTypeNumber(std::string_view name) {
  for (const Row& r : kRows) {
    if (equalFold(r.info.name, name)) return r.info.number;
    for (const std::string_view alias : r.info.aliases) {
      if (!alias.empty() && equalFold(alias, name)) return r.info.number;
    }
  }
  for (const Name& n : kUnsupportedNames) {
    if (equalFold(n.name, name)) return n.number;
  }
  return 0;
}

std::vector<std::int32_t> parseEncTypeList(std::string_view text) {
  std::vector<std::int32_t> out;
  std::size_t i = 0;
  auto sep = [](char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    if (j > i) {
      const std::int32_t n = encTypeNumber(text.substr(i, j - i));
      if (isSupportedEncType(n) && std::find(out.begin(), out.end(), n) == out.end()) {
        out.push_back(n);
      }
    }
    i = j;
  }
  return out;
}

std::string_view encTypeName(std::int32_t number) {
  if (const Row* r = findRow(number)) return r->info.name;
  for (const Name& n : kUnsupportedNames) {
    if (n.number == number) return n.name;
  }
  return {};
}

std::string encTypeListText(std::span<const std::int32_t> numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(numbers[i]);
  }
  out += ']';
  return out;
}

Result<Bytes> encryptWithConfounder(KeyView key, std::int32_t usage, ByteSpan plaintext,
                                    ByteSpan confounder) {
  auto row = rowForKey(key);
  if (!row) return std::move(row).error();
  const Row& r = **row;
  if (confounder.size() != r.info.confounderBytes) {
    return Error(
        cat("confounder of ", confounder.size(), " bytes, ", r.info.confounderBytes, " expected"));
  }
  return r.encrypt(r, key.value, usage, plaintext, confounder);
}

Result<Bytes> encrypt(KeyView key, std::int32_t usage, ByteSpan plaintext) {
  auto row = rowForKey(key);
  if (!row) return std::move(row).error();
  Bytes confounder((*row)->info.confounderBytes);
  if (auto st = crypto::randomBytes(confounder); !st) return std::move(st).error();
  return encryptWithConfounder(key, usage, plaintext, confounder);
}

Result<Bytes> decrypt(KeyView key, std::int32_t usage, ByteSpan ciphertext) {
  auto row = rowForKey(key);
  if (!row) return std::move(row).error();
  const Row& r = **row;
  return r.decrypt(r, key.value, usage, ciphertext);
}

Result<Bytes> makeChecksum(KeyView key, std::int32_t usage, ByteSpan data) {
  auto row = rowForKey(key);
  if (!row) return std::move(row).error();
  const Row& r = **row;
  return r.checksum(r, key.value, usage, data);
}

Status verifyChecksum(KeyView key, std::int32_t usage, std::int32_t checksumType, ByteSpan data,
                      ByteSpan checksum) {
  auto row = rowForKey(key);
  if (!row) return std::move(row).error();
  const Row& r = **row;
  if (checksumType != r.info.checksumType) {
    return Error(
        cat("checksum type ", checksumType, " does not go with encryption type ", key.type));
  }
  auto mine = r.checksum(r, key.value, usage, data);
  if (!mine) return std::move(mine).error();
  if (checksum.size() != mine->size() ||
      CRYPTO_memcmp(mine->data(), checksum.data(), mine->size()) != 0) {
    return Error("checksum does not match");
  }
  return {};
}

Result<EncryptionKey> stringToKey(std::int32_t etype, std::string_view password,
                                  std::string_view salt, ByteSpan params) {
  const Row* row = findRow(etype);
  if (row == nullptr) return Error(cat("encryption type ", etype, " is not supported"));
  auto key = row->stringToKey(*row, password, salt, params);
  if (!key) return std::move(key).error();
  return EncryptionKey(etype, std::move(*key));
}

Result<EncryptionKey> randomKey(std::int32_t etype) {
  const Row* row = findRow(etype);
  if (row == nullptr) return Error(cat("encryption type ", etype, " is not supported"));
  SecretBytes seed(row->seedBytes);
  if (auto st = crypto::randomBytes(seed.span()); !st) return std::move(st).error();
  return EncryptionKey(etype, row->randomToKey(seed));
}

Bytes nfold(ByteSpan input, std::size_t outBytes) {
  // RFC 3961 5.1: lcm(|in|, n) bytes of copies of the input, each rotated 13 bits to the right
  // more than the one before, added n bytes at a time in one's-complement arithmetic.
  Bytes out(outBytes, 0);
  nfoldInto(input, out);
  return out;
}

Result<crypto::SecretBytes> deriveKey(KeyView key, ByteSpan constant, std::size_t outBytes) {
  auto row = rowForKey(key);
  if (!row) return std::move(row).error();
  const Row& r = **row;
  return r.derive(r, key.value, constant, outBytes);
}

Result<Bytes> aesCts(ByteSpan key, ByteSpan data, bool encrypt) {
  if (key.size() != 16 && key.size() != 32) return Error(cat("AES key of ", key.size(), " bytes"));
  if (data.size() < 16) {
    return Error(cat("AES-CTS input of ", data.size(), " bytes is shorter than a block"));
  }
  auto out = cipherZeroIv(key.size() == 16 ? Cipher::kAes128CbcCts : Cipher::kAes256CbcCts, key,
                          data, encrypt);
  if (!out) return std::move(out).error();
  return out->toBytes();
}

}  // namespace vexa::krb5
