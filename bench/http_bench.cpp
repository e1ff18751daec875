// N requests over one connection to the local HTTPS test server, through the HTTP client
// (client -> cookie jar -> libcurl transport) and through a bare libcurl loop. Prints both
// rates, their ratio and the TCP connections each used, as the server counted them.
//
//   http_bench [N]      (default 2000)
#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/support/https_server.h"
#include "http/client.h"
#include "http/curl_transport.h"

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

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

Run bareLoop(const vexa::testing::HttpsServer& server, int n) {
  Run run;
  const int before = server.connections();
  CURL* e = curl_easy_init();
  const std::string url = server.url("/ok");
  const std::string ca = server.dir() + "/cert.pem";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  // The same header fields as the client's requests carry, so the server does the same work.
  curl_slist* headers = nullptr;
  for (const char* h : {"Vexa-Xsrf-Token: token", "Content-Type: application/json", "Accept:"}) {
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, vexa::http::defaultUserAgent().c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  const auto start = Clock::now();
  const double cpu0 = cpuNow();
  for (int i = 0; i < n; ++i) {
    if (curl_easy_perform(e) != CURLE_OK) run.ok = false;
  }
  run.cpu = cpuNow() - cpu0;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  run.connections = server.connections() - before;
  return run;
}

Run clientLoop(const vexa::testing::HttpsServer& server, const vexa::testing::TestCert& cert, int n) {
  Run run;
  const int before = server.connections();
  auto tls = vexa::http::TlsConfig::fromPem(cert.certPem);
  auto transport = vexa::http::CurlTransport::create(*tls);
  if (!tls || !transport) return Run{0, 0, 0, false};
  vexa::http::CookieJar jar;
  vexa::http::Client client(**transport, jar);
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
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto cert = vexa::testing::makeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  auto server = vexa::testing::HttpsServer::start(cert, false);
  if (!server) return 1;

  // Alternate the two loops and keep each one's best of three, so a noisy moment on a shared
  // machine does not decide the ratio.
  Run bare, ours;
  for (int round = 0; round < 3; ++round) {
    const Run b = bareLoop(*server, n);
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
  std::printf("bare libcurl:  %8.0f req/s  %6.1f us client CPU/req  %d TCP connection(s)\n",
              n / bare.seconds, bare.cpu / n * 1e6, bare.connections);
  std::printf("http::Client:  %8.0f req/s  %6.1f us client CPU/req  %d TCP connection(s)\n",
              n / ours.seconds, ours.cpu / n * 1e6, ours.connections);
  std::printf("ratio client/bare: wall time %.3f, client CPU %.3f\n", ours.seconds / bare.seconds,
              ours.cpu / bare.cpu);
  return 0;
}
