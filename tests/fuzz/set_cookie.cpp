// Set-Cookie parsing and storage: any header values, stored and looked up again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/cookie_jar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= input.size() && lines.size() < 64) {
    const auto nl = input.find('\n', start);
    lines.push_back(input.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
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
