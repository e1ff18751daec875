/*
 * Decodes a gzip body piece by piece through zlib's inflate, appending each chunk of up to 16 KiB
 * of output to the caller's string and failing once the running total would pass maxOutput. The
 * zlib stream starts on the first non-empty piece and is reset after each member ends, so members
 * one after another decode as one body. finish reads the sawInput_ and inMember_ flags that feed
 * keeps to tell a body cut inside a member.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace vexa::http {

struct GzipDecoder::Stream {
  z_stream s{};
  bool ready = false;
  ~Stream() {
    if (ready) inflateEnd(&s);
  }
};

GzipDecoder::GzipDecoder(std::size_t maxOutput)
    : z_(std::make_unique<Stream>()), maxOutput_(maxOutput) {}

GzipDecoder::~GzipDecoder() = default;

Status GzipDecoder::feed(std::string_view in, std::string& out) {
  if (in.empty()) return {};
  sawInput_ = true;
  z_stream& s = z_->s;
  if (!z_->ready) {
    // 16 + MAX_WBITS: a gzip wrapper is required (no zlib or raw deflate).
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start the decoder");
    z_->ready = true;
  }
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::array<unsigned char, 16384> chunk;
  while (s.avail_in > 0) {
    inMember_ = true;
    s.next_out = chunk.data();
    s.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&s, Z_NO_FLUSH);
    const std::size_t got = chunk.size() - s.avail_out;
    // Written as a subtraction so the check cannot overflow; produced_ stays at most maxOutput_
    // because it grows only after this check passes.
    if (got > maxOutput_ - produced_) {
      return Error(cat("answer body exceeds ", maxOutput_, " bytes"));
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), got);
    produced_ += got;
    if (rc == Z_STREAM_END) {
      // A member ended; what follows must be another member.
      inMember_ = false;
      if (inflateReset(&s) != Z_OK) return Error("gzip: cannot restart the decoder");
      continue;
    }
    if (rc == Z_BUF_ERROR && got == 0) break;  // needs more input than this piece holds
    if (rc != Z_OK) {
      return Error(cat("gzip: ", s.msg != nullptr ? s.msg : "invalid compressed data"));
    }
  }
  return {};
}

Status GzipDecoder::finish() const {
  if (sawInput_ && inMember_) return Error("gzip: unexpected end of data");
  return {};
}

}  // namespace vexa::http
