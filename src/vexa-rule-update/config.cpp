/*
 * Reads the tool's INI configuration and turns it into a Config. IniReader takes the bytes in
 * pieces of any size, carries an unfinished line in partial_ between feed calls, and applies each
 * complete line to the section map; finish parses the last line. loadConfig first accepts the
 * file's status by path with statConfigFile. It then has loadCheckedINI open the file and require
 * the same device and inode, still without group or other bits. Only after that does it validate
 * [vexa] and the auth_type's section.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/text.h"

namespace vexa {

namespace {

// A path with an embedded NUL would be cut short by c_str() and name another file, so callers
// refuse it before any system call.
bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// Only the low nine permission bits are shown: for mode 02640 the text holds 0640.
Error unsafePermissions(const std::string& path, mode_t mode) {
  return Error(cat("небезопасные права на файле ", path, " (", octal(mode & 0777),
                   "). Ожидается 600 (chmod 600 ", path, ")"));
}

}  // namespace

Status IniReader::feed(std::string_view bytes) {
  if (error_) return *error_;
  // Written as a subtraction so nothing overflows, since total_ never exceeds kMaxIniFile. The
  // bytes before the limit are still parsed, so a too-long line among them is reported ahead of
  // the size error.
  const bool tooLarge = bytes.size() > kMaxIniFile - total_;
  if (tooLarge) bytes = bytes.substr(0, kMaxIniFile - total_);
  total_ += bytes.size();

  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);  // the whole rest when there is no LF
    // The line and its line feed must fit in kMaxIniLine bytes; without a line feed so far, a
    // line that already fills them cannot end in time either.
    if (piece.size() >= kMaxIniLine - partial_.size()) {
      // lineNumber_ counts finished lines, so the offending line is the next one. Example: with
      // 65000 bytes in partial_, a 536-byte piece fails because 536 >= 65536 - 65000.
      error_ = Error(cat("read ", path_, ": line ", lineNumber_ + 1, " is too long (more than ",
                         kMaxIniLine, " bytes)"));
      return *error_;
    }
    if (lf == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    if (partial_.empty()) {
      line(piece);
    } else {
      partial_.append(piece);
      line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }

  // The kept prefix has been parsed; the rest is refused with EFBIG, and every later call repeats
  // that error.
  if (tooLarge) {
    error_ = Error(fileErrorText("read", path_, EFBIG));
    return *error_;
  }
  return {};
}

void IniReader::line(std::string_view text) {
  ++lineNumber_;
  // Only one trailing carriage return goes, so CRLF reads as LF; a CR elsewhere stays part of the
  // line.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const std::string_view t = trimSpace(text);
  if (t.empty() || t[0] == ';' || t[0] == '#') return;

  // A header must span the whole trimmed line. try_emplace records a section even without keys and
  // keeps the keys of an earlier one of that name. An empty name leaves section_ empty, so keys
  // after it are dropped.
  if (t.front() == '[' && t.back() == ']') {
    std::string name(trimSpace(t.substr(1, t.size() - 2)));
    file_.try_emplace(name);
    section_ = std::move(name);
    return;
  }

  const std::size_t eq = t.find('=');
  // Split at the first =; a repeated key keeps the later value.
  if (eq == std::string_view::npos || section_.empty()) return;
  file_[section_].insert_or_assign(std::string(trimSpace(t.substr(0, eq))),
                                   Secret(trimSpace(t.substr(eq + 1))));
}

Result<iniFile> IniReader::finish() {
  if (error_) return *error_;
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  return std::move(file_);
}

Result<iniFile> loadINIFrom(int fd, std::string_view path) {
  IniReader reader(path);
  // The file's bytes hold the passwords: they pass through a Secret only.
  Secret buf(std::size_t{64} * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried; any other failure becomes a "read PATH" error.
      if (errno == EINTR) continue;
      return Error(fileErrorText("read", path, errno));
    }
    if (n == 0) break;
    if (auto st = reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
      return std::move(st).error();
    }
  }
  return reader.finish();
}

Result<iniFile> loadINI(const std::string& path) {
  if (hasNul(path)) return Error(fileErrorText("open", path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fileErrorText("open", path, errno));
  const Fd closer(fd);
  return loadINIFrom(fd, path);
}

Result<ConfigFileStatus> statConfigFile(const std::string& path) {
  struct stat st {};
  // stat follows links, and any failure, including a directory that cannot be searched, reads as
  // not found.
  if (hasNul(path) || ::stat(path.c_str(), &st) != 0) {
    return Error(cat("файл конфигурации не найден: ", path));
  }
  // Any group or other bit refuses the file: 0644 & 077 is 044. Owner and special bits are
  // ignored, so 0400, 0000 and 04600 pass.
  if ((st.st_mode & 077) != 0) return unsafePermissions(path, st.st_mode);
  return ConfigFileStatus{st.st_dev, st.st_ino, st.st_mode};
}

Status checkConfigPermissions(const std::string& path) {
  auto st = statConfigFile(path);
  if (!st) return std::move(st).error();
  return {};
}

Result<iniFile> loadCheckedINI(const std::string& path, const ConfigFileStatus& checked) {
  if (hasNul(path)) return Error(fileErrorText("open", path, EINVAL));
  // Links are followed, as the check followed them; the descriptor's own status decides.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fileErrorText("open", path, errno));
  const Fd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(fileErrorText("read", path, errno));
  // Another device or inode means the path now names a different file. The mode is checked again
  // since it may have changed after statConfigFile.
  if (st.st_dev != checked.dev || st.st_ino != checked.ino || (st.st_mode & 077) != 0) {
    return unsafePermissions(path, st.st_mode);
  }
  return loadINIFrom(fd, path);
}

Result<Config> loadConfig(const std::string& path) {
  auto checked = statConfigFile(path);
  if (!checked) return std::move(checked).error();
  auto ini = loadCheckedINI(path, *checked);
  if (!ini) return std::move(ini).error();

  const auto vexa = ini->find("vexa");
  if (vexa == ini->end()) return Error("в конфиге отсутствует секция [vexa]");
  // A missing key yields an empty string, which the check below treats like a blank value.
  auto get = [](const AuthParams& section, const char* key) -> std::string {
    const auto it = section.find(key);
    return it == section.end() ? std::string() : it->second.unsafeString();
  };
  Config config;
  config.host = get(vexa->second, "host");
  config.authType = get(vexa->second, "auth_type");
  if (config.host.empty() || config.authType.empty()) {
    return Error("в секции [vexa] должны быть заданы host и auth_type");
  }
  // Compared byte for byte, so Kerberos is rejected even when a [Kerberos] section exists.
  if (config.authType != "local" && config.authType != "ntlm" && config.authType != "kerberos") {
    return Error(cat("неизвестный auth_type: ", config.authType));
  }
  auto params = ini->find(config.authType);
  if (params == ini->end()) {
    return Error(cat("в конфиге отсутствует секция [", config.authType, "]"));
  }
  config.authParams = std::move(params->second);
  return config;
}

}  // namespace vexa
