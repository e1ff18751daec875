#include "http/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/text.h"

namespace vexa::http {

namespace {

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};

std::optional<std::string> getPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStrDeleter> owned(raw);
  return std::string(raw);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (isControl(c)) return true;
  }
  return false;
}

Error parseError(std::string_view text, std::string_view cause) {
  return Error(cat("parse ", quote(text), ": ", cause));
}

// Index just past "scheme://authority", or npos when the text has no "://".
std::size_t authorityEnd(std::string_view s) {
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::string_view::npos;
  const auto end = s.find_first_of("/?#", sep + 3);
  return end == std::string_view::npos ? s.size() : end;
}

// Percent-encodes space and non-ASCII bytes after the authority; they are not valid in a
// request target as they stand.
std::string encodeTail(std::string_view s) {
  const auto from = authorityEnd(s);
  if (from == std::string_view::npos) return std::string(s);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(s.substr(0, from));
  for (std::size_t i = from; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      if (in == "/..") {
        in = "/";
      } else {
        in.remove_prefix(3);
      }
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', 1);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

struct Reference {
  std::optional<std::string_view> scheme, authority, query;
  std::string_view path;
};

// RFC 3986 appendix B, with the scheme accepted only in its valid syntax.
Reference splitReference(std::string_view r) {
  Reference ref;
  const auto hash = r.find('#');
  if (hash != std::string_view::npos) r = r.substr(0, hash);
  const auto colon = r.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < r.find_first_of("/?")) {
    bool valid = (r[0] >= 'a' && r[0] <= 'z') || (r[0] >= 'A' && r[0] <= 'Z');
    for (std::size_t i = 1; valid && i < colon; ++i) {
      const char c = r[i];
      valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    }
    if (valid) {
      ref.scheme = r.substr(0, colon);
      r.remove_prefix(colon + 1);
    }
  }
  if (r.starts_with("//")) {
    r.remove_prefix(2);
    const auto end = r.find_first_of("/?");
    ref.authority = r.substr(0, end);
    r.remove_prefix(ref.authority->size());
  }
  const auto q = r.find('?');
  ref.path = r.substr(0, q);
  if (q != std::string_view::npos) ref.query = r.substr(q + 1);
  return ref;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(std::string_view baseAuthority, std::string_view basePath,
                       std::string_view refPath) {
  if (!baseAuthority.empty() && basePath.empty()) return cat("/", refPath);
  const auto slash = basePath.rfind('/');
  if (slash == std::string_view::npos) return std::string(refPath);
  return cat(basePath.substr(0, slash + 1), refPath);
}

}  // namespace

bool isIpAddress(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Result<Url> Url::parse(std::string_view text) {
  if (hasControl(text)) return parseError(text, "invalid control character in URL");
  std::string_view noFragment = text.substr(0, text.find('#'));
  const std::string encoded = encodeTail(noFragment);

  std::unique_ptr<CURLU, CurluDeleter> u(curl_url());
  if (!u) return parseError(text, "out of memory");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return parseError(text, lowerFirst(curl_url_strerror(rc)));

  Url url;
  auto full = getPart(u.get(), CURLUPART_URL);
  auto scheme = getPart(u.get(), CURLUPART_SCHEME);
  auto host = getPart(u.get(), CURLUPART_HOST);
  if (!full || !scheme || !host || host->empty()) return parseError(text, "missing host");
  url.text_ = std::move(*full);
  url.scheme_ = std::move(*scheme);
  if (auto port = getPart(u.get(), CURLUPART_PORT)) url.port_ = std::move(*port);
  if (auto path = getPart(u.get(), CURLUPART_PATH)) url.path_ = std::move(*path);
  if (url.path_.empty()) url.path_.push_back('/');
  if (auto query = getPart(u.get(), CURLUPART_QUERY)) {
    url.hasQuery_ = true;
    url.query_ = std::move(*query);
  }
  url.hasUserInfo_ = getPart(u.get(), CURLUPART_USER).has_value();
  std::string& h = *host;
  url.hostPort_ = url.port_.empty() ? h : cat(h, ":", url.port_);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  url.host_ = std::move(h);
  url.hostIsIp_ = isIpAddress(url.host_);
  return url;
}

Result<Url> Url::resolve(std::string_view reference) const {
  if (hasControl(reference)) return parseError(reference, "invalid control character in URL");
  const Reference r = splitReference(reference);
  // The base authority as written, user information included.
  const auto sep = text_.find("://");
  const auto authEnd = authorityEnd(text_);
  const std::string_view baseAuthority =
      std::string_view(text_).substr(sep + 3, authEnd - (sep + 3));

  std::string scheme, authority, path;
  std::optional<std::string_view> query;
  if (r.scheme) {
    scheme = std::string(*r.scheme);
    authority = std::string(r.authority.value_or(""));
    path = removeDotSegments(r.path);
    query = r.query;
  } else {
    scheme = scheme_;
    if (r.authority) {
      authority = std::string(*r.authority);
      path = removeDotSegments(r.path);
      query = r.query;
    } else {
      authority = std::string(baseAuthority);
      if (r.path.empty()) {
        path = path_;
        query = r.query ? r.query : (hasQuery_ ? std::optional<std::string_view>(query_)
                                               : std::nullopt);
      } else {
        path = removeDotSegments(r.path.starts_with('/')
                                     ? std::string(r.path)
                                     : mergePaths(baseAuthority, path_, r.path));
        query = r.query;
      }
    }
  }
  std::string target = cat(scheme, "://", authority, path);
  if (query) target += cat("?", *query);
  auto resolved = Url::parse(target);
  if (!resolved) {
    // Report the reference as it was written, with the parser's cause.
    const std::string& msg = resolved.error().message();
    const std::string prefix = cat("parse ", quote(target), ": ");
    return parseError(reference, msg.starts_with(prefix) ? msg.substr(prefix.size()) : msg);
  }
  return resolved;
}

std::string Url::withoutUserInfo() const {
  if (!hasUserInfo_) return text_;
  std::string out = cat(scheme_, "://", hostPort_, path_);
  if (hasQuery_) out += cat("?", query_);
  return out;
}

}  // namespace vexa::http
