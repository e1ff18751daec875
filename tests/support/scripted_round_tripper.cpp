#include "scripted_round_tripper.h"

namespace vexa::testing {

namespace {

class Forwarding : public http::RoundTripper {
 public:
  explicit Forwarding(http::RoundTripper& peer) : peer_(&peer) {}
  Result<http::Response> roundTrip(const http::Request& req) override {
    return peer_->roundTrip(req);
  }

 private:
  http::RoundTripper* peer_;
};

}  // namespace

http::Response answer(int status, HeaderList headers, std::string body) {
  http::Response r;
  r.status = status;
  for (auto& [name, value] : headers) r.headers.add(name, value);
  r.body = std::move(body);
  return r;
}

void ScriptedRoundTripper::answer(int status, HeaderList headers, std::string body) {
  push(testing::answer(status, std::move(headers), std::move(body)));
}

void ScriptedRoundTripper::fail(std::string cause) {
  push(Error(std::move(cause)));
}

Result<http::Response> ScriptedRoundTripper::roundTrip(const http::Request& req) {
  seen.push_back(req);
  if (script_) return script_(req, seen.size() - 1);
  if (queued_.empty()) return Error("no answer scripted");
  auto next = std::move(queued_.front());
  queued_.pop_front();
  return next;
}

std::unique_ptr<http::RoundTripper> forwardingTo(http::RoundTripper& peer) {
  return std::make_unique<Forwarding>(peer);
}

}  // namespace vexa::testing
