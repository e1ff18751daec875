// The tool's settings from its configuration file: the INI reader and the file with its checks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace vexa {

// One section of an INI file: key to value, both trimmed. A key that is absent reads as "".
// Values are Secrets: a section may hold a password.
using AuthParams = std::map<std::string, Secret>;
// A parsed INI file: section name to its keys. Names are compared byte for byte.
using iniFile = std::map<std::string, AuthParams>;

// What loadConfig hands to the run.
struct Config {
  std::string host;       // [vexa] host
  std::string authType;   // [vexa] auth_type: "local", "ntlm" or "kerberos"
  AuthParams authParams;  // the section named by authType, as read
};

// A line, counted with its line feed and carriage return, holds at most this many bytes.
inline constexpr std::size_t kMaxIniLine = 65536;
// A configuration file is refused ("read PATH: file too large") beyond this size.
inline constexpr std::size_t kMaxIniFile = 1 << 20;

// The INI syntax, fed in pieces of any size: sections in [brackets], key = value lines,
// comment lines starting with ";" or "#". Everything is trimmed of Unicode white space.
class IniReader {
 public:
  // `path` appears in the error texts only.
  explicit IniReader(std::string_view path) : path_(path) {}

  // Consumes the next bytes of the file. After an error, every later call returns it again.
  Status feed(std::string_view bytes);
  // Ends the input: the last line without a line feed counts too. Returns the map.
  Result<iniFile> finish();

 private:
  void line(std::string_view text);

  std::string path_;
  Secret partial_;  // the current line so far, never more than kMaxIniLine - 1 bytes
  std::size_t total_ = 0;
  std::size_t lineNumber_ = 0;
  std::string section_;
  iniFile file_;
  std::optional<Error> error_;
};

// Opens and reads the INI file at path. Errors: "open PATH: ...", "read PATH: ...".
Result<iniFile> loadINI(const std::string& path);
// Reads the INI file from an open descriptor, which stays open; errors read "read PATH: ...".
Result<iniFile> loadINIFrom(int fd, std::string_view path);

// The status of the configuration file when its permissions were accepted.
struct ConfigFileStatus {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
};

// Queries the file's status by path (following links) and accepts it only when no group or
// other permission bit is set. Errors: "файл конфигурации не найден: PATH" and
// "небезопасные права на файле PATH (0644). Ожидается 600 (chmod 600 PATH)".
Result<ConfigFileStatus> statConfigFile(const std::string& path);
Status checkConfigPermissions(const std::string& path);

// Opens the file accepted by statConfigFile and reads it with the INI reader. The opened file
// must be that same file and still have a safe mode, else the unsafe-permissions error (with the
// opened file's bits) is returned: the path may have been swapped between check and open.
Result<iniFile> loadCheckedINI(const std::string& path, const ConfigFileStatus& checked);

// Checks the file's permissions, reads it and validates [vexa] and the auth_type's section.
Result<Config> loadConfig(const std::string& path);

}  // namespace vexa
