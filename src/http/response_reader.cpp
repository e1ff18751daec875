#include "http/response_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"
#include "http/gzip.h"

namespace vexa::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool isWsp(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWsp(s.back())) s.remove_suffix(1);
  return s;
}

Error malformed(std::string_view what) {
  return Error(cat("malformed answer: ", what));
}

// RFC 9110 section 5.5: of the control characters in a field value, NUL, CR and LF are
// dangerous and refused; the others a recipient may keep. The parser refuses them all, so
// they are shown to it as an obs-text byte, and the field's value is taken from the bytes as
// received.
bool isKeptControl(unsigned char c) {
  return (c < 0x20 && c != '\0' && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}
constexpr char kStandIn = static_cast<char>(0x80);

// The most bytes a field value rebuilt from folded lines may have.
constexpr std::size_t kMaxFoldedValue = 4096;

// RFC 9112 section 5.2: a user agent replaces each obs-fold (a line break followed by blanks)
// with SP before it interprets the value. The value as received, line breaks included, becomes
// its lines without their blanks at either end, the empty ones left out, joined by one SP.
std::string unfold(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    const auto eol = raw.find("\r\n");
    const std::string_view line = trimOws(raw.substr(0, eol));
    raw = eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 2);
    if (line.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(line);
  }
  return out;
}

// The header bytes at the start of data as the parser is to see them, or nullopt when it can
// see them as they are: each kept control character becomes the stand-in byte, and the line
// break of each obs-fold becomes two SP, so that a folded field reaches the parser as one line
// and its value can be taken from the bytes received (the parser would rebuild it in a buffer of
// its own, where the stand-ins could no longer be told from obs-text bytes received as such).
// Only the header section is looked at; statusLineRead says that data starts with a field line
// rather than with the status line, whose line break is no obs-fold (section 2.2: a line that
// starts with a blank right after the status line is refused).
std::optional<std::string> headerAsShown(std::string_view data, bool statusLineRead) {
  const auto end = data.find("\r\n\r\n");
  const std::size_t headEnd = end == std::string_view::npos ? data.size() : end + 2;
  const std::size_t statusEnd = statusLineRead ? std::string_view::npos : data.find("\r\n");
  const auto isFold = [&](std::size_t i) {
    return i != statusEnd && i + 2 < data.size() && data[i] == '\r' && data[i + 1] == '\n' &&
           isWsp(data[i + 2]);
  };
  std::optional<std::string> shown;
  for (std::size_t i = 0; i < headEnd; ++i) {
    const bool control = isKeptControl(static_cast<unsigned char>(data[i]));
    const bool fold = !control && isFold(i);
    if (!control && !fold) continue;
    if (!shown) shown.emplace(data);
    if (control) {
      (*shown)[i] = kStandIn;
    } else {
      (*shown)[i] = ' ';
      (*shown)[i + 1] = ' ';
      ++i;
    }
  }
  return shown;
}

}  // namespace

// One message (an interim answer or the final one). Beast parses the status line and the
// fields; the rules below are checked as each field arrives, before any body byte is taken.
class ResponseReader::Parser : public bhttp::basic_parser<false> {
 public:
  Parser(ResponseReader& owner, bool head) : owner_(owner) {
    header_limit(static_cast<std::uint32_t>(owner.limits_.maxHeaderBytes));
    // The body is bounded here rather than by the parser, on its decoded size whatever its
    // encoding (on_body_init_impl, append).
    body_limit(boost::none);
    skip(head);
  }

