#include "crypto/builtin_provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.h"

namespace vexa::crypto {
namespace {

using testing::hex;
using testing::toHex;

Bytes bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

// Bytes that are not a pattern a digest or a key schedule could get right by accident.
Bytes sample(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return out;
}

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* c) const { OSSL_LIB_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A library context with one provider loaded: the built-in one (registered here under a name of
// the tests' own), or OpenSSL's legacy module. MD4 and RC4 are fetched from it.
class Provider {
 public:
  static std::unique_ptr<Provider> builtin() {
    auto p = std::unique_ptr<Provider>(new Provider);
    if (OSSL_PROVIDER_add_builtin(p->ctx_.get(), "vexa-test-builtin", &vexaBuiltinProviderInit) !=
        1) {
      return nullptr;
    }
    return p->load("vexa-test-builtin") ? std::move(p) : nullptr;
  }
  // Null when OpenSSL's legacy module cannot be loaded here.
  static std::unique_ptr<Provider> opensslLegacy() {
    auto p = std::unique_ptr<Provider>(new Provider);
    return p->load("legacy") ? std::move(p) : nullptr;
  }

  ~Provider() {
    md_.reset();
    rc4_.reset();
    if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  OSSL_PROVIDER* provider() const { return provider_; }
  const EVP_MD* md4() const { return md_.get(); }
  const EVP_CIPHER* rc4() const { return rc4_.get(); }

  Bytes md4(const std::vector<Bytes>& parts) const {
    MdCtx ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestInit_ex2(ctx.get(), md4(), nullptr), 1);
    for (const Bytes& p : parts) EXPECT_EQ(EVP_DigestUpdate(ctx.get(), p.data(), p.size()), 1);
    return finish(ctx.get());
  }

  static Bytes finish(EVP_MD_CTX* ctx) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    out.resize(len);
    return out;
  }

  // A context keyed with key (of any length), for encryption or decryption.
  CipherCtx rc4Context(const Bytes& key, bool encrypt) const {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const int enc = encrypt ? 1 : 0;
    EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), rc4(), nullptr, nullptr, enc, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())), 1);
    EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, enc, nullptr), 1);
    return ctx;
  }

  // in through ctx in pieces of the given sizes (the last one takes the rest), then the final.
  static Bytes run(EVP_CIPHER_CTX* ctx, const Bytes& in, std::vector<std::size_t> pieces = {}) {
    Bytes out(in.size());
    std::size_t at = 0;
    pieces.push_back(in.size());
    for (std::size_t piece : pieces) {
      piece = std::min(piece, in.size() - at);
      int n = 0;
      EXPECT_EQ(EVP_CipherUpdate(ctx, out.data() + at, &n, in.data() + at, static_cast<int>(piece)),
                1);
      EXPECT_EQ(static_cast<std::size_t>(n), piece);
      at += piece;
    }
    int fin = -1;
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + at, &fin), 1);
    EXPECT_EQ(fin, 0);
    return out;
  }

  Bytes rc4(const Bytes& key, const Bytes& in, std::vector<std::size_t> pieces = {}) const {
    CipherCtx ctx = rc4Context(key, true);
    return run(ctx.get(), in, std::move(pieces));
  }

 private:
  Provider() : ctx_(OSSL_LIB_CTX_new()) {}

  bool load(const char* name) {
    if (!ctx_) return false;
    provider_ = OSSL_PROVIDER_load(ctx_.get(), name);
    if (provider_ == nullptr) {
      ERR_clear_error();
      return false;
    }
    md_.reset(EVP_MD_fetch(ctx_.get(), "MD4", nullptr));
    rc4_.reset(EVP_CIPHER_fetch(ctx_.get(), "RC4", nullptr));
    return md_ != nullptr && rc4_ != nullptr;
  }

  std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> ctx_;
  OSSL_PROVIDER* provider_ = nullptr;
  std::unique_ptr<EVP_MD, MdFree> md_;
  std::unique_ptr<EVP_CIPHER, CipherFree> rc4_;
};

class BuiltinProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = Provider::builtin();
    ASSERT_NE(p_, nullptr) << "the built-in provider did not load";
  }
  std::unique_ptr<Provider> p_;
};

TEST_F(BuiltinProvider, NamesItselfAndItsAlgorithmsAsOpenSsl) {
  const char* name = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char**>(&name), 0),
      OSSL_PARAM_construct_end()};
  ASSERT_EQ(OSSL_PROVIDER_get_params(p_->provider(), params), 1);
  EXPECT_STREQ(name, kBuiltinProviderName);

  EXPECT_TRUE(EVP_MD_is_a(p_->md4(), "MD4"));
  EXPECT_TRUE(EVP_MD_is_a(p_->md4(), "1.2.840.113549.2.4"));
  EXPECT_EQ(EVP_MD_get_size(p_->md4()), 16);
  EXPECT_EQ(EVP_MD_get_block_size(p_->md4()), 64);

  EXPECT_TRUE(EVP_CIPHER_is_a(p_->rc4(), "RC4"));
  EXPECT_EQ(EVP_CIPHER_get_key_length(p_->rc4()), 16);
  EXPECT_EQ(EVP_CIPHER_get_iv_length(p_->rc4()), 0);
  EXPECT_EQ(EVP_CIPHER_get_block_size(p_->rc4()), 1);
  EXPECT_EQ(EVP_CIPHER_get_mode(p_->rc4()), EVP_CIPH_STREAM_CIPHER);
  EXPECT_EQ(EVP_CIPHER_get_flags(p_->rc4()) & EVP_CIPH_FLAG_CTS, 0u);
}

// RFC 1320, A.5: the whole test suite, each message whole and cut into three parts.
TEST_F(BuiltinProvider, Md4Rfc1320TestSuite) {
  struct Case {
    std::string_view in, want;
  };
  static constexpr Case kCases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toHex(p_->md4({bytesOf(c.in)})), c.want);
    const std::size_t third = c.in.size() / 3;
    EXPECT_EQ(toHex(p_->md4({bytesOf(c.in.substr(0, third)),
                             {},
                             bytesOf(c.in.substr(third, third)),
                             bytesOf(c.in.substr(2 * third))})),
              c.want);
  }
}

// A copy taken halfway goes on as the original does; the context can be used again after a
// fresh init.
TEST_F(BuiltinProvider, Md4ContextCopiesAndRestarts) {
  const Bytes first = bytesOf("message "), second = bytesOf("digest");
  MdCtx ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestInit_ex2(ctx.get(), p_->md4(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), first.data(), first.size()), 1);
  MdCtx copy(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), second.data(), second.size()), 1);
  ASSERT_EQ(EVP_DigestUpdate(copy.get(), second.data(), second.size()), 1);
  EXPECT_EQ(toHex(Provider::finish(copy.get())), "d9130a8164549fe818874806e1c7014b");
  EXPECT_EQ(toHex(Provider::finish(ctx.get())), "d9130a8164549fe818874806e1c7014b");

  ASSERT_EQ(EVP_DigestInit_ex2(ctx.get(), nullptr, nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "abc", 3), 1);
  EXPECT_EQ(toHex(Provider::finish(ctx.get())), "a448017aaf21d8525fc10ae87aa6729d");
}

// RFC 6229, section 2: the key stream (zeros encrypted) at the listed offsets, for keys of 40,
// 128 and 256 bits. The stream runs through the cipher in uneven pieces so that offsets fall
// inside them.
TEST_F(BuiltinProvider, Rc4Rfc6229KeyStreams) {
  struct Case {
    std::string_view key;
    std::size_t offset;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
      {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
      {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
      {"0102030405060708090a0b0c0d0e0f10", 3072, "c05d88abd50357f935a63c59ee537623"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
       "eaa6bd25880bf93d3f5d1e4ca2611d91"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4080,
       "a13a7c79c7e119b5ab0296ab28c300b9"},
  };
  const Bytes zeros(4112, 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.key << " at " << c.offset);
    const Bytes stream = p_->rc4(hex(c.key), zeros, {1, 15, 100, 1000, 7});
    ASSERT_GE(stream.size(), c.offset + 16);
    EXPECT_EQ(toHex(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(c.offset),
                          stream.begin() + static_cast<std::ptrdiff_t>(c.offset + 16))),
              c.want);
  }
}

