// Stopping the VM: flush, SIGTERM, SIGKILL, and the clean-up after it.
#include "internal/vm/stop.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/login.h"
#include "internal/vm/master.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/vm/virtiofs.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// How long a stop waits for a VM it sent SIGKILL to before it removes the
// run-state files all the same.
constexpr auto kKillWait = 1s;

// After the VM with `pid` has gone: its run-state files go too, unless the
// PID file names another VM by now.
void cleanupStoppedVM(const config::Paths& paths, int64_t pid) {
  auto now = ReadNumberFile(paths.PIDFile);
  if (now && *now != pid) return;
  cleanupStateFiles(paths);
}

// Asks the guest to write its caches back before QEMU is terminated, so the
// latest writes survive the stop. Every failure is ignored: without a port
// file or settings, or with a guest that does not answer, the stop goes on.
void flushGuest(const config::Paths& paths, std::chrono::milliseconds limit,
                const Result<config::Config>& cfg) {
  if (!cfg) return;
  auto port = ReadNumberFile(paths.SSHPortFile);
  if (!port) return;
  // With vm.discard the guest also trims its file systems, so that the
  // blocks it freed since the last trim leave the overlay too. ext4 keeps
  // freed blocks in use until its journal commits: sync first. The login is
  // the one the VM was booted with: a VM left from before a change of
  // vm.login is stopped as cleanly as any other.
  const char* line = cfg->VM.Discard ? "sync; fstrim -a >/dev/null 2>&1; sync" : "sync";
  platform::Command cmd = GuestProbeCommand(paths, *port, BootLogin(paths, cfg->VM), line);
  cmd.Timeout = limit;
  (void)platform::RunCommand(cmd);
}

// The stop itself; the settings, read once by the caller, give the flush
// its password when the VM was booted with one (without them there is no
// flush).
Result<> stopVM(const config::Paths& paths, const Timings& timings,
                const Result<config::Config>& cfg) {
  auto recorded = TESK_TRY(RecordedPID(paths));
  if (!recorded) return {};
  const int64_t pid = *recorded;

  // A PID that names no process of ours is a VM that has already gone.
  auto proc = SingleProcess(pid);
  if (!proc || !IsVMProcess(paths, *proc)) {
    cleanupStoppedVM(paths, pid);
    return {};
  }

  flushGuest(paths, timings.FlushLimit, cfg);
  if (platform::SendSignal(*proc, SIGTERM) != 0) {
    cleanupStoppedVM(paths, pid);
    return {};
  }
  for (int i = 0; i < timings.StopProbes; ++i) {
    timings.Time->Sleep(timings.StopProbePause);
    if (!VMAlive(paths, *proc)) {
      cleanupStoppedVM(paths, pid);
      return {};
    }
  }
  // SIGKILL cannot be caught, but the kernel takes a moment to tear a large
  // guest down; its files go once it is gone, or after kKillWait at most.
  (void)platform::SendSignal(*proc, SIGKILL);
  const auto killDeadline = timings.Time->Now() + kKillWait;
  do {
    timings.Time->Sleep(timings.StopProbePause);
  } while (VMAlive(paths, *proc) && timings.Time->Now() < killDeadline);
  cleanupStoppedVM(paths, pid);
  return {};
}

}  // namespace

Result<> Stop(const config::Paths& paths, const Result<config::Config>& cfg) {
  return stopVM(paths, cfg ? TimingsFor(cfg->VM) : Timings{}, cfg);
}

Result<> Stop(const config::Paths& paths, const Result<config::Config>& cfg,
              const Timings& timings) {
  return stopVM(paths, timings, cfg);
}

void cleanupStateFiles(const config::Paths& paths) {
  EndMaster(paths);
  EndDaemons(paths);
  for (const std::string& file : RunStateFiles(paths)) (void)platform::Remove(file);
}

}  // namespace tesk::vm
