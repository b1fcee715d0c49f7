// Entry point: computes the path layout, sets up the command table and
// dispatches, handing the layout to the handler it runs.
#include <string>
#include <utility>
#include <vector>

#include "cmd/tesk/handlers.h"
#include "internal/cli/cli.h"
#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/platform/system.h"

namespace tesk::cmd {
namespace {

cli::Command rootCmd{
    .use = "tesk",
    .short_desc = "TESK - QEMU Development VM Manager",
    .long_desc =
        "TESK is a lightweight CLI tool for running commands in an isolated \n"
        "NixOS VM with persistent state and shared caches.\n\n"
        "Provides VM isolation with transparent workspace mounting and shared build caches.",
    .version = TESK_VERSION,
};

cli::Command startCmd{
    .use = "start",
    .short_desc = "Start the VM",
    .long_desc =
        "Start the TESK virtual machine.\n\n"
        "Creates base image and overlay if they don't exist.\n"
        "Mounts all registered workspaces and cache directories.\n"
        "Waits for SSH to become available.",
};

cli::Command stopCmd{
    .use = "stop",
    .short_desc = "Stop the VM",
    .long_desc =
        "Gracefully shut down the running VM.\n\n"
        "Sends ACPI shutdown signal and waits up to 30 seconds.\n"
        "Force kills if timeout is exceeded.",
};

cli::Command statusCmd{
    .use = "status",
    .short_desc = "Show VM status",
    .long_desc =
        "Display VM state, SSH port, and mounted workspaces.\n\n"
        "Shows current running state, PID, SSH connection info,\n"
        "and list of registered workspaces.",
};

cli::Command sshCmd{
    .use = "ssh",
    .short_desc = "SSH into the VM",
    .long_desc =
        "Open an SSH session to the running VM.\n\n"
        "By default opens an interactive shell.\n"
        "Use -c to run a single command.",
};

cli::Command runCmd{
    .use = "run <command> [args...]",
    .short_desc = "Run a command in the VM workspace",
    .long_desc =
        "Execute a command in the VM at the current directory.\n\n"
        "The current directory is automatically registered as a workspace\n"
        "and mounted into the VM. The command runs in the mounted workspace.",
};

cli::Command rebuildCmd{
    .use = "rebuild",
    .short_desc = "Rebuild the base VM image",
    .long_desc =
        "Rebuild the base VM image from the NixOS flake.\n\n"
        "Runs 'nix build' on ~/.config/tesk/flake and copies\n"
        "the result to the base image location.\n\n"
        "If the flake doesn't exist, the default flake will be\n"
        "copied to ~/.config/tesk/flake first.\n\n"
        "If the VM is running, you'll need to restart it to\n"
        "use the new image.",
};

cli::Command resetCmd{
    .use = "reset",
    .short_desc = "Reset VM to fresh state",
    .long_desc =
        "Delete the VM overlay and workspace registry.\n\n"
        "This returns the VM to a clean state based on the base image.\n"
        "The base image itself is not deleted.\n\n"
        "All cache directories are preserved.",
};

cli::Command cleanCmd{
    .use = "clean",
    .short_desc = "Remove all TESK data",
    .long_desc =
        "Completely remove all TESK state, images, and caches.\n\n"
        "This is a destructive operation that removes:\n"
        "- Base image\n"
        "- VM overlay and state\n"
        "- Build caches (cargo, pnpm, sccache)\n"
        "- Configuration and flake\n\n"
        "WARNING: This cannot be undone!",
};

// Run by QEMU for each connection to the egress proxy (vm.network =
// "allowlist"); not for users, so left out of help and completion.
cli::Command egressProxyCmd{
    .use = "egress-proxy SETTINGS",
    .short_desc = "Serve one egress proxy connection",
    .hidden = true,
    .raw_args = true,
};

}  // namespace
}  // namespace tesk::cmd

int main(int argc, char** argv) {
  using namespace tesk::cmd;
  // Before any file is opened: a closed descriptor 1 would otherwise make the
  // first file opened (a lock file) the target of every progress line.
  if (!tesk::platform::EnsureStandardDescriptors()) return 1;
  tesk::platform::IgnoreFileSizeSignal();
  tesk::platform::IgnoreBrokenPipeSignal();
  const tesk::config::Paths paths = tesk::config::PathsFromEnvironment();
  runCmd.min_args = 1;
  using PathsHandler =
      int (*)(const tesk::config::Paths&, tesk::cli::Command&, const std::vector<std::string>&);
  const std::pair<tesk::cli::Command*, PathsHandler> table[] = {
      {&startCmd, HandleStart}, {&stopCmd, HandleStop},   {&statusCmd, HandleStatus},
      {&sshCmd, HandleSSH},     {&runCmd, HandleRun},     {&rebuildCmd, HandleRebuild},
      {&resetCmd, HandleReset}, {&cleanCmd, HandleClean}, {&egressProxyCmd, HandleEgressProxy},
  };
  for (const auto& [sub, handler] : table) {
    sub->run = [&paths, handler](tesk::cli::Command& cmd, const std::vector<std::string>& args) {
      return handler(paths, cmd, args);
    };
    rootCmd.AddCommand(sub);
  }
  FindDefaultFlake();
  sshCmd.options.push_back({.name = "command",
                            .shorthand = 'c',
                            .usage = "Command to run instead of interactive shell",
                            .value = &sshCommand});

  // The one place the process ends: every handler returns its status here.
  auto status = tesk::cli::Execute(rootCmd, std::vector<std::string>(argv + 1, argv + argc));
  if (!status) {
    tesk::logging::Err(status.error().message + "\n");
    return 1;
  }
  return *status;
}
