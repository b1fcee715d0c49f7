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

// The commands are not const: main completes them with their Run functions, options and minimum
// argument count, and hands out their addresses, so they live at namespace scope for the whole
// process.
cli::Command rootCmd{
    .Use = "tesk",
    .ShortDesc = "TESK - QEMU Development VM Manager",
    .LongDesc =
        "TESK is a lightweight CLI tool for running commands in an isolated \n"
        "NixOS VM with persistent state and shared caches.\n\n"
        "Provides VM isolation with transparent workspace mounting and shared build caches.",
    .Version = TESK_VERSION,
};

cli::Command startCmd{
    .Use = "start",
    .ShortDesc = "Start the VM",
    .LongDesc =
        "Start the TESK virtual machine.\n\n"
        "Creates base image and overlay if they don't exist.\n"
        "Mounts all registered workspaces and cache directories.\n"
        "Waits for SSH to become available.",
};

cli::Command stopCmd{
    .Use = "stop",
    .ShortDesc = "Stop the VM",
    .LongDesc =
        "Gracefully shut down the running VM.\n\n"
        "Sends ACPI shutdown signal and waits up to 30 seconds.\n"
        "Force kills if timeout is exceeded.",
};

cli::Command statusCmd{
    .Use = "status",
    .ShortDesc = "Show VM status",
    .LongDesc =
        "Display VM state, SSH port, and mounted workspaces.\n\n"
        "Shows current running state, PID, SSH connection info,\n"
        "and list of registered workspaces.",
};

cli::Command sshCmd{
    .Use = "ssh",
    .ShortDesc = "SSH into the VM",
    .LongDesc =
        "Open an SSH session to the running VM.\n\n"
        "By default opens an interactive shell.\n"
        "Use -c to run a single command.",
};

cli::Command runCmd{
    .Use = "run <command> [args...]",
    .ShortDesc = "Run a command in the VM workspace",
    .LongDesc =
        "Execute a command in the VM at the current directory.\n\n"
        "The current directory is automatically registered as a workspace\n"
        "and mounted into the VM. The command runs in the mounted workspace.",
};

// The handler builds two outputs of the flake: "default" for the disk image, then "vm" for the
// runner script. The VM lock is held over both, so no start meets a half-replaced base image.
cli::Command rebuildCmd{
    .Use = "rebuild",
    .ShortDesc = "Rebuild the base VM image",
    .LongDesc =
        "Rebuild the base VM image from the NixOS flake.\n\n"
        "Runs 'nix build' on ~/.config/tesk/flake and copies\n"
        "the result to the base image location.\n\n"
        "If the flake doesn't exist, the default flake will be\n"
        "copied to ~/.config/tesk/flake first.\n\n"
        "If the VM is running, you'll need to restart it to\n"
        "use the new image.",
};

cli::Command resetCmd{
    .Use = "reset",
    .ShortDesc = "Reset VM to fresh state",
    .LongDesc =
        "Delete the VM overlay and workspace registry.\n\n"
        "This returns the VM to a clean state based on the base image.\n"
        "The base image itself is not deleted.\n\n"
        "All cache directories are preserved.",
};

cli::Command cleanCmd{
    .Use = "clean",
    .ShortDesc = "Remove all TESK data",
    .LongDesc =
        "Completely remove all TESK state, images, and caches.\n\n"
        "This is a destructive operation that removes:\n"
        "- Base image\n"
        "- VM overlay and state\n"
        "- Build caches (cargo, pnpm, sccache)\n"
        "- Configuration and flake\n\n"
        "WARNING: This cannot be undone!",
};

// The switches --stat and --name-status are added in main; the handler, not the parser's table,
// refuses them together.
cli::Command diffCmd{
    .Use = "diff",
    .ShortDesc = "Show what commands changed in the VM copy",
    .LongDesc =
        "Show what commands run with 'tesk run --copy' changed in the VM's copy\n"
        "of the current directory, against the directory as the copy last saw it.\n\n"
        "Text files as a unified diff; one line each for added, deleted, binary,\n"
        "mode and symbolic link changes.",
};

cli::Command applyCmd{
    .Use = "apply",
    .ShortDesc = "Write the changes in the VM copy into the directory",
    .LongDesc =
        "Write the changes in the VM's copy of the current directory into it.\n\n"
        "Nothing is written when a changed path was also changed here since the\n"
        "copy saw it (each such path is listed); --force writes over them.",
};

// With the VM stopped, only the host's record of the copy is removed. The files in the guest stay
// on its disk until the next first copy replaces them.
cli::Command discardCmd{
    .Use = "discard",
    .ShortDesc = "Throw the VM copy of the directory away",
    .LongDesc =
        "Throw the VM's copy of the current directory away, with its changes.\n\n"
        "The next 'tesk run --copy' takes a fresh copy.",
};

