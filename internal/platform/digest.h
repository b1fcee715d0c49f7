// SHA-256 digests of files and of text, as lowercase hex digits.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tesk::platform {

struct FileDigest {
  struct stat Status;  // of the file that was read, taken from its descriptor
  std::string SHA256;  // 64 lowercase hex digits
};

// Reads the file at `path` (following symbolic links) to its end and returns
// its SHA-256 with the status of the very file that was read.
Result<FileDigest> DigestFile(const std::string& path);

// The SHA-256 of what the descriptor `fd` reads to its end, 64 lowercase hex
// digits; `path` names the file in an error.
Result<std::string> DigestDescriptor(int fd, const std::string& path);

// The SHA-256 of `data`, as 64 lowercase hex digits.
Result<std::string> SHA256Hex(std::string_view data);

}  // namespace tesk::platform
