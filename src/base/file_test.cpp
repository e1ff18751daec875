#include "base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa {
namespace {

class ReadWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexa-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string dir_;
};

TEST_F(ReadWholeFile, ReadsWithinTheCapAndRefusesPastIt) {
  const std::string big(40000, 'k');
  const std::string p = write("f", big);
  for (const std::size_t cap : {big.size(), big.size() + 1, std::size_t{1} << 20}) {
    auto r = readWholeFile(p, cap);
    ASSERT_TRUE(r.ok()) << cap;
    EXPECT_EQ(*r, big);
    auto secret = readSecretFile(p, cap);
    ASSERT_TRUE(secret.ok()) << cap;
    EXPECT_TRUE(*secret == big);
  }
  auto over = readWholeFile(p, big.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read " + p + ": file too large");
  auto secretOver = readSecretFile(p, big.size() - 1);
  ASSERT_FALSE(secretOver.ok());
  EXPECT_EQ(secretOver.error().message(), "read " + p + ": file too large");
}

TEST_F(ReadWholeFile, FileErrorTexts) {
  EXPECT_EQ(readWholeFile(dir_ + "/none", 10).error().message(),
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(readWholeFile(dir_, 10).error().message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(readWholeFile(write("empty", ""), 10).value(), "");
  EXPECT_EQ(readSecretFile(dir_ + "/none", 10).error().message(),
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(readSecretFile(write("empty", ""), 10).value().empty());
}

}  // namespace
}  // namespace vexa
