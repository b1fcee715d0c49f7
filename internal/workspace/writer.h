// The registry writer.
#pragma once

#include <string>
#include <unordered_map>

#include "internal/workspace/registry.h"

namespace tesk::workspace {

// The text of the entries in the fixed layout, in the map's order; bytes that
// are not valid UTF-8 are written as U+FFFD.
std::string Encode(const std::unordered_map<std::string, Workspace>& entries);

}  // namespace tesk::workspace
