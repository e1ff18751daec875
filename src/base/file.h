// Reading a whole file into memory with a size cap. Errors read like every file error of the
// program: "open PATH: no such file or directory", "read PATH: is a directory", and
// "read PATH: file too large" past the cap.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "base/secret.h"

namespace vexa {

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);
// The same into a Secret (keytabs): the bytes go from the kernel straight into the Secret's
// buffer, which is wiped whenever it grows and when it goes.
Result<Secret> readSecretFile(const std::string& path, std::size_t maxBytes);

}  // namespace vexa
