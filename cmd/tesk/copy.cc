// run --copy: the command runs in the guest's own copy of the current
// directory, on the guest's disk. The first such run takes the copy; each
// later one first brings in what the host changed since (where the guest
// did not change it too).

#include <cstdlib>

#include <fmt/format.h>

#include "cmd/tesk/copy_session.h"
#include "cmd/tesk/handlers.h"
#include "internal/copy/guest_lines.h"
#include "internal/copy/tar.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "internal/vm/run_line.h"
#include "internal/vm/runstate.h"
#include "internal/vm/session.h"
#include "internal/vm/ssh.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {
namespace {

// The host entries of `paths` as an archive in a scratch file.
platform::Result<platform::ScratchFile> archiveOf(const CopySession& s,
                                                  const platform::SafeTree& tree,
                                                  copy::HostTree& host,
                                                  const std::vector<std::string>& paths) {
  auto file = TESK_TRY(ScratchWith(*s.Paths, ""));
  const int fd = file.fd();
  std::string buffer;
  copy::TarWriter w([&](std::string_view b) -> platform::Result<> {
    buffer.append(b);
    if (buffer.size() < (size_t{4} << 20)) return {};
    auto r = platform::WriteAll(fd, buffer, "the copy's archive");
    buffer.clear();
    return r;
  });
  TESK_TRY_VOID(copy::WriteHostEntries(tree, host, paths, w));
  TESK_TRY_VOID(w.Finish());
  TESK_TRY_VOID(platform::WriteAll(fd, buffer, "the copy's archive"));
  return file;
}

platform::Result<std::map<std::string, copy::GuestEntry>> listingOf(const GuestCall& call) {
  auto listing = copy::ParseListing(call.Data);
  if (!listing)
    return platform::Wrap("the guest's listing of its copy is unusable", listing.error());
  return std::move(*listing);
}

// From this size on the guest's free space is asked before the host's files
// are read.
constexpr uint64_t kAskFirstKiB = uint64_t{64} * 1024;

std::string mib(uint64_t kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024); }

// The first copy: everything the host holds, refused up front when the
// guest's disk cannot take it.
platform::Result<> takeCopy(CopySession& s, const platform::SafeTree& tree) {
  // The room it needs, from the sizes alone, before any file is read.
  const uint64_t needKiB = copy::CopyRoomKiB(TESK_TRY(tree.Walk()));
  // A small tree is checked by the copy's own line, before it unpacks: one
  // login fewer.
  if (needKiB > kAskFirstKiB) {
    auto free = TESK_TRY(CallGuest(s, copy::FreeSpaceLine()));
    const uint64_t avail = std::strtoull(std::string(free.Data).c_str(), nullptr, 10);
    if (free.Status == 0 && avail <= needKiB) {
      return platform::Fail(fmt::format(
          "the copy of {} needs about {} and the guest's disk has {} free; nothing was copied",
          s.HostPath, mib(needKiB), mib(avail)));
    }
  }
  copy::HostTree host = TESK_TRY(copy::ScanHost(tree, nullptr));
  std::vector<std::string> all;
  for (const auto& [path, h] : host) all.push_back(path);
  const std::string dir = copy::GuestDir(s.Hash);
  auto tar = TESK_TRY(archiveOf(s, tree, host, all));
  auto call = TESK_TRY(CallGuestWithFile(s, copy::FirstCopyLine(dir, needKiB), tar.fd()));
  if (call.Status == copy::kNoSpaceStatus) {
    const uint64_t avail = copy::ReportedFreeKiB(call.Data);
    return platform::Fail(fmt::format(
        "the copy of {} needs about {} and the guest's disk has {} free; nothing was copied",
        s.HostPath, mib(needKiB), mib(avail)));
  }
  if (call.Status != 0) {
    return platform::Fail(
        fmt::format("copying {} into the guest failed (status {})", s.HostPath, call.Status));
  }
  auto listing = TESK_TRY(listingOf(call));
  copy::CopyState state{.HostPath = s.HostPath, .GuestDir = dir};
  copy::RecordPush(state, host, all, {}, listing, copy::GuestChanges{});
  s.State = std::move(state);
  return {};
}

