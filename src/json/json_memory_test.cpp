// What a tree read from text takes on the heap, counted by replacing the global allocation
// functions: every block that malloc hands out while the count is on, at its usable size.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "base/text.h"
#include "json/json.h"

namespace {

bool gCounting = false;
long long gLive = 0;  // blocks freed while counting that were made before it may make it < 0
long long gPeak = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (gCounting) {
    gLive += static_cast<long long>(malloc_usable_size(p));
    gPeak = std::max(gPeak, gLive);
  }
  return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept {
  if (gCounting && p != nullptr) gLive -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace vexa::json {
namespace {

// An element of a rule's list of values, as the appliance (and its simulator) writes it.
std::string element(int i) {
  const std::string n = std::to_string(i);
  return cat(R"({"$gridIndex": )", n, R"(, "$gridIndexParent": 0, "id": )", std::to_string(101 + i),
             R"(, "cssClass": ")", i % 2 ? "disabled even" : "disabled", R"(", "host": "host)", n,
             R"(.example.org", "path": "/", "port": 443, "scheme": "https", "url": "https://host)",
             n, R"(.example.org/", "comment": "", "enabled": true, "$isNew": false})");
}

std::string list(int count, std::string (*item)(int)) {
  std::string text = R"({"data": {"values": [)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += item(i);
  }
  text += "]}}";
  return text;
}

// The peak of heap bytes while the text is read, the text itself not included.
long long peakWhileReading(const std::string& text) {
  gLive = gPeak = 0;
  gCounting = true;
  {
    auto tree = readObject(text);
    EXPECT_TRUE(tree.ok() && tree->has_value());
  }
  gCounting = false;
  return gPeak;
}

// The reader sizes every container once and holds each value in 16 bytes: the appliance's own
// element list takes about twice its text, a long string its own length, and a list of small
// numbers 32 bytes a number at most (16 while it waits for its closing bracket, 16 in the
// array), however long the list.
TEST(JsonMemory, TreeTakesBoundedBytesPerValue) {
  const struct {
    const char* shape;
    std::string text;
    double bytesPerTextByte;
  } cases[] = {
      {"elements", list(4000, element), 2.5},
      {"string", cat(R"({"description": ")", std::string(4 << 20, 'd'), R"("})"), 1.01},
      {"zeros", list(200000, [](int) { return std::string("0"); }), 34.0 / 3},
  };
  for (const auto& c : cases) {
    const long long peak = peakWhileReading(c.text);
    const double perByte = static_cast<double>(peak) / static_cast<double>(c.text.size());
    EXPECT_LE(perByte, c.bytesPerTextByte) << c.shape << ": " << peak << " bytes at the peak for "
                                           << c.text.size() << " bytes of text";
  }
}

}  // namespace
}  // namespace vexa::json
