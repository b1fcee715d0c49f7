// The diff command: what the guest changed in its copy of the current
// directory against the host as the copy last saw it.
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tesk/copy_session.h"
#include "cmd/tesk/handlers.h"
#include "internal/copy/diff_text.h"
#include "internal/logging/logger.h"
#include "internal/platform/system.h"
#include "internal/platform/tree.h"

namespace tesk::cmd {

// Shows the changes, then stores the fresh stamps and count in the copy's record, in that order:
// when the text can't be made, the record stays as it was.
int HandleDiff(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  // Checked before the copy is opened, so a wrong command line takes no lock and boots no VM.
  if (DiffStat && DiffNameStatus) return Failed("--stat and --name-status cannot be used together");
  auto opened = OpenLookedCopy(paths, "diff");
  if (!opened) return opened.error();
  CopySession& s = opened->Session;
  platform::SafeTree& tree = opened->Tree;
  const GuestLook& look = opened->Look;
  copy::CopyState& state = *s.State;
  const auto& changes = look.Changes.Changes;
  const copy::DiffForm form = DiffStat         ? copy::DiffForm::kStat
                              : DiffNameStatus ? copy::DiffForm::kNameStatus
                                               : copy::DiffForm::kPatch;
  auto out = copy::DiffText(
      state, changes, tree, form, platform::IsTerminal(1),
      [&](const std::string& path, const std::optional<std::string>& before, std::string_view after,
          bool colour) { return copy::SystemDiff(paths, path, before, after, colour); });
  if (!out) return Failed(out.error().Message);
  logging::Out(*out);
  for (const auto& [path, stamp] : look.Changes.Touched) {
    // A lookup with find adds no entry for a touched path the record lacks.
    if (auto it = state.Entries.find(path); it != state.Entries.end()) it->second.Stamp = stamp;
  }
  // Kept for discard, which quotes this number when the VM is stopped: 3 here gives "3 changed
  // paths when last counted", without the doubt that Unsure adds.
  state.Changed = static_cast<int64_t>(changes.size());
  state.Unsure = false;
  if (auto r = copy::SaveState(s.StateFile, state); !r) return Failed(r.error().Message);
  return 0;
}

}  // namespace tesk::cmd
