// The limit on open files that a QEMU with many shares needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/platform/error.h"

namespace tesk::vm {

// QEMU keeps one descriptor per share open beside a few of its own (2,518
// for 2,504 shares, paused), and a running guest adds event descriptors per
// device. Below four per share the soft limit is raised toward the hard one
// for the launch, which QEMU inherits; the old value is returned to be put
// back (none when nothing was changed). A hard limit below what QEMU needs
// to start is an error.
platform::Result<std::optional<uint64_t>> RaiseFileLimitFor(size_t shares);

}  // namespace tesk::vm
