// The guest shell line of run: the workspace's share mounted at its guest
// path, the directory entered, then the user's command text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/vm/qemu_option.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

// The command text of run: the arguments joined with one blank between
// neighbours, empty arguments included, without quoting.
std::string JoinArgs(const std::vector<std::string>& args);

// The line that mounts the share of `ws` the way a share of `kind` is
// mounted, enters its guest path, then `below` (a path relative to it)
// when not empty, and runs the arguments (JoinArgs).
std::string RemoteCommandLine(const workspace::Workspace& ws, const std::vector<std::string>& args,
                              ShareKind kind = ShareKind::k9p, std::string_view below = "");

}  // namespace tesk::vm
