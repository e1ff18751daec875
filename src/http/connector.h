// Connection establishment for the transport: the name lookup, a race of TCP connections to
// the host's addresses (RFC 8305, Happy Eyeballs version 2), and for https the TLS handshake,
// all under one deadline. The transport keeps only the exchanges over what this hands it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/tls.h"
#include "http/url.h"

namespace vexa::http {

using SteadyClock = std::chrono::steady_clock;

// The outcome of one asynchronous operation, shared with its completion handler so that a
// handler that runs late (after its deadline) writes into memory that still exists.
struct AsyncOp {
  bool done = false;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// Runs io until op is done or the deadline passes. At the deadline cancel() is called, and with
// drain the cancelled operation is let finish (socket operations end at once when cancelled; a
// name lookup in progress is left behind). False on the deadline.
template <class Cancel>
bool runUntilDone(boost::asio::io_context& io, const std::shared_ptr<AsyncOp>& op,
                  SteadyClock::time_point deadline, Cancel cancel, bool drain) {
  io.restart();
  while (!op->done) {
    if (io.run_one_until(deadline) == 0 && !op->done) {
      cancel();
      io.restart();
      if (drain) {
        while (!op->done && io.run_one() > 0) {
        }
      } else {
        io.poll();
      }
      return false;
    }
  }
  return true;
}

// The TCP socket as the next layer of the TLS stream, counting the bytes that the TLS stream
// takes from it: set against what the SSL object has read of them, the count tells whether
// received bytes wait between the two (Connection::idle).
class CountingSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  CountingSocket(boost::asio::ip::tcp::socket& socket, std::uint64_t& received)
      : socket_(&socket), received_(&received) {}

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_->async_read_some(buffers,
                             [received = received_, h = std::forward<Handler>(handler)](
                                 const boost::system::error_code& ec, std::size_t n) mutable {
                               *received += n;
                               std::move(h)(ec, n);
                             });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_->async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  boost::asio::ip::tcp::socket* socket_;
  std::uint64_t* received_;
};

// One open connection: TCP, and TLS over it for https.
struct Connection {
  explicit Connection(boost::asio::io_context& io) : socket(io) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether no received byte waits in any layer, and the peer has neither closed nor sent its
  // close_notify: only then may the connection carry another exchange. The layers are the
  // bytes taken from the stream and not yet by an answer (pending), the SSL object (decrypted
  // or not), what the TLS stream read from the socket and the SSL object has not (its input
  // buffer and the SSL object's read BIO), and the socket.
  bool idle() const;

  std::string key;  // scheme://host|port: the connections a request may reuse
  boost::asio::ip::tcp::socket socket;
  std::uint64_t received = 0;  // bytes the TLS stream has taken from the socket
  std::unique_ptr<boost::asio::ssl::stream<CountingSocket>> tls;
  std::string pending;  // bytes received and not yet taken by an answer
};

// "30 s", or "250 ms" where the duration is not whole seconds: how bounds read in errors.
std::string durationText(std::chrono::milliseconds d);

// The port a connection goes to, as written in the URL, else the scheme's default.
std::string portOf(const Url& url);

// RFC 8305 section 5: the pause before the next address is tried while earlier attempts run.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

class Connector {
 public:
  // io runs every operation; it must outlive the connector.
  Connector(boost::asio::io_context& io, TlsConfig tls, std::chrono::milliseconds timeout,
            std::chrono::milliseconds attemptDelay = kConnectionAttemptDelay);

  // A new connection to url's host and port (the scheme's default when none is written): the
  // name looked up (an address needs none), its addresses raced, and for https the TLS
  // handshake with the name for SNI and for the certificate's check (tls.h). The timeout covers
  // all of it. Errors: "lookup HOST: cause", "connect to HOST port N: cause" (the last
  // address's cause when every address failed; "no connection within 30 s" at the timeout),
  // "TLS handshake with HOST port N failed: cause", "SSL certificate problem: cause".
  Result<std::unique_ptr<Connection>> connect(const Url& url);

  // The race alone, over the given addresses in the resolver's order (RFC 8305 sections 4 and
  // 5): they are interleaved by family, beginning with the first address's; the next attempt
  // starts after the attempt delay, or at once when an attempt fails, and earlier attempts go
  // on; the first connection made wins and the others are closed. where names the host and
  // port in the errors.
  Result<std::unique_ptr<Connection>> race(const std::vector<boost::asio::ip::tcp::endpoint>& to,
                                           SteadyClock::time_point deadline,
                                           const std::string& where);

  // The order in which race() tries the addresses.
  static std::vector<boost::asio::ip::tcp::endpoint> interleaved(
      const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

  // The TLS context of every https connection (made at the first call; tls.h gives its floor).
  Result<boost::asio::ssl::context*> context();

 private:
  Error timedOut(const std::string& where) const;

  boost::asio::io_context* io_;
  TlsConfig tls_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds attemptDelay_;
  std::optional<boost::asio::ssl::context> sslContext_;
};

}  // namespace vexa::http
