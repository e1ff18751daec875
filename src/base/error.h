// Error values: a message with an optional wrapped cause. A wrapping error's message already
// ends in its cause's text, so message() is always the whole line a user would read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexa {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The "%w" form: the new message is prefix followed by the cause's own text, and the cause
  // stays reachable through cause(). Example: Error::wrap("open a.ini: ", sysErr).
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // A wrapping error whose text is given whole (the cause's text must already stand in it).
  static Error withCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace vexa
