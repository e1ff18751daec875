// Kerberos encryption types (RFC 3961 framework): one table row per supported type with its
// number, krb5.conf names, sizes and the functions that make up the type, on the crypto layer's
// OpenSSL context:
//   16 des3-cbc-sha1-kd            RFC 3961 6.3   DES-EDE3-CBC, KRB5KDF, HMAC-SHA1
//   17 aes128-cts-hmac-sha1-96     RFC 3962       AES-CBC-CTS (CS3), KRB5KDF, HMAC-SHA1-96, PBKDF2
//   18 aes256-cts-hmac-sha1-96     RFC 3962
//   19 aes128-cts-hmac-sha256-128  RFC 8009       AES-CBC-CTS (CS3), KBKDF (HMAC-SHA256), PBKDF2
//   20 aes256-cts-hmac-sha384-192  RFC 8009       ... (HMAC-SHA384)
//   23 rc4-hmac                    RFC 4757       RC4, MD4 (legacy provider), HMAC-MD5
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "crypto/secret_bytes.h"

namespace vexa::krb5 {

// Encryption type numbers (RFC 3961 section 8 and its successors).
inline constexpr std::int32_t kEtypeDes3CbcSha1 = 7;  // known name, not supported
inline constexpr std::int32_t kEtypeDes3CbcSha1Kd = 16;
inline constexpr std::int32_t kEtypeAes128CtsHmacSha196 = 17;
inline constexpr std::int32_t kEtypeAes256CtsHmacSha196 = 18;
inline constexpr std::int32_t kEtypeAes128CtsHmacSha256128 = 19;
inline constexpr std::int32_t kEtypeAes256CtsHmacSha384192 = 20;
inline constexpr std::int32_t kEtypeRc4Hmac = 23;

// Checksum type numbers.
inline constexpr std::int32_t kCksumHmacSha1Des3Kd = 12;
inline constexpr std::int32_t kCksumHmacSha196Aes128 = 15;
inline constexpr std::int32_t kCksumHmacSha196Aes256 = 16;
inline constexpr std::int32_t kCksumHmacSha256128Aes128 = 19;
inline constexpr std::int32_t kCksumHmacSha384192Aes256 = 20;
inline constexpr std::int32_t kCksumHmacMd5 = -138;
inline constexpr std::int32_t kCksumGssApi = 0x8003;  // RFC 4121 authenticator checksum

// Key usage numbers (RFC 4120 section 7.5.1).
inline constexpr std::int32_t kUsageAsReqPaEncTimestamp = 1;
inline constexpr std::int32_t kUsageTicket = 2;
inline constexpr std::int32_t kUsageAsRepEncPart = 3;
inline constexpr std::int32_t kUsageTgsReqAuthData = 4;
inline constexpr std::int32_t kUsageTgsReqAuthDataSubkey = 5;
inline constexpr std::int32_t kUsageTgsReqAuthenticatorChecksum = 6;
inline constexpr std::int32_t kUsageTgsReqAuthenticator = 7;
inline constexpr std::int32_t kUsageTgsRepEncPart = 8;
inline constexpr std::int32_t kUsageTgsRepEncPartSubkey = 9;
inline constexpr std::int32_t kUsageApReqAuthenticatorChecksum = 10;
inline constexpr std::int32_t kUsageApReqAuthenticator = 11;
inline constexpr std::int32_t kUsageApRepEncPart = 12;

// A key seen where it lies: its type and a span over octets that their owner keeps (an
// EncryptionKey, a keytab entry's Secret). The encryption functions take keys this way, so a key
// is never copied to be used.
struct KeyView {
  std::int32_t type = 0;
  std::span<const std::uint8_t> value;
};

// EncryptionKey of RFC 4120: the type and the key octets, which are wiped when the key goes. A
// key is moved, not copied; clone() makes a copy where one is meant.
struct EncryptionKey {
  std::int32_t type = 0;
  crypto::SecretBytes value;

  EncryptionKey() = default;
  EncryptionKey(std::int32_t keyType, crypto::SecretBytes keyValue)
      : type(keyType), value(std::move(keyValue)) {}
  // A copy of octets held elsewhere (a test vector, a key read from a file).
  EncryptionKey(std::int32_t keyType, std::span<const std::uint8_t> keyValue)
      : type(keyType), value(keyValue) {}

