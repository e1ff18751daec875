# The portable build (VEXA_PORTABLE): one fully static binary (static-pie: no DT_NEEDED, no
# interpreter, no libc of the machine it runs on), to be copied to any Linux 3.2 or newer on
# x86-64. Included before the packages are looked up.
#
# OpenSSL, zlib, libunistring, libstdc++, libgcc and glibc are linked from their static
# archives. The code that differs in such a binary is under the definition VEXA_PORTABLE:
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
# Debugging information with source lines, which scripts/release.sh ships apart from the stripped
# binary. Built twice from the same tree, in any two build directories, the binary is the same
# bytes: the directories' names are mapped out of the debugging information and of __FILE__ (the
# build directory, which may lie inside the source tree, to "." and the sources to their paths in
# the tree; GCC tries the map given last first).
add_compile_options(-g -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
# static-pie keeps address-space layout randomisation for the whole image; its start-up
# relocations are applied by the program itself, before main.
# CMake puts its PIE link options last on the line (CMAKE_POSITION_INDEPENDENT_CODE), where a
# plain -pie would win over -static-pie.
add_link_options(-static-pie)
set(CMAKE_CXX_LINK_OPTIONS_PIE -fPIE -static-pie)
# OpenSSL's version string ("OpenSSL 3.0.19 27 Jan 2026"), which scanners look for to tell which
# OpenSSL a program carries, lives in OpenSSL_version, which the program never calls: named here,
# the function is kept by --gc-sections, and its strings with it.
add_link_options(-Wl,--require-defined=OpenSSL_version)

# Names resolve through c-ares (src/http/resolver_cares.h), never through NSS, whose modules a
# static program cannot load. The libraries' own references to NSS's look-ups are bound to
# failing stand-ins (src/http/resolver_cares.cpp), so that no NSS code is linked at all;
# cmake/NssCheck.cmake fails the build if some still is.
# setlocale and iconv_open likewise: only the C locale, no converter modules to load.
set(VEXA_NSS_WRAPPED getaddrinfo freeaddrinfo getnameinfo gethostbyname getservbyname
                      getservbyport_r setlocale iconv_open)
foreach(fn ${VEXA_NSS_WRAPPED})
  add_link_options(-Wl,--wrap=${fn})
endforeach()
