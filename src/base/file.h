// Reading a whole file into memory with a size cap. Errors read like every file error of the
// program: "open PATH: no such file or directory", "read PATH: is a directory", and
// "read PATH: file too large" past the cap.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace vexa {

enum class FileContents { kPlain, kSecret };

// With FileContents::kSecret (keytabs) every buffer that held the file's bytes is wiped before
// it is freed or grown, so no copy of a key is left in released memory.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes,
                                  FileContents kind = FileContents::kPlain);

// Overwrites a buffer in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

}  // namespace vexa
