// Fuzz target: the decoders of what a KDC sends back (AS-REP, TGS-REP, KRB-ERROR with its
// METHOD-DATA and ETYPE-INFO/ETYPE-INFO2, the decrypted EncKDCRepPart) and of the AP-REQ and
// Authenticator. Whatever decodes must encode again to something that decodes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "krb5/messages.h"
#include "krb5/testing/kdc_codecs.h"

namespace {

namespace k = vexa::krb5;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void padata(const std::vector<k::PaData>& list) {
  for (const k::PaData& p : list) {
    if (auto i2 = k::decodeETypeInfo2(p.value))
      check(k::decodeETypeInfo2(k::encodeETypeInfo2(*i2)).ok());
    if (auto i1 = k::decodeETypeInfo(p.value))
      check(k::decodeETypeInfo(k::encodeETypeInfo(*i1)).ok());
    (void)k::decodeEncryptedData(p.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)k::messageType(in);
  for (std::int32_t type : {k::kMsgAsRep, k::kMsgTgsRep}) {
    if (auto rep = k::decodeKdcRep(in, type)) {
      padata(rep->padata);
      check(k::decodeKdcRep(k::encodeKdcRep(*rep), type).ok());
    }
  }
  if (auto err = k::decodeKrbError(in)) {
    (void)k::krbErrorText(*err);
    check(k::decodeKrbError(k::encodeKrbError(*err)).ok());
    if (err->eData) {
      if (auto md = k::decodeMethodData(*err->eData)) padata(*md);
    }
  }
  if (auto md = k::decodeMethodData(in)) padata(*md);
  if (auto part = k::decodeEncKdcRepPart(in)) {
    check(k::decodeEncKdcRepPart(k::encodeEncKdcRepPart(*part, k::kMsgEncAsRepPart)).ok());
  }
  if (auto ap = k::decodeApReq(in)) check(k::decodeApReq(k::encodeApReq(*ap)).ok());
  if (auto a = k::decodeAuthenticator(in))
    check(k::decodeAuthenticator(k::encodeAuthenticator(*a)).ok());
  if (auto req = k::decodeKdcReq(in)) check(k::decodeKdcReq(k::encodeKdcReq(*req)).ok());
  return 0;
}
