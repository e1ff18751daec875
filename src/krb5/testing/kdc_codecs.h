// The KDC's and the service's side of the messages of messages.h, for the tests, the fuzz targets
// and the test KDCs: decoders of what a KDC reads (AS-REQ/TGS-REQ, the AP-REQ of a PA-TGS-REQ and
// its decrypted Authenticator) and encoders of what it sends (AS-REP/TGS-REP, KRB-ERROR). In
// krb5_testing, which the tool does not link.
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/result.h"
#include "krb5/messages.h"

namespace vexa::krb5 {

Result<KdcReq> decodeKdcReq(std::span<const std::uint8_t> data);

Bytes encodeKdcRep(const KdcRep& rep);

Bytes encodeKrbError(const KrbError& err);

// Like the client's decoders of encrypted parts, ignores bytes after the element.
Result<Authenticator> decodeAuthenticator(std::span<const std::uint8_t> plaintext);

Result<ApReq> decodeApReq(std::span<const std::uint8_t> data);

}  // namespace vexa::krb5
