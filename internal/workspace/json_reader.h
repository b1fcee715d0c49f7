// The general registry reader: any JSON text, with every reading rule.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/error.h"
#include "internal/workspace/registry.h"

namespace tesk::workspace {

// Entries go into `out` as each object closes, a later one replacing an
// earlier one with the same host path. Errors carry the reason without
// Load's prefix.
platform::Result<> ReadGeneral(std::string_view text,
                               std::unordered_map<std::string, Workspace>& out);

}  // namespace tesk::workspace
