// A directory tree handled through descriptors: a walk that never follows a
// symbolic link, and reads and writes beneath a root that can never reach
// outside it (every step is an openat of one name, refusing links).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/fd.h"

namespace tesk::platform {

// One entry below the walk's root: its path relative to the root, names
// joined by '/', and its own status (a link is not followed).
struct TreeEntry {
  std::string Path;
  struct stat Status;
  std::string LinkTarget;  // for a symbolic link
};

// Whether `rel` is a path a tree below a root may hold: not empty, not
// absolute, no empty, "." or ".." name and no NUL byte.
bool ValidRelativePath(std::string_view rel);

class SafeTree {
 public:
  // Opens the directory `root` (which may itself be reached through links).
  static Result<SafeTree> Open(const std::string& root);

  // Every entry below the root, a directory before what it holds, sorted by
  // path within each directory. Links are listed, never entered.
  Result<std::vector<TreeEntry>> Walk() const;

  // The status of `rel` (a link itself, not its target); nothing when it or
  // a directory on the way is missing. A link or non-directory on the way is
  // an error.
  Result<std::optional<struct stat>> Lstat(std::string_view rel) const;
  // The bytes of the regular file `rel`; a link is refused.
  Result<std::string> ReadFile(std::string_view rel) const;
  // The SHA-256 of the regular file `rel`, read in pieces; a link is refused.
  Result<std::string> DigestFile(std::string_view rel) const;

  // The writes. Each refuses a path with a link or a non-directory on the
  // way, and an existing entry (or a directory on the way) that belongs to
  // another user. Missing directories on the way are made (0755).
  //
  // WriteFile puts `data` in a new file of the same directory with `mode`
  // and renames it over `rel` (a link there is replaced, never followed).
  // `expect`, when given, is the entry that must still be at `rel` (its
  // device, inode, type and change time; st_ino 0 for "nothing there"):
  // anything else fails with EAGAIN and writes nothing.
  Result<> WriteFile(std::string_view rel, std::string_view data, mode_t mode,
                     const std::optional<struct stat>& expect = std::nullopt) const;
  // Makes the directory `rel` with `mode`, or gives an existing one `mode`.
  Result<> MakeDir(std::string_view rel, mode_t mode) const;
  // Puts a symbolic link to `target` at `rel`, renamed over what is there.
  Result<> WriteSymlink(std::string_view rel, const std::string& target) const;
  // Removes the file, link or empty directory `rel`; a missing one (or a
  // missing directory on the way) is success.
  Result<> Remove(std::string_view rel) const;

  const std::string& Root() const { return root_; }

 private:
  SafeTree(Fd fd, std::string root) : fd_(std::move(fd)), root_(std::move(root)) {}
  // The directory that holds `rel`, opened step by step, and its last name.
  Result<Fd> openParent(std::string_view rel, bool write, std::string& leaf) const;
  Result<> checkOwner(int dirfd, const std::string& name, std::string_view rel) const;
  // The regular file `rel` opened for reading, never through a link.
  Result<Fd> openFile(std::string_view rel) const;

  Fd fd_;
  std::string root_;
};

// A read-only map of a whole file (an empty view for an empty file).
class MappedFile {
 public:
  static Result<MappedFile> Open(int fd, const std::string& name);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();
  std::string_view Data() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  MappedFile(void* addr, size_t size) : addr_(addr), size_(size) {}
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// The names in the directory `dir`, sorted, without "." and "..".
Result<std::vector<std::string>> ListNames(const std::string& dir);

// Moves the descriptor's offset back to its start and, when `truncate`,
// empties the file.
Result<> RewindFile(int fd, bool truncate);

}  // namespace tesk::platform
