// A scratch file without a name, for collecting a child's output where a
// pipe would not do (a daemon that keeps its descriptors open).
#pragma once

#include <string>

#include "internal/platform/error.h"
#include "internal/platform/fd.h"

namespace tesk::platform {

class ScratchFile {
 public:
  // Creates an empty file in `dir` that no path names; it disappears when
  // the last descriptor on it is closed.
  static Result<ScratchFile> Create(const std::string& dir);

  // The descriptor to hand to a child (Stream::ToFd).
  int fd() const { return fd_.get(); }
  // Everything written to the file so far, from its start.
  Result<std::string> Contents() const;

 private:
  explicit ScratchFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// A named file for a child that opens its output by path (ssh -E): created
// empty with mode 0600 under a fresh name beginning with `prefix` in `dir`,
// and removed again when the value goes.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, const std::string& prefix);
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // The file's whole content as it is now.
  Result<std::string> Contents() const;

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tesk::platform
