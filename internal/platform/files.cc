#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/path.h"

namespace tesk::platform {

Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError("lstat", path, errno));
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  std::string data;
  // Room for the whole of a regular file up front; the loop still reads to
  // the end, whatever the size turns out to be.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadFileTail(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error{"read " + path + ": not a regular file", EINVAL});
  const auto size = static_cast<size_t>(st.st_size);
  const off_t start = static_cast<off_t>(size > limit ? size - limit : 0);
  std::string data(std::min(size, limit), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n =
        ::pread(fd.get(), data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  auto refuse = [&](const struct stat& st) -> std::optional<Error> {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return SysError("read", path, EISDIR);
    return Error{"read " + path + ": not a regular file", EINVAL};
  };
  // stat and open fail alike for a missing or unreachable file; the error
  // names the open, as ReadFile's does.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError("open", path, errno));
  if (auto e = refuse(st)) return std::unexpected(std::move(*e));
  // O_NONBLOCK: should the path have become a FIFO since the check, the open
  // still returns at once, and the check on the opened file refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (auto e = refuse(st)) return std::unexpected(std::move(*e));
  // One byte past the limit tells a file of exactly `limit` bytes from a
  // longer one.
  std::string data(limit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return std::unexpected(SysError("read", path, EFBIG));
  data.resize(got);
  return data;
}

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  TESK_TRY_VOID(WriteAll(fd.get(), data, path));
  if (::close(fd.release()) != 0) return std::unexpected(SysError("close", path, errno));
  return {};
}

Result<> RemoveSymlink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("stat", path, errno));
  }
  if (!S_ISLNK(st.st_mode)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SysError("remove symbolic link", path, errno));
  }
  return {};
}

namespace {

// Opens a state file with `flags` (O_CREAT among them), never through a
// symbolic link: a link that stands there goes, and a file takes its place.
Result<Fd> openStateFile(const std::string& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags, mode));
  if (!fd.valid() && errno == ELOOP) {
    TESK_TRY_VOID(RemoveSymlink(path));
    fd = Fd(::open(path.c_str(), flags, mode));
  }
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  return fd;
}

}  // namespace

Result<> WriteStateFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd = TESK_TRY(openStateFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TESK_TRY_VOID(WriteAll(fd.get(), data, path));
  if (::close(fd.release()) != 0) return std::unexpected(SysError("close", path, errno));
  return {};
}

Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SysError("create temporary file for", path, errno));
  auto fail = [&](Error e) -> Result<> {
    ::unlink(tmpl.c_str());
    return std::unexpected(std::move(e));
  };
  // mkostemp creates 0600; give the file the bits it must end up with.
  struct stat old;
  mode_t bits;
  if (::stat(path.c_str(), &old) == 0) {
    bits = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    bits = mode & ~mask;
  }
  if (::fchmod(fd.get(), bits) != 0) return fail(SysError("chmod", tmpl, errno));
  if (auto w = WriteAll(fd.get(), data, path); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", path, errno));
  if (::close(fd.release()) != 0) return fail(SysError("close", path, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  return {};
}

Result<> MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") TESK_TRY_VOID(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it in between.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", path, err));
  }
  return {};
}

Result<> MakeOwnDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string parent = DirName(path);
    if (parent != path && parent != "." && parent != "/") TESK_TRY_VOID(MakeDirs(parent, 0755));
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    int err = errno;
    if (err != EEXIST || ::stat(path.c_str(), &st) != 0) {
      return std::unexpected(SysError("mkdir", path, err));
    }
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError("mkdir", path, ENOTDIR));
  if (st.st_uid != ::geteuid()) return {};
  // Tightening is done where it can be (not on a read-only file system):
  // the directory is there to be used either way.
  if ((st.st_mode & 077) != 0) (void)::chmod(path.c_str(), st.st_mode & 07700);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    struct stat f;
    if (::fstatat(::dirfd(d), e->d_name, &f, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(f.st_mode) || f.st_uid != ::geteuid() || (f.st_mode & 077) == 0) continue;
    (void)::fchmodat(::dirfd(d), e->d_name, f.st_mode & 07700, 0);
  }
  ::closedir(d);
  return {};
}

bool LockHeldElsewhere(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // closing lets it go
  return errno == EWOULDBLOCK;
}

Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(SysError("mkdtemp", tmpl, errno));
  return tmpl;
}

Result<Fd> OpenForAppend(const std::string& path, mode_t mode) {
  return openStateFile(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

Result<> AppendFile(const std::string& path, std::string_view text) {
  Fd fd = TESK_TRY(OpenForAppend(path, 0600));
  for (;;) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("write", path, errno));
    if (static_cast<size_t>(n) != text.size()) return Fail("write " + path + ": short write");
    return {};
  }
}

