// Fuzz target: a KDC's answers to TGS-REQs as the service-ticket code handles them, and the
// URL authority of a challenged request. Every message to a KDC is answered with the next piece
// of the input (pieces are separated by the four bytes "\xff\xfe\xfd\xfc"; the last piece
// repeats). The client holds a TGT whose session key is 32 bytes of 0x12 (aes256), so replies
// encrypted under it reach the decoders of the encrypted part and the reply checks; a second
// service in another realm (domain_realm) takes the cross-realm path. The first piece also
// serves as a URL authority for the Negotiate target, the second as the resolver's answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krb5/spnego.h"
#include "krb5/tgs.h"
#include "split_input.h"

namespace vk = vexa::krb5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> pieces = vexa::fuzzing::splitInput(input);

  (void)vk::negotiateTarget(pieces[0], [&](const std::string&) -> vexa::Result<std::string> {
    if (pieces.size() < 2) return vexa::Error("no such host");
    return std::string(pieces[1]);
  });

  std::size_t calls = 0;
  vk::ClientSettings settings;
  settings.sender = [&](std::string_view,
                        std::span<const std::uint8_t>) -> vexa::Result<vexa::Bytes> {
    const std::string_view p = pieces[std::min(calls++, pieces.size() - 1)];
    return vexa::Bytes(p.begin(), p.end());
  };
  settings.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  };
  auto config = vk::Config::defaults();
  config.domainRealm.emplace_back(".other.realm", "OTHER.REALM");
  auto client = vk::Client::withKeytab("alice", "TEST.REALM", vk::Keytab{}, std::move(config),
                                       std::move(settings));
  vk::Credential tgt;
  tgt.crealm = tgt.srealm = "TEST.REALM";
  tgt.cname = vk::PrincipalName{vk::kNtPrincipal, {"alice"}};
  tgt.sname = vk::PrincipalName{vk::kNtSrvInst, {"krbtgt", "TEST.REALM"}};
  tgt.ticket = vk::Ticket{"TEST.REALM", tgt.sname, vk::EncryptedData{18, 1, vexa::Bytes{1}}, {}};
  tgt.sessionKey = vk::EncryptionKey{18, vexa::Bytes(32, 0x12)};
  tgt.authTime = tgt.startTime = 1700000000 - 60;
  tgt.endTime = 1700000000 + 36000;
  client->storeTgt("TEST.REALM", std::move(tgt));

  (void)vk::serviceTicket(*client, vk::PrincipalName{vk::kNtPrincipal, {"HTTP", "web.test.realm"}});
  (void)vk::serviceTicket(*client, vk::PrincipalName{vk::kNtPrincipal, {"HTTP", "x.other.realm"}});
  return 0;
}
