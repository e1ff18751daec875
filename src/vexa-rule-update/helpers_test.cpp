#include "helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace vexa {
namespace {

TEST(SplitPrincipal, SplitsAtTheLastAt) {
  struct Case {
    const char* principal;
    const char* user;
    const char* realm;
  } cases[] = {
      {"user@EXAMPLE.COM", "user", "EXAMPLE.COM"},
      {"service/host@REALM", "service/host", "REALM"},
      {"a@b@REALM", "a@b", "REALM"},
      {" x @ lower.realm ", " x ", " lower.realm "},  // no trimming, no change of case
  };
  for (const auto& c : cases) {
    auto parts = splitPrincipal(c.principal);
    ASSERT_TRUE(parts.ok()) << c.principal;
    EXPECT_EQ(parts->user, c.user);
    EXPECT_EQ(parts->realm, c.realm);
  }
}

TEST(SplitPrincipal, RefusesMissingNameOrRealm) {
  EXPECT_EQ(splitPrincipal("").error().message(), "в секции [kerberos] не задан principal");
  for (const char* bad : {"@REALM", "name@", "name", "@"}) {
    EXPECT_EQ(splitPrincipal(bad).error().message(),
              std::string("principal \"") + bad + "\" должен быть вида service/host@REALM");
  }
  // %q quoting of the principal.
  EXPECT_EQ(splitPrincipal("a\"b\n").error().message(),
            "principal \"a\\\"b\\n\" должен быть вида service/host@REALM");
}

class Krb5ConfigPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = getenv("KRB5_CONFIG")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("KRB5_CONFIG", saved_->c_str(), 1);
    } else {
      unsetenv("KRB5_CONFIG");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(Krb5ConfigPath, EnvironmentOrDefault) {
  unsetenv("KRB5_CONFIG");
  EXPECT_EQ(krb5ConfigPath(), "/etc/krb5.conf");
  setenv("KRB5_CONFIG", "", 1);
  EXPECT_EQ(krb5ConfigPath(), "/etc/krb5.conf");
  setenv("KRB5_CONFIG", "relative/krb5 test.conf", 1);
  EXPECT_EQ(krb5ConfigPath(), "relative/krb5 test.conf");
}

}  // namespace
}  // namespace vexa
