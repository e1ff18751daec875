#include "http/transport.h"

#include <boost/beast/version.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "http/connector.h"
#include "http/response_reader.h"
#include "http/url.h"

namespace vexa::http {

namespace asio = boost::asio;
using Clock = SteadyClock;
using boost::system::error_code;

namespace {

bool validHeaderName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The peer went away. With no byte of an answer received, the request may go out again on a
// new connection (roundTrip says when).
bool isClosedByPeer(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct Transport::Impl {
  Impl(TlsConfig t, TransportLimits l)
      : limits(l), connector(io, std::move(t), limits.connectTimeout) {}

  TransportLimits limits;
  asio::io_context io{1};
  Connector connector;
  std::vector<std::unique_ptr<Connection>> connections;
  long opened = 0;
  bool peerGone = false;  // the last read or write failed because the peer closed
  // After an answer: whether its connection may carry the next request. Not after an answer
  // that ran to the close or said "Connection: close", nor when bytes follow the answer in any
  // layer (RFC 9112 section 6.3: a client must not take such bytes as another answer), nor
  // after the peer's close_notify.
  bool keepAfter = false;
  std::array<char, 16384> readBuffer{};

  // Fewer bytes than one per second over a whole stallTimeout span end the request.
  struct Window {
    Clock::time_point start;
    std::size_t bytes = 0;
  };
  Window window;
  std::size_t windowBytes() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.stallTimeout).count();
    return static_cast<std::size_t>(std::max<long long>(1, secs));
  }
  void moved(std::size_t n) {
    window.bytes += n;
    if (window.bytes >= windowBytes()) window = Window{Clock::now(), 0};
  }
  Error stalled() const {
    return Error(cat("transfer stalled: less than 1 byte per second for ",
                     durationText(limits.stallTimeout)));
  }

  // Waits for op within the stall bound of the request under way.
  bool wait(const std::shared_ptr<AsyncOp>& op, Connection& c) {
    error_code ignored;
    return runUntilDone(
        io, op, window.start + limits.stallTimeout, [&] { c.socket.cancel(ignored); }, true);
  }

  void drop(Connection* c) {
    error_code ignored;
    c->socket.close(ignored);
    std::erase_if(connections, [c](const auto& p) { return p.get() == c; });
  }

