// The rebuild command: builds the base image and the VM runner from the
// user's flake, seeding that flake from the default flake shipped with tesk.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/tesk/handlers.h"
#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/overlay.h"
#include "internal/vm/runstate.h"

namespace tesk::cmd {
namespace {

using platform::JoinPath;

bool isFlakeDir(const std::string& dir) { return platform::Exists(JoinPath(dir, "flake.nix")); }

// Runs one external build step; the error text is the start failure or
// the child's exit description.
platform::Result<> runStep(platform::Command cmd) {
  auto r = platform::RunCommand(cmd);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return platform::Fail(r->Describe());
  return {};
}

platform::Command nixBuild(const config::Paths& paths, const std::string& output,
                           const std::string& outLink) {
  return {.Program = "nix",
          .Args = {"build", paths.UserFlake + "#" + output, "--out-link", outLink, "-L"},
          .In = platform::Stream::Null()};
}

// Copies the built image beside BaseImage and moves it into place only once
// cp has succeeded, so that a failed or interrupted copy leaves the old image
// (or none) and no partial file that a later start would boot from. The
// rename also replaces an old image without write permission. Returns the
// exit status of a failure, 0 once the image is in place.
int copyBaseImage(const config::Paths& paths, const std::string& qcowSource) {
  const std::string partial = paths.BaseImage + ".partial";
  (void)platform::Remove(partial);  // left by a rebuild that was killed
  platform::InterruptHold hold;
  platform::Command cp = platform::Command::Quiet("cp", {qcowSource, partial});
  cp.PassSignals = true;
  auto copied = runStep(cp);
  if (int sig = hold.Received()) {
    (void)platform::Remove(partial);
    return FailedOrInterrupted("Rebuild interrupted (" + platform::SignalText(sig) +
                               "): the base image was left unchanged");
  }
  if (!copied) {
    (void)platform::Remove(partial);
    return Failed("Failed to copy base image: " + copied.error().Message);
  }
  if (auto r = platform::Rename(partial, paths.BaseImage); !r) {
    (void)platform::Remove(partial);
    return Failed("Failed to copy base image: " + r.error().Message);
  }
  return 0;
}

}  // namespace

void FindDefaultFlake() {
  // Installed layout: <prefix>/bin/tesk beside <prefix>/share/tesk/default-vm.
  if (auto exe = platform::ExecutablePath()) {
    const std::string prefix = platform::DirName(platform::DirName(*exe));
    std::string candidate = JoinPath({prefix, "share", "tesk", "default-vm"});
    if (isFlakeDir(candidate)) {
      DefaultFlakePath = std::move(candidate);
      return;
    }
  }
  // Source checkouts: relative to the working directory, then the usual clone.
  const std::string home = platform::GetEnv("HOME");
  for (std::string candidate : {std::string("flake/default-vm"), std::string("../flake/default-vm"),
                                JoinPath(home, "projects/tesk/flake/default-vm")}) {
    if (isFlakeDir(candidate)) {
      DefaultFlakePath = std::move(candidate);
      return;
    }
  }
}

platform::Result<> copyFile(const std::string& src, const std::string& dst) {
  std::string data = TESK_TRY(platform::ReadFile(src));
  return platform::WriteFile(dst, data, 0644);
}

namespace {

// Copies the regular files of `src` (no subdirectories) into `dst`.
platform::Result<> copyFlatDir(const std::string& src, const std::string& dst) {
  auto names = TESK_TRY(platform::ListDir(src));
  TESK_TRY_VOID(platform::MakeDirs(dst, 0755));
  for (const std::string& name : names) {
    auto st = TESK_TRY(platform::Stat(JoinPath(src, name)));
    if (!S_ISREG(st.st_mode)) continue;
    TESK_TRY_VOID(copyFile(JoinPath(src, name), JoinPath(dst, name)));
  }
  return {};
}

}  // namespace

platform::Result<> ensureUserFlake(const config::Paths& paths) {
  if (isFlakeDir(paths.UserFlake)) return {};
  if (DefaultFlakePath.empty()) {
    return platform::Fail("default flake not found - please copy a flake to " + paths.UserFlake);
  }
  logging::Info("Copying default flake to user config...");
  if (auto r = platform::MakeDirs(paths.UserFlake, 0755); !r) {
    return platform::Wrap("failed to create flake directory", r.error());
  }
  if (auto r =
          copyFile(JoinPath(DefaultFlakePath, "flake.nix"), JoinPath(paths.UserFlake, "flake.nix"));
      !r) {
    return platform::Wrap("failed to copy flake.nix", r.error());
  }
  const std::string lock = JoinPath(DefaultFlakePath, "flake.lock");
  if (platform::Exists(lock)) {
    if (auto r = copyFile(lock, JoinPath(paths.UserFlake, "flake.lock")); !r) {
      return platform::Wrap("failed to copy flake.lock", r.error());
    }
  }
  // The guest contract the flake reads (guest/: the shares table and the
  // boot scripts, shared with the Debian guest).
  const std::string guest = JoinPath(DefaultFlakePath, "guest");
  if (platform::Exists(guest)) {
    if (auto r = copyFlatDir(guest, JoinPath(paths.UserFlake, "guest")); !r) {
      return platform::Wrap("failed to copy the guest contract", r.error());
    }
  }
  logging::Info("Default flake copied to " + paths.UserFlake);
  return {};
}

int HandleRebuild(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  logging::Info("Rebuilding base VM image...");
  if (auto r = paths.EnsureDirs(); !r)
    return Failed("Failed to create directories: " + r.error().Message);

  // The same lock VM start holds: a start never creates an overlay on a base
  // image that is being replaced, and two rebuilds do not interleave.
  auto lock = locks::Acquire(paths, locks::Kind::kVM);
  if (!lock) return Failed(lock.error().Message);

  if (auto r = ensureUserFlake(paths); !r)
    return Failed("Failed to ensure user flake: " + r.error().Message);

  const std::string diskImageLink = JoinPath(paths.StateDir, "disk-image-result");
  const std::string vmRunnerLink = JoinPath(paths.StateDir, "vm-runner-result");
  const std::string qcowSource = JoinPath(diskImageLink, "nixos.qcow2");

  logging::Info("Building disk image from flake...");
  if (auto r = runStep(nixBuild(paths, "default", diskImageLink)); !r) {
    return Failed("Failed to build disk image: " + r.error().Message);
  }

  logging::Info("Copying qcow2 image to base image location...");
  if (auto st = platform::Stat(qcowSource); !st && platform::IsNotFound(st.error())) {
    return Failed("Built image missing nixos.qcow2 at " + qcowSource);
  }
  if (int status = copyBaseImage(paths, qcowSource); status != 0) return status;
  logging::Info("Base disk image built successfully");

  logging::Info("Building VM runner script from flake...");
  if (auto r = runStep(nixBuild(paths, "vm", vmRunnerLink)); !r) {
    return Failed("Failed to build VM runner: " + r.error().Message);
  }
  (void)platform::Remove(paths.VMRunner);
  if (auto r = platform::Symlink(vmRunnerLink, paths.VMRunner); !r) {
    return Failed("Failed to create VM runner symlink: " + r.error().Message);
  }
  logging::Info("VM runner script built successfully");
  logging::Info("Rebuild complete!");
  // The overlay is left alone (a running VM still writes to it); a start
  // replaces an overlay that was made on another base image.
  if (vm::OverlayOnOtherBase(paths)) {
    logging::Info(
        "The next start creates a fresh overlay on the new base image: the guest's disk "
        "is reset");
  }

  if (vm::IsRunning(paths)) {
    logging::Warn("VM is currently running");
    logging::Out("\n");
    logging::Out("The new base image will only take effect after restarting the VM:\n");
    logging::Out("  tesk stop\n");
    logging::Out("  tesk start\n");
    logging::Out("\n");
  }
  return 0;
}

}  // namespace tesk::cmd
