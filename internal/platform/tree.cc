/*
 * Reads and changes a directory tree through descriptors instead of full paths, so that a symbolic
 * link below the root is not followed out of it. SafeTree holds the root open; openParent walks
 * from there one name at a time and returns the directory that holds the last name, on which the
 * operations then act. Changes also check that entries belong to the effective user, and files and
 * links are put in place by renaming a temporary entry. Also here are a read-only file mapping and
 * small helpers for listing and rewinding.
 */
#include "internal/platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "internal/platform/digest.h"

namespace tesk::platform {
namespace {

// Keeps empty names, so that ValidRelativePath can refuse them: "a//b" gives "a", "" and "b", and
// an empty path gives one empty name. The views point into rel.
std::vector<std::string_view> splitPath(std::string_view rel) {
  std::vector<std::string_view> names;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    names.push_back(rel.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

// Opens one name below dirfd without following a link. Both errors that a link or a non-directory
// can cause become one message with the code ELOOP. Others keep their errno, as callers test for
// ENOENT. `shown` is used for messages only.
Result<Fd> openDirAt(int dirfd, const std::string& name, std::string_view shown) {
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    return Fail(fmt::format("{}: a symbolic link or not a directory", shown), ELOOP);
  }
  return std::unexpected(SysError("open", shown, err));
}

// A name for a temporary entry beside the one it replaces.
std::string tempName() {
  // The PID separates processes and the atomic counter separates calls within one, threads
  // included: process 123 gets .tesk-apply-123-0, then .tesk-apply-123-1. The entries are made
  // with calls that fail if the name is already taken.
  static std::atomic<unsigned> counter{0};
  return fmt::format(".tesk-apply-{}-{}", ::getpid(), counter++);
}

// Appends the entries below dirfd to `out`, each directory ahead of its contents. The names are
// read in full and the stream closed before going deeper, and sorting makes the order independent
// of the file system.
Result<> walkInto(int dirfd, const std::string& prefix, std::vector<TreeEntry>& out) {
  // closedir also closes the descriptor it was given, so the stream gets a copy and dirfd stays
  // open for the calls below.
  Fd copy(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return std::unexpected(SysError("dup", prefix, errno));
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return std::unexpected(SysError("read directory", prefix, errno));
  // The stream owns the descriptor from here on. Without the release it would be closed twice.
  copy.release();
  // The copy shares its offset with `dirfd`, which an earlier walk left at
  // the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be 0 beforehand.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved before closedir, which may change it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(SysError("read directory", prefix, err));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TreeEntry entry;
    entry.Path = prefix;
    if (!entry.Path.empty()) entry.Path += '/';
    entry.Path += name;
    if (::fstatat(dirfd, name.c_str(), &entry.Status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      return std::unexpected(SysError("stat", entry.Path, errno));
    }
    if (S_ISLNK(entry.Status.st_mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(SysError("readlink", entry.Path, errno));
      // readlinkat adds no NUL and returns the length, so the string is cut to that.
      target.resize(static_cast<size_t>(n));
      entry.LinkTarget = std::move(target);
    }
    const bool isDir = S_ISDIR(entry.Status.st_mode);
    // Copied because the move into `out` on the next line empties entry, while the path is still
    // needed for the recursion.
    const std::string path = entry.Path;
    out.push_back(std::move(entry));
    if (isDir) {
      auto sub = openDirAt(dirfd, name, path);
      if (!sub) {
        // The directory vanished after its stat. Its entry stays in `out` without contents, and
        // the walk goes on. If a link took its place instead, openDirAt refuses it and the walk
        // fails.
        if (sub.error().Code == ENOENT) continue;
        return std::unexpected(sub.error());
      }
      TESK_TRY_VOID(walkInto(sub->get(), path, out));
    }
  }
  return {};
}

}  // namespace

// A leading, trailing or double slash shows up as an empty name, so absolute paths are refused
// along with "a/" and "a/../b". A NUL is refused because it would cut the name short where it is
// passed on as a C string.
bool ValidRelativePath(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  for (std::string_view name : splitPath(rel)) {
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

Result<SafeTree> SafeTree::Open(const std::string& root) {
  // The root itself may be reached through a symbolic link, as O_NOFOLLOW is absent here. From
  // then on the descriptor stands for that directory, even if its path is renamed.
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SysError("open", root, errno));
  return SafeTree(std::move(fd), root);
}

Result<std::vector<TreeEntry>> SafeTree::Walk() const {
  std::vector<TreeEntry> out;
  TESK_TRY_VOID(walkInto(fd_.get(), "", out));
  return out;
}

// Checks the entry `name` in dirfd, or dirfd itself when name is empty. A link is judged by its
// own owner, not its target's. A missing entry passes, so a new file can be created.
Result<> SafeTree::checkOwner(int dirfd, const std::string& name, std::string_view rel) const {
  struct stat st;
  const int r =
      name.empty() ? ::fstat(dirfd, &st) : ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("stat", rel, errno));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(fmt::format("{}: belongs to another user (uid {})", rel, st.st_uid), EPERM);
  }
  return {};
}

// For "a/b/c" this opens a, then b, sets leaf to "c" and returns the descriptor of b; for "c" it
// returns a copy of the root. With `write` set, missing directories on the way are created, and
// the root and each directory passed must belong to the effective user. The leaf itself is not
// looked at, which leaves its checks to the caller.
Result<Fd> SafeTree::openParent(std::string_view rel, bool write, std::string& leaf) const {
  if (!ValidRelativePath(rel)) {
    return Fail(fmt::format("{}: not a relative path inside the directory", rel), EINVAL);
  }
  std::vector<std::string_view> names = splitPath(rel);
  leaf = std::string(names.back());
  names.pop_back();
  // A copy, since cur is replaced at each step while fd_ has to stay open for later calls.
  Fd cur(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return std::unexpected(SysError("dup", root_, errno));
  if (write) TESK_TRY_VOID(checkOwner(cur.get(), "", "."));
  std::string shown;
  for (std::string_view view : names) {
    const std::string name(view);
    if (!shown.empty()) shown += '/';
    shown += name;
    auto next = openDirAt(cur.get(), name, shown);
    if (!next && next.error().Code == ENOENT && write) {
      // EEXIST means that something else created the name in the meantime. That is accepted here
      // because the second open still refuses links and the owner check follows.
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(SysError("mkdir", shown, errno));
      }
      next = openDirAt(cur.get(), name, shown);
    }
    if (!next) return std::unexpected(next.error());
    if (write) TESK_TRY_VOID(checkOwner(next->get(), "", shown));
    cur = std::move(*next);
  }
  return cur;
}

// A missing entry and a missing directory on the way both give nullopt. A link in place of a
// directory on the way is an error.
Result<std::optional<struct stat>> SafeTree::Lstat(std::string_view rel) const {
  std::string leaf;
  auto parent = openParent(rel, false, leaf);
  if (!parent) {
    if (parent.error().Code == ENOENT) return std::nullopt;
    return std::unexpected(parent.error());
  }
  struct stat st;
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(SysError("stat", rel, errno));
  }
  return st;
}

Result<Fd> SafeTree::openFile(std::string_view rel) const {
  std::string leaf;
  Fd parent = TESK_TRY(openParent(rel, false, leaf));
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW refuses a
  // link as the last name. The type is then checked on the open descriptor, so it describes the
  // very file that will be read.
  Fd fd(::openat(parent.get(), leaf.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SysError("open", rel, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", rel), EINVAL);
  return fd;
}

Result<std::string> SafeTree::DigestFile(std::string_view rel) const {
  Fd fd = TESK_TRY(openFile(rel));
  return DigestDescriptor(fd.get(), std::string(rel));
}

Result<std::string> SafeTree::ReadFile(std::string_view rel) const {
  Fd fd = TESK_TRY(openFile(rel));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", rel, errno));
  std::string data;
  // The size is only a hint to avoid reallocations. The loop reads until the end of input, so a
  // file that grew or shrank since the stat is read as it is then.
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", rel, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Builds the content in a temporary file in the same directory and renames it over the target, so
// a reader sees either the old file or the complete new one. With `expect` set, the target must
// still be in the state the caller saw earlier; without it, that comparison is skipped.
Result<> SafeTree::WriteFile(std::string_view rel, std::string_view data, mode_t mode,
                             const std::optional<struct stat>& expect) const {
  std::string leaf;
  Fd parent = TESK_TRY(openParent(rel, true, leaf));
  TESK_TRY_VOID(checkOwner(parent.get(), leaf, rel));
  struct stat now;
  const bool present = ::fstatat(parent.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return std::unexpected(SysError("stat", rel, errno));
  if (expect) {
    // An inode number of 0 in `expect` says that the target should not exist. Otherwise inode,
    // device, file type and change time must all match. The change time also catches an edit in
    // place, which keeps the inode.
    const bool wantPresent = expect->st_ino != 0;
    if (present != wantPresent ||
        (present && (now.st_ino != expect->st_ino || now.st_dev != expect->st_dev ||
                     (now.st_mode & S_IFMT) != (expect->st_mode & S_IFMT) ||
                     now.st_ctim.tv_sec != expect->st_ctim.tv_sec ||
                     now.st_ctim.tv_nsec != expect->st_ctim.tv_nsec))) {
      return Fail(fmt::format("{}: changed on the host during the apply", rel), EAGAIN);
    }
  }
  if (present && S_ISDIR(now.st_mode)) return std::unexpected(SysError("write", rel, EISDIR));
  const std::string tmp = tempName();
  // O_EXCL ensures that the file is new, and mode 0600 keeps it private to the owner until the
  // content is complete and the final mode is set.
  Fd out(::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
  if (!out.valid()) return std::unexpected(SysError("create", rel, errno));
  // Removes the temporary file on a failure. The error number is taken as an argument, so it is
  // read before unlinkat can change errno.
  auto undo = [&](int err, std::string_view op) {
    ::unlinkat(parent.get(), tmp.c_str(), 0);
    return std::unexpected(SysError(op, rel, err));
  };
  for (size_t done = 0; done < data.size();) {
    // Writes at most 16 MiB (1 << 24 bytes) at a time, and `done` advances by what was actually
    // written, so short writes are continued.
    ssize_t n =
        ::write(out.get(), data.data() + done, std::min<size_t>(data.size() - done, 1 << 24));
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  // Unlike the mode given at creation, fchmod is not reduced by the umask. The mask drops the
  // setuid, setgid and sticky bits: 04755 becomes 0755.
  if (::fchmod(out.get(), mode & 0777) != 0) return undo(errno, "chmod");
  // rename acts on the name itself, so an existing symbolic link is replaced and its target stays
  // untouched.
  if (::renameat(parent.get(), tmp.c_str(), parent.get(), leaf.c_str()) != 0) {
    return undo(errno, "rename");
  }
  return {};
}

// An existing directory is accepted and given the new mode. A new one starts as 0700, so it is not
// open to others before fchmod sets the final mode.
Result<> SafeTree::MakeDir(std::string_view rel, mode_t mode) const {
  std::string leaf;
  Fd parent = TESK_TRY(openParent(rel, true, leaf));
  if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", rel, errno));
  }
  // After EEXIST the name could also be a file or a link, which this open refuses. The owner and
  // mode calls then work on the opened directory instead of on its name.
  Fd dir = TESK_TRY(openDirAt(parent.get(), leaf, rel));
  TESK_TRY_VOID(checkOwner(dir.get(), "", rel));
  if (::fchmod(dir.get(), mode & 0777) != 0) return std::unexpected(SysError("chmod", rel, errno));
  return {};
}

// Only rel is validated; the target is stored as given and not resolved. symlinkat cannot replace
// an existing entry, hence the temporary link and the rename.
Result<> SafeTree::WriteSymlink(std::string_view rel, const std::string& target) const {
  std::string leaf;
  Fd parent = TESK_TRY(openParent(rel, true, leaf));
  TESK_TRY_VOID(checkOwner(parent.get(), leaf, rel));
  struct stat now;
  if (::fstatat(parent.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode))
    return std::unexpected(SysError("symlink", rel, EISDIR));
  const std::string tmp = tempName();
  if (::symlinkat(target.c_str(), parent.get(), tmp.c_str()) != 0) {
    return std::unexpected(SysError("symlink", rel, errno));
  }
  if (::renameat(parent.get(), tmp.c_str(), parent.get(), leaf.c_str()) != 0) {
    // Saved before the temporary link is removed, as unlinkat may change errno.
    const int err = errno;
    ::unlinkat(parent.get(), tmp.c_str(), 0);
    return std::unexpected(SysError("rename", rel, err));
  }
  return {};
}

// Something already gone counts as removed, whether it is the entry or a directory on the way.
Result<> SafeTree::Remove(std::string_view rel) const {
  std::string leaf;
  // Opened without `write`, so that removing does not create missing directories. That also skips
  // the owner checks, so the parent is checked separately below.
  auto parent = openParent(rel, false, leaf);
  if (!parent) {
    if (parent.error().Code == ENOENT) return {};
    return std::unexpected(parent.error());
  }
  TESK_TRY_VOID(checkOwner(parent->get(), "", rel));
  TESK_TRY_VOID(checkOwner(parent->get(), leaf, rel));
  struct stat st;
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("stat", rel, errno));
  }
  // A directory can be removed only when it is empty, so its contents must go first. The order of
  // Walk taken backwards does that.
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent->get(), leaf.c_str(), flags) != 0 && errno != ENOENT) {
    return std::unexpected(SysError("remove", rel, errno));
  }
  return {};
}

Result<MappedFile> MappedFile::Open(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", name, errno));
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file becomes a null mapping, which the destructor
  // passes over.
  if (size == 0) return MappedFile(nullptr, 0);
  // The mapping stays valid after fd is closed. Its size is fixed here, so the file must not be
  // shortened while it is in use.
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (addr == MAP_FAILED) return std::unexpected(SysError("map", name, errno));
  return MappedFile(addr, size);
}

// Leaves the source null, so that its destructor does not unmap memory that now belongs to this
// object.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// The previous mapping passes to `other` and is unmapped when that is destroyed, not at the
// assignment. Assigning an object to itself changes nothing.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  std::swap(addr_, other.addr_);
  std::swap(size_, other.size_);
  return *this;
}

MappedFile::~MappedFile() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SysError("open", dir, errno));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::unexpected(SysError("read directory", dir, errno));
  // Released only after fdopendir has succeeded: until then fd must close the descriptor, and
  // afterwards closedir does.
  fd.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorted by byte value, since readdir promises no order. Hidden names are included.
  std::sort(names.begin(), names.end());
  return names;
}

// Truncating does not move the file offset. Without the seek, the next write would land at the old
// position and leave a gap of zero bytes before it.
Result<> RewindFile(int fd, bool truncate) {
  if (truncate && ::ftruncate(fd, 0) != 0) return std::unexpected(SysError("truncate", "", errno));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(SysError("seek", "", errno));
  return {};
}

}  // namespace tesk::platform
