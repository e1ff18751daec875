#include "support/freed_blocks.h"

#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vexa::testing {

namespace {

// Put in front of every block; 16 bytes keep the block as aligned as malloc's.
struct alignas(16) BlockHeader {
  std::size_t size;
  bool watched;  // allocated during a watch
};
static_assert(sizeof(BlockHeader) == 16);

std::atomic<bool> gWatching{false};
// Written while no watch runs; read by the freeing code during one.
std::array<std::string_view, FreedBlocks::kMaxMarkers> gMarkers;
std::size_t gMarkerCount = 0;
FreedBlocks gSeen;

void* allocate(std::size_t size) noexcept {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->watched = gWatching.load(std::memory_order_relaxed);
  return header + 1;
}

void* allocateOrThrow(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* header = static_cast<BlockHeader*>(p) - 1;
  if (gWatching.load(std::memory_order_relaxed)) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    if (header->watched) {
      ++gSeen.freed;
      for (std::size_t i = 0; i < header->size; ++i) {
        if (bytes[i] != 0) {
          ++gSeen.dirty;
          break;
        }
      }
    }
    for (std::size_t m = 0; m < gMarkerCount; ++m) {
      const std::string_view marker = gMarkers[m];
      if (!marker.empty() && memmem(bytes, header->size, marker.data(), marker.size()) != nullptr) {
        ++gSeen.holding[m];
      }
    }
  }
  std::free(header);
}

}  // namespace

namespace detail {

void startWatch(std::initializer_list<std::string_view> markers) {
  gSeen = FreedBlocks{};
  gMarkerCount = 0;
  for (const std::string_view m : markers) {
    if (gMarkerCount == gMarkers.size()) std::abort();  // more markers than a watch can follow
    gMarkers[gMarkerCount++] = m;
  }
  gWatching.store(true);
}

FreedBlocks stopWatch() {
  gWatching.store(false);
  return gSeen;
}

}  // namespace detail

}  // namespace vexa::testing

// The replaceable global forms without an alignment argument; the aligned ones stay the
// library's, which pair with each other.
void* operator new(std::size_t size) {
  return vexa::testing::allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return vexa::testing::allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vexa::testing::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vexa::testing::allocate(size);
}
void operator delete(void* p) noexcept {
  vexa::testing::release(p);
}
void operator delete[](void* p) noexcept {
  vexa::testing::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  vexa::testing::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  vexa::testing::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  vexa::testing::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  vexa::testing::release(p);
}
