// The tar streams that carry files between the host and a guest's copy:
// POSIX pax archives (ustar blocks with extended headers for long names,
// link targets and exact times), as GNU tar writes with --format=pax and
// reads by default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::copy {

enum class EntryType : char {
  kFile = 'f',
  kDir = 'd',
  kLink = 'l',
  kOther = 'o',  // a device node or a FIFO, which an apply never makes
};

struct TarEntry {
  std::string Path;  // relative, without a trailing slash
  EntryType Type = EntryType::kFile;
  uint32_t Mode = 0;         // permission bits
  int64_t MtimeSeconds = 0;  // modification time, whole seconds
  uint32_t MtimeNanos = 0;
  std::string LinkTarget;  // for a link
  std::string_view Data;   // a file's bytes, viewed in the stream or the caller's buffer
};

// Writes an archive through `sink`, which gets the bytes in order in
// pieces; the first failure of the sink is kept and returned by Finish.
class TarWriter {
 public:
  using Sink = std::function<platform::Result<>(std::string_view)>;
  explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}
  // One entry: an extended header naming it, its ustar header and, for a
  // file, its data padded to a whole block.
  void Add(const TarEntry& entry);
  // The two zero blocks that end the archive, and the sink's first failure.
  platform::Result<> Finish();

 private:
  void put(std::string_view bytes);
  Sink sink_;
  platform::Result<> status_;
};

// Reads a whole archive held in memory: the entries in order, their data
// viewing `stream`. Every path must be a valid relative path in UTF-8;
// checksums, sizes and extended header records are checked. Hard links,
// sparse files and other kinds of entry are refused; character and block
// devices and FIFOs come back as kOther.
platform::Result<std::vector<TarEntry>> ReadTar(std::string_view stream);

}  // namespace tesk::copy
