#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/text.h"

namespace vexa {

namespace {

constexpr std::size_t kChunk = 16384;

// Reads the file straight into out's own buffer (a std::string, or a Secret, whose growth
// wipes the buffer it leaves), so no other buffer ever holds its bytes.
template <class Out>
Result<Out> readInto(const std::string& path, std::size_t maxBytes) {
  const Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return Error(fileErrorText("open", path, errno));
  Out out;
  for (;;) {
    const std::size_t had = out.size();
    // One byte past the cap is room enough to tell that the file goes beyond it.
    const std::size_t want = std::min(std::max(had * 2, had + kChunk), maxBytes + 1);
    if (want <= had) return Error(fileErrorText("read", path, EFBIG));
    out.resize(want);
    const ssize_t n = ::read(f.get(), out.data() + had, want - had);
    out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fileErrorText("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() > maxBytes) return Error(fileErrorText("read", path, EFBIG));
  }
  return out;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  return readInto<std::string>(path, maxBytes);
}

Result<Secret> readSecretFile(const std::string& path, std::size_t maxBytes) {
  return readInto<Secret>(path, maxBytes);
}

}  // namespace vexa
