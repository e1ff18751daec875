// MD4_* and RC4_* are deprecated in OpenSSL 3 in favour of EVP, which reaches them through a
// provider: this file is such a provider, so it alone uses them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/builtin_provider.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md4.h>
#include <openssl/params.h>
#include <openssl/rc4.h>

#include <cstddef>
#include <new>

namespace vexa::crypto {

namespace {

// A dispatch table entry: the function is checked against OpenSSL's type for the slot.
#define VEXA_DISPATCH(id, slot, function) \
  { id, reinterpret_cast<void (*)()>(static_cast<OSSL_FUNC_##slot##_fn*>(function)) }

// Sets the parameter key of params, when it is asked for, to value. False when it is asked for
// with a type that cannot hold the value.
bool setSize(OSSL_PARAM params[], const char* key, std::size_t value) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, key);
  return p == nullptr || OSSL_PARAM_set_size_t(p, value) == 1;
}
bool setInt(OSSL_PARAM params[], const char* key, int value) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, key);
  return p == nullptr || OSSL_PARAM_set_int(p, value) == 1;
}
bool setUint(OSSL_PARAM params[], const char* key, unsigned int value) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, key);
  return p == nullptr || OSSL_PARAM_set_uint(p, value) == 1;
}

// Contexts are plain structures, copied by value and wiped when freed: an MD4 context holds
// what was hashed (an NT hash hashes the password), an RC4 one its key schedule.
template <class T>
void* newContext() {
  return new (std::nothrow) T{};
}
template <class T>
void* dupContext(void* ctx) {
  return new (std::nothrow) T(*static_cast<const T*>(ctx));
}
template <class T>
void freeContext(void* ctx) {
  if (ctx == nullptr) return;
  OPENSSL_cleanse(ctx, sizeof(T));
  delete static_cast<T*>(ctx);
}

// ---- MD4 (RFC 1320) ----

constexpr std::size_t kMd4Bytes = MD4_DIGEST_LENGTH;
constexpr std::size_t kMd4BlockBytes = MD4_CBLOCK;

void* md4NewContext(void* /*provctx*/) {
  return newContext<MD4_CTX>();
}

int md4Init(void* ctx, const OSSL_PARAM /*params*/[]) {
  return MD4_Init(static_cast<MD4_CTX*>(ctx));
}

int md4Update(void* ctx, const unsigned char* in, std::size_t inl) {
  return MD4_Update(static_cast<MD4_CTX*>(ctx), in, inl);
}

int md4Final(void* ctx, unsigned char* out, std::size_t* outl, std::size_t outsz) {
  if (outsz < kMd4Bytes || MD4_Final(out, static_cast<MD4_CTX*>(ctx)) != 1) return 0;
  *outl = kMd4Bytes;
  return 1;
}

int md4GetParams(OSSL_PARAM params[]) {
  const bool ok = setSize(params, OSSL_DIGEST_PARAM_BLOCK_SIZE, kMd4BlockBytes) &&
                  setSize(params, OSSL_DIGEST_PARAM_SIZE, kMd4Bytes) &&
                  setInt(params, OSSL_DIGEST_PARAM_XOF, 0) &&
                  setInt(params, OSSL_DIGEST_PARAM_ALGID_ABSENT, 0);
  return ok ? 1 : 0;
}

const OSSL_PARAM kMd4Gettable[] = {
    OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_DIGEST_PARAM_XOF, nullptr),
    OSSL_PARAM_int(OSSL_DIGEST_PARAM_ALGID_ABSENT, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* md4GettableParams(void* /*provctx*/) {
  return kMd4Gettable;
}

const OSSL_DISPATCH kMd4Functions[] = {
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_NEWCTX, digest_newctx, md4NewContext),
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_INIT, digest_init, md4Init),
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_UPDATE, digest_update, md4Update),
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_FINAL, digest_final, md4Final),
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_FREECTX, digest_freectx, freeContext<MD4_CTX>),
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_DUPCTX, digest_dupctx, dupContext<MD4_CTX>),
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_GET_PARAMS, digest_get_params, md4GetParams),
    VEXA_DISPATCH(OSSL_FUNC_DIGEST_GETTABLE_PARAMS, digest_gettable_params, md4GettableParams),
    {0, nullptr},
};

