// The bounds of one connection transport, so that a dead or hostile peer cannot hold the run
// for ever or fill its memory.
#pragma once

#include <chrono>
#include <cstddef>

namespace vexa::http {

struct TransportLimits {
  // Connecting: name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // A request fails when fewer bytes than one per second move, in either direction, over this
  // span (so also when nothing moves at all for this long).
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(120)};
  std::size_t maxBodyBytes = 64u << 20;     // decoded answer body
  std::size_t maxHeaderBytes = 256u << 10;  // status line and header lines of one answer
  std::size_t maxHeaderCount = 4096;        // header lines of one answer
  // The trailer fields of a chunked answer, which are read and dropped. The byte bound holds
  // too on what the parser holds back after the header: a chunk-size line, or the last chunk
  // with the trailer section.
  std::size_t maxTrailerBytes = 16u << 10;
  std::size_t maxTrailerCount = 64;
  int maxInterimAnswers = 10;  // 1xx answers before the final one
};

}  // namespace vexa::http
