/*
 * Reduces a git index to a digest of its entries, so that two files differing only in cached times
 * or trailing extensions compare equal. GitIndexDigest checks the header, moves a cursor over the
 * entries and hashes one text line for each. The byte readers check no bounds, so each length test
 * must come before the read it covers.
 */
#include "internal/copy/git_index.h"

#include <cstdint>

#include <fmt/format.h>

#include "internal/platform/digest.h"
#include "internal/platform/strings.h"

namespace tesk::copy {
namespace {

uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(s[at + 3])};
}

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                               static_cast<unsigned char>(s[at + 1]));
}

}  // namespace

bool IsGitIndex(std::string_view path) {
  return path == ".git/index" || path.ends_with("/.git/index");
}

std::optional<std::string> GitIndexDigest(std::string_view data) {
  if (data.size() < 12 || data.substr(0, 4) != "DIRC") return std::nullopt;
  const uint32_t version = be32(data, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const uint32_t count = be32(data, 8);
  constexpr size_t kFixed = 62;  // times, ids, mode, size, object, flags
  std::string staged = fmt::format("{}\n", count);
  std::string name;
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never passes the end of the data, so this subtraction cannot wrap.
    if (data.size() - at < kFixed) return std::nullopt;
    const size_t start = at;
    const uint32_t mode = be32(data, at + 24);
    std::string_view oid = data.substr(at + 40, 20);
    const uint16_t flags = be16(data, at + 60);
    at += kFixed;
    uint16_t extended = 0;
    if ((flags & 0x4000) != 0) {
      if (version < 3 || data.size() - at < 2) return std::nullopt;
      extended = be16(data, at);
      at += 2;
    }
    if (version == 4) {
      uint64_t strip = 0;
      // Seven bits a byte, highest first, in at most nine bytes. The extra one after each
      // continued byte is part of the encoding: 0x80 0x00 means 128, not 0.
      for (int n = 0;; ++n) {
        if (at >= data.size() || n > 8) return std::nullopt;
        const auto c = static_cast<unsigned char>(data[at++]);
        strip = (strip << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) break;
        ++strip;
      }
      if (strip > name.size()) return std::nullopt;
      // Version 4 stores a name as a cut from the previous one plus a new tail: "src/a.cc" cut by
      // 4, then "b.cc", gives "src/b.cc". `name` must therefore survive from entry to entry.
      name.resize(name.size() - strip);
    } else {
      name.clear();
    }
    const size_t nul = data.find('\0', at);
    if (nul == std::string_view::npos) return std::nullopt;
    name.append(data.substr(at, nul - at));
    at = nul + 1;
    if (version != 4) {
      // NULs pad the entry to a multiple of eight bytes.
      const size_t len = at - start;
      // `len` includes the name's own NUL: a 9-byte name gives 62 + 9 + 1 = 72 and needs no
      // padding, a 10-byte one gives 73 and takes 80.
      const size_t padded = (len + 7) / 8 * 8;
      if (padded > data.size() - start) return std::nullopt;
      at = start + padded;
    }
    staged += fmt::format("{:o} {} {} {:x} {}\n", mode, platform::HexDigits(oid), (flags >> 12) & 3,
                          extended & 0x6000, name);
  }
  auto sum = platform::SHA256Hex(staged);
  if (!sum) return std::nullopt;
  return *sum;
}

}  // namespace tesk::copy
