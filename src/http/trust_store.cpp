/*
 * Resolves the trust store's directory and bundle file. systemTrustStore reads the two OpenSSL
 * environment variables, then uses either OpenSSL's compiled-in defaults or, when VEXA_PORTABLE is
 * defined, searchTrustStore, whose probe comes in as a PathExists so tests can replace the disk.
 */
#include "http/trust_store.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vexa::http {

namespace {

#ifdef VEXA_PORTABLE
constexpr bool kSearchDistributionPlaces = true;
#else
constexpr bool kSearchDistributionPlaces = false;
#endif

template <std::size_t N>
std::string firstExisting(const std::array<std::string_view, N>& places, PathKind kind,
                          const PathExists& exists) {
  for (const std::string_view place : places) {
    // List order decides: the first place of the requested kind wins, and an empty string comes
    // back when none matches.
    if (exists(place, kind)) return std::string(place);
  }
  return {};
}

}  // namespace

bool existsOnFileSystem(std::string_view path, PathKind kind) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link or any other failure counts as absent; the
  // std::string copy supplies the terminating null a string_view need not have.
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return kind == PathKind::kDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

TrustStorePaths searchTrustStore(const char* envDir, const char* envFile,
                                 const PathExists& exists) {
  TrustStorePaths paths;
  // A variable set to an empty value is still non-null, so the empty path is kept and the search
  // is skipped.
  paths.dir =
      envDir != nullptr ? envDir : firstExisting(kCertificateDirs, PathKind::kDirectory, exists);
  paths.file = envFile != nullptr ? envFile : firstExisting(kBundleFiles, PathKind::kFile, exists);
  return paths;
}

TrustStorePaths systemTrustStore() {
  // OpenSSL reads these two with secure_getenv as well.
  const char* envDir = secure_getenv(X509_get_default_cert_dir_env());
  const char* envFile = secure_getenv(X509_get_default_cert_file_env());
  if constexpr (kSearchDistributionPlaces) {
    return searchTrustStore(envDir, envFile, existsOnFileSystem);
  } else {
    return {envDir != nullptr ? envDir : X509_get_default_cert_dir(),
            envFile != nullptr ? envFile : X509_get_default_cert_file()};
  }
}

}  // namespace vexa::http