// ---- RC4 ----

// The key is 16 bytes unless set otherwise (OSSL_CIPHER_PARAM_KEYLEN, or a key of another
// length given to the init functions), from 1 to 256 bytes. RC4 has no IV.
constexpr std::size_t kRc4KeyBytes = 16;
constexpr std::size_t kRc4MaxKeyBytes = 256;

struct Rc4Context {
  RC4_KEY schedule;
  std::size_t keyBytes = kRc4KeyBytes;
  bool keyed = false;
};

void* rc4NewContext(void* /*provctx*/) {
  return newContext<Rc4Context>();
}

bool validKeyBytes(std::size_t n) {
  return n >= 1 && n <= kRc4MaxKeyBytes;
}

// Parameters that are not RC4's are left alone, as OpenSSL's own ciphers do.
int rc4SetContextParams(void* ctx, const OSSL_PARAM params[]) {
  auto* c = static_cast<Rc4Context*>(ctx);
  if (params == nullptr) return 1;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN)) {
    std::size_t n = 0;
    if (OSSL_PARAM_get_size_t(p, &n) != 1 || !validKeyBytes(n)) return 0;
    if (n != c->keyBytes) {
      c->keyBytes = n;
      c->keyed = false;
    }
  }
  // Padding has no meaning for a stream cipher; EVP_CIPHER_CTX_set_padding may still ask.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING)) {
    unsigned int padding = 0;
    if (OSSL_PARAM_get_uint(p, &padding) != 1) return 0;
  }
  return 1;
}

// Encryption and decryption are the same operation.
int rc4Init(void* ctx, const unsigned char* key, std::size_t keylen, const unsigned char* /*iv*/,
            std::size_t ivlen, const OSSL_PARAM params[]) {
  auto* c = static_cast<Rc4Context*>(ctx);
  if (ivlen != 0 || rc4SetContextParams(ctx, params) != 1) return 0;
  if (key != nullptr) {
    if (!validKeyBytes(keylen)) return 0;
    c->keyBytes = keylen;
    RC4_set_key(&c->schedule, static_cast<int>(keylen), key);
    c->keyed = true;
  }
  return 1;
}

int rc4Cipher(void* ctx, unsigned char* out, std::size_t* outl, std::size_t outsize,
              const unsigned char* in, std::size_t inl) {
  auto* c = static_cast<Rc4Context*>(ctx);
  if (!c->keyed || outsize < inl) return 0;
  if (inl > 0) RC4(&c->schedule, inl, in, out);
  *outl = inl;
  return 1;
}

int rc4Final(void* ctx, unsigned char* /*out*/, std::size_t* outl, std::size_t /*outsize*/) {
  if (!static_cast<Rc4Context*>(ctx)->keyed) return 0;
  *outl = 0;
  return 1;
}

int rc4GetParams(OSSL_PARAM params[]) {
  const bool ok = setUint(params, OSSL_CIPHER_PARAM_MODE, EVP_CIPH_STREAM_CIPHER) &&
                  setSize(params, OSSL_CIPHER_PARAM_KEYLEN, kRc4KeyBytes) &&
                  setSize(params, OSSL_CIPHER_PARAM_IVLEN, 0) &&
                  setSize(params, OSSL_CIPHER_PARAM_BLOCK_SIZE, 1) &&
                  setInt(params, OSSL_CIPHER_PARAM_AEAD, 0) &&
                  setInt(params, OSSL_CIPHER_PARAM_CUSTOM_IV, 0) &&
                  setInt(params, OSSL_CIPHER_PARAM_CTS, 0) &&
                  setInt(params, OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, 0) &&
                  setInt(params, OSSL_CIPHER_PARAM_HAS_RAND_KEY, 0);
  return ok ? 1 : 0;
}

