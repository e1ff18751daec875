// Location resolution: any reference against a few base URLs; a result must parse again, to
// the same text and the same components.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/url.h"

namespace {

void checkReparses(const vexa::http::Url& u) {
  auto again = vexa::http::Url::parse(u.text());
  if (!again || again->text() != u.text()) std::abort();
  if (!u.path().starts_with('/') || again->hostPort() != u.hostPort() ||
      again->path() != u.path() || again->query() != u.query()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view ref(reinterpret_cast<const char*>(data), size);
  static const vexa::http::Url kBases[] = {
      *vexa::http::Url::parse("https://appliance.example.com/web/api/get-auth-info?x=1"),
      *vexa::http::Url::parse("https://10.0.0.5:8443/"),
      *vexa::http::Url::parse("http://[::1]:80/a/b/c"),
  };
  for (const auto& base : kBases) {
    if (auto r = base.resolve(ref)) checkReparses(*r);
  }
  if (auto u = vexa::http::Url::parse(ref)) checkReparses(*u);
  return 0;
}
