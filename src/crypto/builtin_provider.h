// A small OpenSSL provider carried inside the program: MD4 (a digest) and RC4 (a stream cipher),
// the two algorithms of OpenSSL's legacy provider that NTLM and Kerberos rc4-hmac need, over
// libcrypto's own low-level MD4 and RC4 functions.
//
// A binary that has libcrypto linked in statically registers it under the name "legacy" in the
// library context (library.cpp), so that loading the legacy provider finds it and never opens
// OpenSSL's legacy module, which needs the system's shared libcrypto. Other builds keep OpenSSL's
// module; the tests register this provider under a name of their own.
//
// The algorithms have OpenSSL's names and behave as the legacy provider's do: "MD4" (16-byte
// digest, 64-byte block) and "RC4" (16-byte key by default, of variable length, no IV, block
// size 1). Their contexts are wiped when freed.
#pragma once

#include <openssl/core.h>

namespace vexa::crypto {

// What the provider reports as its name (OSSL_PROV_PARAM_NAME).
inline constexpr const char* kBuiltinProviderName = "vexa built-in MD4 and RC4";

// The provider's entry point, for OSSL_PROVIDER_add_builtin.
extern "C" int vexaBuiltinProviderInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                       const OSSL_DISPATCH** out, void** provctx);

}  // namespace vexa::crypto
