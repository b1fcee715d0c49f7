// File-system operations. Every failure is an Error naming the operation,
// the path and the system's reason; `Error::Code` holds the errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The names in a directory (not "." and ".."), sorted.
Result<std::vector<std::string>> ListDir(const std::string& path);

// Removes one file or empty directory.
Result<> Remove(const std::string& path);
// Removes a path and everything below it; a missing path counts as success.
Result<> RemoveAll(const std::string& path);

// Renames `from` to `to` in one step, replacing an existing `to`.
Result<> Rename(const std::string& from, const std::string& to);

// Creates a symbolic link at `link` pointing to `target`, retrying on EINTR.
Result<> Symlink(const std::string& target, const std::string& link);

// Whether another open file holds an exclusive lock (FileLock) on the
// existing file `path`: tried with a shared lock that is let go at once, so
// that two such questions never disturb each other. A missing file is false.
bool LockHeldElsewhere(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, held until destroyed.
// A lock is only granted on the file that `path` names at that moment: a lock
// file removed or replaced while its holder had it is opened afresh, so two
// holders never end up on different files under one name. A symbolic link
// at `path` is not followed but replaced by a regular lock file.
class FileLock {
 public:
  // Opens or creates `path` and blocks until the lock is granted. On a
  // read-only file system an existing lock file is opened for reading (the
  // lock works the same); a missing one fails with EROFS in Error::Code.
  static Result<FileLock> Acquire(const std::string& path);
  // Opens or creates `path` and takes the lock only when it is free at once;
  // an empty value when another holder has it.
  static Result<std::optional<FileLock>> TryAcquire(const std::string& path);
  // Acquire for a shared lock: any number of holders of it at once, none
  // while an exclusive lock is held.
  static Result<FileLock> AcquireShared(const std::string& path);
  static Result<std::optional<FileLock>> TryAcquireShared(const std::string& path);
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace tesk::platform
