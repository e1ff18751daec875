// Incremental gzip decoding (RFC 1952) through zlib, bounded on the decoded size, so that a
// small answer that inflates to gigabytes stops at the body limit instead of filling memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vexa::http {

class GzipDecoder {
 public:
  // maxOutput: the most decoded bytes the whole body may have.
  explicit GzipDecoder(std::size_t maxOutput);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the encoded body and appends the result to out. Several gzip
  // members one after another decode as one body. Errors: "gzip: CAUSE" for data that does not
  // decode, "answer body exceeds N bytes" when the decoded body would pass maxOutput.
  Status feed(std::string_view in, std::string& out);

  // The end of the encoded body: a member cut short is an error ("gzip: unexpected end of
  // data"). An empty body decodes to an empty body.
  Status finish() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> z_;
  std::size_t maxOutput_;
  std::size_t produced_ = 0;
  bool sawInput_ = false;
  bool inMember_ = false;  // inside a member that has not ended yet
};

}  // namespace vexa::http
