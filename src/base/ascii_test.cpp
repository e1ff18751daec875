#include "base/ascii.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"

namespace vexa {
namespace {

TEST(Ascii, OnlyTheLettersChangeCase) {
  // The neighbours of each letter range, and bytes of UTF-8 letters, are their own case.
  EXPECT_EQ(toLowerAscii("@AZ[`az{ MixedCase-09"), "@az[`az{ mixedcase-09");
  EXPECT_EQ(toLowerAscii("\xc3\x89\xc3\xa9"), "\xc3\x89\xc3\xa9");  // "Éé"
  EXPECT_EQ(toLowerAscii(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(toUpperAscii('a'), 'A');
  EXPECT_EQ(toUpperAscii('z'), 'Z');
  EXPECT_EQ(toUpperAscii('`'), '`');
  EXPECT_EQ(toUpperAscii('{'), '{');
  EXPECT_EQ(toUpperAscii('\xe9'), '\xe9');
}

TEST(Ascii, EqualFold) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-LENGTH", true},
      {"gzip", "gzi", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xc3\xa9", "\xc3\x89", false},  // é and É: not ASCII, not folded
      {"k", "\xe2\x84\xaa", false},     // the Kelvin sign is not a K here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, TokenCharacters) {
  for (char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) {
    EXPECT_TRUE(isTokenChar(static_cast<unsigned char>(c))) << c;
  }
  // Separators, white space, controls and every byte past ASCII are not.
  for (char c : std::string_view("()<>@,;:\\\"/[]?={} \t\r\n\x7f")) {
    EXPECT_FALSE(isTokenChar(static_cast<unsigned char>(c))) << static_cast<int>(c);
  }
  EXPECT_FALSE(isTokenChar(0));
  for (unsigned c = 0x80; c <= 0xff; ++c) EXPECT_FALSE(isTokenChar(static_cast<unsigned char>(c)));
}

TEST(Fd, ClosesWhenTheScopeEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    const Fd guard(fds[0]);
    EXPECT_EQ(guard.get(), fds[0]);
  }
  errno = 0;
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(fds[1]);

  const Fd nothing(-1);  // owns nothing, closes nothing
  EXPECT_EQ(nothing.get(), -1);
}

}  // namespace
}  // namespace vexa
