// The discard command: throws the guest's copy of the current directory
// away, with its changes; the next run --copy takes a fresh one.
#include <fmt/format.h>

#include "cmd/tesk/copy_session.h"
#include "cmd/tesk/handlers.h"
#include "internal/copy/guest_lines.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/vm/runstate.h"

namespace tesk::cmd {

int HandleDiscard(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  auto cfg = LoadSettings(paths);
  if (!cfg) return Failed(cfg.error().Message);
  auto session = OpenCopy(paths, *cfg, true, "discard");
  if (!session) return Failed(session.error().Message);
  CopySession& s = *session;
  std::string count;
  // A stopped VM keeps its disk: the guest's copy is counted and removed
  // when the VM runs, and otherwise replaced by the next first copy.
  if (vm::IsRunning(paths)) {
    int status = 0;
    if (!EnsureRunning(s, status)) return status;
    auto look = LookAtGuest(s);
    if (look) {
      const size_t n = look->Changes.Changes.size();
      count = fmt::format("{} changed path{}", n, n == 1 ? "" : "s");
    }
    auto gone = CallGuest(s, copy::DiscardLine(s.State->GuestDir));
    if (!gone) return Failed(gone.error().Message);
    if (gone->Status != 0) {
      return Failed(fmt::format("removing the copy of {} in the guest failed (status {})",
                                s.HostPath, gone->Status));
    }
  }
  if (count.empty()) {
    count = fmt::format("{} changed path{} when last counted{}", s.State->Changed,
                        s.State->Changed == 1 ? "" : "s",
                        s.State->Unsure ? ", and whatever commands changed since" : "");
  }
  if (auto r = platform::Remove(s.StateFile); !r) return Failed(r.error().Message);
  logging::Info(fmt::format("Discarded the copy of {} with {}", s.HostPath, count));
  return 0;
}

}  // namespace tesk::cmd
