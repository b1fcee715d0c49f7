/*
 * Builds the shell text that the guest runs on its copy, and works out the room a first copy
 * takes. The list, fetch, push and remove lines start with enter(), so the names they handle are
 * relative to the copy. The first-copy and push lines end with the listing, so one run both
 * unpacks and reports.
 */
#include "internal/copy/guest_lines.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/platform/strings.h"

namespace tesk::copy {
namespace {

std::string enter(const std::string& dir) {
  return fmt::format("cd {} 2>/dev/null || exit {}", platform::ShellQuote(dir), kNoCopyStatus);
}

// find itself turns \0 into a NUL. %l is empty for anything but a link, so each record still has
// the two NULs that ParseListing expects.
constexpr const char* kList = "find . -mindepth 1 -printf '%y %m %s %T@ %C@ %i %P\\0%l\\0'";
constexpr const char* kUnpack = "tar -x --no-same-owner --preserve-permissions -f -";

}  // namespace

std::string GuestDir(const std::string& hash) {
  return fmt::format("{}/{}", kGuestCopiesDir, hash);
}

std::string ListLine(const std::string& dir) { return fmt::format("{} && {}", enter(dir), kList); }

std::string FetchLine(const std::string& dir) {
  return fmt::format("{} && tar -c --null --no-recursion --hard-dereference --format=pax -T - -f -",
                     enter(dir));
}

// The space check comes before rm -rf, so a refusal leaves an earlier copy in place. Doubled
// braces are fmt's escape for awk's own.
std::string FirstCopyLine(const std::string& dir, uint64_t needKiB) {
  const std::string d = platform::ShellQuote(dir);
  return fmt::format(
      "mkdir -p {0} && avail=$(df -Pk {0} | awk 'NR==2 {{print $4}}') && "
      "if [ \"$avail\" -le {1} ]; then echo \"tesk-space $avail\"; exit {2}; fi && "
      "rm -rf {3} && mkdir -p {3} && cd {3} && {4} && {5}",
      platform::ShellQuote(kGuestCopiesDir), needKiB, kNoSpaceStatus, d, kUnpack, kList);
}

std::string FreeSpaceLine() {
  return fmt::format("mkdir -p {0} && df -Pk {0} | awk 'NR==2 {{print $4}}'",
                     platform::ShellQuote(kGuestCopiesDir));
}

std::string PushLine(const std::string& dir) {
  return fmt::format("{} && {} && {}", enter(dir), kUnpack, kList);
}

std::string RemoveLine(const std::string& dir) {
  // -r runs nothing on empty input, and -- keeps a name with a leading dash from being read as an
  // option.
  return fmt::format("{} && xargs -0 -r rm -rf --", enter(dir));
}

std::string RunLine(const std::string& dir, const std::string& command) {
  return fmt::format("cd {} && {}", platform::ShellQuote(dir), command);
}

std::string DiscardLine(const std::string& dir) {
  return fmt::format("rm -rf {}", platform::ShellQuote(dir));
}

uint64_t CopyRoomKiB(const std::vector<platform::TreeEntry>& entries) {
  uint64_t needKiB = 64;
  for (const platform::TreeEntry& e : entries) {
    // A 5000-byte file adds 4 + 8 = 12 KiB; an empty file or a directory adds 4.
    needKiB += 4;
    if (S_ISREG(e.Status.st_mode))
      needKiB += (static_cast<uint64_t>(e.Status.st_size) + 4095) / 4096 * 4;
  }
  return needKiB;
}

uint64_t ReportedFreeKiB(std::string_view output) {
  const std::string said(output);
  if (!said.starts_with("tesk-space ")) return 0;
  // 11 is the length of the prefix; the number ends at the first character that is not a digit.
  return std::strtoull(said.c_str() + 11, nullptr, 10);
}

std::string NulList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += n;
    out += '\0';
  }
  return out;
}

}  // namespace tesk::copy
