// The connection transport: HTTP/1.1 over TLS (or plain HTTP after a redirect to http), framed
// by Boost.Beast's response parser over Boost.Asio sockets and OpenSSL, on connections that the
// connector (connector.h) opens. One kept-alive connection per scheme, host and port serves
// every request to it, and is opened again when the peer has closed it, sent its close_notify,
// or sent any byte beyond an answer.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "http/limits.h"
#include "http/message.h"
#include "http/tls.h"

namespace vexa::http {

// Sends each request as it is: no redirects followed, no cookies, no authentication, no proxy
// (the environment's proxy settings are ignored). Adds "Host" (the request's host, else the
// URL's host and written port), "User-Agent" (defaultUserAgent()) and "Accept-Encoding: gzip"
// when the request lacks them, and decodes a gzip answer (dropping its Content-Encoding and
// Content-Length headers). A body goes out with Content-Length, never chunked (POST, PUT and
// PATCH always carry one, possibly 0). The bounds of TransportLimits apply; an answer whose
// framing is malformed or ambiguous (RFC 9112) is an error, and its connection is closed.
// Errors are the cause text only, such as "connect to HOST port N: Connection refused".
class Transport : public RoundTripper {
 public:
  static std::unique_ptr<Transport> create(TlsConfig tls, TransportLimits limits = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<Response> roundTrip(const Request& req) override;

  // Connections opened so far (a reused connection counts once).
  long connectionsOpened() const;

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The User-Agent sent when the request sets none: the HTTP library's product token.
const std::string& defaultUserAgent();

}  // namespace vexa::http
