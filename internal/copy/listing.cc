/*
 * Turns the guest's listing into a map from path to entry, and refuses the whole text at the first
 * record that does not fit. ParseListing takes two NUL-ended pieces a turn, the record and the
 * link target, and checks the fields before converting them. Empty text gives an empty map.
 */
#include "internal/copy/listing.h"

#include <fmt/format.h>

#include "internal/platform/tree.h"
#include "internal/platform/utf8.h"

namespace tesk::copy {
namespace {

// Empty text fails, which catches the empty field between two blanks in a row.
bool allOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

platform::Result<std::map<std::string, GuestEntry>> ParseListing(std::string_view text) {
  std::map<std::string, GuestEntry> out;
  while (!text.empty()) {
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return platform::Fail("listing: record not terminated");
    std::string_view record = text.substr(0, nul);
    text.remove_prefix(nul + 1);
    size_t nul2 = text.find('\0');
    if (nul2 == std::string_view::npos) return platform::Fail("listing: link field not terminated");
    std::string_view target = text.substr(0, nul2);
    text.remove_prefix(nul2 + 1);

    // Six fields end at a blank each and the rest is the path, so a path may hold blanks itself:
    // "f 644 5 1.0 2.0 77 a b" names "a b".
    std::string_view fields[6];
    for (auto& field : fields) {
      size_t blank = record.find(' ');
      if (blank == std::string_view::npos) return platform::Fail("listing: short record");
      field = record.substr(0, blank);
      record.remove_prefix(blank + 1);
    }
    const std::string path(record);
    if (!platform::ValidRelativePath(path) || !platform::ValidUTF8(path)) {
      return platform::Fail(
          fmt::format("listing: unsafe or invalid path {}", platform::EscapeInvalidUTF8(path)));
    }
    if (fields[0].size() != 1 ||
        std::string_view("fdlpscb").find(fields[0][0]) == std::string_view::npos)
      return platform::Fail(fmt::format("listing: unknown kind of entry for {}", path));
    // Must precede std::stoul below, which throws on text without digits; the limit of five octal
    // digits also keeps the mode within range.
    if (!allOf(fields[1], "01234567") || fields[1].size() > 5 || !allOf(fields[2], "0123456789") ||
        !allOf(fields[3], "0123456789.") || !allOf(fields[4], "0123456789.") ||
        !allOf(fields[5], "0123456789")) {
      return platform::Fail(fmt::format("listing: malformed fields for {}", path));
    }
    GuestEntry e;
    e.Kind = fields[0][0];
    e.Type = e.Kind == 'f'   ? EntryType::kFile
             : e.Kind == 'd' ? EntryType::kDir
             : e.Kind == 'l' ? EntryType::kLink
                             : EntryType::kOther;
    e.Mode = static_cast<uint32_t>(std::stoul(std::string(fields[1]), nullptr, 8)) & 07777;
    // Joined from the fields as received, so the times keep their full fraction.
    e.Stamp = fmt::format("{} {} {} {} {} {}", fields[0], fields[1], fields[2], fields[3],
                          fields[4], fields[5]);
    if (e.Type == EntryType::kLink) {
      if (target.empty())
        return platform::Fail(fmt::format("listing: link {} has no target", path));
      e.LinkTarget = std::string(target);
    }
    // emplace keeps the first entry and reports the second, so a repeated path is an error instead
    // of a silent choice.
    if (!out.emplace(path, std::move(e)).second) {
      return platform::Fail(fmt::format("listing: {} listed twice", path));
    }
  }
  return out;
}

}  // namespace tesk::copy
