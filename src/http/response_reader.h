// Reading one HTTP/1.1 answer from the bytes of a connection: Boost.Beast's response parser
// with our limits and the strict framing rules of RFC 9112, interim (1xx) answers passed over,
// and a gzip body decoded as it arrives. It does no I/O, so the same code serves the transport
// and the fuzz target.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/limits.h"
#include "http/message.h"

namespace vexa::http {

class ResponseReader {
 public:
  // headRequest: the answer has no body whatever its headers say. decodeGzip: a body with
  // "Content-Encoding: gzip" is decoded, and that header and Content-Length are dropped.
  ResponseReader(const TransportLimits& limits, bool headRequest, bool decodeGzip);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Offers the bytes received and not yet consumed; returns how many it consumed (0 when it
  // needs more before it can go on). Bytes past the end of the answer are not consumed. After
  // an error nothing more may be fed.
  Result<std::size_t> feed(std::string_view data);
  // The peer closed the connection: ends an answer whose body runs to the end of the
  // connection, and is an error for any other answer that is not complete.
  Status finishAtEof();

  bool done() const;
  // True when some byte of an answer was consumed (an interim answer counts).
  bool started() const { return started_; }
  // After done(): whether the connection may carry another request.
  bool keepAlive() const;
  // After done(): the answer. Call once.
  Response take();

 private:
  class Parser;
  Status finishMessage();

  const TransportLimits& limits_;
  bool head_;
  bool decodeGzip_;
  bool started_ = false;
  bool done_ = false;
  bool upgraded_ = false;
  int interim_ = 0;
  std::unique_ptr<Parser> parser_;
  Response response_;
};

}  // namespace vexa::http
