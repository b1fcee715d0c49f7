// The limit on open files for a QEMU with many shares.
#include "internal/vm/file_limit.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/system.h"

namespace tesk::vm {
namespace {

using platform::Result;

// Descriptors wanted per share and beside them, and the fewest QEMU starts
// with.
constexpr uint64_t kFilesPerShare = 4;
constexpr uint64_t kFilesBeside = 256;
constexpr uint64_t kFilesNeededBeside = 64;

}  // namespace

Result<std::optional<uint64_t>> RaiseFileLimitFor(size_t shares) {
  auto limit = platform::GetOpenFileLimit();
  if (!limit) return std::nullopt;  // unknown: QEMU says what it lacks
  const uint64_t want = shares * kFilesPerShare + kFilesBeside;
  if (limit->Soft >= want) return std::nullopt;
  const uint64_t need = shares + kFilesNeededBeside;
  if (limit->Hard < need) {
    return platform::Fail(fmt::format(
        "too many shares for the limit on open files: {} shares need at least {} open files, "
        "the hard limit is {}",
        shares, need, limit->Hard));
  }
  if (auto r = platform::SetOpenFileSoftLimit(std::min(want, limit->Hard)); !r) {
    return platform::Wrap("failed to raise the limit on open files", r.error());
  }
  return limit->Soft;
}

}  // namespace tesk::vm
