#include "flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vexa::flags {
namespace {

using Kind = Outcome::Kind;

TEST(ParseInt64, GoSyntaxBaseZero) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;  // nullopt: an error
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"00", 0, ""},
      {"+5", 5, ""},
      {"-5", -5, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-0x10", -16, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B1", 1, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"0x1_f", 31, ""},
      {"0b_1", 1, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"9_223_372_036_854_775_807", kMax, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"", std::nullopt, "parse error"},
      {"+", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"++1", std::nullopt, "parse error"},
      {"+-1", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"1.5", std::nullopt, "parse error"},
      {"1e3", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1 ", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"0b", std::nullopt, "parse error"},
      {"0o", std::nullopt, "parse error"},
      {"0xg", std::nullopt, "parse error"},
      {"0x-1", std::nullopt, "parse error"},
      {"0b2", std::nullopt, "parse error"},
      {"0o8", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {"0_", std::nullopt, "parse error"},
      {"0x_", std::nullopt, "parse error"},
      {"0_x1", std::nullopt, "parse error"},
      {"0x__1", std::nullopt, "parse error"},
      {"\xd9\xa3", std::nullopt, "parse error"},  // ARABIC-INDIC DIGIT THREE
      {"9223372036854775808_", std::nullopt, "parse error"},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"9_223_372_036_854_775_808", std::nullopt, "value out of range"},
      {"0x8000000000000000", std::nullopt, "value out of range"},
      {"18446744073709551616", std::nullopt, "value out of range"},
      // Too large for 64 bits is seen before the fault that follows it.
      {"99999999999999999999x", std::nullopt, "value out of range"},
      {"99999999999999999999__", std::nullopt, "value out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseInt64(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(ParseBool, TwelveWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(f)) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    auto r = parseBool(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "parse error");
  }
}

// A set of every option type: three strings, an integer and a boolean, defined out of their
// name order.
struct Values {
  std::string file, text, dir;
  std::int64_t count = 0;
  bool force = false;
};

FlagSet sampleFlags(Values& v) {
  FlagSet fs;
  fs.stringVar(v.file, "file", "input file (required)");
  fs.int64Var(v.count, "count", "how many (required)");
  fs.stringVar(v.text, "text", "the text to add");
  fs.stringVar(v.dir, "dir", "Каталог для результата");
  fs.boolVar(v.force, "force", "overwrite (for tests only)");
  return fs;
}

