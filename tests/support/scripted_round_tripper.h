// A scripted HTTP peer for the tests of every layer above the connection transport: it records
// each request it is given and answers from a script instead of a network.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace vexa::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A response with the given status, header fields in order, and body.
http::Response answer(int status, HeaderList headers = {}, std::string body = {});

class ScriptedRoundTripper : public http::RoundTripper {
 public:
  // Answers request number `index` (counted from 0) with whatever the script returns.
  using Script = std::function<Result<http::Response>(const http::Request&, std::size_t index)>;

  // Plays the queued answers (answer(), fail(), push()) in order, one per request; a request
  // past the last one fails with "no answer scripted".
  ScriptedRoundTripper() = default;
  explicit ScriptedRoundTripper(Script script) : script_(std::move(script)) {}

  void push(Result<http::Response> next) { queued_.push_back(std::move(next)); }
  void answer(int status, HeaderList headers = {}, std::string body = {});
  // The next request fails with this connection-level cause.
  void fail(std::string cause);

  Result<http::Response> roundTrip(const http::Request& req) override;

  // Every request received, in order.
  std::vector<http::Request> seen;

 private:
  Script script_;
  std::deque<Result<http::Response>> queued_;
};

// A round-tripper that hands every request to peer, for code that takes ownership of its
// transport while the test keeps the peer (which must outlive it).
std::unique_ptr<http::RoundTripper> forwardingTo(http::RoundTripper& peer);

}  // namespace vexa::testing
