// What diff prints for the guest's changes to its copy: a patch (the
// system's diff for text files, a line for every other change), a diffstat,
// or one status letter and path a line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/paths.h"
#include "internal/copy/changes.h"
#include "internal/copy/state.h"
#include "internal/platform/error.h"
#include "internal/platform/tree.h"

namespace tesk::copy {

enum class DiffForm { kPatch, kStat, kNameStatus };

// A unified diff of one file and the lines it adds and removes.
struct UnifiedDiff {
  std::string Text;
  int Added = 0, Removed = 0;
};
// Makes the unified diff of `path` from `before` (none: the file is new) to
// `after`, with colour codes when `colour`.
using Differ = std::function<platform::Result<UnifiedDiff>(const std::string& path,
                                                           const std::optional<std::string>& before,
                                                           std::string_view after, bool colour)>;

// The text for `changes` of the copy recorded in `state` of the host
// directory `tree`. A file the host changed since the copy saw it is shown
// against the host's file as it is now, with a note of the conflict; one the
// host no longer has gets only the note. `colour` is for the patch's diffs.
platform::Result<std::string> DiffText(const CopyState& state, const std::vector<Change>& changes,
                                       const platform::SafeTree& tree, DiffForm form, bool colour,
                                       const Differ& differ);

// The Differ of the system's diff (diff -u), its files in the socket
// directory of `paths` (the state directory without one), labelled a/PATH
// and b/PATH, or /dev/null for the side that does not exist.
platform::Result<UnifiedDiff> SystemDiff(const config::Paths& paths, const std::string& path,
                                         const std::optional<std::string>& before,
                                         std::string_view after, bool colour);

}  // namespace tesk::copy