TEST(FlagSet, ArgumentForms) {
  struct Case {
    std::vector<std::string_view> args;
    Kind kind;
    std::string message;
    Values want;  // checked for kParsed only
    std::size_t next = 0;
  } cases[] = {
      {{}, Kind::kParsed, "", Values{}, 0},
      {{"--file", "a.ini", "-count", "7", "--text=x"},
       Kind::kParsed,
       "",
       {"a.ini", "x", "", 7, false},
       5},
      {{"-file=/etc/a.ini", "--count=0x1F"},
       Kind::kParsed,
       "",
       {"/etc/a.ini", "", "", 31, false},
       2},
      {{"--file="}, Kind::kParsed, "", Values{}, 1},
      {{"--file=a=b"}, Kind::kParsed, "", {"a=b", "", "", 0, false}, 1},
      {{"--count", "-5"}, Kind::kParsed, "", {"", "", "", -5, false}, 2},
      {{"--count=-5"}, Kind::kParsed, "", {"", "", "", -5, false}, 1},
      {{"--count", "010"}, Kind::kParsed, "", {"", "", "", 8, false}, 2},
      {{"--file", "-h"}, Kind::kParsed, "", {"-h", "", "", 0, false}, 2},
      {{"--file", "--count", "1", "--text", "x"},
       Kind::kParsed,
       "",
       {"--count", "", "", 0, false},
       2},
      {{"--file", "a", "--file", "b"}, Kind::kParsed, "", {"b", "", "", 0, false}, 4},
      {{"--force"}, Kind::kParsed, "", {"", "", "", 0, true}, 1},
      {{"--force", "false", "--file", "a.ini"}, Kind::kParsed, "", {"", "", "", 0, true}, 1},
      {{"--force=false"}, Kind::kParsed, "", Values{}, 1},
      {{"-force=T", "-force=0"}, Kind::kParsed, "", Values{}, 2},
      {{"--file", "a.ini", "extra", "--count", "1"},
       Kind::kParsed,
       "",
       {"a.ini", "", "", 0, false},
       2},
      {{"--", "--count", "1"}, Kind::kParsed, "", Values{}, 1},
      {{"-", "--count", "1"}, Kind::kParsed, "", Values{}, 0},
      {{"", "--count", "1"}, Kind::kParsed, "", Values{}, 0},
      {{"x", "--help"}, Kind::kParsed, "", Values{}, 0},
      {{"--help"}, Kind::kHelp, "", Values{}, 1},
      {{"-h"}, Kind::kHelp, "", Values{}, 1},
      {{"--h=1"}, Kind::kHelp, "", Values{}, 1},
      {{"-help=no", "--bogus"}, Kind::kHelp, "", Values{}, 1},
      {{"--bogus", "--help"}, Kind::kSyntaxError, "flag provided but not defined: -bogus", {}, 1},
      {{"--File", "a.ini"}, Kind::kSyntaxError, "flag provided but not defined: -File", {}, 1},
      {{"--force", "-5"}, Kind::kSyntaxError, "flag provided but not defined: -5", {}, 2},
      {{"--Help"}, Kind::kSyntaxError, "flag provided but not defined: -Help", {}, 1},
      {{"--nope=1"}, Kind::kSyntaxError, "flag provided but not defined: -nope", {}, 1},
      {{"---x"}, Kind::kSyntaxError, "bad flag syntax: ---x", {}, 0},
      {{"-=x"}, Kind::kSyntaxError, "bad flag syntax: -=x", {}, 0},
      {{"--=x"}, Kind::kSyntaxError, "bad flag syntax: --=x", {}, 0},
      {{"---"}, Kind::kSyntaxError, "bad flag syntax: ---", {}, 0},
      {{"--text"}, Kind::kSyntaxError, "flag needs an argument: -text", {}, 1},
      {{"-count"}, Kind::kSyntaxError, "flag needs an argument: -count", {}, 1},
      {{"--force=yes"},
       Kind::kSyntaxError,
       "invalid boolean value \"yes\" for -force: parse error",
       {},
       1},
      {{"--force="},
       Kind::kSyntaxError,
       "invalid boolean value \"\" for -force: parse error",
       {},
       1},
      {{"--count", "08"},
       Kind::kSyntaxError,
       "invalid value \"08\" for flag -count: parse error",
       {},
       2},
      {{"--count=1.5"},
       Kind::kSyntaxError,
       "invalid value \"1.5\" for flag -count: parse error",
       {},
       1},
      {{"--count="}, Kind::kSyntaxError, "invalid value \"\" for flag -count: parse error", {}, 1},
      {{"--count", "9223372036854775808"},
       Kind::kSyntaxError,
       "invalid value \"9223372036854775808\" for flag -count: value out of range",
       {},
       2},
      {{"--count", "\"\t\xff"},
       Kind::kSyntaxError,
       "invalid value \"\\\"\\t\\xff\" for flag -count: parse error",
       {},
       2},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    Values v;
    const Outcome out = sampleFlags(v).parse(c.args);
    EXPECT_EQ(out.kind, c.kind) << shown;
    EXPECT_EQ(out.message, c.message) << shown;
    EXPECT_EQ(out.next, c.next) << shown;
    if (c.kind == Kind::kParsed) {
      EXPECT_EQ(v.file, c.want.file) << shown;
      EXPECT_EQ(v.count, c.want.count) << shown;
      EXPECT_EQ(v.text, c.want.text) << shown;
      EXPECT_EQ(v.dir, c.want.dir) << shown;
      EXPECT_EQ(v.force, c.want.force) << shown;
    }
  }
}

TEST(FlagSet, UsageTextSortedWithTypeWords) {
  Values v;
  const std::string want =
      "Usage of ./прог --x:\n"
      "  -count int\n"
      "    \thow many (required)\n"
      "  -dir string\n"
      "    \tКаталог для результата\n"
      "  -file string\n"
      "    \tinput file (required)\n"
      "  -force\n"
      "    \toverwrite (for tests only)\n"
      "  -text string\n"
      "    \tthe text to add\n";
  EXPECT_EQ(sampleFlags(v).usage("./прог --x"), want);
  EXPECT_EQ(sampleFlags(v).usage(""), "Usage of :" + want.substr(want.find('\n')));
}

TEST(FlagSet, UsageOfShortNamesAndLongHelp) {
  bool b = false;
  std::string s;
  FlagSet fs;
  fs.boolVar(b, "v", "verbose");
  fs.stringVar(s, "o", "output\nsecond line");
  EXPECT_EQ(fs.usage("p"),
            "Usage of p:\n"
            "  -o string\n"
            "    \toutput\n"
            "    \tsecond line\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace vexa::flags