Result<> AppendFileBounded(const std::string& path, std::string_view text, uint64_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) + text.size() > limit) {
    auto lock = FileLock::Acquire(path + ".lock");
    // Another writer may have rotated it while this one waited.
    if (lock && ::stat(path.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) + text.size() > limit) {
      (void)Rename(path, path + ".1");
    }
  }
  return AppendFile(path, text);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());  // close-on-exec, as glibc opens it
  if (dir == nullptr) return std::unexpected(SysError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(SysError("read", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    int derr = errno;
    if (derr != ENOTDIR) err = derr;
  }
  return std::unexpected(SysError("remove", path, err));
}

namespace {

// Empties a directory tree without handing the system any path longer than
// one name, so that a tree deeper than PATH_MAX goes as `rm -rf` removes it:
// each directory is opened relative to its parent (never through a symbolic
// link), listed, emptied, left through ".." (checked to be the directory it
// came from) and removed relative to its parent. Only the current directory
// is open, so the depth is not bounded by the limit on open files either.
// The path text is kept for error messages only.
class TreeRemover {
 public:
  TreeRemover(Fd top, std::string path) : fd_(std::move(top)), path_(std::move(path)) {}

  // Removes everything inside the top directory, which stays. Stops at the
  // first entry that cannot be removed.
  Result<> Run() {
    TESK_TRY_VOID(enter());
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        if (levels_.size() == 1) return {};
        TESK_TRY_VOID(leave());
        continue;
      }
      Entry entry = std::move(level.entries[level.next++]);
      TESK_TRY_VOID(remove(entry));
    }
    return {};
  }

 private:
  struct Entry {
    std::string name;
    bool dir;
  };
  // A directory on the way down from the top: what is left of its listing,
  // its identity and the length of its path text.
  struct Level {
    std::vector<Entry> entries;
    size_t next = 0;
    dev_t dev;
    ino_t ino;
    size_t pathLen;
  };

  std::string below(const std::string& name) const { return path_ + "/" + name; }

  // Lists the directory open as fd_ and makes it the current level.
  Result<> enter() {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(SysError("stat", path_, errno));
    // A second descriptor for the listing: closedir closes it, fd_ stays.
    int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(SysError("open", path_, errno));
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
      int err = errno;
      ::close(dup);
      return std::unexpected(SysError("open", path_, err));
    }
    Level level{.dev = st.st_dev, .ino = st.st_ino, .pathLen = path_.size()};
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) break;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat est;
        if (::fstatat(::dirfd(dir), ent->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          isDir = false;  // the removal reports what is wrong with it
        } else {
          isDir = S_ISDIR(est.st_mode);
        }
      }
      level.entries.push_back({std::string(name), isDir});
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(SysError("read", path_, err));
    levels_.push_back(std::move(level));
    return {};
  }

  // Removes one entry of the current directory: a non-directory at once, an
  // empty directory at once, any other directory by entering it.
  Result<> remove(const Entry& entry) {
    const char* name = entry.name.c_str();
    if (!entry.dir) {
      if (::unlinkat(fd_.get(), name, 0) == 0 || errno == ENOENT) return {};
      // EISDIR: it has become a directory since the listing.
      if (errno != EISDIR) return std::unexpected(SysError("unlinkat", below(entry.name), errno));
    }
    if (::unlinkat(fd_.get(), name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    Fd child(::openat(fd_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      int err = errno;
      if (err == ENOENT) return {};
      if (err == ENOTDIR || err == ELOOP) {
        // No longer a directory (a file or a symbolic link took its place).
        if (::unlinkat(fd_.get(), name, 0) == 0 || errno == ENOENT) return {};
        return std::unexpected(SysError("unlinkat", below(entry.name), errno));
      }
      return std::unexpected(SysError("open", below(entry.name), err));
    }
    fd_ = std::move(child);
    path_ = below(entry.name);
    return enter();
  }

  // Goes back up from the emptied current directory and removes it.
  Result<> leave() {
    levels_.pop_back();
    const Level& parent = levels_.back();
    Fd up(::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return std::unexpected(SysError("open", path_ + "/..", errno));
    struct stat st;
    if (::fstat(up.get(), &st) != 0) return std::unexpected(SysError("stat", path_ + "/..", errno));
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      // Moved elsewhere while it was being emptied: its parent is not the
      // directory it was entered from.
      return std::unexpected(
          Error{"unlinkat " + path_ + ": directory moved during removal", EBUSY});
    }
    std::string name = path_.substr(parent.pathLen + 1);
    std::string self = std::move(path_);
    path_.assign(self, 0, parent.pathLen);
    fd_ = std::move(up);
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(SysError("unlinkat", self, errno));
    }
    return {};
  }

  Fd fd_;
  std::string path_;
  std::vector<Level> levels_;
};

}  // namespace

Result<> MakePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", path, errno));
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return Fail(path + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Fail(path + " is not a directory");
  if (st.st_uid != ::getuid()) {
    return Fail(path + " belongs to user ID " + std::to_string(st.st_uid) + ", not " +
                std::to_string(::getuid()));
  }
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(path + " has mode " + mode + ", not 0700");
  }
  return {};
}

bool IsPrivateDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 07777) == 0700;
}

bool FileSystemFull(const std::string& path) {
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) return false;
  return fs.f_bavail == 0 || (fs.f_files > 0 && fs.f_favail == 0);
}

Result<> RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("unlinkat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(SysError("unlinkat", path, errno));
    }
    return {};
  }
  Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("open", path, errno));
  }
  TESK_TRY_VOID(TreeRemover(std::move(top), path).Run());
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SysError("unlinkat", path, errno));
  }
  return {};
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return std::unexpected(Error{"rename " + from + " " + to + ": " + ErrnoText(err), err});
  }
  return {};
}

Result<> Symlink(const std::string& target, const std::string& link) {
  for (;;) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return {};
    if (errno == EINTR) continue;
    int err = errno;
    return std::unexpected(
        Error{fmt::format("symlink {} {}: {}", target, link, ErrnoText(err)), err});
  }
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