// Decryption is the same operation; a copy of a context goes on with the same key stream; a
// context re-keyed starts the stream again.
TEST_F(BuiltinProvider, Rc4DecryptsCopiesAndRekeys) {
  const Bytes key = sample(16, 1), plain = sample(300, 2);
  const Bytes sealed = p_->rc4(key, plain);
  CipherCtx dec = p_->rc4Context(key, false);
  EXPECT_EQ(Provider::run(dec.get(), sealed, {77}), plain);

  CipherCtx ctx = p_->rc4Context(key, true);
  const Bytes head(plain.begin(), plain.begin() + 100), tail(plain.begin() + 100, plain.end());
  const Bytes sealedHead = Provider::run(ctx.get(), head);
  CipherCtx copy(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_CIPHER_CTX_copy(copy.get(), ctx.get()), 1);
  const Bytes fromCopy = Provider::run(copy.get(), tail);
  EXPECT_EQ(Provider::run(ctx.get(), tail), fromCopy);
  Bytes joined = sealedHead;
  joined.insert(joined.end(), fromCopy.begin(), fromCopy.end());
  EXPECT_EQ(joined, sealed);

  ASSERT_EQ(EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, 1, nullptr), 1);
  EXPECT_EQ(Provider::run(ctx.get(), plain), sealed);
}

// How the program's code calls it (krb5/etypes.cpp): the cipher's own 16-byte key length, no IV,
// padding switched off, one update and the final.
TEST_F(BuiltinProvider, Rc4AsTheKerberosCodeCallsIt) {
  const Bytes key = hex("0102030405060708090a0b0c0d0e0f10");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_CipherInit_ex2(ctx.get(), p_->rc4(), key.data(), nullptr, 1, params), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_get_key_length(ctx.get()), 16);
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
  EXPECT_EQ(toHex(Provider::run(ctx.get(), Bytes(16, 0))), "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST_F(BuiltinProvider, Rc4RefusesMisuse) {
  Bytes out(32);
  int n = 0;
  const Bytes in(16, 0);
  // No key yet.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_CipherInit_ex2(ctx.get(), p_->rc4(), nullptr, nullptr, 1, nullptr), 1);
  EXPECT_NE(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), 16), 1);
  EXPECT_NE(EVP_CipherFinal_ex(ctx.get(), out.data(), &n), 1);
  // Key lengths RC4 cannot take.
  EXPECT_NE(EVP_CIPHER_CTX_set_key_length(ctx.get(), 0), 1);
  EXPECT_NE(EVP_CIPHER_CTX_set_key_length(ctx.get(), 257), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_get_key_length(ctx.get()), 16);
  ERR_clear_error();
}

// The same answers as OpenSSL's own legacy provider, where its module can be loaded: MD4 of
// every length around the block boundaries, RC4 for keys of every length up to 40 bytes.
TEST_F(BuiltinProvider, AgreesWithOpenSslLegacyProvider) {
  const auto legacy = Provider::opensslLegacy();
  if (legacy == nullptr) GTEST_SKIP() << "OpenSSL's legacy provider cannot be loaded here";
  for (std::size_t n = 0; n <= 200; ++n) {
    const Bytes in = sample(n, static_cast<std::uint32_t>(n));
    ASSERT_EQ(toHex(p_->md4({in})), toHex(legacy->md4({in}))) << n << " bytes";
  }
  for (std::size_t keyBytes = 1; keyBytes <= 40; ++keyBytes) {
    const Bytes key = sample(keyBytes, 100 + static_cast<std::uint32_t>(keyBytes));
    const Bytes in = sample(600, 7);
    ASSERT_EQ(toHex(p_->rc4(key, in, {3, 250})), toHex(legacy->rc4(key, in))) << keyBytes;
  }
}

}  // namespace
}  // namespace vexa::crypto
