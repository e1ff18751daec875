# The portable build (VEXA_PORTABLE): one binary whose only shared libraries are glibc's, to be
# copied to other Linux distributions. Included before the packages are looked up.
#
# OpenSSL, zlib and libunistring are linked from their static archives, libstdc++ and libgcc
# statically. The code that differs in such a binary is under the definition VEXA_PORTABLE:
#   - OpenSSL reads no openssl.cnf (main.cpp): the build machine's means nothing elsewhere;
#   - MD4 and RC4 come from a provider built into the program (src/crypto/builtin_provider.h)
#     instead of OpenSSL's legacy module, which links the system's shared libcrypto;
#   - the trust store is looked for where the major distributions keep it
#     (src/http/trust_store.h), not in the build machine's OPENSSLDIR.

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# src/base looks for libunistring with find_library(UNISTRING_LIBRARY unistring); found here
# first, the static archive is what it keeps.
find_library(UNISTRING_LIBRARY NAMES libunistring.a REQUIRED)

add_compile_definitions(VEXA_PORTABLE=1)
add_link_options(-static-libstdc++ -static-libgcc)
