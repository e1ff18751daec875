// Where the system's trust store is: the hashed certificate directory and the CA bundle file
// that TlsConfig::system() (tls.h) trusts.
//
// SSL_CERT_DIR (directories separated by ':') and SSL_CERT_FILE replace, each on its own, the
// directory and the file when they are set, even to an empty value. Otherwise a build linked
// with the distribution's OpenSSL takes OpenSSL's compiled-in defaults, which are that
// distribution's own; the portable build, whose OpenSSL was configured for the build machine,
// looks for the first existing one of the places where the major distributions keep them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vexa::http {

struct TrustStorePaths {
  std::string dir;   // empty: no directory
  std::string file;  // empty: no bundle file

  bool operator==(const TrustStorePaths&) const = default;
};

enum class PathKind : std::uint8_t { kFile, kDirectory };

// The places looked at, in order.
inline constexpr std::array<std::string_view, 5> kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL
    "/etc/ssl/cert.pem",                                  // Alpine
};
inline constexpr std::array<std::string_view, 2> kCertificateDirs = {
    "/etc/ssl/certs",      // Debian, Ubuntu, SUSE, Alpine
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

// Is there a regular file or a directory (as kind says) at path, symbolic links followed?
using PathExists = std::function<bool(std::string_view path, PathKind kind)>;
// The answer of the file system.
bool existsOnFileSystem(std::string_view path, PathKind kind);

// The search of the portable build. envDir and envFile are the values of SSL_CERT_DIR and
// SSL_CERT_FILE, null when unset; for each location not given so, the first place of its list
// that exists, or none.
TrustStorePaths searchTrustStore(const char* envDir, const char* envFile, const PathExists& exists);

// The trust store of this process, as the header comment says: the environment, then OpenSSL's
// defaults or, in the portable build, the search over the file system.
TrustStorePaths systemTrustStore();

}  // namespace vexa::http
