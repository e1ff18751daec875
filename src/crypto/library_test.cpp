/*
 * Checks the context through its public functions. Every enum value fetches the algorithm its name
 * states, with the table's sizes, and a repeated fetch returns the cached pointer. The legacy
 * algorithms come from the provider registered as "legacy", the context is not OpenSSL's global
 * default, and error text drains the queue.
 */
#include "crypto/library.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <string>

#include "crypto/builtin_provider.h"

namespace vexa::crypto {
namespace {

// Every algorithm is there (the legacy provider's too) and is the one its name says.
TEST(Library, FetchesEveryAlgorithmOnce) {
  for (const Digest d :
       {Digest::kMd4, Digest::kMd5, Digest::kSha1, Digest::kSha256, Digest::kSha384}) {
    const auto md = fetch(d);
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_TRUE(EVP_MD_is_a(*md, name(d))) << name(d);
    EXPECT_EQ(static_cast<std::size_t>(EVP_MD_get_size(*md)), digestBytes(d)) << name(d);
    // Pointer equality shows the second fetch came from the cache.
    EXPECT_EQ(*fetch(d), *md);
  }
  // Expected default key lengths in bytes; DES-EDE3 takes three 8-byte keys.
  const struct {
    Cipher cipher;
    int keyBytes;
  } ciphers[] = {{Cipher::kAes128Cbc, 16},    {Cipher::kAes256Cbc, 32}, {Cipher::kAes128CbcCts, 16},
                 {Cipher::kAes256CbcCts, 32}, {Cipher::kDes3Cbc, 24},   {Cipher::kRc4, 16}};
  for (const auto& c : ciphers) {
    const auto cipher = fetch(c.cipher);
    ASSERT_TRUE(cipher) << cipher.error().message();
    EXPECT_TRUE(EVP_CIPHER_is_a(*cipher, name(c.cipher))) << name(c.cipher);
    EXPECT_EQ(EVP_CIPHER_get_key_length(*cipher), c.keyBytes) << name(c.cipher);
    EXPECT_EQ(*fetch(c.cipher), *cipher);
  }
  for (const Kdf k : {Kdf::kPbkdf2, Kdf::kKbkdf, Kdf::kKrb5kdf}) {
    const auto kdf = fetch(k);
    ASSERT_TRUE(kdf) << kdf.error().message();
    EXPECT_TRUE(EVP_KDF_is_a(*kdf, name(k))) << name(k);
  }
  const auto mac = fetchHmac();
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_TRUE(EVP_MAC_is_a(*mac, "HMAC"));
}

// MD4 and RC4 come from the provider loaded as "legacy": OpenSSL's module, or in the portable
// build the program's own, which must have been found in its place.
TEST(Library, LegacyAlgorithmsComeFromTheBuildsLegacyProvider) {
#ifdef VEXA_PORTABLE
  const std::string want = kBuiltinProviderName;
#else
  const std::string want = "OpenSSL Legacy Provider";
#endif
  const auto md4 = fetch(Digest::kMd4);
  ASSERT_TRUE(md4) << md4.error().message();
  const auto rc4 = fetch(Cipher::kRc4);
  ASSERT_TRUE(rc4) << rc4.error().message();
  for (const OSSL_PROVIDER* provider :
       {EVP_MD_get0_provider(*md4), EVP_CIPHER_get0_provider(*rc4)}) {
    // The name the provider was loaded under, which is "legacy" in both builds.
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(provider), "legacy");
    const char* name = nullptr;
    // The provider's self-reported name is what tells OpenSSL's module from the built-in one,
    // since both are loaded as "legacy".
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char**>(&name), 0),
        OSSL_PARAM_construct_end()};
    ASSERT_EQ(OSSL_PROVIDER_get_params(provider, params), 1);
    EXPECT_EQ(std::string(name != nullptr ? name : ""), want);
  }
}

// The context is our own, apart from the process default that TLS uses.
TEST(Library, ContextIsNotTheProcessDefault) {
  const auto ctx = libraryContext();
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_NE(*ctx, nullptr);
  EXPECT_NE(*ctx, OSSL_LIB_CTX_get0_global_default());
}

TEST(Library, ErrorTextEmptiesTheQueue) {
  // Starts from an empty queue so the fallback text is what comes back.
  ERR_clear_error();
  EXPECT_EQ(opensslErrorText(), "unknown error");
  EXPECT_EQ(opensslFailure("PBKDF2").message(), "crypto: PBKDF2 failed: unknown error");

  // An unknown name fails the fetch and leaves an error queued, which opensslErrorText must read
  // and then clear.
  EVP_MD* missing = EVP_MD_fetch(*libraryContext(), "NO-SUCH-DIGEST", nullptr);
  ASSERT_EQ(missing, nullptr);
  ASSERT_NE(ERR_peek_error(), 0u);
  const std::string text = opensslErrorText();
  EXPECT_NE(text, "unknown error");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace vexa::crypto
