// The command table: the record of every command, its help texts and
// options, each bound to its handler. The tesk binary dispatches through it
// and the manual page is generated from it.
#pragma once

#include "internal/cli/cli.h"
#include "internal/config/paths.h"

namespace tesk::cmd {

// Holds the command records as plain members and ties them together by address. The member
// initializers supply only names and texts; the constructor adds the handlers, the options and the
// links from Root. A new command therefore needs a member here and a row in the constructor's
// table.
struct CommandTable {
  // Binds each handler to `paths`, which must outlive the table.
  explicit CommandTable(const config::Paths& paths);
  // Copying is deleted because Root is given pointers to the sibling members: a copied Root would
  // still point at the commands of the table it came from.
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // The parent of every other record here. It gets no handler from the constructor, and the
  // version text comes from the TESK_VERSION macro, which must be defined wherever this header is
  // compiled.
  cli::Command Root{
      .Use = "tesk",
      .ShortDesc = "TESK - QEMU Development VM Manager",
      .LongDesc =
          "TESK is a lightweight CLI tool for running commands in an isolated \n"
          "NixOS VM with persistent state and shared caches.\n\n"
          "Provides VM isolation with transparent workspace mounting and shared build caches.",
      .Version = TESK_VERSION,
  };

  cli::Command Start{
      .Use = "start",
      .ShortDesc = "Start the VM",
      .LongDesc =
          "Start the TESK virtual machine.\n\n"
          "Creates base image and overlay if they don't exist.\n"
          "Mounts all registered workspaces and cache directories.\n"
          "Waits for SSH to become available.",
  };

  cli::Command Stop{
      .Use = "stop",
      .ShortDesc = "Stop the VM",
      .LongDesc =
          "Gracefully shut down the running VM.\n\n"
          "Sends ACPI shutdown signal and waits up to 30 seconds.\n"
          "Force kills if timeout is exceeded.",
  };

  cli::Command Status{
      .Use = "status",
      .ShortDesc = "Show VM status",
      .LongDesc =
          "Display VM state, SSH port, and mounted workspaces.\n\n"
          "Shows current running state, PID, SSH connection info,\n"
          "and list of registered workspaces.",
  };

  // The constructor adds -c, long form --command, and stores its text in SSHCommand.
  cli::Command SSH{
      .Use = "ssh",
      .ShortDesc = "SSH into the VM",
      .LongDesc =
          "Open an SSH session to the running VM.\n\n"
          "By default opens an interactive shell.\n"
          "Use -c to run a single command.",
  };

  // The constructor sets MinArgs to 1, since the command to run is required, and adds --copy and
  // --shared. The text below describes the shared directory; in a copy, the command works on the
  // guest's disk instead.
  cli::Command Run{
      .Use = "run <command> [args...]",
      .ShortDesc = "Run a command in the VM workspace",
      .LongDesc =
          "Execute a command in the VM at the current directory.\n\n"
          "The current directory is automatically registered as a workspace\n"
          "and mounted into the VM. The command runs in the mounted workspace.",
  };

  cli::Command Rebuild{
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

  // Narrower than clean, whose handler deletes the cache and configuration directories as well.
  cli::Command Reset{
      .Use = "reset",
      .ShortDesc = "Reset VM to fresh state",
      .LongDesc =
          "Delete the VM overlay and workspace registry.\n\n"
          "This returns the VM to a clean state based on the base image.\n"
          "The base image itself is not deleted.\n\n"
          "All cache directories are preserved.",
  };

  // The handler deletes the data, state, cache and configuration directories whole, so files a
  // user put there go too, beyond the items listed below. It first asks on standard input and goes
  // on only when the first word is y or Y.
  cli::Command Clean{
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

  // The constructor adds --stat and --name-status, which replace nothing in the text below but
  // choose one line per changed path.
  cli::Command Diff{
      .Use = "diff",
      .ShortDesc = "Show what commands changed in the VM copy",
      .LongDesc =
          "Show what commands run with 'tesk run --copy' changed in the VM's copy\n"
          "of the current directory, against the directory as the copy last saw it.\n\n"
          "Text files as a unified diff; one line each for added, deleted, binary,\n"
          "mode and symbolic link changes.",
  };

  // The promise that nothing is written covers conflicts only. If a write fails later, the other
  // paths stay written and the command ends with an error. Device nodes, FIFOs and sockets are
  // skipped with a warning, even with --force.
  cli::Command Apply{
      .Use = "apply",
      .ShortDesc = "Write the changes in the VM copy into the directory",
      .LongDesc =
          "Write the changes in the VM's copy of the current directory into it.\n\n"
          "Nothing is written when a changed path was also changed here since the\n"
          "copy saw it (each such path is listed); --force writes over them.",
  };

  // Also the way out when the guest no longer has the copy but the host still keeps its record:
  // LookAtGuest's error message sends the user here.
  cli::Command Discard{
      .Use = "discard",
      .ShortDesc = "Throw the VM copy of the directory away",
      .LongDesc =
          "Throw the VM's copy of the current directory away, with its changes.\n\n"
          "The next 'tesk run --copy' takes a fresh copy.",
  };

  // Run by QEMU for each connection to the egress proxy (vm.network =
  // "allowlist"); not for users, so left out of help and completion.
  cli::Command EgressProxy{
      .Use = "egress-proxy SETTINGS",
      .ShortDesc = "Serve one egress proxy connection",
      .Hidden = true,
      .RawArgs = true,
  };

  // Run by scripts/setup to choose the share kind; not for users.
  cli::Command VirtiofsCheck{
      .Use = "virtiofs-check",
      .ShortDesc = "Say whether virtiofs shares can be had here",
      .Hidden = true,
  };
};

}  // namespace tesk::cmd
