// The JSON reader on arbitrary bytes, with a round trip: whatever it reads, the writer writes
// and the reader reads back to an equal tree, and writing that tree again gives the same text.
// The value's own bytes (what the reader reports consumed) read back to the same tree too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto obj = readObject(text);
  std::size_t consumed = 0;
  const auto v = readValue(text, &consumed);
  if (!v) {
    check(!v.error().message().empty());
    check(!obj);
    return 0;
  }
  check(consumed <= size);
  check(obj.ok() == (v->isObject() || v->isNull()));

  const std::string once = write(*v);
  std::size_t consumedAgain = 0;
  const auto again = readValue(once, &consumedAgain);
  check(again.ok());
  check(consumedAgain == once.size());
  check(*again == *v);
  check(write(*again) == once);

  const auto prefix = readValue(text.substr(0, consumed));
  check(prefix.ok() && *prefix == *v);

  const Value copy = *v;
  check(copy == *v);

  if (const auto n = v->asNumber()) {
    const Value next(n->plusOne());
    const auto nextRead = readValue(write(next));
    check(nextRead.ok() && *nextRead == next);
  }
  return 0;
}
