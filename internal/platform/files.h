// File-system operations. Every failure is an Error naming the operation,
// the path and the system's reason; `Error::Code` holds the errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/fd.h"

namespace tesk::platform {

// Status of a path, following symbolic links. IsNotFound(error) tells a
// missing path apart from every other failure.
Result<struct stat> Stat(const std::string& path);
bool Exists(const std::string& path);
// Status of the path itself: a symbolic link is reported, not followed.
Result<struct stat> Lstat(const std::string& path);

Result<std::string> ReadFile(const std::string& path);

// Reads a small regular file whole, following symbolic links, without ever
// holding more than `limit` bytes. Anything but a regular file is refused
// before it is opened, so that a FIFO cannot block and a device such as
// /dev/zero cannot feed the read forever: a directory with "read PATH: is a
// directory", anything else with "read PATH: not a regular file". A file of
// more than `limit` bytes gives "read PATH: file too large".
Result<std::string> ReadSmallFile(const std::string& path, size_t limit);

// The last `limit` bytes of the regular file at `path` (all of it when it is
// shorter), read without reading the rest: for a log that keeps growing.
Result<std::string> ReadFileTail(const std::string& path, size_t limit);

// Writes `data` to `path`, creating it with `mode` (reduced by the umask) or
// truncating it; an existing file keeps its permission bits.
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// WriteFile for the tool's own state files: a symbolic link at `path` is
// never followed; it is replaced by a regular file (its target untouched).
Result<> WriteStateFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Removes `path` when it is a symbolic link (not its target), so that a
// program told to create or truncate a file there makes a regular file of
// its own. Anything else at `path`, or nothing, is left alone.
Result<> RemoveSymlink(const std::string& path);

// Replaces `path` atomically: writes a temporary file in the same directory,
// flushes it and renames it over `path`. An existing file keeps its
// permission bits; a new one gets `mode` reduced by the umask. On failure the
// old file is left as it was.
Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Whether the file system that holds `path` has no room left for this
// user's writes (no free blocks or no free inodes available to it). False
// when it cannot be told.
bool FileSystemFull(const std::string& path);
// Opens `path` for appending, creating it with `mode` (reduced by the
// umask); the descriptor is close-on-exec. Never through a symbolic link:
// one at `path` is replaced by a new file, its target left as it was.
Result<Fd> OpenForAppend(const std::string& path, mode_t mode = 0644);

// Appends `text` to `path` in one write (created 0600 when missing), so that
// lines of processes writing at the same time do not mix; never through a
// symbolic link (see OpenForAppend).
Result<> AppendFile(const std::string& path, std::string_view text);

// AppendFile for a log kept to about `limit` bytes: when the text would take
// the file past it, the file is first renamed to `path` plus ".1" (replacing
// the one there) and a new one is begun. Writers at the same time rotate
// once, under a lock on `path` plus ".lock".
Result<> AppendFileBounded(const std::string& path, std::string_view text, uint64_t limit);

// Writes all of `data` to `fd`, retrying on EINTR and short writes; `path`
// names the file in the error.
Result<> WriteAll(int fd, std::string_view data, const std::string& path);

// Removes one file or empty directory.
Result<> Remove(const std::string& path);

// Renames `from` to `to` in one step, replacing an existing `to`.
Result<> Rename(const std::string& from, const std::string& to);

// Creates a symbolic link at `link` pointing to `target`, retrying on EINTR.
Result<> Symlink(const std::string& target, const std::string& link);

}  // namespace tesk::platform
