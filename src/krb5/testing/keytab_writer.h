// The keytab writer of the tests and test KDCs (krb5_testing, which the tool does not link).
#pragma once

#include <cstdint>
#include <vector>

#include "krb5/keytab.h"

namespace vexa::krb5 {

// Writes entries in the version-2 format (keytab.h describes it); an entry marked kvno8Only
// gets no 32-bit key version.
std::vector<std::uint8_t> serializeKeytab(const std::vector<KeytabEntry>& entries);

}  // namespace vexa::krb5
