// Running QEMU, and waiting for the PID file of the VM it daemonized.
#include "internal/vm/launch.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/scratch.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/duration.h"
#include "internal/vm/qemu_args.h"
#include "internal/vm/runstate.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// QEMU's parent exits once the daemon has written its PID file, so the file
// is usually there at the first look; the checks are 10 ms apart for the
// rare case where it is not, so that no boot waits longer than it must.
constexpr auto kPIDFileLimit = 5s;
constexpr auto kPIDFileCheckPause = 10ms;
// How often, and how far apart, a launch cut short looks for QEMU's
// processes left to kill.
constexpr int kLaunchKillLooks = 100;
constexpr auto kLaunchKillPause = 10ms;

// What QEMU wrote to its standard error, as one line: trailing white space
// trimmed and inner line breaks joined with "; ".
std::string oneLine(std::string_view text) {
  std::string out;
  for (std::string_view raw : platform::SplitLines(text)) {
    const std::string_view line = platform::TrimSpace(raw);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

void KillLaunchedVM(const config::Paths& paths, platform::Clock& clock) {
  // A process killed here forks no more: once a look finds none left, none
  // is on the way.
  for (int i = 0; i < kLaunchKillLooks; ++i) {
    bool found = false;
    for (pid_t pid : platform::ListProcesses()) {
      if (!platform::ProcessRunning(pid) || !IsVMProcess(paths, pid)) continue;
      found = true;
      (void)platform::SendSignal(pid, SIGKILL);
      (void)platform::ChildEnded(pid);
    }
    if (!found) return;
    clock.Sleep(kLaunchKillPause);
  }
}

std::expected<void, LaunchError> LaunchQEMU(const config::Paths& paths,
                                            const std::vector<std::string>& args, int64_t sshPort,
                                            const std::vector<config::Forward>& forwards,
                                            std::chrono::milliseconds limit) {
  auto errFile = platform::ScratchFile::Create(paths.StateDir);
  platform::Command cmd = platform::Command::Quiet("qemu-system-x86_64", args);
  // A Ctrl-C at the terminal goes to the whole foreground group; QEMU's
  // parent must not die of it half-way through daemonizing and leave a VM
  // that no one recorded. The interrupt reaches tesk, which ends the launch
  // itself: QEMU's parent, and every process it started, are killed. So is
  // a launch past its limit (a vhost-user back end that accepts and never
  // answers keeps QEMU from daemonizing for good).
  cmd.OwnGroup = true;
  // The serial log, the PID file and what the egress proxies it starts write
  // are this user's alone.
  cmd.FileMask = platform::kPrivateFiles;
  cmd.EndOnInterrupt = true;
  cmd.Timeout = limit;
  if (errFile) cmd.Err = platform::Stream::ToFd(errFile->fd());
  auto r = platform::RunCommand(cmd);
  if (!r) return std::unexpected(LaunchError{.Cause = std::move(r.error())});
  if (r->Ok()) return {};
  if (r->Interrupted != 0 || r->TimedOut) {
    // The daemon has a session of its own: the kill of the group missed it.
    // The PID file it may have written names no VM then.
    KillLaunchedVM(paths);
    (void)platform::Remove(paths.PIDFile);
    if (r->Interrupted != 0) {
      return std::unexpected(
          LaunchError{.Cause = {"interrupted (" + platform::SignalText(r->Interrupted) + ")"}});
    }
    return std::unexpected(LaunchError{
        .Cause = {fmt::format(
            "QEMU did not finish setting up the VM within {} (vm.boot_timeout), and was killed; a "
            "device back end that does not answer (a virtiofs daemon) keeps it waiting",
            FormatDuration(limit))}});
  }
  LaunchError failed{.Cause = {r->Describe()}};
  if (errFile) {
    if (auto text = errFile->Contents(); text) {
      const std::string rule =
          fmt::format("Could not set up host forwarding rule '{}'", ForwardRule(sshPort, 22));
      failed.SSHPortTaken = text->find(rule) != std::string::npos;
      std::string said = oneLine(*text);
      if (!said.empty()) failed.Cause.Message += ": " + said;
    }
  }
  // A forwarded port taken between the boot's check and QEMU's bind.
  for (const config::Forward& f : forwards) {
    if (failed.Cause.Message.find("'" + ForwardRule(f.Host, f.Guest) + "'") != std::string::npos) {
      failed.ForwardTaken = f;
      break;
    }
  }
  return std::unexpected(std::move(failed));
}

std::optional<timespec> PIDFileWritten(const config::Paths& paths) {
  auto st = platform::Stat(paths.PIDFile);
  if (!st) return std::nullopt;
  return st->st_mtim;
}

Result<> WaitForPIDFile(const config::Paths& paths, std::optional<timespec> before,
                        platform::Clock& clock) {
  auto written = [&] {
    auto now = PIDFileWritten(paths);
    return now && (!before || now->tv_sec != before->tv_sec || now->tv_nsec != before->tv_nsec);
  };
  const auto deadline = clock.Now() + kPIDFileLimit;
  for (;;) {
    if (written()) return {};
    if (clock.Now() >= deadline) break;
    clock.Sleep(kPIDFileCheckPause);
  }
  return platform::Fail("QEMU did not create PID file after 5 seconds");
}

}  // namespace tesk::vm
