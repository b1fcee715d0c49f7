// The fast reader of the registry layout that Save writes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/workspace/registry.h"

namespace tesk::workspace {

// Takes only the exact layout that Save writes and returns false, having
// stored nothing, for any other text. Entries go into `out` in file order, a
// later one replacing an earlier one with the same host path.
bool ReadLayout(std::string_view text, std::unordered_map<std::string, Workspace>& out);

}  // namespace tesk::workspace
