// A paused VM: QEMU's run state over its control socket, and its resumption.
#include "internal/vm/pause.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/files.h"
#include "internal/vm/qmp.h"
#include "internal/vm/runstate.h"

namespace tesk::vm {
namespace {

using nlohmann::json;
using platform::Result;

// QEMU's state after a disk write failed with ENOSPC: its drives stop the
// guest on that error (werror=enospc, their default) and retry the write
// when it is resumed.
constexpr const char* kDiskError = "io-error";

// Both fields are checked for presence and type before they are read, because nlohmann's get
// throws on a value of another type; a malformed answer thus comes back as an error Result that
// quotes it.
Result<RunState> readState(QMPSession& qmp) {
  json st = TESK_TRY(qmp.Execute("query-status"));
  if (!st.is_object() || !st.contains("running") || !st["running"].is_boolean() ||
      !st.contains("status") || !st["status"].is_string()) {
    return platform::Fail("QEMU gave query-status an answer of unknown form: " + st.dump());
  }
  return RunState{st["running"].get<bool>(), st["status"].get<std::string>()};
}

}  // namespace

// `limit` is handed to Open alone; readState sets no bound of its own on the session.
Result<RunState> QueryRunState(const std::string& socket, platform::Clock& clock,
                               std::chrono::milliseconds limit) {
  QMPSession qmp = TESK_TRY(QMPSession::Open(socket, clock, limit));
  return readState(qmp);
}

// A missing socket, a failed connection and a malformed answer all come back as the same empty
// value, so the caller cannot tell them apart.
std::optional<RunState> RunningVMRunState(const config::Paths& paths, platform::Clock& clock) {
  if (!RunningVMHasControlSocket(paths)) return std::nullopt;
  auto st = QueryRunState(paths.QMPControlSocket, clock, kRunStateLimit);
  if (!st) return std::nullopt;
  return *st;
}

// `diskFull` matters only for io-error. With a status of "paused", say, the text advises a restart
// whatever the flag holds.
std::string PausedText(const RunState& state, const std::string& diskDir, bool diskFull) {
  if (state.Status != kDiskError) {
    return fmt::format(
        "The VM is paused (QEMU's run state {}), so the guest cannot answer; 'tesk stop' and "
        "'tesk start' restart it",
        state.Status);
  }
  if (diskFull) {
    return fmt::format(
        "The VM is paused: QEMU stopped the guest when its disk could not grow ({}), as the file "
        "system of {} is full; free space there, then 'tesk run' or 'tesk ssh' resumes it",
        state.Status, diskDir);
  }
  return fmt::format(
      "The VM is paused: QEMU stopped the guest when its disk could not grow ({}); the file "
      "system of {} has room again, and the next 'tesk run' or 'tesk ssh' resumes it",
      state.Status, diskDir);
}

// One session carries the first query, the resume and the second query. Only io-error gets as far
// as "cont": a guest stopped for another reason is left paused and reported.
Result<PauseOutcome> ResumeIfPausedOn(const std::string& socket, const std::string& diskDir,
                                      const std::function<bool(const std::string&)>& diskFull,
                                      platform::Clock& clock) {
  // A QEMU that does not answer leaves the login as it always was: bounded
  // by ssh's own time limits.
  auto qmp = QMPSession::Open(socket, clock, kRunStateLimit);
  if (!qmp) return PauseOutcome::kUnknown;
  auto st = readState(*qmp);
  if (!st) return PauseOutcome::kUnknown;
  if (st->Running) return PauseOutcome::kRunning;
  if (st->Status != kDiskError) return platform::Fail(PausedText(*st, diskDir, false));
  // Asked before "cont", since on a full file system the retried write would only fail and stop
  // the guest again.
  if (diskFull(diskDir)) return platform::Fail(PausedText(*st, diskDir, true));
  // From here a failure is an error, not kUnknown: the VM is known to be paused, so a login could
  // not succeed.
  if (auto r = qmp->Execute("cont"); !r) {
    return platform::Fail(
        fmt::format("failed to resume the paused VM: {}; 'tesk stop' and "
                    "'tesk start' restart it",
                    r.error().Message));
  }
  // Asked at once, QEMU could still report a running guest whose retried write has yet to fail.
  clock.Sleep(kResumeSettle);
  auto again = readState(*qmp);
  // A second query that fails counts as resumed, because QEMU has already accepted "cont".
  if (again && !again->Running) {
    return platform::Fail(fmt::format(
        "The VM is paused: QEMU stopped the guest again when its disk could not grow ({}) right "
        "after it was resumed, though the file system of {} has some room; free more space "
        "there, then 'tesk run' or 'tesk ssh' resumes it",
        again->Status, diskDir));
  }
  return PauseOutcome::kResumed;
}

// Supplies the real socket, disk directory and fullness test; a VM without a control socket gives
// the same outcome as one that does not answer.
Result<PauseOutcome> ResumeIfPaused(const config::Paths& paths, platform::Clock& clock) {
  if (!RunningVMHasControlSocket(paths)) return PauseOutcome::kUnknown;
  return ResumeIfPausedOn(paths.QMPControlSocket, paths.StateDir, platform::FileSystemFull, clock);
}

}  // namespace tesk::vm
