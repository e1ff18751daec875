// The Kerberos exchanges without the secure random source: the request nonce would be the only
// thing tying a reply to its request, so no request goes out and the exchange fails.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "crypto/failing_random.h"
#include "krb5/client.h"
#include "krb5/errors.h"
#include "krb5/etypes.h"
#include "krb5/tgs.h"

namespace vexa::krb5 {
namespace {

constexpr std::string_view kRealm = "TEST.REALM";
// The tests below compare only the start of an error message against this prefix (rfind at
// position 0), so whatever the failing source appends after it may vary.
constexpr std::string_view kNoNonce =
    "cannot draw a random nonce: crypto: secure random source failed: ";

// A client whose KDC only counts the messages it is sent.
std::unique_ptr<Client> countingClient(int& sent) {
  KeytabEntry e;
  e.realm = std::string(kRealm);
  e.components = {"svc"};
  e.nameType = kNtPrincipal;
  e.kvno = 1;
  e.keyType = kEtypeAes256CtsHmacSha196;
  e.key.assign(32, 0x42);
  ClientSettings settings;
  // The lambda holds sent by reference, so the caller's int must outlive the client; every message
  // meant for the KDC is counted and then fails.
  settings.sender = [&sent](std::string_view, std::span<const std::uint8_t>) -> Result<Bytes> {
    ++sent;
    return Error("test KDC: no answer");
  };
  return Client::withKeytab("svc", std::string(kRealm), Keytab::fromEntries({e}),
                            Config::defaults(), settings);
}

// Draws 64 nonces: each must be below 0x80000000, that is, have its top bit clear, and at least
// one must differ from the first, which a source stuck on one value would not do.
TEST(RandomSource, NoncesAreThirtyOneRandomBits) {
  std::uint32_t first = 0;
  bool varied = false;
  for (int i = 0; i < 64; ++i) {
    const auto n = randomNonce();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_LT(*n, 0x80000000u);
    if (i == 0) first = *n;
    varied = varied || *n != first;
  }
  EXPECT_TRUE(varied);
}

TEST(RandomSource, LoginFailsWithoutANonce) {
  int sent = 0;
  auto client = countingClient(sent);
  // It lives until the end of the test and is created after the client is built, so the exchange
  // below runs while it is in place.
  crypto::testing::FailingRandom failing;
  const Status st = client->login();
  ASSERT_FALSE(st.ok());
  // No message reached the KDC: building the request already failed on the nonce.
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(chainRootKind(st.error()), ErrorKind::kEncrypting);
  const std::string want = cat("[Root cause: Encrypting_Error] Encrypting_Error: ",
                               "AS Exchange Error: failed to build the AS_REQ: ", kNoNonce);
  // rfind(want, 0) == 0 holds only when the message begins with want.
  EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  // A failed login leaves no TGT stored for the realm.
  EXPECT_EQ(client->tgt(kRealm), nullptr);
}

TEST(RandomSource, TgsExchangeFailsWithoutANonce) {
  int sent = 0;
  auto client = countingClient(sent);
  Credential tgt;
  tgt.crealm = tgt.srealm = std::string(kRealm);
  tgt.cname = clientName("svc");
  tgt.sname = PrincipalName{kNtSrvInst, {"krbtgt", std::string(kRealm)}};
  // The exchange is expected to stop before a request is sent, so nothing reads this ticket's
  // contents.
  tgt.ticket = Ticket{std::string(kRealm), tgt.sname, EncryptedData{18, 1, Bytes(16, 1)}, {}};
  tgt.sessionKey = EncryptionKey{kEtypeAes256CtsHmacSha196, Bytes(32, 0x17)};
  const TgsRequest request{std::string(kRealm), PrincipalName{kNtSrvInst, {"HTTP", "web"}}};

  crypto::testing::FailingRandom failing;
  const auto cred = tgsExchange(*client, tgt, request);
  ASSERT_FALSE(cred.ok());
  EXPECT_EQ(sent, 0);
  const std::string want = cat("[Root cause: Encrypting_Error] Encrypting_Error: ",
                               "TGS Exchange Error: failed to build the TGS_REQ: ", kNoNonce);
  EXPECT_EQ(cred.error().message().rfind(want, 0), 0u) << cred.error().message();
}

}  // namespace
}  // namespace vexa::krb5
