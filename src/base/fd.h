// A file descriptor owned by a scope: closed when the owner goes away. An error of closing is of
// no interest to the callers (they only read, or send on sockets they are done with).
#pragma once

#include <unistd.h>

namespace vexa {

class Fd {
 public:
  // Takes ownership of fd; a negative value owns nothing.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace vexa
