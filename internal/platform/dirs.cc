#include "internal/platform/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/platform/fd.h"
#include "internal/platform/path.h"

namespace tesk::platform {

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

Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(SysError("mkdtemp", tmpl, errno));
  return tmpl;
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

}  // namespace tesk::platform