// Brings the host's changes since the copy was last brought up to date into
// it, where the guest has not changed the same paths.
platform::Result<> refreshCopy(CopySession& s, const platform::SafeTree& tree) {
  copy::CopyState& state = *s.State;
  copy::HostTree host = TESK_TRY(copy::ScanHost(tree, &state));
  // A host as the copy last saw it has nothing to bring: the guest is not
  // asked (a login saved on every run of an agent's loop).
  if (const copy::PushPlan quiet = copy::PlanPush(state, host, copy::GuestChanges{});
      quiet.Send.empty() && quiet.Remove.empty()) {
    return {};
  }
  GuestLook look = TESK_TRY(LookAtGuest(s));
  copy::PushPlan plan = copy::PlanPush(state, host, look.Changes);
  for (const std::string& path : plan.Conflicts) {
    logging::Err(fmt::format(
        "tesk: conflict: {} changed on the host and in the copy; the copy keeps its own version, "
        "and 'tesk apply' will refuse it\n",
        path));
  }
  std::map<std::string, copy::GuestEntry> listing = look.Listing;
  if (!plan.Remove.empty()) {
    auto call =
        TESK_TRY(CallGuest(s, copy::RemoveLine(state.GuestDir), copy::NulList(plan.Remove)));
    if (call.Status != 0) {
      return platform::Fail(
          fmt::format("removing from the copy of {} failed (status {})", s.HostPath, call.Status));
    }
  }
  if (!plan.Send.empty() || !plan.Remove.empty()) {
    auto tar = TESK_TRY(archiveOf(s, tree, host, plan.Send));
    auto call = TESK_TRY(CallGuestWithFile(s, copy::PushLine(state.GuestDir), tar.fd()));
    if (call.Status != 0) {
      return platform::Fail(
          fmt::format("bringing the host's changes into the copy of {} failed "
                      "(status {})",
                      s.HostPath, call.Status));
    }
    listing = TESK_TRY(listingOf(call));
  }
  std::vector<std::string> recorded = plan.Send;
  recorded.insert(recorded.end(), plan.Same.begin(), plan.Same.end());
  copy::RecordPush(state, host, recorded, plan.Remove, listing, look.Changes);
  state.Changed = static_cast<int64_t>(look.Changes.Changes.size() - plan.Same.size());
  return {};
}

}  // namespace

int RunInCopy(const config::Paths& paths, const config::Config& cfg,
              const std::vector<std::string>& args) {
  // Held to the end of the login, as by a shared run: a restart for a new
  // directory never ends this command (locks.h).
  auto guest = locks::AcquireGuestSession(paths);
  if (!guest) return Failed(guest.error().Message);
  auto session = OpenCopy(paths, cfg, false, "run in");
  if (!session) return Failed(session.error().Message);
  CopySession& s = *session;
  const std::string line = copy::RunLine(copy::GuestDir(s.Hash), vm::JoinArgs(args));
  if (auto r = vm::CheckRemoteCommand(line); !r) return Failed(r.error().Message);
  auto tree = platform::SafeTree::Open(s.HostPath);
  if (!tree) return Failed(tree.error().Message);
  if (auto reg = workspace::Load(paths.WorkspacesFile); reg) {
    for (const auto& ws : reg->List()) {
      if (ws.HostPath == s.HostPath) {
        // On standard error: standard output is the command's.
        logging::Err(fmt::format(
            "[WARN] {} is also a shared workspace (an earlier 'tesk run' without --copy): the "
            "guest can write it through that share until 'tesk reset'\n",
            s.HostPath));
      }
    }
  }
  int status = 0;
  if (!EnsureRunning(s, status)) return status;
  auto done = s.State ? refreshCopy(s, *tree) : takeCopy(s, *tree);
  if (!done) return Failed(done.error().Message);
  // From here the guest may change the copy: the count is not known until
  // it is looked at again.
  s.State->Unsure = true;
  if (auto r = copy::SaveState(s.StateFile, *s.State); !r) return Failed(r.error().Message);
  // The command itself runs without the lock: diff and apply may look at the
  // copy meanwhile, as they would between two runs.
  s.Lock.reset();
  return ReportLogin(vm::RunGuestLogin(paths, cfg, s.Port, platform::IsTerminal(0), line));
}

std::string CopiesText(const config::Paths& paths, int* unapplied) {
  auto states = copy::ListStates(paths);
  if (unapplied != nullptr) *unapplied = 0;
  if (!states || states->empty()) return "";
  auto cfg = config::Load(paths.ConfigFile);
  const bool running = cfg && vm::IsRunning(paths) && vm::Status(paths).has_value();
  std::string text = "\nCopies (run --copy):\n";
  for (copy::CopyState& state : *states) {
    std::string count;
    int64_t changed = state.Changed;
    bool unsure = state.Unsure;
    if (running) {
      CopySession s{.Paths = &paths, .Cfg = *cfg, .HostPath = state.HostPath};
      s.Hash = workspace::Hash(state.HostPath);
      s.StateFile = copy::StateFile(paths, s.Hash);
      s.Port = vm::Status(paths)->SSHPort;
      s.State = state;
      if (auto look = LookAtGuest(s); look) {
        changed = static_cast<int64_t>(look->Changes.Changes.size());
        unsure = false;
      }
    }
    if (unsure) {
      count = fmt::format("{} changed paths when last counted, commands run since", changed);
    } else {
      count = fmt::format("{} changed path{}", changed, changed == 1 ? "" : "s");
    }
    if ((changed > 0 || unsure) && unapplied != nullptr) ++*unapplied;
    text += fmt::format("  {}: {}\n", state.HostPath, count);
  }
  return text;
}

}  // namespace tesk::cmd
