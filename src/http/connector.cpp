/*
 * Opens connections for the transport. connect() turns a URL into endpoints (an address literal
 * directly, a name through the shared resolver), races TCP attempts over them, and for https wraps
 * the winning socket in a TLS stream built on a context made once and runs the handshake. One
 * deadline, fixed at the start of connect(), bounds every step. Each asynchronous step runs on the
 * connector's single io_context through run_one loops, with an AsyncOp that the handler shares.
 * Connection::idle inspects each layer that can buffer received bytes, so the caller knows whether
 * a connection may take another exchange.
 */
#include "http/connector.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "http/resolver.h"

namespace vexa::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A failed look-up as Boost.Asio's resolver words it (its translation of getaddrinfo's codes).
error_code lookupErrorCode(const HostAnswer& a) {
  // Gives a failed look-up the same message the Asio resolver would give. A code not listed here
  // falls back to the errno the look-up recorded, read in the system category.
  switch (a.eai) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:
      return error_code(a.sysErrno, asio::error::get_system_category());
  }
}

}  // namespace

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds read as seconds, anything else as milliseconds: 30000 gives "30 s", 250 gives
  // "250 ms", 1500 gives "1500 ms", 0 gives "0 s".
  if (d.count() % 1000 == 0) return cat(d.count() / 1000, " s");
  return cat(d.count(), " ms");
}

std::string portOf(const Url& url) {
  // A port written in the URL wins; any scheme other than https defaults to 80.
  if (!url.port().empty()) return url.port();
  return url.scheme() == "https" ? "443" : "80";
}

bool Connection::idle() const {
  // Leftover bytes of an earlier answer would be read as the start of the next exchange.
  if (!pending.empty()) return false;
  if (tls) {
    // native_handle is not const; the SSL object is only read here.
    SSL* ssl = const_cast<asio::ssl::stream<CountingSocket>&>(*tls).native_handle();
    // RFC 8446 section 6.1: after the peer's close_notify nothing more is sent.
    if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return false;
    // Bytes held inside the SSL object, decrypted or not, also mean data waits.
    if (SSL_has_pending(ssl) == 1) return false;
    // Taken from the socket but not yet read by the SSL object: in the TLS stream's input
    // buffer or in the read BIO between the two.
    if (received != BIO_number_read(SSL_get_rbio(ssl))) return false;
  }
  // Unread bytes in the socket, or the peer's close.
  pollfd p{const_cast<tcp::socket&>(socket).native_handle(), POLLIN, 0};
  // With a zero timeout, poll returns 0 only when nothing is readable. Unread data and the peer's
  // close both raise POLLIN, and a poll error returns -1, so each of these counts as not idle.
  return ::poll(&p, 1, 0) == 0;
}

Connector::Connector(asio::io_context& io, TlsConfig tls, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds attemptDelay)
    : io_(&io), tls_(std::move(tls)), timeout_(timeout), attemptDelay_(attemptDelay) {}

Error Connector::timedOut(const std::string& where) const {
  // Reads, for example, "connect to h port 443: no connection within 30 s".
  return Error(cat("connect to ", where, ": no connection within ", durationText(timeout_)));
}

Result<asio::ssl::context*> Connector::context() {
  // Only a successful build is kept; a failure leaves sslContext_ empty, so the next call tries
  // again.
  if (sslContext_) return &*sslContext_;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("cannot create the TLS context");
  // TLS 1.2 and 1.3 only, no ALPN (HTTP/1.1), the library's TLS 1.3 suites and groups. In TLS
  // 1.2 only ECDHE key exchange with AEAD ciphers (forward secrecy, no CBC), and security level
  // 2 (RSA and DH keys of 2048 bits and more, no SHA-1 signatures) whatever the system's
  // OpenSSL configuration says.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  if (SSL_CTX_set_cipher_list(ctx, kTls12CipherSuites) != 1) {
    // Nothing owns ctx yet, so each failure path frees it itself.
    SSL_CTX_free(ctx);
    return Error("cannot set the TLS 1.2 cipher suites");
  }
  if (tls_.trust() == TlsConfig::Trust::kInsecure) {
    // In insecure mode the peer's certificate is not verified at all.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    X509_STORE* store = tls_.store();
    // SSL_CTX_set_cert_store takes over one reference to the store. The extra reference keeps
    // tls_'s store alive when the context is freed.
    if (store == nullptr || X509_STORE_up_ref(store) != 1) {
      SSL_CTX_free(ctx);
      return Error("no trust store for TLS");
    }
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  // The Asio context takes ownership of ctx, so from here on it frees ctx.
  sslContext_.emplace(ctx);
  return &*sslContext_;
}

