/*
 * Computes SHA-256 with OpenSSL, over a descriptor read block by block or over bytes already in
 * memory, and both ways end in one helper that writes the hex text. Given a path, it opens the
 * file, checks its type and passes the descriptor to the reading loop.
 */
#include "internal/platform/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/strings.h"

namespace tesk::platform {
namespace {

std::string digestText(const unsigned char* digest, unsigned int size) {
  return HexDigits(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

// Reading starts at the descriptor's current offset, and the descriptor stays open for the caller.
Result<std::string> DigestDescriptor(int fd, const std::string& path) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256 " + path + ": cannot set up the digest");
  }
  // Large reads: the digest, not the system calls, should set the pace.
  std::vector<unsigned char> buf(size_t{4} << 20);
  // A short read is normal: 10 MiB may arrive as 4, 4 and 2 MiB, and only a read of 0 ends the
  // loop.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return Fail("sha256 " + path + ": digest failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Sets size to 32, so the unused rest of the larger buffer stays out of the text.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return Fail("sha256 " + path + ": digest failed");
  }
  return digestText(digest, size);
}

Result<FileDigest> DigestFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(SysError("open", path, errno));
  FileDigest out;
  if (::fstat(fd.get(), &out.Status) != 0) return std::unexpected(SysError("stat", path, errno));
  // Checked before reading, since a device might never reach an end.
  if (!S_ISREG(out.Status.st_mode)) return Fail("read " + path + ": not a regular file", EINVAL);
  out.SHA256 = TESK_TRY(DigestDescriptor(fd.get(), path));
  return out;
}

Result<std::string> SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: digest failed");
  }
  return digestText(digest, size);
}

}  // namespace tesk::platform
