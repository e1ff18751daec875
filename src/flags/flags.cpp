#include "flags/flags.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "base/text.h"

namespace vexa::flags {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lower(char c) {
  return static_cast<char>(static_cast<unsigned char>(c) | 0x20);
}

// Underscores are allowed only between digits, or between a base prefix and a digit; s is the
// text without its sign.
bool underscoreOk(std::string_view s) {
  // What came last: '^' the start, '0' a digit or base prefix, '_' an underscore, '!' other.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumError { kNone, kSyntax, kRange };

// Go's strconv.ParseUint(s, 0, 64) on the text without its sign. A value too large for 64 bits
// is reported as soon as it is seen, before any later syntax fault.
NumError parseUint64(std::string_view s, std::uint64_t& out) {
  out = 0;
  if (s.empty()) return NumError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    if (n >= cutoff) return NumError::kRange;
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) return NumError::kRange;
    n = n1;
  }
  if (underscores && !underscoreOk(whole)) return NumError::kSyntax;
  out = n;
  return NumError::kNone;
}

}  // namespace

Result<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return Error(std::string(kParseError));
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t u;
  switch (parseUint64(s, u)) {
    case NumError::kSyntax:
      return Error(std::string(kParseError));
    case NumError::kRange:
      return Error(std::string(kRangeError));
    case NumError::kNone:
      break;
  }
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!negative && u >= kCutoff) return Error(std::string(kRangeError));
  if (negative && u > kCutoff) return Error(std::string(kRangeError));
  if (!negative) return static_cast<std::int64_t>(u);
  // -(2^63) has no positive counterpart; negate in unsigned arithmetic.
  if (u == kCutoff) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(u);
}

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Error(std::string(kParseError));
}

void FlagSet::add(std::string name, std::string help, Type type, void* target) {
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  assert(find(name) == nullptr);
  flags_.push_back(Flag{std::move(name), std::move(help), type, target});
}

void FlagSet::stringVar(std::string& target, std::string name, std::string help) {
  add(std::move(name), std::move(help), Type::kString, &target);
}

void FlagSet::int64Var(std::int64_t& target, std::string name, std::string help) {
  add(std::move(name), std::move(help), Type::kInt64, &target);
}

void FlagSet::boolVar(bool& target, std::string name, std::string help) {
  add(std::move(name), std::move(help), Type::kBool, &target);
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Outcome FlagSet::parse(std::span<const std::string_view> args) const {
  auto syntaxError = [](std::string message, std::size_t next) {
    return Outcome{Outcome::Kind::kSyntaxError, std::move(message), next};
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return syntaxError(cat("bad flag syntax: ", arg), i);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return Outcome{Outcome::Kind::kHelp, {}, i};
      return syntaxError(cat("flag provided but not defined: -", name), i);
    }

    if (flag->type == Type::kBool) {
      bool b = true;
      if (hasValue) {
        auto parsed = parseBool(value);
        if (!parsed) {
          return syntaxError(cat("invalid boolean value ", quote(value), " for -", name, ": ",
                                 parsed.error().message()),
                             i);
        }
        b = *parsed;
      }
      *static_cast<bool*>(flag->target) = b;
      continue;
    }

    if (!hasValue && i < args.size()) {
      value = args[i];
      hasValue = true;
      ++i;
    }
    if (!hasValue) return syntaxError(cat("flag needs an argument: -", name), i);

    if (flag->type == Type::kString) {
      *static_cast<std::string*>(flag->target) = std::string(value);
    } else {
      auto parsed = parseInt64(value);
      if (!parsed) {
        return syntaxError(cat("invalid value ", quote(value), " for flag -", name, ": ",
                               parsed.error().message()),
                           i);
      }
      *static_cast<std::int64_t*>(flag->target) = *parsed;
    }
  }
  return Outcome{Outcome::Kind::kParsed, {}, i};
}

std::string FlagSet::usage(std::string_view program) const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = cat("Usage of ", program, ":\n");
  for (const Flag* f : sorted) {
    std::string line = cat("  -", f->name);
    switch (f->type) {
      case Type::kString:
        line += " string";
        break;
      case Type::kInt64:
        line += " int";
        break;
      case Type::kBool:
        break;
    }
    // A one-letter option without a type word keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : f->help) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace vexa::flags
