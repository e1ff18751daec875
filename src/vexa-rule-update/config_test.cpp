/*
 * Tests the configuration code on files written into a fresh temporary directory. It covers the
 * INI syntax, the line and file size limits, input cut into pieces, the permission check,
 * loadConfig's validation and the refusal of a file changed after its check. TempDir creates and
 * removes the directory. asUnprivileged runs a check as user nobody when the tests run as root,
 * since root gets past every denied open or search.
 */
#include "config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;

// A fresh directory, searchable by everybody so that tests run as another user reach into it.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place; aborting keeps tests from writing anywhere else.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vexa-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    // Opened to 0755 so that a child running as nobody can reach the files inside.
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() {
    // Restore search rights that a test took away, then remove everything.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::end(it);
         it.increment(ec)) {
      // Links are skipped so a target's mode is never changed; 0700 lets remove_all enter
      // directories such as closed, left at 0600.
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms(0700), ec);
    }
    fs::remove_all(path_, ec);
  }
  // Writes raw bytes over any file of that name, then sets the mode with chmod so the umask has no
  // say.
  std::string file(const std::string& name, std::string_view content, mode_t mode = 0600) const {
    const std::string p = (path_ / name).string();
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    if (::chmod(p.c_str(), mode) != 0) std::abort();
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs fn in a child process as the unprivileged user "nobody" when the tests run as root
// (root passes every permission check), and returns what fn returned.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "no user nobody";
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is dropped first, since after setuid the process can no longer change it. Exit
    // codes 3 and 4 both come back as "child failed".
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    const std::string out = fn();
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end, so reading ends once the child's end closes at exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed child yields a string no test expects, so the comparison fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// Reduces a Status to "ok" or its message so each case compares one string.
std::string errorOf(const Status& st) {
  return st.ok() ? "ok" : st.error().message();
}

// ---- INI reader ----

TEST(LoadINI, Syntax) {
  // In the cases, "[other] ; first" is no header and has no =, so it is dropped. "[a]b]" names
  // section a]b, while "[a=b" is a key line. A lone CR leaves the single line "[s]\ra = 1", which
  // is neither a header nor inside a section.
  struct Case {
    std::string name, content;
    iniFile want;
  } cases[] = {
      {"empty", "", {}},
      {"comments only", "; one\n# two\n   ;three\n", {}},
      {"keys before any section are ignored",
       "host = a\n[vexa]\nhost = b\n",
       {{"vexa", {{"host", "b"}}}}},
      {"empty header clears the section",
       "[vexa]\n[]\nhost = a\n[ \t]\nx = y\n",
       {{"vexa", {}}, {"", {}}}},
      {"header with a comment behind is no header",
       "[vexa]\n[other] ; first\nhost = a\n",
       {{"vexa", {{"host", "a"}}}}},
      {"no inline comments", "[vexa]\nhost = box ; spare\n", {{"vexa", {{"host", "box ; spare"}}}}},
      {"split at the first =",
       "[s]\na = b = c\n= x\nkey =\n",
       {{"s", {{"a", "b = c"}, {"", "x"}, {"key", ""}}}}},
      {"quotes stay", "[s]\nk = \"v\"\n", {{"s", {{"k", "\"v\""}}}}},
      {"brackets inside", "[a]b]\n[a=b\n", {{"a]b", {{"[a", "b"}}}}},
      {"line without = is ignored", "[s]\njust words\n", {{"s", {}}}},
      {"sections merge, later value wins",
       "[s]\na = 1\nb = 2\n[t]\n[s]\na = 3\n",
       {{"s", {{"a", "3"}, {"b", "2"}}}, {"t", {}}}},
      {"names are case-sensitive",
       "[Vexa]\nHost = a\nhost = b\n",
       {{"Vexa", {{"Host", "a"}, {"host", "b"}}}}},
      {"section names are trimmed",
       "[  kerberos\t]\nkeytab = /k\n",
       {{"kerberos", {{"keytab", "/k"}}}}},
      {"byte-order mark is not trimmed", "\xef\xbb\xbf[vexa]\nhost = a\n", {}},
      {"Unicode white space is trimmed",
       "\xc2\xa0[s]\xe3\x80\x80\n\x0b k\xc2\x85=\xe2\x80\x83v \x0c\n",
       {{"s", {{"k", "v"}}}}},
      {"invalid UTF-8 is no white space", "[s]\nk = \xa0v\xc2\n", {{"s", {{"k", "\xa0v\xc2"}}}}},
      {"CRLF reads as LF", "[s]\r\na = 1\r\n\r\n", {{"s", {{"a", "1"}}}}},
      {"last line without line feed", "[s]\na = 1", {{"s", {{"a", "1"}}}}},
      {"CR alone does not end a line", "[s]\ra = 1\n", {}},
  };
  // Every case overwrites the same t.ini and must load without error.
  TempDir dir;
  for (const auto& c : cases) {
    const std::string p = dir.file("t.ini", c.content);
    auto got = loadINI(p);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(LoadINI, LineLimitCountsLineFeedAndCarriageReturn) {
  const std::string ok = "[s]\nk=" + std::string(kMaxIniLine - 3, 'v');  // 65535 bytes with "k="
  const std::string tooLong = ok + "v";
  // ok's second line is 65535 bytes, one under kMaxIniLine. The CR counts with its line, so ok
  // plus CR LF makes 65536 and fails, while one v fewer plus CR LF fits.
  struct Case {
    std::string name, content;
    bool wantOk;
  } cases[] = {
      {"65535 bytes and LF", ok + "\n", true},
      {"65535 bytes at the end", ok, true},
      {"65534 bytes, CR and LF", ok.substr(0, ok.size() - 1) + "\r\n", true},
      {"65535 bytes, CR and LF", ok + "\r\n", false},
      {"65536 bytes and LF", tooLong + "\n", false},
      {"65536 bytes at the end", tooLong, false},
      {"long line after good ones", "[s]\na = 1\n" + tooLong.substr(4) + "\nb = 2\n", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string p = dir.file("long.ini", c.content);
    auto got = loadINI(p);
    EXPECT_EQ(got.ok(), c.wantOk) << c.name;
    // On success the long k line must have been kept, not dropped.
    if (c.wantOk && got.ok()) {
      EXPECT_EQ(got->at("s").count("k"), 1u) << c.name;
    }
    if (!c.wantOk && !got.ok()) {
      EXPECT_TRUE(got.error().message().starts_with("read " + p + ": line "))
          << got.error().message();
    }
  }
  auto got = loadINI(dir.file("third.ini", "[s]\na = 1\n" + tooLong.substr(4)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "read " + dir.path("third.ini") + ": line 3 is too long (more than 65536 bytes)");
}

TEST(LoadINI, FileErrors) {
  TempDir dir;
  const std::string missing = dir.path("missing.ini");
  EXPECT_EQ(loadINI(missing).error().message(), "open " + missing + ": no such file or directory");
  const std::string sub = dir.path("sub");
  fs::create_directory(sub);
  // Opening a directory read-only succeeds; the failure comes at the read.
  EXPECT_EQ(loadINI(sub).error().message(), "read " + sub + ": is a directory");

  // Empty lines only, so nothing but the size limit can fail; edge is kMaxIniFile - 5 line feeds
  // plus four bytes, one under the limit.
  const std::string big = dir.file("big.ini", std::string(kMaxIniFile + 1, '\n'));
  EXPECT_EQ(loadINI(big).error().message(), "read " + big + ": file too large");
  const std::string edge = dir.file("edge.ini", std::string(kMaxIniFile - 5, '\n') + "[s]\n");
  EXPECT_TRUE(loadINI(edge).ok());

  // Mode 0000 stops the open only for someone other than root.
  const std::string locked = dir.file("locked.ini", "[s]\n", 0000);
  EXPECT_EQ(asUnprivileged([&] { return loadINI(locked).error().message(); }),
            "open " + locked + ": permission denied");
}

// The reader gives the same answer however the bytes are cut into pieces.
TEST(IniReader, PiecesDoNotMatter) {
  const std::string long1 = "[s]\nk=" + std::string(kMaxIniLine - 3, 'v');
  const std::string texts[] = {
      "[vexa]\r\nhost = a\r\n; c\n[local]\nusername = u\npassword=p\n[]\nz=1\n[x",
      long1 + "\n[t]\nq = r",
      long1 + "v\n[t]\nq = r",
  };
  for (const auto& text : texts) {
    IniReader whole("p");
    const Status st = whole.feed(text);
    auto want = st.ok() ? whole.finish() : Result<iniFile>(st.error());
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
      IniReader pieces("p");
      Status fed;
      // Feeding stops at the first error. With step 1, partial_ reaches 65535 bytes and the next
      // byte fails, since 1 >= 65536 - 65535.
      for (std::size_t i = 0; i < text.size() && fed.ok(); i += step) {
        fed = pieces.feed(std::string_view(text).substr(i, step));
      }
      auto got = fed.ok() ? pieces.finish() : Result<iniFile>(fed.error());
      ASSERT_EQ(got.ok(), want.ok()) << step;
      if (got.ok()) {
        EXPECT_EQ(*got, *want) << step;
      } else {
        EXPECT_EQ(got.error().message(), want.error().message()) << step;
      }
    }
  }
}

// ---- permissions ----

TEST(CheckConfigPermissions, Modes) {
  // Only group and other bits refuse a mode. The message shows the low nine bits, so 02640 reads
  // 0640 and 0066 reads 066.
  struct Case {
    mode_t mode;
    const char* shown;  // nullptr: accepted
  } cases[] = {
      {0600, nullptr}, {0400, nullptr}, {0700, nullptr}, {0000, nullptr}, {04600, nullptr},
      {0644, "0644"},  {0640, "0640"},  {0604, "0604"},  {0755, "0755"},  {0066, "066"},
      {0007, "07"},    {02640, "0640"}, {0610, "0610"},  {0601, "0601"},
  };
  TempDir dir;
  const std::string p = dir.file("c.ini", "");
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    const std::string want = c.shown == nullptr
                                 ? "ok"
                                 : "небезопасные права на файле " + p + " (" + c.shown +
                                       "). Ожидается 600 (chmod 600 " + p + ")";
    EXPECT_EQ(errorOf(checkConfigPermissions(p)), want) << std::oct << c.mode;
  }
}

TEST(CheckConfigPermissions, LinksAndMissingFiles) {
  TempDir dir;
  const std::string target = dir.file("real.ini", "", 0600);
  const std::string link = dir.path("link.ini");
  // stat follows the link, so the target's 0600 is what counts.
  fs::create_symlink(target, link);
  EXPECT_EQ(errorOf(checkConfigPermissions(link)), "ok");

  const std::string open = dir.file("open.ini", "", 0644);
  const std::string linkToOpen = dir.path("link-open.ini");
  fs::create_symlink(open, linkToOpen);
  // The message names the link as given, not its target.
  EXPECT_EQ(errorOf(checkConfigPermissions(linkToOpen)),
            "небезопасные права на файле " + linkToOpen + " (0644). Ожидается 600 (chmod 600 " +
                linkToOpen + ")");

  const std::string dangling = dir.path("dangling.ini");
  // A dangling link and the empty path both fail stat and read as not found.
  fs::create_symlink(dir.path("gone.ini"), dangling);
  EXPECT_EQ(errorOf(checkConfigPermissions(dangling)), "файл конфигурации не найден: " + dangling);
  EXPECT_EQ(errorOf(checkConfigPermissions("")), "файл конфигурации не найден: ");

  // Not searchable: the status cannot be had, which reads as not found. Mode 0600 denies the
  // search to the owner as well, so the case holds whoever runs the tests.
  const std::string closed = dir.path("closed");
  fs::create_directory(closed);
  const std::string inside = closed + "/c.ini";
  std::ofstream(inside).put('\n');
  ASSERT_EQ(::chmod(inside.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
  EXPECT_EQ(asUnprivileged([&] { return errorOf(checkConfigPermissions(inside)); }),
            "файл конфигурации не найден: " + inside);
}

// ---- loadConfig ----

TEST(LoadConfig, SectionsAndKeys) {
  // Other sections, even a second method's, stay out of authParams. Section and method names match
  // case for case, so [VEXA] and Kerberos fail. A blank host trims to empty and counts as missing.
  struct Case {
    std::string name, content;
    std::string error;  // empty: success
    Config want;
  } cases[] = {
      {"local",
       "[vexa]\nhost = box.example\nauth_type = local\n[local]\nusername = u\npassword = p\n"
       "[ntlm]\nusername = other\n[extra]\nx = y\n",
       "",
       {"box.example", "local", {{"username", "u"}, {"password", "p"}}}},
      {"empty method section",
       "[vexa]\nhost = h\nauth_type = local\n[local]\n",
       "",
       {"h", "local", {}}},
      {"spaced kerberos header",
       "[vexa]\nhost=h\nauth_type=kerberos\n[ kerberos ]\nkeytab=/k\nprincipal=HTTP/h@R\n",
       "",
       {"h", "kerberos", {{"keytab", "/k"}, {"principal", "HTTP/h@R"}}}},
      {"ntlm",
       "[vexa]\nhost=10.0.0.1:8443\nauth_type=ntlm\n[ntlm]\nusername=DOM\\u\n",
       "",
       {"10.0.0.1:8443", "ntlm", {{"username", "DOM\\u"}}}},
      {"no vexa",
       "[VEXA]\nhost = h\nauth_type = local\n[local]\n",
       "в конфиге отсутствует секция [vexa]",
       {}},
      {"empty file", "", "в конфиге отсутствует секция [vexa]", {}},
      {"no auth_type",
       "[vexa]\nhost = h\n[local]\n",
       "в секции [vexa] должны быть заданы host и auth_type",
       {}},
      {"blank host",
       "[vexa]\nhost =   \nauth_type = local\n[local]\n",
       "в секции [vexa] должны быть заданы host и auth_type",
       {}},
      {"capital method",
       "[vexa]\nhost = h\nauth_type = Kerberos\n[Kerberos]\n",
       "неизвестный auth_type: Kerberos",
       {}},
      {"method section missing",
       "[vexa]\nhost = h\nauth_type = kerberos\n[local]\n",
       "в конфиге отсутствует секция [kerberos]",
       {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string p = dir.file("c.ini", c.content);
    auto got = loadConfig(p);
    // An empty error marks a case expected to succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->host, c.want.host) << c.name;
      EXPECT_EQ(got->authType, c.want.authType) << c.name;
      EXPECT_EQ(got->authParams, c.want.authParams) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(LoadConfig, FileChecksComeFirst) {
  TempDir dir;
  const std::string valid = "[vexa]\nhost = h\nauth_type = local\n[local]\n";
  const std::string open = dir.file("open.ini", valid, 0644);
  // The content is valid, so the refusal can only come from the mode check made before reading.
  EXPECT_EQ(
      loadConfig(open).error().message(),
      "небезопасные права на файле " + open + " (0644). Ожидается 600 (chmod 600 " + open + ")");
  const std::string missing = dir.path("missing.ini");
  EXPECT_EQ(loadConfig(missing).error().message(), "файл конфигурации не найден: " + missing);

  const std::string sub = dir.path("conf.d");
  fs::create_directory(sub);
  // A 0700 directory passes the mode check and fails only when read.
  ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
  EXPECT_EQ(loadConfig(sub).error().message(), "read " + sub + ": is a directory");

  const std::string link = dir.path("link.ini");
  fs::create_symlink(dir.file("real.ini", valid, 0400), link);
  EXPECT_TRUE(loadConfig(link).ok());

  const std::string locked = dir.file("locked.ini", valid, 0000);
  // Mode 0000 has no group or other bits and passes the check; the open then fails for nobody.
  EXPECT_EQ(asUnprivileged([&] { return loadConfig(locked).error().message(); }),
            "open " + locked + ": permission denied");

  // A relative path is taken from the working directory.
  const fs::path before = fs::current_path();
  // real.ini was written above. The directory is restored before asserting so a failure cannot
  // leave it changed.
  fs::current_path(dir.path(""));
  auto relative = loadConfig("real.ini");
  fs::current_path(before);
  ASSERT_TRUE(relative.ok()) << relative.error().message();
  EXPECT_EQ(relative->host, "h");
}

// The file that is read must be the one whose mode was accepted.
TEST(LoadCheckedINI, RefusesAFileChangedAfterTheCheck) {
  TempDir dir;
  const std::string p = dir.file("c.ini", "[vexa]\nhost = checked\n");
  const std::string unsafe = "небезопасные права на файле " + p;

  auto checked = statConfigFile(p);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(loadCheckedINI(p, *checked)->at("vexa").at("host"), "checked");

  // Another file put in its place, safe mode and all.
  const std::string other = dir.file("other.ini", "[vexa]\nhost = swapped\n");
  // rename puts another inode at the same path. Its mode is safe, so the message shows 0600, and
  // the refusal comes from the inode check.
  fs::rename(other, p);
  auto swapped = loadCheckedINI(p, *checked);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().message(), unsafe + " (0600). Ожидается 600 (chmod 600 " + p + ")");

  // The same file opened up after the check.
  checked = statConfigFile(p);
  ASSERT_TRUE(checked.ok());
  // Same inode, opened up to 0640 after the check; fstat's mode is refused and shown.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  auto opened = loadCheckedINI(p, *checked);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), unsafe + " (0640). Ожидается 600 (chmod 600 " + p + ")");

  // A link redirected to another file after the check.
  const std::string a = dir.file("a.ini", "[vexa]\nhost = a\n");
  const std::string b = dir.file("b.ini", "[vexa]\nhost = b\n");
  const std::string link = dir.path("link.ini");
  fs::create_symlink(a, link);
  checked = statConfigFile(link);
  ASSERT_TRUE(checked.ok());
  // The link now leads to b.ini, another inode than the a.ini that was checked.
  fs::remove(link);
  fs::create_symlink(b, link);
  EXPECT_FALSE(loadCheckedINI(link, *checked).ok());
}

}  // namespace
}  // namespace vexa