// Stable within each family. For example, [v6a, v6b, v6c, v4a] gives [v6a, v4a, v6b, v6c], and a
// list of a single family keeps its order.
std::vector<tcp::endpoint> Connector::interleaved(const std::vector<tcp::endpoint>& endpoints) {
  if (endpoints.empty()) return {};
  const bool firstV6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> first;
  std::vector<tcp::endpoint> other;
  for (const auto& e : endpoints) (e.address().is_v6() == firstV6 ? first : other).push_back(e);
  std::vector<tcp::endpoint> out;
  out.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

Result<std::unique_ptr<Connection>> Connector::race(const std::vector<tcp::endpoint>& to,
                                                    SteadyClock::time_point deadline,
                                                    const std::string& where) {
  // Attempts are held by unique_ptr, so each socket keeps its address while the vector grows and
  // its connect is pending; op outlives the attempt for a late handler.
  struct Attempt {
    explicit Attempt(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::shared_ptr<AsyncOp> op = std::make_shared<AsyncOp>();
    bool over = false;  // failed, and its failure taken into account
  };
  const std::vector<tcp::endpoint> order = interleaved(to);
  std::vector<std::unique_ptr<Attempt>> attempts;
  std::size_t next = 0;
  auto nextStart = SteadyClock::now();
  // not_found stands as the error when there were no addresses to try.
  error_code last = asio::error::not_found;

  // Closes every attempt but the winner (none at a failure) and lets their operations end.
  const auto closeAll = [&](const Attempt* winner) {
    error_code ignored;
    for (auto& a : attempts) {
      if (a.get() != winner) a->socket.close(ignored);
    }
    io_->restart();
    for (auto& a : attempts) {
      while (!a->op->done && io_->run_one() > 0) {
      }
    }
  };

  io_->restart();
  for (;;) {
    const auto now = SteadyClock::now();
    // nextStart is now at first, so the first address starts at once; later ones wait for the
    // attempt delay or a failure.
    if (next < order.size() && now >= nextStart) {
      auto a = std::make_unique<Attempt>(*io_);
      const tcp::endpoint& endpoint = order[next++];
      nextStart = now + attemptDelay_;
      error_code ec;
      a->socket.open(endpoint.protocol(), ec);
      // A socket that cannot open counts as a finished, failed attempt and is handled by the scan
      // below.
      if (ec) {
        a->op->ec = ec;
        a->op->done = true;
      } else {
        a->socket.async_connect(endpoint, [op = a->op](const error_code& e) {
          op->ec = e;
          op->done = true;
        });
      }
      attempts.push_back(std::move(a));
    }

    bool running = false;
    for (auto& a : attempts) {
      if (!a->op->done) {
        running = true;
      } else if (!a->op->ec) {
        auto conn = std::make_unique<Connection>(*io_);
        // The others are closed and drained before the winner's socket moves into the connection.
        closeAll(a.get());
        conn->socket = std::move(a->socket);
        error_code ignored;
        // Disables Nagle's algorithm; a failure to set it is ignored.
        conn->socket.set_option(tcp::no_delay(true), ignored);
        return conn;
      } else if (!a->over) {
        // A failed attempt lets the next address go at once.
        a->over = true;
        // over makes each failure count once; without it every pass would reset nextStart to now
        // and keep the last error changing.
        last = a->op->ec;
        error_code ignored;
        a->socket.close(ignored);
        nextStart = SteadyClock::now();
      }
    }
    // Nothing running and nothing left to start: the last failure is the cause, for example
    // "connect to h port 443: Connection refused".
    if (!running && next >= order.size())
      return Error(cat("connect to ", where, ": ", last.message()));
    if (!running && next < order.size()) continue;  // the next address, at once

    // Waits for one handler, but no later than the next start time while addresses remain, or else
    // the deadline.
    const auto until = next < order.size() ? std::min(nextStart, deadline) : deadline;
    io_->restart();
    if (SteadyClock::now() >= deadline ||
        (io_->run_one_until(until) == 0 && SteadyClock::now() >= deadline)) {
      closeAll(nullptr);
      return timedOut(where);
    }
  }
}

Result<std::unique_ptr<Connection>> Connector::connect(const Url& url) {
  const bool https = url.scheme() == "https";
  const std::string port = portOf(url);
  const std::string where = cat(url.host(), " port ", port);
  // One deadline for the look-up, the race and the handshake: time spent on each shortens the
  // rest.
  const auto deadline = SteadyClock::now() + timeout_;

  // Name lookup; an address needs none.
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // A host that parses as an IP address skips the look-up.
  const auto address = asio::ip::make_address(url.host(), ec);
  if (!ec) {
    unsigned short number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    endpoints.emplace_back(address, number);
  } else {
    HostQuery query;
    query.host = url.host();
    std::from_chars(port.data(), port.data() + port.size(), query.port);
    query.socktype = SOCK_STREAM;
    query.protocol = IPPROTO_TCP;
    query.deadline = deadline;
    // The look-up gets the same deadline; running out of time there reports the connect timeout,
    // not a look-up error.
    const HostAnswer found = defaultResolver().lookupHost(query);
    if (found.timedOut) return timedOut(where);
    if (found.eai != 0) {
      return Error(cat("lookup ", url.host(), ": ", lookupErrorCode(found).message()));
    }
    for (const auto& a : found.addresses) {
      tcp::endpoint endpoint;
      // An address too long for the endpoint's storage is skipped; the others are copied as raw
      // socket addresses.
      if (a.length > endpoint.capacity()) continue;
      std::memcpy(endpoint.data(), a.addr(), a.length);
      endpoint.resize(a.length);
      endpoints.push_back(endpoint);
    }
  }

  auto raced = race(endpoints, deadline, where);
  if (!raced) return raced;
  std::unique_ptr<Connection> conn = std::move(*raced);
  // Plain http ends with the bare TCP connection.
  if (!https) return conn;

  // TLS: the name for SNI (never an address), and the name or address the certificate must
  // carry in its subjectAltName (tls.h).
  auto ctx = context();
  if (!ctx) return std::move(ctx).error();
  // The stream reads through CountingSocket, which adds to conn->received; the socket, the counter
  // and the stream all live in conn, so the references stay valid.
  conn->tls = std::make_unique<asio::ssl::stream<CountingSocket>>(
      CountingSocket(conn->socket, conn->received), **ctx);
  SSL* ssl = conn->tls->native_handle();
  const bool ip = url.hostIsIp();
  // SNI is sent only for names; an address literal gets none.
  if (!ip && SSL_set_tlsext_host_name(ssl, url.host().c_str()) != 1) {
    return Error(cat("invalid TLS server name ", quote(url.host())));
  }
  const bool verify = tls_.trust() != TlsConfig::Trust::kInsecure;
  // The expected name or address is set on the verify parameters before the handshake, whose
  // verification uses it.
  if (verify && !expectPeerName(SSL_get0_param(ssl), url.host(), ip)) {
    return Error(cat("cannot verify the host ", quote(url.host())));
  }
  auto op = std::make_shared<AsyncOp>();
  conn->tls->async_handshake(asio::ssl::stream_base::client, [op](const error_code& e) {
    op->ec = e;
    op->done = true;
  });
  // With drain, reaching the deadline closes the socket and lets the cancelled handshake finish
  // before returning.
  if (!runUntilDone(
          *io_, op, deadline, [&] { conn->socket.close(ec); }, true)) {
    return timedOut(where);
  }
  if (op->ec) {
    // A failed certificate check is reported as such rather than as a generic handshake failure;
    // insecure mode skips this and falls through.
    const long result = SSL_get_verify_result(ssl);
    if (verify && result != X509_V_OK) {
      return Error(cat("SSL certificate problem: ", X509_verify_cert_error_string(result)));
    }
    return Error(cat("TLS handshake with ", where, " failed: ", op->ec.message()));
  }
  return conn;
}

}  // namespace vexa::http
