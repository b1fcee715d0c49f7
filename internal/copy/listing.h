// What the guest reports of its copy: one record per entry, as the guest's
// find prints them (guest_lines.h), read as untrusted input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/copy/tar.h"
#include "internal/platform/error.h"

namespace tesk::copy {

struct GuestEntry {
  EntryType Type = EntryType::kFile;
  char Kind = 'f';  // find's %y letter: f d l p s c b
  uint32_t Mode = 0;
  // The entry's type, mode, size, times and inode as one text: any change
  // the guest makes to the entry changes it (its change time at least).
  std::string Stamp;
  std::string LinkTarget;
};

// Parses records "KIND MODE SIZE MTIME CTIME INODE PATH\0TARGET\0". Paths
// must be valid relative paths in UTF-8, each listed once.
platform::Result<std::map<std::string, GuestEntry>> ParseListing(std::string_view text);

}  // namespace tesk::copy
