#include "base/file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/text.h"

namespace vexa {

void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) explicit_bzero(data, size);
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes,
                                  FileContents kind) {
  const bool secret = kind == FileContents::kSecret;
  const Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return Error(fileErrorText("open", path, errno));
  std::string out;
  char buf[16384];
  auto fail = [&](Error e) {
    if (secret) {
      wipe(buf, sizeof buf);
      wipe(out.data(), out.size());
    }
    return e;
  };
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(fileErrorText("read", path, errno)));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > maxBytes - out.size()) return fail(Error(fileErrorText("read", path, EFBIG)));
    if (secret && out.size() + got > out.capacity()) {
      // Grow by hand so that the old buffer can be wiped before it is released.
      std::string bigger;
      bigger.reserve(std::max(out.capacity() * 2, out.size() + got));
      bigger.assign(out);
      wipe(out.data(), out.size());
      out.swap(bigger);
    }
    out.append(buf, got);
  }
  if (secret) wipe(buf, sizeof buf);
  return out;
}

}  // namespace vexa