  EncryptionKey clone() const { return EncryptionKey(type, value.clone()); }
  operator KeyView() const noexcept { return {type, value.span()}; }  // NOLINT: read in place
};

// One supported encryption type.
struct EncType {
  std::int32_t number;
  std::string_view name;                    // the canonical krb5.conf name
  std::array<std::string_view, 2> aliases;  // other krb5.conf names of the type ("" if fewer)
  std::size_t keyBytes;                     // length of a key of this type
  std::size_t confounderBytes;      // length of the random confounder in front of the plaintext
  std::size_t blockBytes;           // cipher block size (plaintext padding for des3)
  std::int32_t checksumType;        // the keyed checksum type that goes with this type
  std::size_t checksumBytes;        // its length
  std::size_t integrityBytes;       // length of the integrity tag of an encrypted message
  std::uint32_t defaultIterations;  // string-to-key default (0: not used)
};

// The row of a supported type, or nullptr.
const EncType* findEncType(std::int32_t number);
bool isSupportedEncType(std::int32_t number);
// Every supported type, in ascending number.
std::span<const EncType> supportedEncTypes();

// The number a krb5.conf name stands for (canonical names and aliases, case-insensitive, also
// of types that are not supported, such as des3-cbc-sha1 -> 7); 0 for an unknown name.
std::int32_t encTypeNumber(std::string_view name);
// A krb5.conf enctypes list (names separated by white space or commas) as the supported types it
// names, in the order given, each once; unknown and unsupported names are dropped.
std::vector<std::int32_t> parseEncTypeList(std::string_view text);
// The canonical name of a type number ("des3-cbc-sha1" for 7), or "" when unknown.
std::string_view encTypeName(std::int32_t number);
// A list of type numbers as messages show it: "[18 17 23]".
std::string encTypeListText(std::span<const std::int32_t> numbers);

// Encrypts with a fresh random confounder from the secure random source. Output: the etype's
// ciphertext with its integrity tag, as placed in EncryptedData.cipher.
Result<Bytes> encrypt(KeyView key, std::int32_t usage, std::span<const std::uint8_t> plaintext);
// The same with a given confounder (exactly confounderBytes long): deterministic output for
// test vectors and byte-exact tests.
Result<Bytes> encryptWithConfounder(KeyView key, std::int32_t usage,
                                    std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> confounder);
// Decrypts and checks integrity (constant-time compare). Returns the plaintext without the
// confounder; for des3 the zero padding up to the block size stays at its end.
Result<Bytes> decrypt(KeyView key, std::int32_t usage, std::span<const std::uint8_t> ciphertext);

// The keyed checksum of the key's type over data, for a key usage.
Result<Bytes> makeChecksum(KeyView key, std::int32_t usage, std::span<const std::uint8_t> data);
// Checks a checksum of the given type (it must be the key type's checksum type).
Status verifyChecksum(KeyView key, std::int32_t usage, std::int32_t checksumType,
                      std::span<const std::uint8_t> data, std::span<const std::uint8_t> checksum);

// String-to-key of the type. params: the s2kparams of ETYPE-INFO2 (empty for the default
// iteration count; 4 octets big-endian for AES). For rc4-hmac the salt is not used.
Result<EncryptionKey> stringToKey(std::int32_t etype, std::string_view password,
                                  std::string_view salt, std::span<const std::uint8_t> params = {});

// A random key of the type (the secure random source through random-to-key).
Result<EncryptionKey> randomKey(std::int32_t etype);

// RFC 3961 section 5.1 n-fold: input folded to outBytes octets.
Bytes nfold(std::span<const std::uint8_t> input, std::size_t outBytes);
// RFC 3961 DK(key, constant) of the simplified profile (16, 17, 18; outBytes must be 0 or the key
// size), or RFC 8009 KDF-HMAC-SHA2(key, constant, 8 * outBytes) (19, 20; 0 means the key size).
// Exposed for test vectors.
Result<crypto::SecretBytes> deriveKey(KeyView key, std::span<const std::uint8_t> constant,
                                      std::size_t outBytes = 0);
// AES-CBC with ciphertext stealing in the CS3 variant and a zero IV, as the AES types use it
// (key of 16 or 32 octets, data of at least 16). Exposed for test vectors.
Result<Bytes> aesCts(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                     bool encrypt);

}  // namespace vexa::krb5
