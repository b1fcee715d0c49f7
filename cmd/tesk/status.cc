#include <string>

#include <fmt/format.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/vm/pause.h"
#include "internal/vm/runstate.h"
#include "internal/vm/virtiofs.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {
namespace {

// The sandbox settings, one line each, only for the keys that are set. A
// settings file that does not load adds nothing: status never needed it.
void printSandbox(const config::Paths& paths) {
  auto cfg = LoadSettings(paths);
  if (!cfg) return;
  const config::VMConfig& vm = cfg->VM;
  if (vm.NetworkSet) {
    std::string line = "Network: " + vm.Network;
    if (vm.Network == "allowlist") {
      std::string list;
      for (const auto& a : vm.Allow) list += (list.empty() ? "" : ", ") + a;
      line += " (" + (list.empty() ? std::string("nothing allowed") : list) + "; log " +
              paths.EgressLog + ")";
    }
    logging::Out(line + "\n");
  }
  if (!vm.Forwards.empty()) {
    std::string line = "Forwarded ports:";
    for (const auto& f : vm.Forwards) line += fmt::format(" 127.0.0.1:{}->{}", f.Host, f.Guest);
    logging::Out(line + "\n");
  }
}

}  // namespace

int HandleStatus(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  auto st = vm::Status(paths);
  if (!st) return Failed(st.error().Message);
  auto reg = workspace::Load(paths.WorkspacesFile);
  if (st->Running) {
    // QEMU's own word on whether the guest runs; a VM that does not answer
    // counts as running. Only asked, never resumed: status changes nothing.
    const auto state = vm::RunningVMRunState(paths);
    const bool paused = state && !state->Running;
    logging::Out(paused ? fmt::format("VM Status: Paused ({})\n", state->Status)
                        : std::string("VM Status: Running\n"));
    logging::Out(fmt::format("PID: {}\n", st->PID));
    logging::Out(fmt::format("SSH Port: {}\n", st->SSHPort));
    if (paused) {
      logging::Warn(
          vm::PausedText(*state, paths.StateDir, platform::FileSystemFull(paths.StateDir)));
    }
    for (const std::string& tag : vm::GoneDaemons(paths)) {
      logging::Warn(vm::GoneDaemonText(paths, tag, reg ? *reg : workspace::Registry{}));
    }
  } else {
    logging::Out("VM Status: Stopped\n");
  }
  printSandbox(paths);

  if (!reg) return Failed(reg.error().Message);
  std::vector<workspace::Workspace> list = reg->List();
  if (list.empty()) {
    logging::Out("\nMounted Workspaces:\n  (none)\n" + CopiesText(paths));
    return 0;
  }
  // The list goes out in one write: each line stays whole, and a registry of
  // thousands of entries costs one system call rather than one per line.
  std::string text = "\nMounted Workspaces:\n";
  text.reserve(text.size() + list.size() * 64);
  for (const auto& ws : list) {
    text += "  ";
    text += ws.Hash;
    text += " -> ";
    text += ws.HostPath;
    text += '\n';
  }
  logging::Out(text + CopiesText(paths));
  return 0;
}

}  // namespace tesk::cmd
