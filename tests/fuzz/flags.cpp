// The option parser on arbitrary argument vectors: the input is split at NUL bytes into
// arguments. Checks that parsing never reads out of bounds, that its outcome is consistent, and
// that every accepted rule number reads back from its decimal text.
#include "flags/flags.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start <= input.size() && args.size() < 64) {
    const std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) {
      args.push_back(input.substr(start));
      break;
    }
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  std::string config, value, cacert;
  std::int64_t id = 0;
  bool insecure = false;
  vexa::flags::FlagSet fs;
  fs.stringVar(config, "config", "c");
  fs.int64Var(id, "id", "i");
  fs.stringVar(value, "value", "v");
  fs.stringVar(cacert, "cacert", "a");
  fs.boolVar(insecure, "insecure", "k");

  const auto out = fs.parse(args);
  if (out.next > args.size()) std::abort();
  const bool isError = out.kind == vexa::flags::Outcome::Kind::kSyntaxError;
  if (isError == out.message.empty()) std::abort();
  if (fs.usage(args.empty() ? std::string_view() : args[0]).empty()) std::abort();

  for (const auto a : args) {
    auto n = vexa::flags::parseInt64(a);
    if (n.ok()) {
      auto back = vexa::flags::parseInt64(std::to_string(*n));
      if (!back.ok() || *back != *n) std::abort();
    } else if (n.error().message() != "parse error" &&
               n.error().message() != "value out of range") {
      std::abort();
    }
  }
  return 0;
}
