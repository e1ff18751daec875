#include "http/curl_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "http/url.h"

namespace vexa::http {

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// What the callbacks of one request see.
struct CurlTransport::State {
  const TransportLimits* limits = nullptr;
  const TlsConfig* tls = nullptr;
  std::string host;  // the URL's host, for the certificate's name check
  bool hostIsIp = false;
  Response* response = nullptr;
  std::size_t headerBytes = 0;
  std::size_t headerCount = 0;
  std::string failure;  // our own reason for aborting the transfer
  std::vector<std::pair<std::string, std::string>> lines;  // header fields of the answer

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* st = static_cast<State*>(userp);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 1xx interim one, too): its headers start afresh.
      st->lines.clear();
      st->headerBytes = 0;
      st->headerCount = 0;
      return len;
    }
    st->headerBytes += len;
    if (++st->headerCount > st->limits->maxHeaderCount ||
        st->headerBytes > st->limits->maxHeaderBytes) {
      st->failure = cat("answer headers exceed ", st->limits->maxHeaderCount, " lines or ",
                        st->limits->maxHeaderBytes, " bytes");
      return 0;
    }
    if (line == "\r\n" || line == "\n") return len;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the previous header's value.
      const auto more = trimBlanks(line);
      if (!st->lines.empty() && !more.empty()) {
        std::string& value = st->lines.back().second;
        if (!value.empty()) value += ' ';
        value.append(more);
      }
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;  // not a header line
    st->lines.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                           std::string(trimBlanks(line.substr(colon + 1))));
    return len;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* st = static_cast<State*>(userp);
    const std::size_t len = size * n;
    std::string& body = st->response->body;
    if (len > st->limits->maxBodyBytes - std::min(body.size(), st->limits->maxBodyBytes)) {
      st->failure = cat("answer body exceeds ", st->limits->maxBodyBytes, " bytes");
      return 0;
    }
    body.append(data, len);
    return len;
  }

  static CURLcode onSslContext(CURL*, void* sslctx, void* userp) {
    auto* st = static_cast<State*>(userp);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (st->tls->trust() == TlsConfig::Trust::Insecure) return CURLE_OK;
    X509_STORE* store = st->tls->store();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);
    // The certificate must name the URL's host (an address: in an IP address entry); the
    // subject's common name is not looked at.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int ok = st->hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, st->host.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, st->host.c_str(), 0);
    return ok == 1 ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
  }
};

const std::string& defaultUserAgent() {
  static const std::string ua = cat("libcurl/", curl_version_info(CURLVERSION_NOW)->version);
  return ua;
}

Result<std::unique_ptr<CurlTransport>> CurlTransport::create(TlsConfig tls, TransportLimits limits) {
  static std::once_flag once;
  static CURLcode initResult = CURLE_OK;
  std::call_once(once, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK) return Error(curl_easy_strerror(initResult));
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Error("cannot create an HTTP connection handle");
  return std::unique_ptr<CurlTransport>(new CurlTransport(std::move(tls), limits, easy));
}

CurlTransport::CurlTransport(TlsConfig tls, TransportLimits limits, void* easy)
    : tls_(std::move(tls)), limits_(limits), easy_(easy) {}

CurlTransport::~CurlTransport() { curl_easy_cleanup(static_cast<CURL*>(easy_)); }

Result<Response> CurlTransport::roundTrip(const Request& req) {
  auto url = Url::parse(req.url);
  if (!url) return std::move(url).error();
  if (url->scheme() != "https" && url->scheme() != "http") {
    return Error(cat("unsupported protocol scheme ", quote(url->scheme())));
  }

  // The header lines: Host first, then the request's own, then what switches off libcurl's
  // defaults.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool listFailed = false;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      listFailed = true;
      return;
    }
    (void)list.release();
    list.reset(next);
  };
  if (!validHeaderValue(req.host)) return Error("invalid Host header value");
  append(cat("Host: ", req.host.empty() ? url->hostPort() : req.host));
  const Headers& h = req.headers;
  if (!h.has("User-Agent")) append(cat("User-Agent: ", defaultUserAgent()));
  for (const auto& [name, value] : h.entries()) {
    if (!validHeaderName(name)) return Error(cat("invalid header field name ", quote(name)));
    if (!validHeaderValue(value)) return Error(cat("invalid header field value for ", quote(name)));
    if (equalFold(name, "Host")) continue;
    // "Name;" is how an empty value is sent; "Name:" would drop the header.
    append(value.empty() ? cat(name, ";") : cat(name, ": ", value));
  }
  if (!h.has("Accept")) append("Accept:");
  if (!h.has("Content-Type")) append("Content-Type:");
  append("Expect:");
  append("Transfer-Encoding:");
  if (listFailed) return Error("out of memory");

  if (!validHeaderName(req.method)) return Error(cat("invalid method ", quote(req.method)));
  const bool askGzip = !h.has("Accept-Encoding");
  const bool head = req.method == "HEAD";
  const bool withBody = !head && (req.hasBody || req.method == "POST" || req.method == "PUT" ||
                                  req.method == "PATCH");

  Response response;
  State st;
  st.limits = &limits_;
  st.tls = &tls_;
  st.host = url->host();
  st.hostIsIp = url->hostIsIp();
  st.response = &response;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  CURL* e = static_cast<CURL*>(easy_);
  // Resetting options keeps the live connections, the TLS session cache and the DNS cache.
  curl_easy_reset(e);
  const long connectMs = static_cast<long>(limits_.connectTimeout.count());
  const long stallSecs = static_cast<long>(limits_.stallTimeout.count());
  const bool verify = tls_.trust() != TlsConfig::Trust::Insecure;
  const std::string urlText = url->text();
  bool setupOk =
      curl_easy_setopt(e, CURLOPT_URL, urlText.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &State::onSslContext) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &st) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stallSecs) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &st) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::onBody) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &st) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK;
  if (askGzip) {
    setupOk = setupOk && curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK;
  } else {
    setupOk = setupOk && curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK;
  }
  if (head) {
    setupOk = setupOk && curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (withBody) {
    setupOk = setupOk &&
              curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(req.body.size())) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data()) == CURLE_OK;
    if (req.method != "POST") {
      setupOk = setupOk && curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()) == CURLE_OK;
    }
  } else {
    setupOk = setupOk && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (req.method != "GET") {
      setupOk = setupOk && curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()) == CURLE_OK;
    }
  }
  if (!setupOk) return Error("cannot set up the HTTP request");

  const CURLcode rc = curl_easy_perform(e);
  long opened = 0;
  if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections_ += opened;
  // The options point at this call's buffers and header list: none may outlive it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  if (rc != CURLE_OK) {
    if (!st.failure.empty()) return Error(st.failure);
    return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  for (const auto& [name, value] : st.lines) response.headers.add(name, value);
  if (askGzip && equalFold(response.headers.get("Content-Encoding"), "gzip")) {
    // The body was decoded: its encoding and length no longer describe it.
    response.headers.del("Content-Encoding");
    response.headers.del("Content-Length");
  }
  return response;
}

}  // namespace vexa::http
