// What the heap blocks freed by a piece of code still hold when they are freed. A test binary
// that links this object has its global operator new and delete replaced: every block carries
// its size in a small header, and while a watch runs each block is read as it is freed.
// Outside a watch the only cost is that header.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace vexa::testing {

struct FreedBlocks {
  static constexpr std::size_t kMaxMarkers = 8;
  std::size_t freed = 0;  // blocks both allocated and freed during the watch
  std::size_t dirty = 0;  // of those, the blocks that still held a non-zero byte
  // For each marker: the blocks freed during the watch (whenever allocated) that held it.
  std::array<std::size_t, kMaxMarkers> holding{};
};

namespace detail {
// The markers must stay where they are, in memory that the watched code does not free: string
// literals, or arrays of the test.
void startWatch(std::initializer_list<std::string_view> markers);
FreedBlocks stopWatch();
}  // namespace detail

// Runs body and reports the blocks it freed. At most FreedBlocks::kMaxMarkers markers.
template <class Body>
FreedBlocks watchFreed(std::initializer_list<std::string_view> markers, Body&& body) {
  detail::startWatch(markers);
  std::forward<Body>(body)();
  return detail::stopWatch();
}

}  // namespace vexa::testing
