// The part of a git index file that says what is staged: each entry's path,
// mode, object and stage. The rest (the files' status data, the caches in
// extensions) is what git rewrites whenever it refreshes the index, as `git
// status` does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesk::copy {

// Whether `path` names a repository's index (".git/index" at any depth).
bool IsGitIndex(std::string_view path);

// A digest of what `data`, an index of version 2, 3 or 4 with SHA-1
// objects, stages; nothing when it cannot be read as one.
std::optional<std::string> GitIndexDigest(std::string_view data);

}  // namespace tesk::copy
