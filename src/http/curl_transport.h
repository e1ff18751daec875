// The connection transport on libcurl: HTTP/1.1 over TLS (or plain HTTP after a redirect to
// http), one easy handle whose connection cache keeps connections open for later requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/result.h"
#include "http/message.h"
#include "http/tls.h"

namespace vexa::http {

struct TransportLimits {
  // Connecting: name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // An answer that stalls (not one byte received or sent) this long ends with an error.
  std::chrono::seconds stallTimeout{120};
  std::size_t maxBodyBytes = 64u << 20;    // decoded answer body
  std::size_t maxHeaderBytes = 256u << 10;  // all header lines of one answer
  std::size_t maxHeaderCount = 4096;       // header lines of one answer
};

// Sends each request as it is: no redirects followed, no cookies, no authentication, no proxy
// (the environment's proxy settings are ignored). Adds "Host" (the request's host, else the
// URL's host and written port), "User-Agent" and "Accept-Encoding: gzip" when the request lacks
// them, and decodes a gzip answer (dropping its Content-Encoding and Content-Length headers).
// A body goes out with Content-Length (POST, PUT and PATCH always carry one, possibly 0).
// Errors are the cause text only, such as libcurl's description of the failure.
class CurlTransport : public RoundTripper {
 public:
  static Result<std::unique_ptr<CurlTransport>> create(TlsConfig tls, TransportLimits limits = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> roundTrip(const Request& req) override;

  // Connections opened so far (a reused connection counts once).
  long connectionsOpened() const { return connections_; }

 private:
  struct State;
  CurlTransport(TlsConfig tls, TransportLimits limits, void* easy);

  TlsConfig tls_;
  TransportLimits limits_;
  void* easy_;  // CURL*
  long connections_ = 0;
};

// The User-Agent sent when the request sets none: "libcurl/VERSION".
const std::string& defaultUserAgent();

}  // namespace vexa::http
