// No key of a login is left behind in freed memory: the keytab's long-term key, the session key
// of the ticket-granting ticket and that of the service ticket. The program's allocation
// functions are replaced here, so that every block the C++ code frees is searched for the keys
// as it is freed. A scripted KDC (run with the search paused: it knows the keys anyway) answers
// the AS exchange, with pre-authentication, and the TGS exchange.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "krb5/client.h"
#include "krb5/etypes.h"
#include "krb5/spnego_tokens.h"
#include "krb5/testing/kdc_codecs.h"
#include "krb5/tgs.h"

namespace {

// Each block carries its size in front of it, so that exactly the bytes handed out are searched.
constexpr std::size_t kHeader = alignof(std::max_align_t);

struct Marker {
  const char* name;
  std::array<std::uint8_t, 32> bytes;
  int found;  // freed blocks that held it
};

bool gWatching = false;
Marker gMarkers[3] = {{"the keytab key", {}, 0},
                      {"the TGT session key", {}, 0},
                      {"the service ticket's session key", {}, 0}};

void* allocate(std::size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &size, sizeof size);
  return p + kHeader;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  if (gWatching) {
    std::size_t size = 0;
    std::memcpy(&size, p, sizeof size);
    for (Marker& m : gMarkers) {
      if (::memmem(block, size, m.bytes.data(), m.bytes.size()) != nullptr) ++m.found;
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

namespace vexa::krb5 {
namespace {

KerberosTime gNow = 1700000000;
const std::string kRealm = "TEST.REALM";

Bytes markerBytes(const Marker& m) {
  return Bytes(m.bytes.begin(), m.bytes.end());
}

// Pauses the search while the KDC works.
struct Paused {
  bool was = gWatching;
  Paused() { gWatching = false; }
  ~Paused() { gWatching = was; }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

Bytes preauthRequired() {
  KrbError e;
  e.stime = gNow;
  e.errorCode = kKdcErrPreauthRequired;
  e.realm = kRealm;
  e.sname = PrincipalName{kNtSrvInst, {"krbtgt", kRealm}};
  const std::vector<ETypeInfo2Entry> info{ETypeInfo2Entry{18, kRealm + "alice", {}}};
  const std::vector<PaData> methods{PaData{kPaEncTimestamp, {}},
                                    PaData{kPaEtypeInfo2, encodeETypeInfo2(info)}};
  e.eData = encodeMethodData(methods);
  return encodeKrbError(e);
}

// A reply of either exchange: the ticket's session key `sessionKey`, encrypted with `replyKey`.
Bytes reply(const KdcReq& req, std::string_view realm, const Marker& sessionKey,
            const Marker& replyKey) {
  const bool as = req.msgType == kMsgAsReq;
  EncKdcRepPart part;
  part.key = EncryptionKey(18, markerBytes(sessionKey));
  part.lastReq = {LastReqEntry{0, gNow}};
  part.nonce = req.body.nonce;
  part.flags = as ? kTktFlagInitial : 0;
  part.authTime = gNow;
  part.startTime = gNow;
  part.endTime = gNow + 600;
  part.srealm = std::string(realm);
  part.sname = *req.body.sname;
  KdcRep rep;
  rep.msgType = as ? kMsgAsRep : kMsgTgsRep;
  rep.crealm = kRealm;
  rep.cname = PrincipalName{kNtPrincipal, {"alice"}};
  rep.ticket = Ticket{std::string(realm), part.sname, EncryptedData{18, 1, Bytes(40, 0x5a)}, {}};
  const EncryptionKey key(18, markerBytes(replyKey));
  rep.encPart =
      EncryptedData{18, as ? std::optional<std::uint32_t>(1) : std::nullopt,
                    *encrypt(key, as ? kUsageAsRepEncPart : kUsageTgsRepEncPart,
                             encodeEncKdcRepPart(part, as ? kMsgEncAsRepPart : kMsgEncTgsRepPart))};
  return encodeKdcRep(rep);
}

Result<Bytes> kdc(std::string_view realm, std::span<const std::uint8_t> message) {
  const Paused paused;
  auto req = decodeKdcReq(message);
  if (!req) return Error("undecodable request");
  if (req->msgType == kMsgTgsReq) return reply(*req, realm, gMarkers[2], gMarkers[1]);
  for (const PaData& pa : req->padata) {
    if (pa.type == kPaEncTimestamp) return reply(*req, realm, gMarkers[1], gMarkers[0]);
  }
  return preauthRequired();
}

TEST(KeyResidue, NoKeyOfALoginIsLeftInFreedMemory) {
  for (Marker& m : gMarkers) {
    ASSERT_TRUE(crypto::randomBytes(m.bytes).ok());
    m.found = 0;
  }
  auto config = parseConfig(
      "[libdefaults]\n default_tkt_enctypes = aes256-cts-hmac-sha1-96\n"
      " default_tgs_enctypes = aes256-cts-hmac-sha1-96\n");
  ASSERT_TRUE(config.ok());
  ClientSettings settings;
  settings.sender = kdc;
  settings.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(gNow)); };

  gWatching = true;
  {
    KeytabEntry entry;
    entry.realm = kRealm;
    entry.components = {"alice"};
    entry.kvno = 1;
    entry.keyType = 18;
    entry.key = Secret(std::string_view(reinterpret_cast<const char*>(gMarkers[0].bytes.data()),
                                        gMarkers[0].bytes.size()));
    std::vector<KeytabEntry> entries;
    entries.push_back(std::move(entry));
    auto client = Client::withKeytab("alice", kRealm, Keytab::fromEntries(std::move(entries)),
                                     std::move(*config), std::move(settings));
    // Twice, the second time after the tickets have ended: new tickets replace the old ones.
    for (int round = 0; round < 2; ++round) {
      const Status login = client->login();
      ASSERT_TRUE(login.ok()) << login.error().message();
      auto ticket = serviceTicket(*client, PrincipalName{kNtPrincipal, {"HTTP", "web.test"}});
      ASSERT_TRUE(ticket.ok()) << ticket.error().message();
      const Credential& cred = **ticket;
      auto token = buildNegotiateToken(cred.ticket, cred.sessionKey, cred.crealm, cred.cname,
                                       client->now(), client->nowMicros());
      ASSERT_TRUE(token.ok()) << token.error().message();
      gNow += 600;
    }
  }
  gWatching = false;
  for (const Marker& m : gMarkers) EXPECT_EQ(m.found, 0) << m.name;

  // The search sees a plain copy of a key.
  gWatching = true;
  { const Bytes copy = markerBytes(gMarkers[0]); }
  gWatching = false;
  EXPECT_EQ(gMarkers[0].found, 1);
}

}  // namespace
}  // namespace vexa::krb5
