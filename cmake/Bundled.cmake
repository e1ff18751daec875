# The portable build's list of the components linked into its one binary, made at build time from
# the files that the link really uses (cmake/BundledList.cmake writes it, and from it the
# documents that name them). Included after the targets are defined.
#
# Each component: its name, the file of it that the build uses (the Debian package that owns that
# file gives its version), its licence as an SPDX expression, and the texts under
# /usr/share/common-licenses that the licence refers to.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.a
  OUTPUT_VARIABLE vexa_libc OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
  OUTPUT_VARIABLE vexa_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc.a
  OUTPUT_VARIABLE vexa_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_target_property(vexa_boost_include Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
list(GET vexa_boost_include 0 vexa_boost_include)

# NAME|FILE|LICENCE|COMMON-LICENCES (a comma-separated list; may be empty)
set(vexa_bundled
  "openssl|${OPENSSL_CRYPTO_LIBRARY}|Apache-2.0|Apache-2.0"
  "boost|${vexa_boost_include}/boost/version.hpp|BSL-1.0|"
  "zlib|${ZLIB_LIBRARY}|Zlib|"
  "c-ares|${CARES_LIBRARY}|MIT|"
  "glibc|${vexa_libc}|LGPL-2.1-or-later|LGPL-2.1"
  "libstdc++|${vexa_libstdcxx}|GPL-3.0-or-later WITH GCC-exception-3.1|GPL-3"
  "libgcc|${vexa_libgcc}|GPL-3.0-or-later WITH GCC-exception-3.1|GPL-3"
  "libunistring|${UNISTRING_LIBRARY}|LGPL-3.0-or-later OR GPL-2.0-or-later|LGPL-3,GPL-3,GPL-2")
set(vexa_bundled_files)
foreach(entry ${vexa_bundled})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 1 file)
  list(APPEND vexa_bundled_files "${file}")
endforeach()

set(vexa_bundled_dir ${PROJECT_BINARY_DIR}/bundled)
string(REPLACE ";" "\n" vexa_bundled_text "${vexa_bundled}")
file(CONFIGURE OUTPUT ${vexa_bundled_dir}/components.in CONTENT "${vexa_bundled_text}\n" @ONLY)
set(vexa_bundled_outputs ${vexa_bundled_dir}/components.tsv ${vexa_bundled_dir}/sbom.cdx.json
  ${vexa_bundled_dir}/copyright ${vexa_bundled_dir}/provides.rpmspec)
# Made again when a package upgrade replaces one of the files.
add_custom_command(OUTPUT ${vexa_bundled_outputs}
  COMMAND ${CMAKE_COMMAND} -DCOMPONENTS=${vexa_bundled_dir}/components.in -DOUT=${vexa_bundled_dir}
          -DPROJECT_NAME=${PROJECT_NAME} -DPROJECT_VERSION=${PROJECT_VERSION}
          -DCOPYRIGHT=${PROJECT_SOURCE_DIR}/debian/copyright
          -P ${PROJECT_SOURCE_DIR}/cmake/BundledList.cmake
  DEPENDS ${vexa_bundled_dir}/components.in ${vexa_bundled_files}
          ${PROJECT_SOURCE_DIR}/cmake/BundledList.cmake
          ${PROJECT_SOURCE_DIR}/debian/copyright
  COMMENT "The list of the components linked into the static vexa-rule-update"
  VERBATIM)
add_custom_target(bundled ALL DEPENDS ${vexa_bundled_outputs})
