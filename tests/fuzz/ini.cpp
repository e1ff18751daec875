// The INI reader on arbitrary file contents. The first byte chooses how the rest is cut into
// pieces; the reader must give the same map or the same error however the bytes arrive, and
// must never read outside them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vexa-rule-update/config.h"

namespace {

vexa::Result<vexa::iniFile> readAll(std::string_view text, std::size_t step) {
  vexa::IniReader reader("fuzz.ini");
  for (std::size_t i = 0; i < text.size(); i += step) {
    if (auto st = reader.feed(text.substr(i, step)); !st) return std::move(st).error();
  }
  return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = readAll(text, text.size() + 1);
  auto pieces = readAll(text, step);
  if (whole.ok() != pieces.ok()) std::abort();
  if (whole.ok() ? *whole != *pieces : whole.error().message() != pieces.error().message()) {
    std::abort();
  }
  if (whole.ok()) {
    // Nothing stored may hold a line break: every value is one trimmed line.
    for (const auto& [section, keys] : *whole) {
      for (const auto& [key, value] : keys) {
        if (key.find('\n') != std::string::npos || value.view().find('\n') != std::string::npos)
          std::abort();
      }
    }
  }
  return 0;
}
