/*
 * Makes temporary files that collect output and reads them back whole. One kind has no name and
 * lives through its descriptor; the other is reached by path and keeps no descriptor open between
 * calls.
 */
#include "internal/platform/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/files.h"
#include "internal/platform/path.h"

namespace tesk::platform {

Result<ScratchFile> ScratchFile::Create(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return ScratchFile(std::move(fd));
  // Some file systems lack O_TMPFILE: make a named file and unlink it at once.
  std::string tmpl = JoinPath(dir, ".scratch-XXXXXX");
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return std::unexpected(SysError("create temporary file in", dir, errno));
  fd = Fd(raw);
  ::unlink(tmpl.c_str());
  return ScratchFile(std::move(fd));
}

Result<std::string> ScratchFile::Contents() const {
  std::string data;
  char buf[8192];
  off_t off = 0;
  for (;;) {
    // Reading at an explicit offset leaves the file position alone. A child writing through a dup
    // of this descriptor shares that position, and after its writes a plain read would start at
    // the end.
    ssize_t n = ::pread(fd_.get(), buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", "temporary file", errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return data;
}

Result<TempFile> TempFile::Create(const std::string& dir, const std::string& prefix) {
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX");
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return std::unexpected(SysError("create temporary file in", dir, errno));
  ::close(raw);
  return TempFile(std::move(tmpl));
}

TempFile::~TempFile() {
  // A moved-from object has an empty path, so only the final owner removes the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::string> TempFile::Contents() const { return ReadFile(path_); }

}  // namespace tesk::platform
