#include "internal/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/files.h"

namespace tesk::platform {

bool LockHeldElsewhere(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // closing lets it go
  return errno == EWOULDBLOCK;
}

namespace {

// Locks the file at `path` (flock's `op`, LOCK_EX or LOCK_SH), blocking or
// not. An invalid Fd when `wait` is false and the lock is busy.
Result<Fd> lockFile(const std::string& path, bool wait, int op = LOCK_EX) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && errno == ELOOP) {
      // A symbolic link, dangling or not: the lock file is made in its place
      // rather than at (or on) its target.
      TESK_TRY_VOID(RemoveSymlink(path));
      continue;
    }
    if (!fd.valid() && errno == EROFS) {
      // A read-only file system: a lock file that is there locks as well
      // when opened for reading; one that is not cannot be made.
      fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd.valid()) errno = EROFS;
    }
    if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
    while (::flock(fd.get(), wait ? op : op | LOCK_NB) != 0) {
      if (!wait && errno == EWOULDBLOCK) return Fd();
      if (errno != EINTR) return std::unexpected(SysError("lock", path, errno));
    }
    // The holder before us may have removed or replaced the file; a lock on
    // a file that no longer has this name keeps nobody out.
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(SysError("stat", path, errno));
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
  }
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path) {
  return FileLock(TESK_TRY(lockFile(path, true)));
}

Result<FileLock> FileLock::AcquireShared(const std::string& path) {
  return FileLock(TESK_TRY(lockFile(path, true, LOCK_SH)));
}

Result<std::optional<FileLock>> FileLock::TryAcquireShared(const std::string& path) {
  Fd fd = TESK_TRY(lockFile(path, false, LOCK_SH));
  if (!fd.valid()) return std::optional<FileLock>{};
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  Fd fd = TESK_TRY(lockFile(path, false));
  if (!fd.valid()) return std::optional<FileLock>{};
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace tesk::platform
