/*
 * Connects a host directory to its copy in the guest and finds out what changed there. OpenCopy
 * locks the copy and loads its record, EnsureRunning then supplies the port, and only after that
 * can the guest be called. Each call is one login whose input and output pass through scratch
 * files. LookAtGuest builds on two such calls, a listing and a fetch, and OpenLookedCopy runs the
 * whole sequence for commands that need an existing copy.
 */
#include "cmd/tesk/copy_session.h"

#include <fmt/format.h>

#include "cmd/tesk/handlers.h"
#include "internal/copy/guest_lines.h"
#include "internal/copy/tar.h"
#include "internal/logging/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/utf8.h"
#include "internal/vm/runstate.h"
#include "internal/vm/session.h"
#include "internal/vm/ssh.h"
#include "internal/vm/start.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {

// The record is found by a hash of the current directory's path. On success the session holds the
// lock; State may be empty unless needCopy is set, which is how a first run learns that it must
// take the copy.
platform::Result<CopySession> OpenCopy(const config::Paths& paths, const config::Config& cfg,
                                       bool needCopy, std::string_view command) {
  auto cwd = CurrentDirectory();
  if (!cwd) return platform::Fail("Failed to get current directory: " + cwd.error().Message);
  if (!platform::ValidUTF8(*cwd)) {
    return platform::Fail(fmt::format(
        "the path {} is not valid UTF-8, which a copy's record cannot hold; rename the "
        "directory, or run tesk from a path to it that is valid UTF-8 (a symbolic link)",
        platform::EscapeInvalidUTF8(*cwd)));
  }
  CopySession s{.Paths = &paths, .Cfg = cfg, .HostPath = *cwd};
  s.Hash = workspace::Hash(*cwd);
  s.StateFile = copy::StateFile(paths, s.Hash);
  if (auto r = platform::MakeDirs(copy::CopiesDir(paths), 0700); !r) {
    return platform::Wrap("failed to lock the copy", r.error());
  }
  // The lock comes before the load, so the record cannot be read while another holder of the lock
  // is rewriting it.
  s.Lock.emplace(TESK_TRY(locks::AcquireCopy(s.StateFile + ".lock")));
  s.State = TESK_TRY(copy::LoadState(s.StateFile));
  // Two paths can share a hash and so a state file; without this check, one directory's changes
  // could be applied to another.
  if (s.State && s.State->HostPath != s.HostPath) {
    return platform::Fail(fmt::format(
        "the copy's record {} belongs to {}, whose hash {} this directory shares; run tesk from "
        "another path to this directory (a symbolic link)",
        s.StateFile, s.State->HostPath, s.Hash));
  }
  if (needCopy && !s.State) {
    return platform::Fail(
        fmt::format("no copy of {} to {}: 'tesk run --copy CMD' takes one", s.HostPath, command));
  }
  return s;
}

bool EnsureRunning(CopySession& s, int& status) {
  if (!vm::IsRunning(*s.Paths)) {
    logging::Info("VM is not running, starting it...");
    auto reg = workspace::Load(s.Paths->WorkspacesFile);
    if (!reg) {
      status = Failed(reg.error().Message);
      return false;
    }
    if (auto r = vm::StartUnlessRunning(*s.Paths, s.Cfg, *reg); !r) {
      status = FailedOrInterrupted(r.error().Message);
      return false;
    }
  }
  // Asked for even when the VM was already up, since another invocation may still be starting it.
  auto port = vm::WaitForRunningPort(*s.Paths);
  if (!port) {
    status = Failed(port.error().Message);
    return false;
  }
  s.Port = *port;
  return true;
}

platform::Result<platform::ScratchFile> ScratchWith(const config::Paths& paths,
                                                    std::string_view data) {
  TESK_TRY_VOID(platform::MakeDirs(paths.StateDir, 0700));
  auto file = TESK_TRY(platform::ScratchFile::Create(paths.StateDir));
  TESK_TRY_VOID(platform::WriteAll(file.fd(), data, "scratch file"));
  return file;
}

