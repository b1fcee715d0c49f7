// Directories: created, made private, listed and removed with everything
// below them. Every failure is an Error naming the operation, the path and
// the system's reason; `Error::Code` holds the errno.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tesk::platform {

// Creates a directory and its missing parents with `mode` (reduced by the
// umask). An existing directory counts as success.
Result<> MakeDirs(const std::string& path, mode_t mode = 0755);

// Makes `path` this user's own directory: missing parents are created with
// mode 0755 (reduced by the umask), `path` itself with mode 0700. One that
// exists (links followed) and belongs to the effective user loses its group
// and others bits, and so does each regular file directly in it (links there
// are not followed): what was made readable to others before is tightened,
// where the file system lets it. One that belongs to another user is left
// as it is.
Result<> MakeOwnDir(const std::string& path);

// Creates a new directory named `prefix` followed by six random characters,
// mode 0700 whatever the umask, and returns its path.
Result<std::string> MakeTempDir(const std::string& prefix);

// Makes `path` a directory for this user alone: created with mode 0700 when
// it is missing (its parent must exist), then checked with the link itself
// examined: a directory, not a symbolic link, owned by the real user ID,
// with mode 0700 exactly. A check that fails names the path and the fault.
Result<> MakePrivateDir(const std::string& path);

// Whether the directory at `path` (links followed) belongs to the real user
// ID and has mode 0700, as a runtime directory must.
bool IsPrivateDir(const std::string& path);

// The names in a directory (not "." and ".."), sorted.
Result<std::vector<std::string>> ListDir(const std::string& path);

// Removes a path and everything below it; a missing path counts as success.
Result<> RemoveAll(const std::string& path);

}  // namespace tesk::platform
