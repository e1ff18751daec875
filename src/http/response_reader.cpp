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

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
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

}  // namespace

// One message (an interim answer or the final one). Beast parses the status line and the
// fields; the rules below are checked as each field arrives, before any body byte is taken.
class ResponseReader::Parser : public bhttp::basic_parser<false> {
 public:
  Parser(ResponseReader& owner, bool head) : owner_(owner) {
    header_limit(static_cast<std::uint32_t>(owner.limits_.maxHeaderBytes));
    // The body limit is on the bytes as sent; a gzip body is bounded again, and more tightly,
    // on its decoded size.
    const std::uint64_t maxBody = owner.limits_.maxBodyBytes;
    body_limit(owner.decodeGzip_ ? 2 * maxBody : maxBody);
    skip(head);
  }

  int status = 0;
  bool sawContentLength = false;
  bool sawTransferEncoding = false;
  std::size_t fields = 0;
  std::optional<Error> failure;  // our own reason, when a callback stopped the parse
  std::optional<GzipDecoder> gzip;
  // While the header is fed with stand-ins: the bytes the parser sees and the bytes received.
  std::string_view shown;
  std::string_view received;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}

  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status = code;
  }

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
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
    std::string_view v(value.data(), value.size());
    if (!shown.empty() && v.data() >= shown.data() &&
        v.data() + v.size() <= shown.data() + shown.size()) {
      v = received.substr(static_cast<std::size_t>(v.data() - shown.data()), v.size());
    }
    owner_.response_.headers.add(std::string_view(name.data(), name.size()), v);
  }

  void on_header_impl(beast::error_code& ec) override {
    // A Transfer-Encoding header whose list was empty: the body length would be undefined.
    if (sawTransferEncoding && !chunked()) return stop(ec, malformed("empty Transfer-Encoding"));
    if (owner_.decodeGzip_ && status / 100 != 1 &&
        equalFold(owner_.response_.headers.get("Content-Encoding"), "gzip")) {
      gzip.emplace(owner_.limits_.maxBodyBytes);
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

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

  void append(std::string_view piece, beast::error_code& ec) {
    std::string& body = owner_.response_.body;
    if (gzip) {
      if (auto fed = gzip->feed(piece, body); !fed) stop(ec, std::move(fed).error());
      return;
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
    std::string standIns;
    if (!parser_->is_header_done() && std::any_of(rest.begin(), rest.end(), [](char c) {
          return isKeptControl(static_cast<unsigned char>(c));
        })) {
      standIns.assign(rest);
      for (char& c : standIns) {
        if (isKeptControl(static_cast<unsigned char>(c))) c = kStandIn;
      }
      parser_->shown = standIns;
      parser_->received = rest;
      rest = standIns;
    }
    const std::size_t n = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    parser_->shown = {};
    parser_->received = {};
    consumed += n;
    if (n > 0) started_ = true;
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (parser_->failure) return std::move(*parser_->failure);
      if (ec == bhttp::error::header_limit) return parser_->headerLimitError();
      if (ec == bhttp::error::body_limit) {
        return Error(cat("answer body exceeds ", limits_.maxBodyBytes, " bytes"));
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
      if (ec == bhttp::error::bad_obs_fold) return parser_->headerLimitError();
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