// Run by QEMU for each connection to the egress proxy (vm.network =
// "allowlist"); not for users, so left out of help and completion.
cli::Command egressProxyCmd{
    .Use = "egress-proxy SETTINGS",
    .ShortDesc = "Serve one egress proxy connection",
    .Hidden = true,
    .RawArgs = true,
};

}  // namespace
}  // namespace tesk::cmd

// Completes the command table before Execute reads the arguments: handlers, subcommands and
// options all have to be attached by then. The signal settings come first, so that they hold for
// every handler.
int main(int argc, char** argv) {
  using namespace tesk::cmd;
  // Before any file is opened: a closed descriptor 1 would otherwise make the
  // first file opened (a lock file) the target of every progress line.
  if (!tesk::platform::EnsureStandardDescriptors()) return 1;
  // With SIGXFSZ ignored, a write beyond the file size limit fails with EFBIG instead of ending
  // the process, and the code that wrote can still report it and clean up.
  tesk::platform::IgnoreFileSizeSignal();
  // Likewise for SIGPIPE: writing to a pipe whose reader has gone gives EPIPE, not a sudden end.
  tesk::platform::IgnoreBrokenPipeSignal();
  // Handlers get this one object by reference, so it must stay alive until Execute has returned.
  const tesk::config::Paths paths = tesk::config::PathsFromEnvironment();
  // There is nothing to run without a command: "tesk run ls" has the one argument needed, "tesk
  // run" has none.
  runCmd.MinArgs = 1;
  using PathsHandler =
      int (*)(const tesk::config::Paths&, tesk::cli::Command&, const std::vector<std::string>&);
  // Ties each subcommand to its handler. A new command needs a row here, or it is never added to
  // rootCmd and gets no Run function.
  const std::pair<tesk::cli::Command*, PathsHandler> table[] = {
      {&startCmd, HandleStart}, {&stopCmd, HandleStop},       {&statusCmd, HandleStatus},
      {&sshCmd, HandleSSH},     {&runCmd, HandleRun},         {&rebuildCmd, HandleRebuild},
      {&resetCmd, HandleReset}, {&cleanCmd, HandleClean},     {&diffCmd, HandleDiff},
      {&applyCmd, HandleApply}, {&discardCmd, HandleDiscard}, {&egressProxyCmd, HandleEgressProxy},
  };
  for (const auto& [sub, handler] : table) {
    // Adapts the three-argument handler to the two-argument Run. The function pointer is copied
    // into the lambda, while paths is captured by reference and relies on main's object outliving
    // the call.
    sub->Run = [&paths, handler](tesk::cli::Command& cmd, const std::vector<std::string>& args) {
      return handler(paths, cmd, args);
    };
    rootCmd.AddCommand(sub);
  }
  // Runs for every command, before the arguments are read. It takes the first candidate directory
  // holding a flake.nix: for /usr/bin/tesk that is /usr/share/tesk/default-vm, then the places of
  // a source checkout. Finding none is no error here; rebuild reports it when the user has no
  // flake either.
  FindDefaultFlake();
  // An option carries the address of a variable that outlives main's locals; the handler reads the
  // variable instead of receiving the value as an argument. Value points to a string, for an
  // option that takes text; the switches below use Flag, which points to a bool.
  sshCmd.Options.push_back({.Name = "command",
                            .Shorthand = 'c',
                            .Usage = "Command to run instead of interactive shell",
                            .Value = &sshCommand});
  runCmd.Options.push_back(
      {.Name = "copy",
       .Usage = "Run in a copy of the directory on the VM disk (see diff, apply)",
       .Flag = &runCopy});
  runCmd.Options.push_back({.Name = "shared",
                            .Usage = "Run in the directory shared into the VM (over vm.workspace)",
                            .Flag = &runShared});
  // Both switches choose the form of the diff; with neither given, the handler prints a patch.
  diffCmd.Options.push_back(
      {.Name = "stat", .Usage = "One line per changed path with its counts", .Flag = &diffStat});
  diffCmd.Options.push_back({.Name = "name-status",
                             .Usage = "One line per changed path with its kind of change",
                             .Flag = &diffNameStatus});
  applyCmd.Options.push_back({.Name = "force",
                              .Usage = "Write the copy's version over paths changed here too",
                              .Flag = &applyForce});

  // The one place the process ends: every handler returns its status here.
  auto status = tesk::cli::Execute(rootCmd, std::vector<std::string>(argv + 1, argv + argc));
  // An error here is Execute's own, such as a command line it can't accept, and is printed without
  // the [ERROR] prefix. A handler that fails has printed its message already and comes back as a
  // plain status.
  if (!status) {
    tesk::logging::Err(status.error().Message + "\n");
    return 1;
  }
  // The handler's number goes out unchanged, for example 1 from Failed or 143 from a step that
  // SIGTERM interrupted.
  return *status;
}