  int status = 0;
  int version = 0;  // 10 or 11
  bool statusLineRead = false;
  bool sawContentLength = false;
  bool sawTransferEncoding = false;
  std::size_t fields = 0;
  std::size_t headerBytes = 0;  // of the header section, taken so far
  // The parser needs the rest of the header at once; this many bytes in front of it were
  // searched for the header's end.
  bool awaitingEnd = false;
  std::size_t endSearched = 0;
  std::size_t trailerFields = 0;
  std::size_t trailerBytes = 0;
  std::optional<Error> failure;  // our own reason, when a callback stopped the parse
  std::optional<GzipDecoder> gzip;
  std::uint64_t encodedBytes = 0;  // of a gzip body, as received
  // While the header is fed with stand-ins: the bytes the parser sees and the bytes received.
  std::string_view shown;
  std::string_view received;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}

  void on_response_impl(int code, beast::string_view, int httpVersion,
                        beast::error_code&) override {
    status = code;
    version = httpVersion;
    statusLineRead = true;
  }

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // RFC 9110 section 6.5.1: trailer fields are not merged into the header section. None is
    // of use here, so they are counted, bounded and dropped: they reach neither the answer's
    // headers (and so neither the cookie jar nor the redirect logic) nor anything else.
    if (is_header_done()) {
      trailerBytes += name.size() + value.size() + 4;  // ": " and the line break
      if (++trailerFields > owner_.limits_.maxTrailerCount ||
          trailerBytes > owner_.limits_.maxTrailerBytes) {
        return stop(ec, trailerLimitError());
      }
      return;
    }
    if (++fields > owner_.limits_.maxHeaderCount) return stop(ec, headerLimitError());
    if (f == bhttp::field::content_length) sawContentLength = true;
    if (f == bhttp::field::transfer_encoding) {
      sawTransferEncoding = true;
      // RFC 9112 section 6.1: chunked is applied once and is the final coding. We send no TE
      // header, so chunked is the only transfer coding a server may use towards us; a body in
      // any other coding could not be read (section 6.3 would take it to the end of the
      // connection, still encoded).
      int chunked = 0;
      std::string_view rest(value.data(), value.size());
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view coding = trimOws(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (coding.empty()) continue;
        if (!equalFold(coding, "chunked")) {
          return stop(ec, malformed(cat("unsupported transfer coding ", quote(coding))));
        }
        if (++chunked > 1) return stop(ec, malformed("chunked transfer coding applied twice"));
      }
      // RFC 9112 section 6.3, rule 3: Content-Length with Transfer-Encoding is how responses
      // are split and requests smuggled; a client treats it as an error.
      if (sawContentLength) return stop(ec, bothLengths());
    }
    const std::string_view field(name.data(), name.size());
    std::string_view v(value.data(), value.size());
    // The value lies in the bytes shown to the parser: it is taken from the same place in the
    // bytes received (std::less: the two may be unrelated arrays).
    const std::less<const char*> before;
    if (!shown.empty() && !before(v.data(), shown.data()) &&
        !before(shown.data() + shown.size(), v.data() + v.size())) {
      v = received.substr(static_cast<std::size_t>(v.data() - shown.data()), v.size());
      if (v.find('\r') != std::string_view::npos) {
        const std::string unfolded = unfold(v);
        if (unfolded.size() > kMaxFoldedValue) {
          return stop(ec, Error(cat("answer header ", quote(field), " exceeds ", kMaxFoldedValue,
                                    " bytes once its folded lines are joined")));
        }
        owner_.response_.headers.add(field, unfolded);
        return;
      }
    }
    owner_.response_.headers.add(field, v);
  }

  void on_header_impl(beast::error_code& ec) override {
    // A Transfer-Encoding header whose list was empty: the body length would be undefined.
    if (sawTransferEncoding && !chunked()) return stop(ec, malformed("empty Transfer-Encoding"));
    if (owner_.decodeGzip_ && status / 100 != 1 &&
        equalFold(owner_.response_.headers.get("Content-Encoding"), "gzip")) {
      gzip.emplace(owner_.limits_.maxBodyBytes);
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    if (!length) return;
    if (*length > (gzip ? encodedLimit() : owner_.limits_.maxBodyBytes)) {
      return stop(ec, bodyLimitError());
    }
    // The body is read into one buffer of its announced size.
    if (!gzip) owner_.response_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    append(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    append(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }

  void on_finish_impl(beast::error_code& ec) override {
    if (!gzip) return;
    if (auto done = gzip->finish(); !done) stop(ec, std::move(done).error());
  }

  // The decoded body is bounded by maxBodyBytes, whatever its encoding. A gzip body as received
  // is bounded too, so that members that decode to nothing cannot run on for ever; the bound
  // leaves room for deflate's stored blocks, which make data that does not compress slightly
  // larger (5 bytes a block of up to 65535), and for the members' own headers.
  std::uint64_t encodedLimit() const {
    const std::uint64_t max = owner_.limits_.maxBodyBytes;
    return max + max / 4096 + 4096;
  }

  void append(std::string_view piece, beast::error_code& ec) {
    std::string& body = owner_.response_.body;
    if (gzip) {
      encodedBytes += piece.size();
      if (encodedBytes > encodedLimit()) return stop(ec, bodyLimitError());
      if (auto fed = gzip->feed(piece, body); !fed) stop(ec, std::move(fed).error());
      return;
    }
    if (piece.size() > owner_.limits_.maxBodyBytes - body.size()) {
      return stop(ec, bodyLimitError());
    }
    body.append(piece);
  }

  void stop(beast::error_code& ec, Error e) {
    failure = std::move(e);
    ec = bhttp::error::bad_value;  // any error ends the parse; failure says which
  }

 public:
  Error headerLimitError() const {
    return Error(cat("answer headers exceed ", owner_.limits_.maxHeaderCount, " lines or ",
                     owner_.limits_.maxHeaderBytes, " bytes"));
  }
  Error trailerLimitError() const {
    return Error(cat("answer trailer fields exceed ", owner_.limits_.maxTrailerCount, " lines or ",
                     owner_.limits_.maxTrailerBytes, " bytes"));
  }
  Error bodyLimitError() const {
    return Error(cat("answer body exceeds ", owner_.limits_.maxBodyBytes, " bytes"));
  }
  Error bothLengths() const { return malformed("both Content-Length and Transfer-Encoding"); }

 private:
  ResponseReader& owner_;
};

ResponseReader::ResponseReader(const TransportLimits& limits, bool headRequest, bool decodeGzip)
    : limits_(limits),
      head_(headRequest),
      decodeGzip_(decodeGzip),
      parser_(std::make_unique<Parser>(*this, headRequest)) {}

ResponseReader::~ResponseReader() = default;

bool ResponseReader::done() const {
  return done_;
}

bool ResponseReader::keepAlive() const {
  // RFC 9112 section 6.1: an HTTP/1.0 message that carried Transfer-Encoding has faulty
  // framing; the client closes the connection after it.
  if (parser_->version < 11 && parser_->sawTransferEncoding) return false;
  return done_ && !upgraded_ && parser_->keep_alive();
}

Response ResponseReader::take() {
  if (decodeGzip_ && parser_->gzip) {
    // The body was decoded: its encoding and length no longer describe it.
    response_.headers.del("Content-Encoding");
    response_.headers.del("Content-Length");
  }
  response_.status = parser_->status;
  return std::move(response_);
}

Result<std::size_t> ResponseReader::feed(std::string_view data) {
  std::size_t consumed = 0;
  while (!done_ && consumed < data.size()) {
    beast::error_code ec;
    std::string_view rest = data.substr(consumed);
    // The header section is bounded as a whole, however its bytes arrive: the parser is shown
    // no more of it than the room left, and needing more when all of that room is in front of
    // it means the section is too long. (The parser's own bound holds on what one call sees.)
    const bool inHeader = !parser_->is_header_done();
    const std::size_t room = limits_.maxHeaderBytes - parser_->headerBytes;
    std::optional<std::string> shown;
    if (inHeader) {
      rest = rest.substr(0, room);
      // Once the parser needed more of a header, it reads on only when the header's end (an
      // empty line) is in front of it. Until then it is not offered the bytes again, so that a
      // header that arrives in many small pieces costs time in proportion to its length.
      if (parser_->awaitingEnd && rest.size() < room) {
        const std::size_t from = parser_->endSearched < 3 ? 0 : parser_->endSearched - 3;
        if (rest.find("\r\n\r\n", from) == std::string_view::npos) {
          parser_->endSearched = rest.size();
          break;
        }
      }
      shown = headerAsShown(rest, parser_->statusLineRead);
    }
    if (shown) {
      parser_->shown = *shown;
      parser_->received = rest;
      rest = *shown;
    }
    const std::size_t n = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    parser_->shown = {};
    parser_->received = {};
    consumed += n;
    if (n > 0) started_ = true;
    if (inHeader) {
      parser_->headerBytes += n;
      if (ec == bhttp::error::need_more) {
        if (rest.size() == room) return parser_->headerLimitError();
        // The parser's own rule: with three bytes or more held back, it waits for the end.
        parser_->awaitingEnd = rest.size() - n >= 3;
        parser_->endSearched = rest.size() - n;
      }
    }
    // After the header the parser holds back only a chunk-size line, or the last chunk with
    // the trailer section, until it has the whole of it.
    if (ec == bhttp::error::need_more && parser_->is_header_done() &&
        rest.size() - n > limits_.maxTrailerBytes) {
      std::string_view held = rest.substr(n);
      if (held.starts_with("\r\n")) held.remove_prefix(2);  // the end of the chunk before
      const auto size = held.substr(0, held.find_first_not_of("0123456789abcdefABCDEF"));
      if (!size.empty() && size.find_first_not_of('0') == std::string_view::npos) {
        return parser_->trailerLimitError();
      }
      return malformed(cat("chunk header line exceeds ", limits_.maxTrailerBytes, " bytes"));
    }
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (parser_->failure) return std::move(*parser_->failure);
      if (ec == bhttp::error::header_limit) {
        // The parser's own bound on a folded trailer field, or the header section's.
        return parser_->is_header_done() ? parser_->trailerLimitError()
                                         : parser_->headerLimitError();
      }
      // RFC 9112 section 6.3, rule 5: differing Content-Length values leave the framing
      // undefined; the answer is discarded and the connection closed.
      if (ec == bhttp::error::multiple_content_length) {
        return malformed("Content-Length given with different values");
      }
      if (ec == bhttp::error::bad_content_length) {
        return parser_->sawTransferEncoding ? parser_->bothLengths()
                                            : malformed("invalid Content-Length");
      }
      if (ec == bhttp::error::bad_transfer_encoding) {
        return parser_->sawContentLength ? parser_->bothLengths()
                                         : malformed("chunked transfer coding applied twice");
      }
      // RFC 9112 section 4: the status line.
      if (ec == bhttp::error::bad_version || ec == bhttp::error::bad_status ||
          ec == bhttp::error::bad_reason) {
        return malformed("invalid status line");
      }
      // RFC 9112 section 5 and RFC 9110 section 5.5: a field line is a token, a colon and a
      // value without NUL, CR or LF.
      if (ec == bhttp::error::bad_field) return malformed("invalid header line");
      if (ec == bhttp::error::bad_value) return malformed("invalid header value");
      if (ec == bhttp::error::bad_line_ending) return malformed("invalid line ending");
      if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
        return malformed("invalid chunk");
      }
      return malformed(ec.message());
    }
    if (parser_->is_done()) {
      if (auto s = finishMessage(); !s) return std::move(s).error();
    }
  }
  return consumed;
}

Status ResponseReader::finishMessage() {
  const int status = parser_->status;
  // RFC 9110 section 15.2: interim answers come before the final one and are passed over;
  // 101 (Switching Protocols) is final, and after it the connection no longer speaks HTTP.
  if (status / 100 == 1 && status != 101) {
    if (++interim_ > limits_.maxInterimAnswers) {
      return Error(cat("more than ", limits_.maxInterimAnswers, " interim (1xx) answers"));
    }
    response_ = Response{};
    parser_ = std::make_unique<Parser>(*this, head_);
    return {};
  }
  upgraded_ = status == 101;
  done_ = true;
  return {};
}

Status ResponseReader::finishAtEof() {
  if (done_) return {};
  if (!parser_->got_some()) {
    return Error(started_ ? "connection closed before the answer was complete"
                          : "connection closed before an answer arrived");
  }
  beast::error_code ec;
  parser_->put_eof(ec);
  if (parser_->failure) return std::move(*parser_->failure);
  if (ec) return Error("connection closed before the answer was complete");
  return finishMessage();
}

}  // namespace vexa::http
