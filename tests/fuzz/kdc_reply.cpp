// Fuzz target: a KDC's replies as the client handles them in the AS exchange. Every message
// the client sends is answered with the next piece of the input (pieces are separated by the
// four bytes "\xff\xfe\xfd\xfc"; the last piece repeats), so KRB-ERRORs with pre-authentication
// data, referrals and AS-REPs all reach the decoders, the key choice and the checks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "krb5/client.h"
#include "split_input.h"

namespace {

std::vector<vexa::krb5::KeytabEntry> entries() {
  std::vector<vexa::krb5::KeytabEntry> out;
  const std::pair<std::int32_t, std::size_t> types[] = {{16, 24}, {17, 16}, {18, 32},
                                                        {19, 16}, {20, 32}, {23, 16}};
  for (const auto& [etype, size] : types) {
    vexa::krb5::KeytabEntry e;
    e.realm = "TEST.REALM";
    e.components = {"svc", "host"};
    e.nameType = 1;
    e.timestamp = 1;
    e.kvno = 1;
    e.keyType = etype;
    e.key.assign(size, static_cast<char>(etype));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> pieces = vexa::fuzzing::splitInput(input);
  std::size_t calls = 0;
  vexa::krb5::ClientSettings settings;
  settings.sender = [&](std::string_view,
                        std::span<const std::uint8_t>) -> vexa::Result<vexa::Bytes> {
    const std::string_view p = pieces[std::min(calls++, pieces.size() - 1)];
    return vexa::Bytes(p.begin(), p.end());
  };
  // A fixed clock near the times the seed replies carry.
  settings.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  };
  auto cfg = vexa::krb5::Config::defaults();
  cfg.libdefaults.defaultTktEnctypes = {18, 17, 20, 19, 16, 23};
  auto client = vexa::krb5::Client::withKeytab("svc/host", "TEST.REALM",
                                               vexa::krb5::Keytab::fromEntries(entries()),
                                               std::move(cfg), std::move(settings));
  (void)client->login();
  return 0;
}