int rc4GetContextParams(void* ctx, OSSL_PARAM params[]) {
  const auto* c = static_cast<const Rc4Context*>(ctx);
  const bool ok = setSize(params, OSSL_CIPHER_PARAM_KEYLEN, c->keyBytes) &&
                  setSize(params, OSSL_CIPHER_PARAM_IVLEN, 0);
  return ok ? 1 : 0;
}

const OSSL_PARAM kRc4Gettable[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM kRc4GettableContext[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM kRc4SettableContext[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* rc4GettableParams(void* /*provctx*/) {
  return kRc4Gettable;
}
const OSSL_PARAM* rc4GettableContextParams(void* /*ctx*/, void* /*provctx*/) {
  return kRc4GettableContext;
}
const OSSL_PARAM* rc4SettableContextParams(void* /*ctx*/, void* /*provctx*/) {
  return kRc4SettableContext;
}

const OSSL_DISPATCH kRc4Functions[] = {
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_NEWCTX, cipher_newctx, rc4NewContext),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_ENCRYPT_INIT, cipher_encrypt_init, rc4Init),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_DECRYPT_INIT, cipher_decrypt_init, rc4Init),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_UPDATE, cipher_update, rc4Cipher),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_FINAL, cipher_final, rc4Final),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_CIPHER, cipher_cipher, rc4Cipher),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_FREECTX, cipher_freectx, freeContext<Rc4Context>),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_DUPCTX, cipher_dupctx, dupContext<Rc4Context>),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_GET_PARAMS, cipher_get_params, rc4GetParams),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_GETTABLE_PARAMS, cipher_gettable_params, rc4GettableParams),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_GET_CTX_PARAMS, cipher_get_ctx_params, rc4GetContextParams),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_SET_CTX_PARAMS, cipher_set_ctx_params, rc4SetContextParams),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, cipher_gettable_ctx_params,
                  rc4GettableContextParams),
    VEXA_DISPATCH(OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, cipher_settable_ctx_params,
                  rc4SettableContextParams),
    {0, nullptr},
};

// ---- the provider ----

// The names are OpenSSL's, with the algorithms' object identifiers as aliases.
constexpr const char* kProperties = "provider=vexa-builtin";
const OSSL_ALGORITHM kDigests[] = {
    {"MD4:1.2.840.113549.2.4", kProperties, kMd4Functions, "MD4 (RFC 1320)"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kCiphers[] = {
    {"RC4:1.2.840.113549.3.4", kProperties, kRc4Functions, "RC4"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* queryOperation(void* /*provctx*/, int operation, int* noCache) {
  *noCache = 0;
  switch (operation) {
    case OSSL_OP_DIGEST:
      return kDigests;
    case OSSL_OP_CIPHER:
      return kCiphers;
    default:
      return nullptr;
  }
}

int providerGetParams(void* /*provctx*/, OSSL_PARAM params[]) {
  if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
      p != nullptr && OSSL_PARAM_set_utf8_ptr(p, kBuiltinProviderName) != 1) {
    return 0;
  }
  return setInt(params, OSSL_PROV_PARAM_STATUS, 1) ? 1 : 0;
}

const OSSL_PARAM kProviderGettable[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* providerGettableParams(void* /*provctx*/) {
  return kProviderGettable;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    VEXA_DISPATCH(OSSL_FUNC_PROVIDER_QUERY_OPERATION, provider_query_operation, queryOperation),
    VEXA_DISPATCH(OSSL_FUNC_PROVIDER_GET_PARAMS, provider_get_params, providerGetParams),
    VEXA_DISPATCH(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, provider_gettable_params,
                  providerGettableParams),
    {0, nullptr},
};

#undef VEXA_DISPATCH

}  // namespace

// The provider needs nothing from the core and keeps no state of its own: the core's handle
// serves as the provider context.
extern "C" int vexaBuiltinProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* /*in*/,
                                       const OSSL_DISPATCH** out, void** provctx) {
  *out = kProviderFunctions;
  *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  return 1;
}

}  // namespace vexa::crypto
