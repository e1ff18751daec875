// N requests over one connection to the local HTTPS test server, through the HTTP client
// (client -> cookie jar -> connection transport) and through a bare OpenSSL loop that does no
// HTTP parsing. Prints both rates, their ratio and the TCP connections each used, as the
// server counted them.
//
//   http_bench [N]      (default 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "../tests/support/https_server.h"
#include "http/client.h"
#include "http/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  double seconds = 0;
  double cpu = 0;  // this process's CPU time: the client side only, the server is another process
  int connections = 0;
  bool ok = true;
};

// The floor: one TLS connection through OpenSSL alone, each answer read up to its
// Content-Length with no other parsing, no cookies and no redirects.
Run bareLoop(const vexa::testing::HttpsServer& server, const vexa::testing::TestCert& cert, int n) {
  Run run;
  const int before = server.connections();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* pem = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  X509* x = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  const std::string req = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nVexa-Xsrf-Token: token\r\nContent-Type: application/json\r\n"
                          "Accept-Encoding: gzip\r\n\r\n";
  const auto start = Clock::now();
  const double cpu0 = cpuNow();
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || SSL_connect(ssl) != 1) {
    run.ok = false;
  }
  std::string buf;
  char chunk[16384];
  for (int i = 0; run.ok && i < n; ++i) {
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) {
      run.ok = false;
      break;
    }
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    const auto cl = buf.find("Content-Length: ");
    if (end == std::string::npos || cl == std::string::npos) {
      run.ok = false;
      break;
    }
    const std::size_t total = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    while (buf.size() < total) {
      const int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    buf.erase(0, total);
  }
  run.cpu = cpuNow() - cpu0;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  X509_free(x);
  BIO_free(pem);
  close(fd);
  run.connections = server.connections() - before;
  return run;
}

Run clientLoop(const vexa::testing::HttpsServer& server, const vexa::testing::TestCert& cert,
               int n) {
  Run run;
  const int before = server.connections();
  auto tls = vexa::http::TlsConfig::fromPem(cert.certPem);
  if (!tls) return Run{0, 0, 0, false};
  auto transport = vexa::http::Transport::create(*tls);
  vexa::http::CookieJar jar;
  vexa::http::Client client(*transport, jar);
  vexa::http::Request req;
  req.url = server.url("/ok");
  req.headers.add("Vexa-Xsrf-Token", "token");
  req.headers.add("Content-Type", "application/json");
  const auto start = Clock::now();
  const double cpu0 = cpuNow();
  for (int i = 0; i < n; ++i) {
    if (!client.send(req).ok()) run.ok = false;
  }
  run.cpu = cpuNow() - cpu0;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.connections = server.connections() - before;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: http_bench [N]\n");
    return 2;
  }
  const auto cert = vexa::testing::makeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  auto server = vexa::testing::HttpsServer::start(cert, false);
  if (!server) return 1;

  // Alternate the two loops and keep each one's best of three, so a noisy moment on a shared
  // machine does not decide the ratio.
  Run bare, ours;
  for (int round = 0; round < 3; ++round) {
    const Run b = bareLoop(*server, cert, n);
    const Run o = clientLoop(*server, cert, n);
    if (!b.ok || !o.ok) {
      std::fprintf(stderr, "a request failed\n");
      return 1;
    }
    if (round == 0 || b.seconds < bare.seconds) bare = b;
    if (round == 0 || o.seconds < ours.seconds) ours = o;
    if (b.cpu < bare.cpu) bare.cpu = b.cpu;
    if (o.cpu < ours.cpu) ours.cpu = o.cpu;
  }
  std::printf("requests per loop:     %d (GET /ok, HTTPS, keep-alive, best of 3)\n", n);
  std::printf("bare OpenSSL:  %8.0f req/s  %6.1f us client CPU/req  %d TCP connection(s)\n",
              n / bare.seconds, bare.cpu / n * 1e6, bare.connections);
  std::printf("http::Client:  %8.0f req/s  %6.1f us client CPU/req  %d TCP connection(s)\n",
              n / ours.seconds, ours.cpu / n * 1e6, ours.connections);
  std::printf("ratio client/bare: wall time %.3f, client CPU %.3f\n", ours.seconds / bare.seconds,
              ours.cpu / bare.cpu);
  return 0;
}
