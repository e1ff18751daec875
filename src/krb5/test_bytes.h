// Byte helpers of the Kerberos layer's tests: hex text to bytes and back (tests/support/hex.h),
// and text as bytes.
#pragma once

#include <string_view>

#include "krb5/der.h"
#include "support/hex.h"

namespace vexa::krb5::testing {

using vexa::testing::hex;
using vexa::testing::toHex;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vexa::krb5::testing
