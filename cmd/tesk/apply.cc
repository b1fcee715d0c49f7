// The apply command: writes the guest's changes in its copy into the host
// directory, after checking every changed path against the host.
#include <fmt/format.h>

#include "cmd/tesk/copy_session.h"
#include "cmd/tesk/handlers.h"
#include "internal/logging/logger.h"

namespace tesk::cmd {

// The handler gets its result from one look at the guest. OpenLookedCopy returns the locked
// session, the open host tree and the comparison, and everything below works on that snapshot. The
// lock sits in the session, so it is held until this function returns.
int HandleApply(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  auto opened = OpenLookedCopy(paths, "apply");
  if (!opened) return opened.error();
  CopySession& s = opened->Session;
  platform::SafeTree& tree = opened->Tree;
  const GuestLook& look = opened->Look;
  copy::CopyState& state = *s.State;
  // The new stamps go into the record in memory, and a path without an entry is passed over. A
  // refusal for conflicts returns before any SaveState, so the file then keeps the old stamps.
  for (const auto& [path, stamp] : look.Changes.Touched) {
    if (auto it = state.Entries.find(path); it != state.Entries.end()) it->second.Stamp = stamp;
  }
  const auto& changes = look.Changes.Changes;
  if (changes.empty()) {
    state.Changed = 0;
    state.Unsure = false;
    if (auto r = copy::SaveState(s.StateFile, state); !r) return Failed(r.error().Message);
    logging::Info("Nothing to apply: the copy has no changes");
    return 0;
  }
  auto host = copy::ScanHost(tree, &state);
  if (!host) return Failed(host.error().Message);
  // One conflict stops the whole apply: with ten changes and one conflicting path, none of the ten
  // is written unless ApplyForce is set.
  const std::vector<std::string> conflicts = copy::Conflicts(state, changes, *host);
  if (!conflicts.empty() && !ApplyForce) {
    std::string lines;
    for (const std::string& path : conflicts) lines += "conflict: " + path + "\n";
    logging::Err(lines);
    return Failed(fmt::format(
        "{} path{} changed on the host since the copy saw {}; nothing was written ('tesk apply "
        "--force' writes the copy's version over {})",
        conflicts.size(), conflicts.size() == 1 ? "" : "s", conflicts.size() == 1 ? "it" : "them",
        conflicts.size() == 1 ? "it" : "them"));
  }
  copy::ApplyOutcome out = copy::ApplyChanges(tree, changes, *host, ApplyForce, state);
  // What was not written still counts as unapplied: five changes with one skipped and one failed
  // leave Changed at 2.
  state.Changed = static_cast<int64_t>(out.Skipped.size() + out.Failed.size());
  state.Unsure = false;
  if (auto r = copy::SaveState(s.StateFile, state); !r) return Failed(r.error().Message);
  for (const std::string& path : out.Skipped) {
    logging::Warn(fmt::format("Skipped {}: apply makes no device nodes, FIFOs or sockets", path));
  }
  logging::Info(fmt::format("Applied {} changed path{} to {}", out.Applied.size(),
                            out.Applied.size() == 1 ? "" : "s", s.HostPath));
  // Skipped paths only warn and leave the exit status at 0; a failed write makes the command fail,
  // after the record is saved.
  if (!out.Failed.empty()) {
    std::string lines;
    for (const std::string& why : out.Failed) lines += "not written: " + why + "\n";
    logging::Err(lines);
    return Failed(fmt::format("{} path{} could not be written; the others were", out.Failed.size(),
                              out.Failed.size() == 1 ? "" : "s"));
  }
  return 0;
}

}  // namespace tesk::cmd
