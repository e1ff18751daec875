#include "http/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace vexa::http {
namespace {

const std::string kKeyBlock =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgVcB/UNPxalR9zDYA\n"
    "-----END PRIVATE KEY-----\n";

std::string certWithHeaders(const std::string& pem) {
  std::string s = pem;
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  s.insert(begin.size(), "Proc-Type: 4,ENCRYPTED\n\n");
  return s;
}

std::string damaged(const std::string& pem) {
  std::string s = pem;
  s[40] = '!';
  return s;
}

TEST(TlsConfig, PoolFromPemTakesCleanCertificateBlocksOnly) {
  const std::string a = testing::makeSelfSignedCert({"a.example"}, {}).certPem;
  const std::string b = testing::makeSelfSignedCert({"b.example"}, {}).certPem;
  const std::string notDer = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;  // 0: the error
  };
  const Case cases[] = {
      {"one certificate", a, 1},
      {"a key, then a certificate", kKeyBlock + a, 1},
      {"two certificates", a + "text between blocks\n" + b, 2},
      {"damaged base64, then a good one", damaged(a) + b, 1},
      {"content that is not a certificate, then a good one", notDer + b, 1},
      {"CRLF line ends",
       [&] {
         std::string s;
         for (char c : a) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       1},
      {"only a key", kKeyBlock, 0},
      {"empty", "", 0},
      {"plain text", "this is not PEM at all\n", 0},
      {"a block with header lines", certWithHeaders(a), 0},
      {"a different label", "-----BEGIN X509 CRL-----\n" + a.substr(28), 0},
      {"no end line", a.substr(0, a.size() - 26), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TlsConfig::fromPem(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), "no certificate found in PEM data");
    } else {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(t->trust(), TlsConfig::Trust::kPool);
      EXPECT_EQ(t->certificateCount(), c.want);
      EXPECT_NE(t->store(), nullptr);
    }
  }
}

TEST(TlsConfig, Forms) {
  EXPECT_EQ(TlsConfig::insecure().trust(), TlsConfig::Trust::kInsecure);
  EXPECT_EQ(TlsConfig::insecure().store(), nullptr);
  EXPECT_EQ(TlsConfig::system().trust(), TlsConfig::Trust::kSystem);
  EXPECT_NE(TlsConfig::system().store(), nullptr);
}

// The name a server certificate must carry, checked as a handshake checks it: the certificate
// is its own trust anchor, and only the name decides.
TEST(TlsConfig, PeerNameIsTakenFromTheSubjectAltNameOnly) {
  struct Case {
    const char* name;
    std::string commonName;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string host;
    bool ip;
    bool accepted;
  };
  const std::string host = "foo.example.com";
  const Case cases[] = {
      {"the name in the subjectAltName", "vexa test", {host}, {}, host, false, true},
      {"a wildcard for the whole leftmost label",
       "vexa test",
       {"*.example.com"},
       {},
       host,
       false,
       true},
      {"a partial wildcard", "vexa test", {"f*.example.com"}, {}, host, false, false},
      {"a partial wildcard after the letters",
       "vexa test",
       {"*o.example.com"},
       {},
       host,
       false,
       false},
      {"a wildcard for two labels", "vexa test", {"*.com"}, {}, host, false, false},
      {"the name as common name only, no subjectAltName", host, {}, {}, host, false, false},
      {"the name as common name, an address in the subjectAltName",
       host,
       {},
       {"127.0.0.1"},
       host,
       false,
       false},
      {"the name as common name, another name in the subjectAltName",
       host,
       {"other.example.com"},
       {},
       host,
       false,
       false},
      {"the address in the subjectAltName", "vexa test", {}, {"10.0.0.5"}, "10.0.0.5", true, true},
      {"the address as common name only", "10.0.0.5", {}, {}, "10.0.0.5", true, false},
      {"the address as a DNS name", "vexa test", {"10.0.0.5"}, {}, "10.0.0.5", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TestCert cert = testing::makeSelfSignedCert(c.dns, c.ips, c.commonName);
    auto tls = TlsConfig::fromPem(cert.certPem);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    BIO* bio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(x, nullptr);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(ctx, tls->store(), x, nullptr), 1);
    ASSERT_TRUE(expectPeerName(X509_STORE_CTX_get0_param(ctx), c.host, c.ip));
    const bool verified = X509_verify_cert(ctx) == 1;
    const int result = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_free(x);
    EXPECT_EQ(verified, c.accepted) << X509_verify_cert_error_string(result);
    if (!c.accepted) {
      EXPECT_TRUE(result == X509_V_ERR_HOSTNAME_MISMATCH ||
                  result == X509_V_ERR_IP_ADDRESS_MISMATCH)
          << X509_verify_cert_error_string(result);
    }
  }
}

}  // namespace
}  // namespace vexa::http
