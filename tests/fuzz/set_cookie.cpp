// Set-Cookie parsing and storage: any header values, stored and looked up again.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/cookie_jar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= input.size() && lines.size() < 64) {
    const auto nl = input.find('\n', start);
    lines.push_back(
        input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const auto& l : lines) (void)vexa::http::parseSetCookie(l);
  static const auto kUrl = vexa::http::Url::parse("https://www.example.com/web/api/get-auth-info");
  static const auto kIp = vexa::http::Url::parse("https://10.0.0.5:8443/");
  vexa::http::CookieJar jar;
  jar.setCookies(*kUrl, lines);
  jar.setCookies(*kIp, lines);
  (void)jar.cookieHeader(*kUrl);
  (void)jar.cookieHeader(*kIp);
  return 0;
}
