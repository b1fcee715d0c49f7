/*
 * Does file work by path with direct system calls, turning errno into an Error right where a call
 * fails, before another call can change it. WriteFile, WriteStateFile and WriteFileAtomic all push
 * their bytes through WriteAll, while the append functions issue one write of their own. State
 * files and logs are opened by openStateFile, which clears a symbolic link through RemoveSymlink
 * and tries again. Rotation in AppendFileBounded takes a FileLock, whose code in turn calls
 * RemoveSymlink here, so the two sources depend on each other.
 */
#include "internal/platform/files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/file_lock.h"

namespace tesk::platform {

// Each pass drops what the kernel took: if 4 of 10 bytes are written, the next call gets the
// remaining 6. Empty data makes no system call and succeeds.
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
  // Any stat failure gives false, so a dangling link or a directory that may not be searched looks
  // the same as a missing file. Use Stat where the difference matters.
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  std::string data;
  // Room for the whole of a regular file up front; the loop still reads to
  // the end, whatever the size turns out to be.
  struct stat st;
  // The size is only a hint for the reservation. Files under /proc report 0 yet have content, so
  // the end is found by read returning 0, not by counting.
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
  // With limit 300, a file of 1000 bytes is read from offset 700 and one of 200 bytes from offset
  // 0. The comparison comes first because size - limit is unsigned and would wrap for the shorter
  // file.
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
    // The file shrank after fstat; the resize below cuts the unread zero bytes off the result.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // Run twice, on the path before the open and on the descriptor after it, since the path may name
  // something else by then. No value means the file may be read.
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
  // With limit 10 the buffer has 11 bytes: a file of 10 stops at got == 10 and passes, a longer
  // one fills all 11 and is refused with EFBIG.
  if (got > limit) return std::unexpected(SysError("read", path, EFBIG));
  data.resize(got);
  return data;
}

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  TESK_TRY_VOID(WriteAll(fd.get(), data, path));
  // Closed by hand so that a write error the system reports only at close reaches the caller.
  if (::close(fd.release()) != 0) return std::unexpected(SysError("close", path, errno));
  return {};
}

Result<> RemoveSymlink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A link that vanishes before lstat or before unlink is already in the wanted state, so ENOENT
    // is success in both places.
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
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a link. The retry happens
  // once; if another link has appeared by then, its ELOOP is returned as the error.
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
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // overwrites the X characters in place, so tmpl holds the real name afterwards.
  std::string tmpl = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SysError("create temporary file for", path, errno));
  // The argument is built before unlink runs, so the errno in it is that of the step that failed.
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
    // umask can only be read by setting it, so it is changed and put back at once; the mask
    // belongs to the whole process. For mode 0644 and umask 027 the new file gets 0640.
    mode_t mask = ::umask(0);
    ::umask(mask);
    bits = mode & ~mask;
  }
  if (::fchmod(fd.get(), bits) != 0) return fail(SysError("chmod", tmpl, errno));
  if (auto w = WriteAll(fd.get(), data, path); !w) return fail(w.error());
  // The data must be on disk before the rename, or a crash could leave the name pointing at an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", path, errno));
  if (::close(fd.release()) != 0) return fail(SysError("close", path, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  return {};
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
    // The rest is not written by a second call, because another process's line could land between
    // the two parts.
    if (static_cast<size_t>(n) != text.size()) return Fail("write " + path + ": short write");
    return {};
  }
}

Result<> AppendFileBounded(const std::string& path, std::string_view text, uint64_t limit) {
  struct stat st;
  // The first check needs no lock, so ordinary appends skip it. With limit 1000 and a file of 990
  // bytes, 10 more bytes still fit, while 20 cause a rotation.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) + text.size() > limit) {
    auto lock = FileLock::Acquire(path + ".lock");
    // Another writer may have rotated it while this one waited.
    if (lock && ::stat(path.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) + text.size() > limit) {
      (void)Rename(path, path + ".1");
    }
  }
  // The lock is released by now, and the text is appended even when locking or renaming failed:
  // the log may then exceed the limit, but the line is kept.
  return AppendFile(path, text);
}

Result<> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX, but EPERM can also
  // concern a plain file. If rmdir then says ENOTDIR, the first error is kept; otherwise rmdir's
  // own is reported, such as ENOTEMPTY.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    int derr = errno;
    if (derr != ENOTDIR) err = derr;
  }
  return std::unexpected(SysError("remove", path, err));
}

bool FileSystemFull(const std::string& path) {
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) return false;
  // Some file systems report no inode total, so f_favail counts only when f_files is above 0.
  return fs.f_bavail == 0 || (fs.f_files > 0 && fs.f_favail == 0);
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

}  // namespace tesk::platform
