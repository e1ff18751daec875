// A command-line option parser with the conventions of Go's flag package.
//
// Options are bound to variables of the caller; their values before parsing are the defaults.
// parse() never prints and never exits: it reports what happened (values set, a help request,
// or a syntax error with its message line), and the caller writes usage() and chooses the exit
// status. Forms accepted:
//   -name / --name                 a boolean option set to true
//   -name=value / --name=value     any option; a boolean takes 1 t T TRUE true True / 0 f F ...
//   -name value / --name value     a non-boolean option; the next argument is taken whole
// Parsing stops at the first argument that is not an option ("", "-", or not starting with
// "-") and after "--" (which is dropped). The names h and help ask for help unless defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vexa::flags {

struct Outcome {
  enum class Kind {
    kParsed,       // every option seen was applied to its variable
    kHelp,         // -h, --help, -help=..., ...: show usage(), exit status 0
    kSyntaxError,  // show message, then usage(), exit status 2
  };
  Kind kind = Kind::kParsed;
  std::string message;  // the message line (without its line feed) for kSyntaxError
  // Index into the argument list of the first argument that was not parsed (after a dropped
  // "--", the one behind it). Those arguments are left to the caller.
  std::size_t next = 0;
};

class FlagSet {
 public:
  // Each name must be unique, non-empty, and must not start with "-" or contain "=".
  void stringVar(std::string& target, std::string name, std::string help);
  void int64Var(std::int64_t& target, std::string name, std::string help);
  void boolVar(bool& target, std::string name, std::string help);

  // Parses the arguments that follow the program name.
  Outcome parse(std::span<const std::string_view> args) const;

  // The usage text: "Usage of <program>:" and two lines per option, sorted by name; every line
  // ends with a line feed. Defaults are not shown.
  std::string usage(std::string_view program) const;

 private:
  enum class Type { kString, kInt64, kBool };
  struct Flag {
    std::string name;
    std::string help;
    Type type;
    void* target;
  };

  void add(std::string name, std::string help, Type type, void* target);
  const Flag* find(std::string_view name) const;

  std::vector<Flag> flags_;
};

// Go's strconv.ParseInt(s, 0, 64): optional sign; 0x/0X, 0o/0O, 0b/0B prefixes, a leading 0
// for octal; single underscores between digits or after a prefix. Errors read "parse error"
// or "value out of range".
Result<std::int64_t> parseInt64(std::string_view s);

// Go's strconv.ParseBool; the error reads "parse error".
Result<bool> parseBool(std::string_view s);

}  // namespace vexa::flags
