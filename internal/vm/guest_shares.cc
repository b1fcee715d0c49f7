/*
 * Serves the share table compiled in from the .inc file and finds the host directory of a tag by
 * pairing the tag with a member of config::Paths. A tag yields a path only when both tables hold
 * it.
 */
#include "internal/vm/guest_shares.h"

#include <array>
#include <utility>

namespace tesk::vm {
namespace {

constexpr GuestShare kShares[] = {
#include "internal/vm/guest_shares_table.inc"
};

// Where tesk keeps each share on the host.
constexpr std::array kHostPaths = {
    std::pair{std::string_view("cargo_home"), &config::Paths::CargoHome},
    std::pair{std::string_view("cargo_target"), &config::Paths::CargoTarget},
    std::pair{std::string_view("pnpm_store"), &config::Paths::PnpmStore},
    std::pair{std::string_view("sccache"), &config::Paths::Sccache},
    std::pair{std::string_view("opencode_config"), &config::Paths::HostOpencodeConfig},
};

}  // namespace

// The span views a constant array of static storage, so it stays valid for the whole run.
std::span<const GuestShare> GuestShares() { return kShares; }

std::string GuestShareHostPath(const config::Paths& paths, std::string_view tag) {
  for (const auto& share : kShares) {
    if (share.Tag != tag) continue;
    for (const auto& [hostTag, member] : kHostPaths) {
      if (hostTag == tag) return paths.*member;
    }
  }
  // Also reached for a tag of kShares without a pair in kHostPaths, so a new share needs an entry
  // in both.
  return {};
}

}  // namespace tesk::vm
