#include "http/tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace vexa::http
