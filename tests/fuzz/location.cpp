// Location resolution: any reference against a few base URLs; a result must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view ref(reinterpret_cast<const char*>(data), size);
  static const vexa::http::Url bases[] = {
      *vexa::http::Url::parse("https://appliance.example.com/web/api/get-auth-info?x=1"),
      *vexa::http::Url::parse("https://10.0.0.5:8443/"),
      *vexa::http::Url::parse("http://[::1]:80/a/b/c"),
  };
  for (const auto& base : bases) {
    auto r = base.resolve(ref);
    if (!r) continue;
    auto again = vexa::http::Url::parse(r->text());
    if (!again || again->text() != r->text()) std::abort();
  }
  (void)vexa::http::Url::parse(ref);
  return 0;
}
