// The program's option table in-process, and the built program's first stage as a user meets
// it: exit status, standard output and standard error for command lines and configuration files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out, err;
};

// The program is built beside this test binary; VEXA_BINARY_DIR names the build tree otherwise.
std::string program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::exists(self.parent_path() / "vexa-rule-update")) {
    return (self.parent_path() / "vexa-rule-update").string();
  }
  const char* dir = std::getenv("VEXA_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/src/vexa-rule-update/vexa-rule-update";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program in dir with the given argument vector (argv0 first, as the program sees it).
RunResult run(const std::string& dir, const std::vector<std::string>& argv) {
  const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(program().c_str(), args.data());
    ::_exit(127);
  }
  RunResult r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

std::string usage(const std::string& name) {
  return "Usage of " + name +
         ":\n"
         "  -cacert string\n"
         "    \tПуть до CA/self-signed сертификата для проверки\n"
         "  -config string\n"
         "    \tПуть до файла конфигурации (права 600, обязателен)\n"
         "  -id int\n"
         "    \tID правила (обязателен)\n"
         "  -insecure\n"
         "    \tНе проверять сертификат (только для отладки)\n"
         "  -value string\n"
         "    \tURL, домен или IP (обязателен)\n";
}

TEST(OptionFlags, UsageText) {
  vexa::Options options;
  const vexa::flags::FlagSet flags = vexa::optionFlags(options);
  EXPECT_EQ(flags.usage("vexa-rule-update"), usage("vexa-rule-update"));
  EXPECT_EQ(flags.usage("./прог --x"), usage("./прог --x"));
}

// Each option lands in its own field, with its own type.
TEST(OptionFlags, EachOptionSetsItsField) {
  vexa::Options options;
  const std::vector<std::string_view> args{"--config", "a.ini",    "--id",   "0x1F",      "--value",
                                           "x",        "--cacert", "ca.pem", "--insecure"};
  const vexa::flags::Outcome parsed = vexa::optionFlags(options).parse(args);
  ASSERT_EQ(parsed.kind, vexa::flags::Outcome::Kind::kParsed) << parsed.message;
  EXPECT_EQ(parsed.next, args.size());
  EXPECT_EQ(options.config, "a.ini");
  EXPECT_EQ(options.id, 31);
  EXPECT_EQ(options.value, "x");
  EXPECT_EQ(options.cacert, "ca.pem");
  EXPECT_TRUE(options.insecure);
}

class FirstStage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program())) << program() << " is not built";
    std::string tmpl = (fs::temp_directory_path() / "vexa-main-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    write("novexa.ini", "[local]\n", 0600);
    write("open.ini", "[vexa]\nhost = h\nauth_type = local\n[local]\n", 0644);
    fs::create_directory(dir_ + "/conf.d");
    ::chmod((dir_ + "/conf.d").c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content, mode_t mode) {
    std::ofstream(dir_ + "/" + name) << content;
    ::chmod((dir_ + "/" + name).c_str(), mode);
  }

  std::string dir_;
};

TEST_F(FirstStage, ExitStatusAndMessages) {
  const std::string u = usage("vexa-rule-update");
  const std::string idMissing = "--id обязателен\n";
  const std::string configMissing = "--config обязателен\n";
  const std::string notFound = "конфиг: файл конфигурации не найден: nope.ini\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, configMissing},
      {{"--help"}, 0, u},
      {{"-h", "--bogus"}, 0, u},
      {{"-help=1"}, 0, u},
      {{"--config", "a.ini", "--value", "x"}, 1, idMissing},
      {{"--config", "a.ini", "--value", "x", "--id", "0"}, 1, idMissing},
      {{"--config", "a.ini", "--value", "x", "--id", "-0"}, 1, idMissing},
      {{"--config", "a.ini", "--value", "x", "--id", "00"}, 1, idMissing},
      {{"--config", "a.ini", "--id", "1"}, 1, "--value обязателен\n"},
      {{"--config", "nope.ini", "--id", "-5", "--value", "x"}, 1, notFound},
      {{"--config", "nope.ini", "--id=-5", "--value", "x"}, 1, notFound},
      {{"--config", "nope.ini", "--id", "0x1F", "--value", "x"}, 1, notFound},
      {{"--id", "08"}, 2, "invalid value \"08\" for flag -id: parse error\n" + u},
      {{"--id", "1.5"}, 2, "invalid value \"1.5\" for flag -id: parse error\n" + u},
      {{"--id", "9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -id: value out of range\n" + u},
      {{"--insecure", "false", "--config", "a.ini", "--id", "1", "--value", "x"}, 1, configMissing},
      {{"--config", "a.ini", "extra", "--id", "1", "--value", "x"}, 1, idMissing},
      {{"--config", "--id", "1", "--value", "x"}, 1, idMissing},
      {{"--config", "a.ini", "--", "--id", "1", "--value", "x"}, 1, idMissing},
      {{"--cacert", "ca.pem", "--insecure", "--config", "nope.ini", "--id", "1", "--value", "x"},
       1,
       "--cacert и --insecure взаимоисключающие\n"},
      {{"--cacert", "ca.pem", "--insecure=false", "--config", "nope.ini", "--id", "1", "--value",
        "x"},
       1,
       notFound},
      {{"--bogus", "--help"}, 2, "flag provided but not defined: -bogus\n" + u},
      {{"x", "--help"}, 1, configMissing},
      {{"--config", "-h"}, 1, idMissing},
      {{"--Config", "a.ini"}, 2, "flag provided but not defined: -Config\n" + u},
      {{"--value"}, 2, "flag needs an argument: -value\n" + u},
      {{"--insecure", "-5"}, 2, "flag provided but not defined: -5\n" + u},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + u},
      {{"--insecure=yes"}, 2, "invalid boolean value \"yes\" for -insecure: parse error\n" + u},
      {{"--config=", "--id", "1", "--value", "x"}, 1, configMissing},
      {{"--config", "open.ini", "--id", "1", "--value", "x"},
       1,
       "конфиг: небезопасные права на файле open.ini (0644). Ожидается 600 (chmod 600 open.ini)\n"},
      {{"--config", "novexa.ini", "--id", "1", "--value", "x"},
       1,
       "конфиг: в конфиге отсутствует секция [vexa]\n"},
      {{"--config", "conf.d", "--id", "1", "--value", "x"},
       1,
       "конфиг: read conf.d: is a directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"vexa-rule-update"};
    std::string shown;
    for (const auto& a : c.args) {
      argv.push_back(a);
      shown += a + " ";
    }
    const RunResult r = run(dir_, argv);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST_F(FirstStage, UsageNamesTheProgramAsInvoked) {
  for (const std::string name : {"./bin/vexa-rule-update", "/opt/инструмент правил", ""}) {
    const RunResult r = run(dir_, {name, "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, usage(name));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
