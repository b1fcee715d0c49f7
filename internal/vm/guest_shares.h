// The shares every guest mounts: the guest contract's table
// (share/tesk/default-vm/guest/shares, which both guest recipes read),
// compiled in at build time, and the host directory tesk shares under each.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/config/paths.h"

namespace tesk::vm {

enum class GuestShareKind {
  kCache,     // written only by the guest while the VM runs; always shared
  kOptional,  // shared only when the host has the directory
};

struct GuestShare {
  std::string_view Tag;
  std::string_view MountPoint;  // in the guest
  GuestShareKind Kind;
};

// The table's shares, in its order.
std::span<const GuestShare> GuestShares();

// The host directory shared under `tag` of the table; empty for any other tag.
std::string GuestShareHostPath(const config::Paths& paths, std::string_view tag);

}  // namespace tesk::vm
