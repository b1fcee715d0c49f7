#include "internal/image/build.h"

#include "internal/image/flake.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

namespace tesk::image {
namespace {

using platform::JoinPath;

std::unexpected<RebuildError> failed(std::string message) {
  return std::unexpected(RebuildError{.Message = std::move(message)});
}

// Runs one external build step; the error text is the start failure or
// the child's exit description.
platform::Result<> runStep(const platform::Command& cmd) {
  auto r = platform::RunCommand(cmd);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return platform::Fail(r->Describe());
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
// rename also replaces an old image without write permission.
std::expected<void, RebuildError> copyBaseImage(const config::Paths& paths,
                                                const std::string& qcowSource) {
  const std::string partial = paths.BaseImage + ".partial";
  (void)platform::Remove(partial);  // left by a rebuild that was killed
  platform::InterruptHold hold;
  platform::Command cp = platform::Command::Quiet("cp", {qcowSource, partial});
  cp.PassSignals = true;
  // The image holds the guest's password hash: no one else reads the copy.
  cp.FileMask = platform::kPrivateFiles;
  auto copied = runStep(cp);
  if (int sig = hold.Received()) {
    (void)platform::Remove(partial);
    return std::unexpected(RebuildError{.Message = "Rebuild interrupted (" +
                                                   platform::SignalText(sig) +
                                                   "): the base image was left unchanged",
                                        .Interrupted = true});
  }
  if (!copied) {
    (void)platform::Remove(partial);
    return failed("Failed to copy base image: " + copied.error().Message);
  }
  if (auto r = platform::Rename(partial, paths.BaseImage); !r) {
    (void)platform::Remove(partial);
    return failed("Failed to copy base image: " + r.error().Message);
  }
  return {};
}

}  // namespace

std::expected<void, RebuildError> Rebuild(const config::Paths& paths) {
  if (auto r = EnsureUserFlake(paths); !r)
    return failed("Failed to ensure user flake: " + r.error().Message);

  const std::string diskImageLink = JoinPath(paths.StateDir, "disk-image-result");
  const std::string vmRunnerLink = JoinPath(paths.StateDir, "vm-runner-result");
  const std::string qcowSource = JoinPath(diskImageLink, "nixos.qcow2");

  logging::Info("Building disk image from flake...");
  if (auto r = runStep(nixBuild(paths, "default", diskImageLink)); !r) {
    return failed("Failed to build disk image: " + r.error().Message);
  }

  logging::Info("Copying qcow2 image to base image location...");
  if (auto st = platform::Stat(qcowSource); !st && platform::IsNotFound(st.error())) {
    return failed("Built image missing nixos.qcow2 at " + qcowSource);
  }
  if (auto r = copyBaseImage(paths, qcowSource); !r) return r;
  logging::Info("Base disk image built successfully");

  logging::Info("Building VM runner script from flake...");
  if (auto r = runStep(nixBuild(paths, "vm", vmRunnerLink)); !r) {
    return failed("Failed to build VM runner: " + r.error().Message);
  }
  (void)platform::Remove(paths.VMRunner);
  if (auto r = platform::Symlink(vmRunnerLink, paths.VMRunner); !r) {
    return failed("Failed to create VM runner symlink: " + r.error().Message);
  }
  logging::Info("VM runner script built successfully");
  return {};
}

}  // namespace tesk::image
