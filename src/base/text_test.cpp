#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "base/result.h"

namespace vexa {
namespace {

TEST(Quote, MatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a.ini", R"("a.ini")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Привет, 世界 😀", "\"Привет, 世界 😀\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is not valid UTF-8
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable in Go
      {"\xe2\x80\x8b", R"("\u200b")"},        // format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Unicode 15.0 additions are printable; their unassigned or format neighbours are not.
      {"\xe0\xb3\xb3 \xf0\x9e\x80\xb0 \xf0\x9f\xab\xa8",
       "\"\xe0\xb3\xb3 \xf0\x9e\x80\xb0 \xf0\x9f\xab\xa8\""},  // Kannada, Cyrillic Ext. D, emoji
      // the first and the last of CJK extension H, then the unassigned code point after it
      {"\xf0\xb1\x8d\x90\xf0\xb2\x8e\xaf\xf0\xb2\x8e\xb0",
       "\"\xf0\xb1\x8d\x90\xf0\xb2\x8e\xaf\\U000323b0\""},
      // a lone addition to CJK extension C
      {"\xf0\xab\x9c\xb9\xf0\xab\x9c\xba", "\"\xf0\xab\x9c\xb9\\U0002b73a\""},
      {"\xf0\x91\xbc\x91", R"("\U00011f11")"},  // the unassigned gap inside Kawi
      {"\xf0\x93\x90\xb9", R"("\U00013439")"},  // Egyptian hieroglyph format control
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Text from the network on its way to a terminal: the proof of concept that sets a terminal's
// title and clears it comes out as escapes; printable text of any script, quotes and
// backslashes stay as they are.
TEST(Printable, EscapesWhatCannotBePrinted) {
  const struct {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"\x1b]0;owned\a\x1b[2J", R"(\x1b]0;owned\a\x1b[2J)"},
      {std::string_view("line\nbreak\r\ttab\x7f\x00"
                        "end",
                        20),
       R"(line\nbreak\r\ttab\x7f\x00end)"},
      {"Пароль истёк \"alice\" C:\\x", "Пароль истёк \"alice\" C:\\x"},
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},     // C1 control (CSI)
      {"\x9b", R"(\x9b)"},  // a byte that is not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
}

// The same for network text shown as lines (an answer body in a status message): line feeds
// and tabs stay, every other control character is escaped as printable() escapes it.
TEST(PrintableLines, KeepsLineFeedsAndTabsOnly) {
  const struct {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"\x1b]0;owned\a\x1b[2J", R"(\x1b]0;owned\a\x1b[2J)"},
      {"line 1\nline 2\n", "line 1\nline 2\n"},
      {"a\tb", "a\tb"},
      {std::string_view("cr\r\vff\f\bdel\x7f\x00"
                        "end",
                        16),
       R"(cr\r\vff\f\bdel\x7f\x00end)"},
      {"Ошибка: \"нет\" C:\\x 日本", "Ошибка: \"нет\" C:\\x 日本"},
      {"\xc2\x9b"
       "31m\xc2\x85",
       R"(\u009b31m\u0085)"},       // C1 controls (CSI, NEL)
      {"\xff\xc3", R"(\xff\xc3)"},  // bytes that are not UTF-8
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printableLines(c.in), c.want) << c.in;
}

TEST(Octal, LeadingZeroOnce) {
  EXPECT_EQ(octal(0644), "0644");
  EXPECT_EQ(octal(066), "066");
  EXPECT_EQ(octal(07), "07");
  EXPECT_EQ(octal(0), "0");
  EXPECT_EQ(octal(0777), "0777");
}

TEST(FileError, LowerCaseSystemText) {
  EXPECT_EQ(fileErrorText("open", "x.ini", ENOENT), "open x.ini: no such file or directory");
  EXPECT_EQ(fileErrorText("read", "/tmp", EISDIR), "read /tmp: is a directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
}

TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\v\f\r\n x y \xc2\x85\xc2\xa0\xe3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace("\xef\xbb\xbf[vexa]"), "\xef\xbb\xbf[vexa]");  // BOM is no white space
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(ErrorChain, WrapEndsInCauseText) {
  Error inner("no such file or directory");
  Error outer = Error::wrap("не удалось прочитать --cacert a.pem: ", inner);
  EXPECT_EQ(outer.message(), "не удалось прочитать --cacert a.pem: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.root().message(), "no such file or directory");
}

TEST(ResultType, ValueAndError) {
  Result<int> good = 5;
  Result<int> bad = Error("x");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "x");
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("y");
  EXPECT_EQ(f.error().message(), "y");
}

}  // namespace
}  // namespace vexa
