// The answer path: raw bytes from the peer, through the HTTP/1.1 parser and the gzip decoder,
// into a Response. Whatever the bytes, the outcome must not depend on how they arrive: fed
// whole, byte by byte, or in pieces of seven, the same answer is read, or every way fails.
// (Which error is named may differ: bytes that are both malformed and cut short fail on the
// first fault the parser meets, and with less in hand it meets the end first.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/response_reader.h"

namespace {

struct Outcome {
  std::string error;  // empty when an answer was read
  vexa::http::Response response;
  bool keepAlive = false;
  std::size_t left = 0;  // bytes after the answer
};

Outcome read(std::string_view data, std::size_t piece, bool head) {
  vexa::http::TransportLimits limits;
  limits.maxBodyBytes = 1 << 16;
  limits.maxHeaderBytes = 4096;
  limits.maxHeaderCount = 64;
  limits.maxInterimAnswers = 3;
  limits.maxTrailerBytes = 1024;
  limits.maxTrailerCount = 16;
  vexa::http::ResponseReader reader(limits, head, true);
  Outcome out;
  std::string pending;
  std::size_t at = 0;
  for (;;) {
    if (!pending.empty()) {
      auto used = reader.feed(pending);
      if (!used) {
        out.error = used.error().message();
        return out;
      }
      pending.erase(0, *used);
      if (reader.done()) break;
    }
    if (at == data.size()) {
      if (auto end = reader.finishAtEof(); !end) {
        out.error = end.error().message();
        return out;
      }
      break;
    }
    const std::size_t n = std::min(piece, data.size() - at);
    pending.append(data.substr(at, n));
    at += n;
  }
  out.keepAlive = reader.keepAlive();
  out.response = reader.take();
  out.left = pending.size() + (data.size() - at);
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.error.empty() != b.error.empty()) return false;
  if (!a.error.empty()) return true;
  return a.response.status == b.response.status && a.response.body == b.response.body &&
         a.response.headers.entries() == b.response.headers.entries() &&
         a.keepAlive == b.keepAlive && a.left == b.left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a HEAD request (no body whatever the headers say) or another method.
  const bool head = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read(bytes, bytes.size() + 1, head);
  if (!same(whole, read(bytes, 1, head)) || !same(whole, read(bytes, 7, head))) std::abort();
  if (whole.error.empty() && whole.response.body.size() > (1u << 16)) std::abort();
  return 0;
}