  // Why an exchange failed without an answer: the peer went away before a byte of the
  // request was written (kUnsent), or after (kSent), and no byte of an answer arrived.
  enum class Unanswered { kNo, kUnsent, kSent };
  Result<Response> exchange(Connection& c, std::string_view head, std::string_view body,
                            bool headRequest, bool askGzip, Unanswered& unanswered);
  Status writeAll(Connection& c, std::string_view data, std::size_t& written);
  Result<std::size_t> readSome(Connection& c, bool& truncated);
};

Status Transport::Impl::writeAll(Connection& c, std::string_view data, std::size_t& written) {
  while (!data.empty()) {
    auto op = std::make_shared<AsyncOp>();
    const auto handler = [op](const error_code& e, std::size_t n) {
      op->ec = e;
      op->bytes = n;
      op->done = true;
    };
    const auto piece = asio::buffer(data.data(), std::min<std::size_t>(data.size(), 1u << 20));
    if (c.tls) {
      c.tls->async_write_some(piece, handler);
    } else {
      c.socket.async_write_some(piece, handler);
    }
    if (!wait(op, c)) return stalled();
    if (op->ec) {
      peerGone = isClosedByPeer(op->ec);
      return Error(op->ec.message());
    }
    moved(op->bytes);
    written += op->bytes;
    data.remove_prefix(op->bytes);
  }
  return {};
}

// Appends what arrives to c.pending; 0 bytes means the peer closed the connection, and
// truncated then says that it closed a TLS connection without its close_notify alert.
Result<std::size_t> Transport::Impl::readSome(Connection& c, bool& truncated) {
  truncated = false;
  auto op = std::make_shared<AsyncOp>();
  const auto handler = [op](const error_code& e, std::size_t n) {
    op->ec = e;
    op->bytes = n;
    op->done = true;
  };
  if (c.tls) {
    c.tls->async_read_some(asio::buffer(readBuffer), handler);
  } else {
    c.socket.async_read_some(asio::buffer(readBuffer), handler);
  }
  if (!wait(op, c)) return stalled();
  if (op->ec == asio::error::eof) return std::size_t{0};
  if (op->ec == asio::ssl::error::stream_truncated) {
    truncated = true;
    return std::size_t{0};
  }
  if (op->ec) {
    peerGone = isClosedByPeer(op->ec);
    return Error(op->ec.message());
  }
  moved(op->bytes);
  c.pending.append(readBuffer.data(), op->bytes);
  return op->bytes;
}

Result<Response> Transport::Impl::exchange(Connection& c, std::string_view head,
                                           std::string_view body, bool headRequest, bool askGzip,
                                           Unanswered& unanswered) {
  window = Window{Clock::now(), 0};
  peerGone = false;
  keepAfter = false;
  unanswered = Unanswered::kNo;
  std::size_t written = 0;
  for (std::string_view part : {head, body}) {
    if (auto sent = writeAll(c, part, written); !sent) {
      if (peerGone) unanswered = written == 0 ? Unanswered::kUnsent : Unanswered::kSent;
      return std::move(sent).error();
    }
  }
  ResponseReader reader(limits, headRequest, askGzip);
  for (;;) {
    if (!c.pending.empty()) {
      auto used = reader.feed(c.pending);
      if (!used) return std::move(used).error();
      c.pending.erase(0, *used);
      if (reader.done()) break;
    }
    bool truncated = false;
    auto got = readSome(c, truncated);
    if (!got) {
      if (peerGone && !reader.started()) unanswered = Unanswered::kSent;
      return std::move(got).error();
    }
    if (*got == 0) {
      // The peer closed: an answer that runs to the close ends here; anything else is cut.
      if (!reader.started()) unanswered = Unanswered::kSent;
      if (auto end = reader.finishAtEof(); !end) return std::move(end).error();
      // RFC 9112 section 9.8: over TLS, an answer framed by neither Content-Length nor chunked
      // coding is complete only when the close came with a closure alert (close_notify); a
      // TCP close without one may be an attacker's truncation. The answers that have their
      // length are complete at this point and were taken above, before the close was read.
      if (truncated) {
        return Error("answer truncated: the TLS connection closed without close_notify");
      }
      return reader.take();
    }
  }
  keepAfter = reader.keepAlive() && c.idle();
  return reader.take();
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transport::~Transport() = default;

std::unique_ptr<Transport> Transport::create(TlsConfig tls, TransportLimits limits) {
  return std::unique_ptr<Transport>(new Transport(std::make_unique<Impl>(std::move(tls), limits)));
}

long Transport::connectionsOpened() const {
  return impl_->opened;
}

const std::string& defaultUserAgent() {
  static const std::string kUserAgent = BOOST_BEAST_VERSION_STRING;
  return kUserAgent;
}

Result<Response> Transport::roundTrip(const Request& req) {
  auto url = Url::parse(req.url);
  if (!url) return std::move(url).error();
  const bool https = url->scheme() == "https";
  if (!https && url->scheme() != "http") {
    return Error(cat("unsupported protocol scheme ", quote(url->scheme())));
  }
  if (!validHeaderName(req.method)) return Error(cat("invalid method ", quote(req.method)));
  if (!validHeaderValue(req.host)) return Error("invalid Host header value");

  // The request head: the request line, Host, then the request's own headers. Framing is ours
  // alone: a body always goes with Content-Length, never chunked, and nothing asks for
  // 100-continue.
  const Headers& h = req.headers;
  const bool askGzip = !h.has("Accept-Encoding");
  const bool headRequest = req.method == "HEAD";
  const bool withBody = !headRequest && (req.hasBody || req.method == "POST" ||
                                         req.method == "PUT" || req.method == "PATCH");
  // The head carries the header values, credentials among them: a Secret, wiped on every way
  // out and whenever it grows.
  Secret head(cat(req.method, " ", url->path()));
  if (url->hasQuery()) head += cat("?", url->query());
  head += cat(" HTTP/1.1\r\nHost: ", req.host.empty() ? url->hostPort() : req.host, "\r\n");
  if (!h.has("User-Agent")) head += cat("User-Agent: ", defaultUserAgent(), "\r\n");
  std::size_t room = 64;  // Accept-Encoding, Content-Length and the empty line
  for (const auto& [name, value] : h.entries()) room += name.size() + value.size() + 4;
  head.reserve(head.size() + room);
  for (const auto& [name, value] : h.entries()) {
    if (!validHeaderName(name)) return Error(cat("invalid header field name ", quote(name)));
    if (!validHeaderValue(value)) return Error(cat("invalid header field value for ", quote(name)));
    if (equalFold(name, "Host") || equalFold(name, "Content-Length") ||
        equalFold(name, "Transfer-Encoding")) {
      continue;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (askGzip) head += "Accept-Encoding: gzip\r\n";
  if (withBody) head += cat("Content-Length: ", req.body.size(), "\r\n");
  head += "\r\n";
  const std::string_view body = withBody ? std::string_view(req.body) : std::string_view();

  // One connection per scheme, host and port.
  const std::string key = cat(url->scheme(), "://", url->host(), "|", portOf(*url));
  Impl& m = *impl_;
  for (int attempt = 0;; ++attempt) {
    Connection* conn = nullptr;
    for (auto& c : m.connections) {
      if (c->key == key) conn = c.get();
    }
    if (conn != nullptr && !conn->idle()) {
      m.drop(conn);
      conn = nullptr;
    }
    // A kept connection that served earlier requests (not a fresh one made in its place).
    const bool reused = conn != nullptr;
    if (conn == nullptr) {
      auto made = m.connector.connect(*url);
      if (!made) return std::move(made).error();
      (*made)->key = key;
      ++m.opened;
      m.connections.push_back(std::move(*made));
      conn = m.connections.back().get();
    }
    auto unanswered = Impl::Unanswered::kNo;
    auto answer = m.exchange(*conn, head, body, headRequest, askGzip, unanswered);
    if (!answer) {
      m.drop(conn);
      // A kept connection that the server closed just as the request went out: once more on
      // a new one, when that cannot make the server act twice. RFC 9110 section 9.2.2: a
      // request that the server may have received is sent again only when its method is
      // idempotent; of those, only GET and HEAD are sent here again, and a POST never.
      const bool replayable =
          unanswered == Impl::Unanswered::kUnsent ||
          (unanswered == Impl::Unanswered::kSent && (req.method == "GET" || req.method == "HEAD"));
      if (reused && replayable && attempt == 0) continue;
      return answer;
    }
    if (!m.keepAfter) m.drop(conn);
    return answer;
  }
}

}  // namespace vexa::http
