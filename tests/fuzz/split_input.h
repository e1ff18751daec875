// Fuzz targets that play several peer messages take them from one input, cut at a separator
// that rarely occurs in real messages.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vexa::fuzzing {

// The input cut at every "\xff\xfe\xfd\xfc"; always at least one piece.
inline std::vector<std::string_view> splitInput(std::string_view input) {
  constexpr std::string_view kSep("\xff\xfe\xfd\xfc", 4);
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    const std::size_t next = input.find(kSep, pos);
    pieces.push_back(input.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + kSep.size();
  }
  return pieces;
}

}  // namespace vexa::fuzzing
