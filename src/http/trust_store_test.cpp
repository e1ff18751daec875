/*
 * Tests the lookup three ways. searchTrustStore runs against simulated file systems given as sets
 * of (path, kind) pairs, and existsOnFileSystem against a real temporary tree of files,
 * directories and links. systemTrustStore is checked against the environment, with ScopedEnv
 * setting and restoring the variables.
 */
#include "http/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vexa::http {
namespace {

using Existing = std::set<std::pair<std::string, PathKind>>;

// The set is captured by value, so the returned PathExists outlives the caller's set; a path
// answers only for the exact kind it was listed with.
PathExists in(const Existing& existing) {
  return [existing](std::string_view path, PathKind kind) {
    return existing.count({std::string(path), kind}) > 0;
  };
}

constexpr PathKind kFile = PathKind::kFile;
constexpr PathKind kDir = PathKind::kDirectory;

TEST(TrustStore, SearchTakesTheFirstExistingPlaceOfEachList) {
  struct Case {
    const char* name;
    Existing existing;
    const char* envDir;
    const char* envFile;
    TrustStorePaths want;
  };
  // Each case lists only what exists. In the wrong-kind case, /etc/ssl/certs is a file, so the
  // directory search moves on to /etc/pki/tls/certs; the Debian bundle is a directory, so the file
  // search runs down to /etc/ssl/cert.pem.
  const Case cases[] = {
      {"Debian",
       {{"/etc/ssl/certs", kDir}, {"/etc/ssl/certs/ca-certificates.crt", kFile}},
       nullptr,
       nullptr,
       {"/etc/ssl/certs", "/etc/ssl/certs/ca-certificates.crt"}},
      {"Fedora (/etc/ssl/certs links to /etc/pki/tls/certs)",
       {{"/etc/ssl/certs", kDir},
        {"/etc/pki/tls/certs", kDir},
        {"/etc/pki/tls/certs/ca-bundle.crt", kFile},
        {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", kFile},
        {"/etc/ssl/cert.pem", kFile}},
       nullptr,
       nullptr,
       {"/etc/ssl/certs", "/etc/pki/tls/certs/ca-bundle.crt"}},
      {"openSUSE",
       {{"/etc/ssl/certs", kDir}, {"/etc/ssl/ca-bundle.pem", kFile}},
       nullptr,
       nullptr,
       {"/etc/ssl/certs", "/etc/ssl/ca-bundle.pem"}},
      {"the extracted bundle only",
       {{"/etc/pki/tls/certs", kDir}, {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", kFile}},
       nullptr,
       nullptr,
       {"/etc/pki/tls/certs", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}},
      {"Alpine without the Debian-style bundle",
       {{"/etc/ssl/certs", kDir}, {"/etc/ssl/cert.pem", kFile}},
       nullptr,
       nullptr,
       {"/etc/ssl/certs", "/etc/ssl/cert.pem"}},
      {"nothing anywhere", {}, nullptr, nullptr, {"", ""}},
      {"a place of the wrong kind is passed over",
       {{"/etc/ssl/certs", kFile},
        {"/etc/pki/tls/certs", kDir},
        {"/etc/ssl/certs/ca-certificates.crt", kDir},
        {"/etc/ssl/cert.pem", kFile}},
       nullptr,
       nullptr,
       {"/etc/pki/tls/certs", "/etc/ssl/cert.pem"}},
      {"SSL_CERT_FILE replaces the file only",
       {{"/etc/ssl/certs", kDir}, {"/etc/ssl/certs/ca-certificates.crt", kFile}},
       nullptr,
       "/srv/ca.pem",
       {"/etc/ssl/certs", "/srv/ca.pem"}},
      {"SSL_CERT_DIR replaces the directory only, its list kept whole",
       {{"/etc/ssl/certs", kDir}, {"/etc/ssl/certs/ca-certificates.crt", kFile}},
       "/srv/a:/srv/b",
       nullptr,
       {"/srv/a:/srv/b", "/etc/ssl/certs/ca-certificates.crt"}},
      {"variables set but empty mean none, not the search",
       {{"/etc/ssl/certs", kDir}, {"/etc/ssl/certs/ca-certificates.crt", kFile}},
       "",
       "",
       {"", ""}},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT_EQ, so the trace tags a failure with its case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchTrustStore(c.envDir, c.envFile, in(c.existing)), c.want);
  }
}

TEST(TrustStore, FileSystemAnswersByKindFollowingLinks) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("trust_store_test." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "d");
  std::ofstream(dir / "f") << "x";
  std::filesystem::create_symlink(dir / "f", dir / "link-to-f");
  std::filesystem::create_directory_symlink(dir / "d", dir / "link-to-d");
  // The target is never created, so stat fails on the link as it does on a missing path.
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    const char* name;
    PathKind kind;
    bool want;
  };
  const Case cases[] = {
      {"f", kFile, true},         {"f", kDir, false},         {"d", kDir, true},
      {"d", kFile, false},        {"link-to-f", kFile, true}, {"link-to-d", kDir, true},
      {"dangling", kFile, false}, {"missing", kFile, false},  {"missing", kDir, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(existsOnFileSystem((dir / c.name).string(), c.kind), c.want)
        << c.name << (c.kind == kDir ? " as a directory" : " as a file");
  }
  std::filesystem::remove_all(dir);
}

// Where OpenSSL's compiled-in defaults exist (on Debian they are links into /etc/ssl/certs),
// the search finds the same file and directory: the portable build trusts what the others do.
TEST(TrustStore, SearchAgreesWithOpenSslDefaultsWhereTheyExist) {
  // Device and inode identify the file behind any chain of links, so a default that links into
  // /etc/ssl/certs equals the path the search found; an empty or missing path gives nullopt.
  const auto identity = [](const std::string& path) -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
  };
  const TrustStorePaths found = searchTrustStore(nullptr, nullptr, existsOnFileSystem);
  bool compared = false;
  if (const auto want = identity(X509_get_default_cert_file())) {
    EXPECT_EQ(identity(found.file), want) << found.file << " vs " << X509_get_default_cert_file();
    compared = true;
  }
  if (const auto want = identity(X509_get_default_cert_dir())) {
    EXPECT_EQ(identity(found.dir), want) << found.dir << " vs " << X509_get_default_cert_dir();
    compared = true;
  }
  // The skip happens only when neither default exists, so a machine with just one of them still
  // checks that one.
  if (!compared) GTEST_SKIP() << "OpenSSL's default trust store is not on this machine";
}

// Sets or unsets an environment variable for a scope and puts back its value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Without copies, no two objects restore the same variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TrustStore, SystemFollowsTheEnvironmentThenTheBuildsDefaults) {
  {
    const ScopedEnv dir("SSL_CERT_DIR", "/srv/certs");
    const ScopedEnv file("SSL_CERT_FILE", "/srv/ca.pem");
    EXPECT_EQ(systemTrustStore(), (TrustStorePaths{"/srv/certs", "/srv/ca.pem"}));
  }
  // The inner block has already restored both variables; unsetting them here keeps the rest of the
  // test from depending on the caller's environment.
  const ScopedEnv dir("SSL_CERT_DIR", nullptr);
  const ScopedEnv file("SSL_CERT_FILE", nullptr);
#ifdef VEXA_PORTABLE
  // This repeats the real search, so it holds whatever this machine has.
  EXPECT_EQ(systemTrustStore(), searchTrustStore(nullptr, nullptr, existsOnFileSystem));
#else
  EXPECT_EQ(systemTrustStore(),
            (TrustStorePaths{X509_get_default_cert_dir(), X509_get_default_cert_file()}));
#endif
}

}  // namespace
}  // namespace vexa::http