platform::Result<GuestCall> CallGuest(const CopySession& s, const std::string& line,
                                      std::string_view in) {
  auto input = TESK_TRY(ScratchWith(*s.Paths, in));
  return CallGuestWithFile(s, line, input.fd());
}

// An error in the result means the call could not be set up or its output not be mapped. A command
// that failed in the guest comes back as a value with a nonzero Status, so callers must check
// both.
platform::Result<GuestCall> CallGuestWithFile(const CopySession& s, const std::string& line,
                                              int inFd) {
  if (auto r = vm::CheckRemoteCommand(line); !r) return std::unexpected(r.error());
  GuestCall call;
  call.Out = TESK_TRY(ScratchWith(*s.Paths, ""));
  call.Status = ReportLogin(
      vm::RunGuestLogin(*s.Paths, s.Cfg, s.Port, false, line, nullptr, inFd, call.Out->fd()));
  // Mapped only after the login has ended, so that the mapping covers the complete output. Data
  // comes from Map, which has to be kept with it.
  call.Map = TESK_TRY(platform::MappedFile::Open(call.Out->fd(), "the guest's output"));
  call.Data = call.Map->Data();
  return call;
}

// Needs s.State and s.Port to be set. Both calls are kept in the result, so their mapped output
// lives as long as what was parsed from it.
platform::Result<GuestLook> LookAtGuest(const CopySession& s) {
  const copy::CopyState& state = *s.State;
  GuestLook look;
  look.ListCall = TESK_TRY(CallGuest(s, copy::ListLine(state.GuestDir)));
  if (look.ListCall.Status == copy::kNoCopyStatus) {
    return platform::Fail(fmt::format(
        "the guest has no copy of {} (its disk was reset, or the copy removed there); 'tesk "
        "discard' forgets the record",
        s.HostPath));
  }
  if (look.ListCall.Status != 0) {
    return platform::Fail(fmt::format("listing the copy of {} in the guest failed (status {})",
                                      s.HostPath, look.ListCall.Status));
  }
  auto listing = copy::ParseListing(look.ListCall.Data);
  if (!listing)
    return platform::Wrap("the guest's listing of its copy is unusable", listing.error());
  look.Listing = std::move(*listing);
  // Only the candidates' contents are fetched, not the whole copy. With none, the second login is
  // saved and the comparison runs on the listing alone.
  const std::vector<std::string> wanted = copy::Candidates(state, look.Listing);
  if (!wanted.empty()) {
    look.FetchCall = TESK_TRY(CallGuest(s, copy::FetchLine(state.GuestDir), copy::NulList(wanted)));
    // GNU tar ends with 1 when a file changed while it was read, and 2 when
    // one vanished: what it did read stands.
    if (look.FetchCall.Status > 2) {
      return platform::Fail(
          fmt::format("fetching the changes of {} from the guest failed (status {})", s.HostPath,
                      look.FetchCall.Status));
    }
    auto fetched = copy::ReadTar(look.FetchCall.Data);
    if (!fetched) return platform::Wrap("the guest's changes are unusable", fetched.error());
    look.Fetched = std::move(*fetched);
  }
  look.Changes = copy::CompareGuest(state, look.Listing, look.Fetched);
  return look;
}

// The error is an exit status, which a handler can return directly.
std::expected<LookedCopy, int> OpenLookedCopy(const config::Paths& paths,
                                              std::string_view command) {
  auto cfg = LoadSettings(paths);
  if (!cfg) return std::unexpected(Failed(cfg.error().Message));
  auto session = OpenCopy(paths, *cfg, true, command);
  if (!session) return std::unexpected(Failed(session.error().Message));
  auto tree = platform::SafeTree::Open(session->HostPath);
  if (!tree) return std::unexpected(Failed(tree.error().Message));
  int status = 0;
  if (!EnsureRunning(*session, status)) return std::unexpected(status);
  auto look = LookAtGuest(*session);
  if (!look) return std::unexpected(Failed(look.error().Message));
  // The lock moves along inside the session, so the copy stays locked while the caller acts on the
  // look.
  return LookedCopy{std::move(*session), std::move(*tree), std::move(*look)};
}

}  // namespace tesk::cmd
