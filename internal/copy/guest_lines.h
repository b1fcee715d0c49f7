// The guest shell lines of a copy. Each keeps the copy's directory one
// quoted word; the guest's standard tools (find, tar, xargs, df) do the
// work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/tree.h"

namespace tesk::copy {

// Where the guest keeps copies, on its own disk.
inline constexpr const char* kGuestCopiesDir = "/var/lib/tesk/copies";
// The status of a line run for a copy the guest no longer has, and of a
// first copy that does not fit (after a line "tesk-space AVAILABLE_KIB").
inline constexpr int kNoCopyStatus = 96;
inline constexpr int kNoSpaceStatus = 97;

std::string GuestDir(const std::string& hash);

// Lists every entry of the copy as listing.h reads it.
std::string ListLine(const std::string& dir);
// A pax archive of the entries named on standard input (NUL-terminated),
// each alone (no recursion), hard links as files.
std::string FetchLine(const std::string& dir);
// Takes the first copy from the archive on standard input: refuses when the
// guest's disk has no more than `needKiB` free, then replaces whatever is at
// `dir`, unpacks and lists the copy.
std::string FirstCopyLine(const std::string& dir, uint64_t needKiB);
// The room in KiB that a first copy of `entries` (a host tree's walk) needs
// on the guest's disk, from their sizes alone: 4 KiB a block, one block for
// each entry's own, and 64 KiB more.
uint64_t CopyRoomKiB(const std::vector<platform::TreeEntry>& entries);
// The KiB free that a first copy's output reports (its line "tesk-space
// AVAILABLE_KIB" with kNoSpaceStatus); 0 when it says none.
uint64_t ReportedFreeKiB(std::string_view output);
// Prints the KiB free for copies on the guest's disk.
std::string FreeSpaceLine();
// Unpacks the archive on standard input over the copy and lists it.
std::string PushLine(const std::string& dir);
// Removes the paths named on standard input (NUL-terminated).
std::string RemoveLine(const std::string& dir);
// The standard input of FetchLine and RemoveLine: the names, each ended by
// a NUL byte.
std::string NulList(const std::vector<std::string>& names);
// Runs the user's command text in the copy.
std::string RunLine(const std::string& dir, const std::string& command);
// Throws the copy away.
std::string DiscardLine(const std::string& dir);

}  // namespace tesk::copy
