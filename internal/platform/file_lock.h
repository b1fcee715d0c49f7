// Advisory locks on lock files (flock).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/platform/error.h"
#include "internal/platform/fd.h"

namespace tesk::platform {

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
