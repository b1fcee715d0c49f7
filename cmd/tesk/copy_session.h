// The steps that run --copy, diff, apply, discard, status and reset share:
// the copy of the current directory, the guest calls that list and fetch
// it, and the host's side of the comparison.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/copy/changes.h"
#include "internal/copy/listing.h"
#include "internal/copy/state.h"
#include "internal/locks/locks.h"
#include "internal/platform/error.h"
#include "internal/platform/scratch.h"
#include "internal/platform/tree.h"

namespace tesk::cmd {

struct CopySession {
  const config::Paths* Paths = nullptr;
  config::Config Cfg;
  std::string HostPath;
  std::string Hash;
  std::string StateFile;
  std::optional<copy::CopyState> State;
  int64_t Port = 0;  // once the VM runs
  std::optional<locks::Held> Lock;
};

// The copy of the current directory, its lock held: its record when there is
// one. With `needCopy` a directory without a copy is an error naming the
// command.
platform::Result<CopySession> OpenCopy(const config::Paths& paths, const config::Config& cfg,
                                       bool needCopy, std::string_view command);
// Boots the VM when it is not running and takes its port; false after an
// [ERROR] line, with the status to return in `status`.
bool EnsureRunning(CopySession& s, int& status);

// One call into the guest: `line` with standard input from `in` (nothing
// when empty) and standard output collected. The status is the line's; a
// login that failed has printed its own lines.
struct GuestCall {
  int Status = 0;
  std::optional<platform::ScratchFile> Out;
  std::string_view Data;  // the output, valid while the call's value lives
  std::optional<platform::MappedFile> Map;
};
platform::Result<GuestCall> CallGuest(const CopySession& s, const std::string& line,
                                      std::string_view in = {});
// The same with standard input from the file `inFd`, read from its start.
platform::Result<GuestCall> CallGuestWithFile(const CopySession& s, const std::string& line,
                                              int inFd);

// What the guest's copy holds now against the record: its listing, the
// entries fetched and the changes they make.
struct GuestLook {
  GuestCall ListCall, FetchCall;
  std::map<std::string, copy::GuestEntry> Listing;
  std::vector<copy::TarEntry> Fetched;
  copy::GuestChanges Changes;
};
platform::Result<GuestLook> LookAtGuest(const CopySession& s);

// What diff and apply start from: the current directory's copy (its lock
// held), the host directory, and what the guest's copy holds now. A step
// that fails has printed its [ERROR] line (a boot, its own lines); the error
// is the status to exit with.
struct LookedCopy {
  CopySession Session;
  platform::SafeTree Tree;
  GuestLook Look;
};
std::expected<LookedCopy, int> OpenLookedCopy(const config::Paths& paths, std::string_view command);

// A scratch file in the state directory holding `data`.
platform::Result<platform::ScratchFile> ScratchWith(const config::Paths& paths,
                                                    std::string_view data);

}  // namespace tesk::cmd
