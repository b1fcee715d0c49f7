/*
 * Finds a directory holding the default flake and seeds the user's flake directory from it. The
 * two halves share DefaultFlakePath: FindDefaultFlake sets it and EnsureUserFlake reads it, so the
 * search has to run first, or seeding fails with the "default flake not found" message. A
 * directory counts as a flake when it contains flake.nix, both in the search and when deciding
 * whether the user already has one.
 */
#include "internal/image/flake.h"

#include <sys/stat.h>

#include "internal/logging/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"

namespace tesk::image {
namespace {

using platform::JoinPath;

bool isFlakeDir(const std::string& dir) { return platform::Exists(JoinPath(dir, "flake.nix")); }

}  // namespace

void FindDefaultFlake() {
  // Installed layout: <prefix>/bin/tesk beside <prefix>/share/tesk/default-vm.
  if (auto exe = platform::ExecutablePath()) {
    // Drops the file name and then its directory: /usr/local/bin/tesk gives /usr/local, and the
    // candidate is /usr/local/share/tesk/default-vm.
    const std::string prefix = platform::DirName(platform::DirName(*exe));
    std::string candidate = JoinPath({prefix, "share", "tesk", "default-vm"});
    if (isFlakeDir(candidate)) {
      DefaultFlakePath = std::move(candidate);
      return;
    }
  }
  // Source checkouts: relative to the working directory, then the usual clone.
  const std::string home = platform::GetEnv("HOME");
  // The first match wins. The first two candidates are stored as relative paths, so the working
  // directory must not change before EnsureUserFlake uses them. With no match DefaultFlakePath
  // keeps its value.
  for (std::string candidate : {std::string("flake/default-vm"), std::string("../flake/default-vm"),
                                JoinPath(home, "projects/tesk/flake/default-vm")}) {
    if (isFlakeDir(candidate)) {
      DefaultFlakePath = std::move(candidate);
      return;
    }
  }
}

platform::Result<> CopyFile(const std::string& src, const std::string& dst) {
  // The whole source is read before the destination is touched, so an unreadable source leaves
  // `dst` as it was.
  std::string data = TESK_TRY(platform::ReadFile(src));
  return platform::WriteFile(dst, data, 0644);
}

namespace {

// Copies the regular files of `src` (no subdirectories) into `dst`.
platform::Result<> copyFlatDir(const std::string& src, const std::string& dst) {
  // Listing comes before MakeDirs, so a source that cannot be listed leaves no empty `dst` behind.
  auto names = TESK_TRY(platform::ListDir(src));
  TESK_TRY_VOID(platform::MakeDirs(dst, 0755));
  for (const std::string& name : names) {
    auto st = TESK_TRY(platform::Stat(JoinPath(src, name)));
    // Other kinds of entry are skipped silently, whereas a failed Stat or copy ends the loop with
    // the files copied so far left in place.
    if (!S_ISREG(st.st_mode)) continue;
    TESK_TRY_VOID(CopyFile(JoinPath(src, name), JoinPath(dst, name)));
  }
  return {};
}

}  // namespace

platform::Result<> EnsureUserFlake(const config::Paths& paths) {
  if (isFlakeDir(paths.UserFlake)) return {};
  if (DefaultFlakePath.empty()) {
    return platform::Fail("default flake not found - please copy a flake to " + paths.UserFlake);
  }
  logging::Info("Copying default flake to user config...");
  if (auto r = platform::MakeDirs(paths.UserFlake, 0755); !r) {
    return platform::Wrap("failed to create flake directory", r.error());
  }
  if (auto r =
          CopyFile(JoinPath(DefaultFlakePath, "flake.nix"), JoinPath(paths.UserFlake, "flake.nix"));
      !r) {
    return platform::Wrap("failed to copy flake.nix", r.error());
  }
  const std::string lock = JoinPath(DefaultFlakePath, "flake.lock");
  // The lock file and the guest directory are optional in the default flake; flake.nix is not, and
  // its absence is an error above.
  if (platform::Exists(lock)) {
    if (auto r = CopyFile(lock, JoinPath(paths.UserFlake, "flake.lock")); !r) {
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

}  // namespace tesk::image
